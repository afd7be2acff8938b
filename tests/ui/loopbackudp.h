/*
 * Gives a test a plain UDP endpoint: the constructor binds it and learns its port, and receive and
 * sendTo then exchange datagrams through that one descriptor until the destructor closes it.
 */
#pragma once

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A UDP socket of the test's own on 127.0.0.1 and a port the system picks.
class LoopbackUdp
{
public:
    LoopbackUdp()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Zeroing leaves sin_port at 0, which makes bind choose a free port; getsockname then
        // reads it back. If any step fails, port() stays 0.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return;
        socklen_t len = sizeof a;
        if (::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            m_port = ntohs(a.sin_port);
    }
    ~LoopbackUdp()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    LoopbackUdp(const LoopbackUdp &) = delete;
    LoopbackUdp &operator=(const LoopbackUdp &) = delete;

    quint16 port() const { return m_port; }

    // The next datagram, or a null array when none arrives in time.
    QByteArray receive(int timeoutMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return {};
        // Larger than the 65507 bytes a UDP datagram can carry over IPv4, so recv cuts nothing
        // off.
        char buf[65536];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        // An empty datagram gives an empty array that is not null, which keeps it distinct from a
        // time-out.
        return n < 0 ? QByteArray() : QByteArray(buf, qsizetype(n));
    }

    // Sends from the bound socket, so the receiver sees port() as the source.
    void sendTo(quint16 port, const QByteArray &data)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ::sendto(m_fd, data.constData(), size_t(data.size()), 0, reinterpret_cast<sockaddr *>(&a),
                 sizeof a);
    }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};
