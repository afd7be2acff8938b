#include "sendpreviewbuilder.h"

#include "hexinput.h"
#include "render.h"

namespace drelmon {

namespace {

constexpr std::size_t ShownNotes = 3;

// A typed character as the sentence names it: printable ASCII as it is, the invisible ones by
// name, any other byte by its value.
std::string shown(char c)
{
    switch (c) {
    case '\r':
        return "<CR>";
    case '\n':
        return "<LF>";
    case '\t':
        return "<tab>";
    default:
        break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7F)
        return std::string(1, c);
    std::string out = "<";
    out += hexPair(byte);
    return out + ">";
}

std::string plural(uint64_t n, const char *one, const char *many)
{
    return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

} // namespace

SendPreviewBuilder::SendPreviewBuilder(bool hex, bool cr, bool lf)
    : m_hex(hex), m_cr(cr && !hex), m_lf(lf && !hex)
{}

void SendPreviewBuilder::keep(char byte)
{
    if (m_head.size() < HeadLimit)
        m_head += byte;
    ++m_count;
}

void SendPreviewBuilder::notePair(char first, char second, bool spaced, unsigned char value)
{
    if (hexDigitValue(first) >= 0 && hexDigitValue(second) >= 0) {
        // Spaces are skipped inside a pair too; say so once, since it shifts every later pair.
        if (spaced && m_notes.size() < ShownNotes && !m_spacedNoted) {
            m_spacedNoted = true;
            std::string note = "spaces are skipped, so `" + shown(first) + ' ' + shown(second) +
                               "` is the one byte ";
            note += hexPair(value);
            m_notes.push_back(note);
        }
        return;
    }
    if (m_notes.size() >= ShownNotes) {
        ++m_moreNotHex;
        return;
    }
    std::string note = '`' + shown(first) + shown(second) + "` is not hexadecimal and is sent as ";
    note += hexPair(value);
    m_notes.push_back(note);
}

void SendPreviewBuilder::feed(std::string_view bytes)
{
    m_typed += bytes.size();
    if (!m_hex) {
        for (const char c : bytes) {
            if (m_head.size() >= HeadLimit)
                break;
            m_head += c;
        }
        m_count += bytes.size();
        return;
    }
    // The same pairing as ParseHexInput, one character at a time.
    for (const char c : bytes) {
        if (c == ' ') {
            if (m_pending)
                m_spaceAfterHigh = true;
            continue;
        }
        if (!m_pending) {
            m_high = c;
            m_pending = true;
            m_spaceAfterHigh = false;
            continue;
        }
        const char pair[2] = {m_high, c};
        const auto value = static_cast<unsigned char>(HexPairValue(std::string_view(pair, 2)));
        keep(static_cast<char>(value));
        notePair(m_high, c, m_spaceAfterHigh, value);
        m_pending = false;
    }
}

void SendPreviewBuilder::noteUnencodable(std::string_view character)
{
    if (m_unencodable.empty())
        m_unencodable = std::string(character);
}

SendPreviewResult SendPreviewBuilder::finish(const SendRoute &route) const
{
    SendPreviewResult result;
    std::string payload = m_head;
    uint64_t count = m_count;
    if (m_cr) {
        if (payload.size() < HeadLimit)
            payload += '\r';
        ++count;
    }
    if (m_lf) {
        if (payload.size() < HeadLimit)
            payload += '\n';
        ++count;
    }

    std::vector<std::string> notes = m_notes;
    if (m_moreNotHex > 0)
        notes.push_back(plural(m_moreNotHex, "more pair is", "more pairs are") +
                        " not hexadecimal");
    if (m_hex && m_pending)
        notes.push_back("the lone " + shown(m_high) + " at the end is not sent");
    if (!m_unencodable.empty())
        notes.push_back('`' + m_unencodable + "` is not in code page 1251 and is sent as 3F");
    if (m_cr || m_lf)
        notes.push_back(std::string("the text ends with ") + (m_cr && m_lf ? "CR LF"
                                                              : m_cr       ? "CR"
                                                                           : "LF"));

    std::string reason; // why nothing goes out, if so
    std::string where;
    using Kind = SendRoute::Kind;
    if (m_typed == 0) {
        result.sentence = emptySendPreview();
        return result;
    }
    if (count == 0) {
        reason = "no complete hexadecimal pair: Send sends nothing";
    } else {
        switch (route.kind) {
        case Kind::TcpClient:
            where = " to " + route.peer + (route.tls ? " over TLS" : " over TCP");
            break;
        case Kind::TcpServer:
            if (route.clients == 0)
                reason = "no client is connected: Send sends nothing";
            else
                where = " to " + plural(route.clients, "client", "clients") +
                        (route.tls ? " over TLS" : " over TCP");
            break;
        case Kind::TcpConnecting:
            reason = "still connecting: Send sends nothing";
            break;
        case Kind::TcpIdle:
            reason = "not connected: Send sends nothing";
            break;
        case Kind::Udp:
            // The endpoint's own checks, in its order.
            if (!route.udpAvailable)
                reason = "UDP is not available: Send shows an error";
            else if (!route.udpHostGiven)
                reason = "no destination host: Send shows an error";
            else if ((route.port & 0xFFFF) == 0)
                reason = "no destination port: Send shows an error";
            else if (!route.udpHostIsAddress)
                reason = '"' + route.peer + "\" is not an IP address: Send shows an error";
            else
                where = " to " + route.peer + ':' + std::to_string(route.port & 0xFFFF) +
                        " over UDP, " +
                        plural((count + DatagramSize - 1) / DatagramSize, "datagram", "datagrams");
            break;
        }
    }

    std::string sentence;
    if (!reason.empty()) {
        sentence = reason;
    } else {
        result.sends = true;
        result.count = count;
        result.head = payload;
        sentence = plural(count, "byte", "bytes");
        if (m_hex && count <= ShownBytes) {
            sentence += " (";
            for (std::size_t i = 0; i < payload.size(); ++i) {
                if (i > 0)
                    sentence += ' ';
                sentence += hexPair(static_cast<unsigned char>(payload[i]));
            }
            sentence += ')';
        }
        sentence += where;
    }
    for (const std::string &note : notes)
        sentence += "; " + note;
    result.sentence = sentence;
    return result;
}

std::string emptySendPreview()
{
    return "nothing typed: Send does nothing";
}

} // namespace drelmon
