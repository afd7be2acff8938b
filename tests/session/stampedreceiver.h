#pragma once

// A UDP peer on 127.0.0.1 that records, with every datagram, the time the kernel queued it
// (SO_TIMESTAMPNS), so that the pauses between datagrams are measured where they arrive and not
// when the test got round to reading them.

#include "loopback.h"
#include "uniquefd.h"

#include <QByteArray>
#include <QTest>

#include <chrono>
#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

namespace testpeers {

class StampedReceiver
{
public:
    struct Datagram
    {
        QByteArray bytes;
        std::chrono::nanoseconds arrived{};
    };

    StampedReceiver() : m_fd(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        const sockaddr_in local = loopbackAddress(0);
        const int on = 1;
        const int size = 4 << 20;
        if (!m_fd.valid() ||
            ::bind(m_fd.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
            ::setsockopt(m_fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
            m_fd.reset();
        else
            ::setsockopt(m_fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

    bool valid() const { return m_fd.valid(); }
    quint16 port() const { return localPort(m_fd.get()); }

    // Takes every datagram queued now; false when there was none.
    bool drain(std::vector<Datagram> &into) const
    {
        bool any = false;
        for (;;) {
            pollfd wait{m_fd.get(), POLLIN, 0};
            if (::poll(&wait, 1, 0) != 1)
                return any;
            QByteArray bytes(65536, '\0');
            iovec part{bytes.data(), size_t(bytes.size())};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))] = {};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t got = ::recvmsg(m_fd.get(), &message, 0);
            if (got < 0)
                return any;
            bytes.truncate(qsizetype(got));
            Datagram d{bytes, {}};
            for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec t{};
                    std::memcpy(&t, CMSG_DATA(c), sizeof t);
                    d.arrived =
                        std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
                }
            }
            into.push_back(std::move(d));
            any = true;
        }
    }

    // Runs the event loop until count datagrams have come, or timeoutMs has passed.
    std::vector<Datagram> receive(std::size_t count, int timeoutMs) const
    {
        std::vector<Datagram> got;
        // A short count shows in the caller's comparison.
        (void)QTest::qWaitFor(
            [&] {
                drain(got);
                return got.size() >= count;
            },
            timeoutMs);
        return got;
    }

private:
    drelmon::UniqueFd m_fd;
};

} // namespace testpeers
