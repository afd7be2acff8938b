#pragma once

// The time-and-peer column of the Content area: "hh:mm:ss.mmm  address:port" before the first
// row of each entry, blanks of the same width before every other row, so that the rows of an
// entry stay lined up under its first. The width holds the longest IPv4 "address:port"; a
// longer peer text is cut to fit, so the column never moves what follows it.

#include "contentstore.h"

#include <cstdint>
#include <string_view>

namespace drelmon {

class TimeColumn
{
public:
    static constexpr std::uint32_t ClockChars = 12; // hh:mm:ss.mmm
    static constexpr std::uint32_t PeerChars = 21;  // 255.255.255.255:65535
    static constexpr std::uint32_t Width = ClockChars + 2 + PeerChars + 1;

    // Writes the Width characters of a row's column to dst: the entry's time and peer on its
    // first row (either left blank when not known), blanks otherwise.
    void write(const ContentStore::Row &row, std::string_view peer, char16_t *dst) const;
    // hh:mm:ss.mmm of a wall clock time in local time.
    void writeClock(std::int64_t timeMs, char16_t *dst) const;

private:
    // Local time moves by whole minutes against UTC, so the hour and minute are looked up once
    // a minute and the seconds and milliseconds added to them.
    mutable std::int64_t m_minute = -1;
    mutable char16_t m_hhmm[6] = {};
};

} // namespace drelmon
