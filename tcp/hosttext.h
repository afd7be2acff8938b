#pragma once

// What the TCP client's Host text names, decided without asking anyone: nothing, an address to
// connect to as it is (a dotted IPv4 address, an IPv6 address with or without brackets and with
// an optional %scope; never handed to the resolver), an address whose scope this machine has no
// interface for, or a name to look up.

#include "peeraddress.h"

#include <QString>

#include <cstdint>

namespace drelmon {

struct HostText
{
    enum class Kind { Empty, Address, UnknownScope, Name };

    Kind kind = Kind::Empty;
    PeerAddress address; // Kind::Address: with the port

    static HostText parse(const QString &host, std::uint16_t port);

    // What an attempt at host and port tries, for a log: an address as PeerAddress writes it
    // ("a.b.c.d:port", "[v6]:port"), anything else as "host:port".
    static QString attemptText(const QString &host, std::uint16_t port);
};

} // namespace drelmon
