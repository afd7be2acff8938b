#pragma once

// The address of a peer: IPv4, or IPv6 with its scope, and a port. Every place that shows or
// compares a peer goes through this one type, so a peer is written one way everywhere:
//   IPv4  a.b.c.d:port
//   IPv6  [addr]:port, addr in the text of RFC 5952 (the longest run of two or more zero
//         groups compressed, the first of equal runs, lowercase, no leading zeros), followed
//         by %scope when it has one (the interface's name, or its number when it has none).
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d), which a dual-stack socket reports for an IPv4
// peer, is held, written and compared as the plain IPv4 address it stands for.
//
// Parsing takes numeric text only and never asks the resolver: a strict dotted IPv4 address,
// or an IPv6 address with or without brackets and with an optional %scope (a name or a
// number). The port is kept in host order.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace drelmon {

class PeerAddress
{
public:
    enum class Family : std::uint8_t { None, IPv4, IPv6 };

    // Why a text is not an address.
    enum class ParseError : std::uint8_t { NotAnAddress, UnknownScope };

    PeerAddress() = default;

    explicit PeerAddress(const sockaddr_in &address)
    {
        m_family = Family::IPv4;
        std::memcpy(m_bytes.data(), &address.sin_addr, 4);
        m_port = ntohs(address.sin_port);
    }

    explicit PeerAddress(const sockaddr_in6 &address)
    {
        m_port = ntohs(address.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&address.sin6_addr)) {
            m_family = Family::IPv4;
            std::memcpy(m_bytes.data(), address.sin6_addr.s6_addr + 12, 4);
            return;
        }
        m_family = Family::IPv6;
        std::memcpy(m_bytes.data(), address.sin6_addr.s6_addr, 16);
        m_scope = address.sin6_scope_id;
    }

    // Any other family, or a length too short for the family it names, gives no address.
    PeerAddress(const sockaddr *address, socklen_t length)
    {
        if (!address || length < socklen_t(sizeof(sa_family_t)))
            return;
        if (address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
            sockaddr_in v4;
            std::memcpy(&v4, address, sizeof v4);
            *this = PeerAddress(v4);
        } else if (address->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
            sockaddr_in6 v6;
            std::memcpy(&v6, address, sizeof v6);
            *this = PeerAddress(v6);
        }
    }

    explicit PeerAddress(const sockaddr_storage &address)
        : PeerAddress(reinterpret_cast<const sockaddr *>(&address), sizeof address)
    {}

    // The IPv4 address given in host order, as INADDR_LOOPBACK is.
    static PeerAddress ipv4(std::uint32_t hostOrder, std::uint16_t port = 0)
    {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(hostOrder);
        v4.sin_port = htons(port);
        return PeerAddress(v4);
    }

    static PeerAddress ipv6Loopback(std::uint16_t port = 0)
    {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        v6.sin6_port = htons(port);
        return PeerAddress(v6);
    }

    // An address without a port: "127.0.0.1", "::1", "[::1]", "fe80::1%eth0", "[fe80::1%2]";
    // port is the port it is given.
    static std::optional<PeerAddress> fromAddressText(std::string_view text, std::uint16_t port = 0,
                                                      ParseError *why = nullptr)
    {
        // Brackets belong to IPv6 alone.
        const bool bracketed = text.size() >= 2 && text.front() == '[' && text.back() == ']';
        if (bracketed)
            text = text.substr(1, text.size() - 2);
        else if (!text.empty() && (text.front() == '[' || text.back() == ']'))
            return failed(why, ParseError::NotAnAddress);
        // Longer than any address with the longest interface name.
        if (text.empty() || text.size() > INET6_ADDRSTRLEN + IF_NAMESIZE)
            return failed(why, ParseError::NotAnAddress);

        const std::string whole(text);
        if (whole.find(':') == std::string::npos) {
            if (bracketed)
                return failed(why, ParseError::NotAnAddress);
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            v4.sin_port = htons(port);
            if (::inet_pton(AF_INET, whole.c_str(), &v4.sin_addr) != 1)
                return failed(why, ParseError::NotAnAddress);
            return PeerAddress(v4);
        }

        const std::size_t percent = whole.find('%');
        const std::string address = whole.substr(0, percent);
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) != 1)
            return failed(why, ParseError::NotAnAddress);
        if (percent != std::string::npos) {
            const std::optional<std::uint32_t> scope = scopeFromText(whole.substr(percent + 1));
            if (!scope)
                return failed(why, ParseError::UnknownScope);
            v6.sin6_scope_id = *scope;
        }
        return PeerAddress(v6);
    }

    // An address with its port, as text() writes it: "a.b.c.d:port" or "[addr]:port".
    static std::optional<PeerAddress> fromText(std::string_view text, ParseError *why = nullptr)
    {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return failed(why, ParseError::NotAnAddress);
        const std::string_view address = text.substr(0, colon);
        const bool bracketed = !address.empty() && address.front() == '[';
        // An IPv6 address without brackets has colons of its own: its port cannot be told
        // from its last group.
        if (!bracketed && address.find(':') != std::string_view::npos)
            return failed(why, ParseError::NotAnAddress);
        if (bracketed && address.back() != ']')
            return failed(why, ParseError::NotAnAddress);
        const std::optional<std::uint16_t> port = portFromText(text.substr(colon + 1));
        if (!port)
            return failed(why, ParseError::NotAnAddress);
        return fromAddressText(address, *port, why);
    }

    Family family() const { return m_family; }
    bool isNull() const { return m_family == Family::None; }
    bool isIPv4() const { return m_family == Family::IPv4; }
    bool isIPv6() const { return m_family == Family::IPv6; }
    bool isLoopback() const
    {
        if (isIPv4())
            return m_bytes[0] == 127;
        static const std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 1};
        return isIPv6() && m_bytes == loopback;
    }

    std::uint16_t port() const { return m_port; }
    void setPort(std::uint16_t port) { m_port = port; }
    std::uint32_t scopeId() const { return m_scope; }

    // "a.b.c.d:port" or "[addr]:port"; empty for no address.
    std::string text() const
    {
        if (isNull())
            return std::string();
        std::string result = isIPv6() ? "[" + addressText() + "]" : addressText();
        result += ':';
        result += std::to_string(m_port);
        return result;
    }

    // The address alone, without brackets: "a.b.c.d" or "addr%scope"; empty for no address.
    std::string addressText() const
    {
        if (isIPv4()) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, m_bytes.data(), text, sizeof text);
            return text;
        }
        if (isIPv6())
            return ipv6Text();
        return std::string();
    }

    // The system's form, ready for sendto or connect; its length is the family's. Empty
    // (family AF_UNSPEC, length 0) for no address.
    struct SystemAddress
    {
        sockaddr_storage storage{};
        socklen_t length = 0;
        const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
    };

    SystemAddress toSystem() const
    {
        SystemAddress result;
        if (isIPv4()) {
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            v4.sin_port = htons(m_port);
            std::memcpy(&v4.sin_addr, m_bytes.data(), 4);
            std::memcpy(&result.storage, &v4, sizeof v4);
            result.length = sizeof v4;
        } else if (isIPv6()) {
            const sockaddr_in6 v6 = ipv6Form();
            std::memcpy(&result.storage, &v6, sizeof v6);
            result.length = sizeof(sockaddr_in6);
        }
        return result;
    }

    // The form a dual-stack IPv6 socket sends to: an IPv4 address as ::ffff:a.b.c.d.
    SystemAddress toSystemIPv6() const
    {
        if (!isIPv4())
            return toSystem();
        SystemAddress result;
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(m_port);
        v6.sin6_addr.s6_addr[10] = 0xff;
        v6.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(v6.sin6_addr.s6_addr + 12, m_bytes.data(), 4);
        std::memcpy(&result.storage, &v6, sizeof v6);
        result.length = sizeof v6;
        return result;
    }

    friend bool operator==(const PeerAddress &a, const PeerAddress &b)
    {
        return a.m_family == b.m_family && a.m_port == b.m_port && a.m_scope == b.m_scope &&
               a.m_bytes == b.m_bytes;
    }
    friend bool operator!=(const PeerAddress &a, const PeerAddress &b) { return !(a == b); }

private:
    static std::optional<PeerAddress> failed(ParseError *why, ParseError error)
    {
        if (why)
            *why = error;
        return std::nullopt;
    }

    static std::optional<std::uint16_t> portFromText(std::string_view text)
    {
        if (text.empty() || text.size() > 5)
            return std::nullopt;
        std::uint32_t value = 0;
        for (const char c : text) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + std::uint32_t(c - '0');
        }
        if (value > 0xFFFF)
            return std::nullopt;
        return std::uint16_t(value);
    }

    // A number, or the name of an interface this machine has.
    static std::optional<std::uint32_t> scopeFromText(const std::string &text)
    {
        if (text.empty())
            return std::nullopt;
        if (text.find_first_not_of("0123456789") == std::string::npos) {
            if (text.size() > 10)
                return std::nullopt;
            const unsigned long long value = std::stoull(text);
            if (value > 0xFFFFFFFFull)
                return std::nullopt;
            return std::uint32_t(value);
        }
        const unsigned index = ::if_nametoindex(text.c_str());
        if (index == 0)
            return std::nullopt;
        return index;
    }

    sockaddr_in6 ipv6Form() const
    {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(m_port);
        std::memcpy(v6.sin6_addr.s6_addr, m_bytes.data(), 16);
        v6.sin6_scope_id = m_scope;
        return v6;
    }

    std::string ipv6Text() const
    {
        std::uint16_t groups[8];
        for (int i = 0; i < 8; ++i)
            groups[i] = std::uint16_t(m_bytes[2 * i] << 8 | m_bytes[2 * i + 1]);

        // The longest run of zero groups, the first of equal ones; a single zero group stays.
        int bestStart = -1;
        int bestLength = 1;
        for (int i = 0; i < 8;) {
            if (groups[i] != 0) {
                ++i;
                continue;
            }
            int end = i;
            while (end < 8 && groups[end] == 0)
                ++end;
            if (end - i > bestLength) {
                bestStart = i;
                bestLength = end - i;
            }
            i = end;
        }

        static const char digits[] = "0123456789abcdef";
        std::string result;
        result.reserve(INET6_ADDRSTRLEN + IF_NAMESIZE);
        for (int i = 0; i < 8; ++i) {
            if (i == bestStart) {
                result += "::";
                i += bestLength - 1;
                continue;
            }
            if (i > 0 && i != bestStart + bestLength)
                result += ':';
            bool started = false;
            for (int shift = 12; shift >= 0; shift -= 4) {
                const int digit = (groups[i] >> shift) & 0xF;
                if (digit != 0 || started || shift == 0) {
                    result += digits[digit];
                    started = true;
                }
            }
        }

        if (m_scope != 0) {
            result += '%';
            char name[IF_NAMESIZE] = {};
            if (::if_indextoname(m_scope, name))
                result += name;
            else
                result += std::to_string(m_scope);
        }
        return result;
    }

    std::array<std::uint8_t, 16> m_bytes{}; // IPv4 in the first four, network order
    std::uint32_t m_scope = 0;
    std::uint16_t m_port = 0;
    Family m_family = Family::None;
};

} // namespace drelmon
