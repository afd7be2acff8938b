#pragma once

// A UDP socket of the test's own on 127.0.0.1 (or ::1) that plays the peer.

#include "loopback.h"
#include "peeraddress.h"
#include "uniquefd.h"

#include <QByteArray>
#include <QTest>

#include <algorithm>
#include <fstream>

#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

namespace testpeers {

class LoopbackUdp
{
public:
    // Long enough for a loaded machine; a receive returns as soon as a datagram is there.
    static constexpr int ReceiveWaitMs = 5000;

    enum class Family { IPv4, IPv6 };

    // Bound to a port the system picks on the loopback address of its family; not valid()
    // when that failed (as it does for IPv6 on a machine without it).
    explicit LoopbackUdp(Family family = Family::IPv4)
        : m_loopback(family == Family::IPv6 ? drelmon::PeerAddress::ipv6Loopback()
                                            : drelmon::PeerAddress::ipv4(INADDR_LOOPBACK)),
          m_fd(::socket(family == Family::IPv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0))
    {
        const drelmon::PeerAddress::SystemAddress local = m_loopback.toSystem();
        if (!m_fd.valid() || ::bind(m_fd.get(), local.get(), local.length) != 0) {
            m_fd.reset();
            return;
        }
        // Room for a whole series of full datagrams while the test is still sending.
        const int size = 1 << 20;
        ::setsockopt(m_fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

    bool valid() const { return m_fd.valid(); }
    int fd() const { return m_fd.get(); }
    quint16 port() const { return localPort(m_fd.get()); }

    // The socket's own address: 127.0.0.1 or ::1 and its port.
    drelmon::PeerAddress address() const
    {
        drelmon::PeerAddress own = m_loopback;
        own.setPort(port());
        return own;
    }

    // To the port on the loopback address of the socket's family.
    bool sendTo(quint16 port, const QByteArray &bytes) const
    {
        drelmon::PeerAddress to = m_loopback;
        to.setPort(port);
        const drelmon::PeerAddress::SystemAddress dest = to.toSystem();
        return ::sendto(m_fd.get(), bytes.constData(), size_t(bytes.size()), 0, dest.get(),
                        dest.length) == bytes.size();
    }

    // The next datagram (an empty one is empty but not null), or a null array when none
    // arrives within timeoutMs. fromPort, when given, gets the port it came from (0 when it
    // did not come from the loopback address of the socket's family).
    QByteArray receive(int timeoutMs = ReceiveWaitMs, quint16 *fromPort = nullptr) const
    {
        pollfd wait{m_fd.get(), POLLIN, 0};
        if (::poll(&wait, 1, timeoutMs) != 1)
            return {};
        QByteArray bytes(65536, '\0');
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = ::recvfrom(m_fd.get(), bytes.data(), size_t(bytes.size()), 0,
                                       reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (got < 0)
            return {};
        bytes.truncate(qsizetype(got));
        if (fromPort) {
            drelmon::PeerAddress sender(reinterpret_cast<const sockaddr *>(&from), fromLength);
            const quint16 port = sender.port();
            sender.setPort(0);
            *fromPort = sender == m_loopback ? port : 0;
        }
        return bytes;
    }

    // The same while the event loop runs, for the datagrams that the program sends between
    // events (its UDP sends are paced from the event loop).
    QByteArray receiveRunning(int timeoutMs = ReceiveWaitMs, quint16 *fromPort = nullptr) const
    {
        QByteArray got;
        // A datagram that does not come shows as a null array.
        (void)QTest::qWaitFor(
            [&] {
                got = receive(0, fromPort);
                return !got.isNull();
            },
            timeoutMs);
        return got;
    }

private:
    drelmon::PeerAddress m_loopback;
    drelmon::UniqueFd m_fd;
};

// Whether a UDP socket can be bound to ::1 here; the IPv6 tests are skipped where it cannot.
inline bool ipv6LoopbackAvailable()
{
    return LoopbackUdp(LoopbackUdp::Family::IPv6).valid();
}

// A UDP port that nothing uses, for a test that must write a port number before the window
// binds it. It lies below the range the system hands out for port 0, so no test that binds
// port 0 can take it in between; test processes start their search at different places. Each
// call gives another one; 0 when none is found.
inline quint16 unusedFixedUdpPort()
{
    static quint16 next = [] {
        int low = 32768;
        std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
        return quint16(std::max(1024, low - 4000 + int(::getpid() % 40) * 50));
    }();
    for (int tries = 0; tries < 1000; ++tries) {
        const quint16 port = next++;
        drelmon::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(port);
        if (probe.valid() &&
            ::bind(probe.get(), reinterpret_cast<const sockaddr *>(&any), sizeof any) == 0)
            return port;
    }
    return 0;
}

} // namespace testpeers
