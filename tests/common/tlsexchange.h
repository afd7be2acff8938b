#pragma once

// Two TLS engines talking in memory: each one's records handed to the other.

#include "tlsengine.h"

#include <string>

namespace testtls {

// Hands the records of each engine to the other until neither has anything more to say.
inline void exchange(drelmon::tls::TlsEngine &client, drelmon::tls::TlsEngine &server)
{
    for (int turn = 0; turn < 50; ++turn) {
        std::string toServer;
        std::string toClient;
        client.takeOutgoing(toServer);
        server.takeOutgoing(toClient);
        if (toServer.empty() && toClient.empty())
            return;
        server.feed(toServer.data(), toServer.size());
        client.feed(toClient.data(), toClient.size());
        client.handshake();
        server.handshake();
    }
}

// The whole handshake: the client speaks first.
inline void handshake(drelmon::tls::TlsEngine &client, drelmon::tls::TlsEngine &server)
{
    client.handshake();
    exchange(client, server);
}

} // namespace testtls
