#pragma once

// Where Send would deliver at this moment, as the session says it for the send preview: the
// kind of route, the peer or address and port, and what the preview needs to know about the
// connections or the UDP endpoint. A plain value, made by the session and read by the preview.

#include <cstdint>
#include <string>

namespace drelmon {

struct SendRoute
{
    enum class Kind {
        TcpClient,     // the client is connected: one connection
        TcpServer,     // the server listens: each counted client
        TcpConnecting, // tcp, nothing active, a client attempt under way
        TcpIdle,       // tcp, nothing active
        Udp,           // datagrams to the address and port of the connection row
    };
    Kind kind = Kind::TcpIdle;
    // TcpClient: the peer as "address:port"; Udp: the host text (code page 1251) and port.
    std::string peer;
    int32_t port = 0;
    // TcpServer: the connections that would receive the payload (the counted ones that exist).
    uint32_t clients = 0;
    // TcpClient, TcpServer: the connections carry TLS.
    bool tls = false;
    // Udp: whether the endpoint exists and the host text is a numeric IPv4 address.
    bool udpAvailable = true;
    bool udpHostGiven = true; // long enough for the endpoint to take it as a host
    bool udpHostIsAddress = true;
};

} // namespace drelmon
