#pragma once

// Where a send goes, decided once, at the moment of the send: the client's connection, the
// first ConnectedClients connections of the server, a UDP destination, or nowhere, with the
// reason. A route remembers the connections as they were then: one that ends, or is replaced
// by a new connection of the same object, gets nothing of a send that waited behind another.
//
// A route is a value: it holds the connections through guarded pointers and owns none of them.
// Made and read on the GUI thread, where the connections live.

#include "peeraddress.h"
#include "sendroute.h"

#include <QPointer>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class TCustomWinSocket;

namespace drelmon {

struct Route
{
    enum class Kind {
        Client,     // the connection of the client, which is connected
        AllClients, // each counted connection of the server, which listens
        Udp,        // datagrams to a destination
        Nothing,    // nowhere: reason says why
    };
    enum class Reason {
        None,         // the route goes somewhere
        NotConnected, // tcp chosen, neither the client nor the server active
        Connecting,   // tcp chosen, a client attempt under way
        NoEndpoint,   // udp chosen, the endpoint could not be created at start
    };

    // One connection of the route.
    struct Target
    {
        QPointer<TCustomWinSocket> socket;
        quint64 generation = 0;
        std::string peer; // "address:port", as it was when the route was decided

        // The same connection, and it is connected.
        bool current() const;
        // The same connection, connected or not (a send to one that is not takes nothing).
        bool same() const;
    };

    // A UDP destination: a host text and port as the endpoint takes them from the connection
    // row, or an address as it is (the sender of a datagram that arrived, IPv4 or IPv6).
    struct Destination
    {
        std::string host;      // the host text in the endpoint's bytes (code page 1251)
        std::string typedHost; // the same, as typed (UTF-8), for the messages that quote it
        int32_t port = 0;
        std::optional<PeerAddress> address; // when set, host and port play no part

        static Destination to(const PeerAddress &address);
    };

    Kind kind = Kind::Nothing;
    Reason reason = Reason::NotConnected;
    std::vector<Target> targets; // Client, AllClients
    Destination destination;     // Udp

    // Whether bytes sent by this route would go out: false for nowhere, a server with no
    // counted connection, and a destination that the endpoint would refuse.
    bool delivers() const;
    // The same for the send preview.
    SendRoute preview() const;
};

// The endpoint's message for a host it cannot use quotes the host in the endpoint's own bytes;
// the host is put back as it was typed, so that a Cyrillic name does not show as garbage.
std::string quoteHostAsTyped(const std::string &message, const Route::Destination &destination);

} // namespace drelmon
