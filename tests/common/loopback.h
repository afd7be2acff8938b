#pragma once

// Addresses and ports on 127.0.0.1, for tests that drive plain sockets.

#include <QtGlobal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace testpeers {

inline sockaddr_in loopbackAddress(quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// The port a socket is bound to; 0 when it is not bound or is no socket.
inline quint16 localPort(int fd)
{
    // Both families keep the port at the same place.
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
        return 0;
    return ntohs(reinterpret_cast<const sockaddr_in *>(&a)->sin_port);
}

} // namespace testpeers
