#pragma once

// What Send would do with the typed message, said in one English line, worked out without any
// widget so that it can be checked against what really goes out.
//
// The typed bytes (code page 1251, line breaks as CR LF, exactly as Send reads them) are fed in
// pieces of any size, so that a huge message can be looked at a step at a time; the situation
// (mode, route, connection) is given at the end as a SendRoute; SendPreviewResult is what the
// builder gives back.
//
// A builder belongs to its caller and keeps only the head of the payload, however much is fed;
// it is fed on one thread at a time.

#include "datagramsize.h"
#include "sendroute.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace drelmon {

struct SendPreviewResult
{
    std::string sentence; // UTF-8
    uint64_t count = 0;   // bytes of the payload, 0 when nothing would go out
    std::string head;     // the payload's first bytes, at most SendPreviewBuilder::HeadLimit
    bool sends = false;   // whether anything would go out
};

class SendPreviewBuilder
{
public:
    // Payload bytes kept for the sentence and for checking; the rest is counted only.
    static constexpr std::size_t HeadLimit = 4096;
    // Payloads up to this many bytes are spelled out in hex mode.
    static constexpr std::size_t ShownBytes = 16;

    // hex: the input is parsed as hexadecimal pairs; cr, lf: the text payload ends with CR, LF.
    SendPreviewBuilder(bool hex, bool cr, bool lf);

    // The next piece of the typed bytes.
    void feed(std::string_view bytes);
    // A character of the input that code page 1251 does not have (it is sent as "?"), given
    // as typed (UTF-8); only the first one is named.
    void noteUnencodable(std::string_view character);

    SendPreviewResult finish(const SendRoute &route) const;

    uint64_t typedBytes() const { return m_typed; }

private:
    void keep(char byte);
    void notePair(char first, char second, bool spaced, unsigned char value);

    bool m_hex, m_cr, m_lf;
    uint64_t m_typed = 0;
    uint64_t m_count = 0;
    std::string m_head;
    // Hex parsing state.
    bool m_pending = false;
    char m_high = 0;
    bool m_spaceAfterHigh = false;
    bool m_spacedNoted = false;
    // Notes on what the parsing rules do, the first few of them.
    std::vector<std::string> m_notes;
    uint64_t m_moreNotHex = 0;
    std::string m_unencodable;
};

// The sentence for an empty input box.
std::string emptySendPreview();

} // namespace drelmon
