#pragma once

// Looks a host name up for both families (getaddrinfo, AF_UNSPEC, no AI_ADDRCONFIG: a machine
// whose only IPv6 address is ::1 still gets it for "localhost") on a thread of Qt's global
// pool, never on the GUI thread, and hands the answer to done on the GUI thread. done is not
// called once context is gone.

#include "peeraddress.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

namespace drelmon {

class HostLookup
{
public:
    struct Answer
    {
        std::vector<PeerAddress> addresses; // in the resolver's order, each with the port
        QString error; // why there are none: "no address of either family (<the resolver's words>)"
    };

    static void start(const QString &host, std::uint16_t port, QObject *context,
                      std::function<void(const Answer &)> done);

    // The look-up itself, on the calling thread.
    static Answer lookUp(const QString &host, std::uint16_t port);
};

} // namespace drelmon
