#pragma once

// Loopback peers on plain sockets, for tests that must decide exactly when the other end
// reads, how it ends (a reset instead of a FIN) or that it never answers.

#include "loopback.h"
#include "testbytes.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QTcpSocket>
#include <QTest>

#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testpeers {

// Long enough for a loaded machine; every wait ends as soon as its condition holds.
constexpr int PeerWaitMs = 20000;

// A loopback port where nothing listens, on 127.0.0.1 and on ::1, for as long as the object
// lives: a TCP socket of both families bound to it that never listens, so a connect there is
// refused and no other test can take the port in the meantime. Without IPv6, 127.0.0.1 alone.
class ClosedTcpPort
{
public:
    ClosedTcpPort() : m_fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const int off = 0;
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        if (m_fd >= 0 &&
            (::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
             ::bind(m_fd, reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0)) {
            ::close(m_fd);
            m_fd = -1;
        }
        if (m_fd >= 0)
            return;
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in local = loopbackAddress(0);
        if (m_fd >= 0)
            ::bind(m_fd, reinterpret_cast<const sockaddr *>(&local), sizeof local);
    }
    ~ClosedTcpPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ClosedTcpPort(const ClosedTcpPort &) = delete;
    ClosedTcpPort &operator=(const ClosedTcpPort &) = delete;

    quint16 port() const { return localPort(m_fd); }

private:
    int m_fd;
};

// Whether a TCP socket can listen on ::1 here; the IPv6 tests are skipped where it cannot.
inline bool tcpIpv6LoopbackAvailable()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok =
        ::bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

// Closes a connected descriptor without telling the peer: no FIN, no reset, as when the
// peer's machine vanishes. Needs the right to repair sockets (CAP_NET_ADMIN); false without.
inline bool vanish(int fd)
{
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0)
        return false;
    ::close(fd);
    return true;
}

// Bytes a descriptor has sent that its peer has not acknowledged yet.
inline int unacknowledged(int fd)
{
    int count = 0;
    return ::ioctl(fd, SIOCOUTQ, &count) == 0 ? count : -1;
}

// Makes closing the descriptor send a reset instead of a FIN.
inline void resetOnClose(int fd)
{
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// Sends bytes from a raw descriptor in one call, waits (without turning the event loop, so the
// other side reads nothing meanwhile) until the other end's kernel holds all of them, then
// closes it with a reset. False when the send did not take every byte.
inline bool sendAllThenReset(int fd, const QByteArray &bytes)
{
    const bool whole = ::send(fd, bytes.constData(), size_t(bytes.size()), 0) == bytes.size();
    QDeadlineTimer deadline(PeerWaitMs);
    while (unacknowledged(fd) != 0 && !deadline.hasExpired())
        ::usleep(100);
    resetOnClose(fd);
    ::close(fd);
    return whole;
}

// Sends bytes from a test peer, waits until the other end's kernel holds all of them, then
// ends the connection with a reset instead of a FIN.
inline bool sendThenReset(QTcpSocket *socket, const QByteArray &bytes)
{
    socket->write(bytes);
    while (socket->bytesToWrite() > 0)
        if (!socket->waitForBytesWritten(PeerWaitMs))
            return false;
    const int fd = int(socket->socketDescriptor());
    QDeadlineTimer deadline(PeerWaitMs);
    while (unacknowledged(fd) != 0)
        if (deadline.hasExpired())
            return false;
        else
            QTest::qWait(1);
    resetOnClose(fd);
    socket->abort();
    return true;
}

// A listener whose accept queue is full: a further connection attempt stays unanswered (its
// SYN is dropped and retried) until the queued one is accepted.
struct FullListener
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    quint16 port = 0;

    FullListener()
    {
        sockaddr_in a = loopbackAddress(0);
        socklen_t length = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 0) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0 ||
            ::connect(queued, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            qFatal("cannot set up a full listener on loopback");
        port = ntohs(a.sin_port);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~FullListener()
    {
        ::close(queued);
        ::close(fd);
    }
    // Takes every waiting connection; returns how many there were.
    int acceptAll()
    {
        int n = 0;
        for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0; ++n)
            ::close(c);
        return n;
    }
};

// A plain loopback socket for the other end, so that the test decides when it reads.
inline int rawListener(quint16 &port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopbackAddress(0);
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
        qFatal("cannot listen on loopback");
    port = ntohs(a.sin_port);
    return fd;
}

inline int rawConnect(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
        qFatal("cannot connect on loopback");
    return fd;
}

// Reads a plain descriptor while the event loop turns, until its stream ends: end is 0 for a
// clean end, otherwise the errno that ended it.
inline bool readToEnd(int fd, QByteArray &into, int &end)
{
    QDeadlineTimer deadline(3 * PeerWaitMs);
    char buffer[65536];
    while (!deadline.hasExpired()) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            into.append(buffer, got);
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            end = got == 0 ? 0 : errno;
            return true;
        }
        QTest::qWait(1);
    }
    return false;
}

} // namespace testpeers
