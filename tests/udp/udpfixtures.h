#pragma once

// What the UDP tests share: loopback peers that pace themselves or count what the system holds,
// the record of what a listener raised, and the check that a test leaves no descriptor behind.

#include "capabilities.h"
#include "loopbackudp.h"
#include "udptransfer.h"
#include "uniquefd.h"

#include <QByteArray>
#include <QList>
#include <QStringList>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include <dirent.h>
#include <linux/capability.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace udptests {

using testpeers::localPort;
using testpeers::LoopbackUdp;

// Generous bound for anything that happens at once on loopback; the receive time-out of 10 s
// is well beyond it, so a stop that only the time-out noticed fails the wait.
constexpr int WaitMs = 5000;
// Receive threads that were asked to stop end at once, but give the scheduler room.
constexpr int WindDownMs = 15000;

inline int openFdCount()
{
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (::readdir(dir))
        ++count;
    ::closedir(dir);
    return count - 3; // ".", ".." and the descriptor of the listing itself
}

inline QByteArray patternBytes(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7) % 251); // NUL included, no period of 8100
    return bytes;
}

inline QByteArray fromUtf8(const char *text)
{
    return QByteArray(text);
}

// What the system holds for a socket: the bytes queued for reading, its receive buffer and the
// datagrams it dropped for want of room.
struct SocketMemory
{
    quint32 queued = 0;
    quint32 buffer = 0;
    quint32 drops = 0;
};

inline std::optional<SocketMemory> socketMemory(TSocket socket)
{
    quint32 info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, SOL_SOCKET, SO_MEMINFO, info, &length) != 0)
        return std::nullopt;
    return SocketMemory{info[SK_MEMINFO_RMEM_ALLOC], info[SK_MEMINFO_RCVBUF],
                        info[SK_MEMINFO_DROPS]};
}

// The number a PacedPeer wrote into a datagram, or -1 when it is not one of its datagrams.
inline int datagramNumber(const QByteArray &datagram)
{
    quint32 number = 0;
    if (datagram.size() < int(sizeof number))
        return -1;
    std::memcpy(&number, datagram.constData(), sizeof number);
    return int(number);
}

// Sends count numbered datagrams of size bytes to a listening socket from a thread of its own.
// Each goes out only once the system holds less than half the socket's buffer for it, so the
// system never drops one: whatever goes missing, the layer lost. It gives up after a deadline.
class PacedPeer
{
public:
    PacedPeer(TSocket listening, quint16 port, int count, int size)
        : m_thread([this, listening, port, count, size] { run(listening, port, count, size); })
    {}
    ~PacedPeer()
    {
        m_abort = true;
        m_thread.join();
    }
    PacedPeer(const PacedPeer &) = delete;
    PacedPeer &operator=(const PacedPeer &) = delete;

    int sent() const { return m_sent.load(); }
    bool done() const { return m_done.load(); }
    bool failed() const { return m_failed.load(); }

    // Keeps the calling (GUI) thread busy, handling no event, until the peer has sent
    // everything or has made no progress for stallMs.
    void waitWhileBusy(int stallMs) const
    {
        int last = -1;
        auto lastChange = std::chrono::steady_clock::now();
        while (!done()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const int now = sent();
            const auto at = std::chrono::steady_clock::now();
            if (now != last) {
                last = now;
                lastChange = at;
            } else if (at - lastChange > std::chrono::milliseconds(stallMs)) {
                return;
            }
        }
    }

private:
    void run(TSocket listening, quint16 port, int count, int size)
    {
        LoopbackUdp peer;
        QByteArray payload = patternBytes(size);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (int i = 0; i < count && !m_abort; ++i) {
            for (;;) {
                const std::optional<SocketMemory> memory = socketMemory(listening);
                if (!memory) {
                    m_failed = true;
                    m_done = true;
                    return;
                }
                if (memory->queued < memory->buffer / 2)
                    break;
                if (m_abort || std::chrono::steady_clock::now() > deadline) {
                    m_done = true;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            const quint32 number = quint32(i);
            std::memcpy(payload.data(), &number, sizeof number);
            if (!peer.sendTo(port, payload)) {
                m_failed = true;
                break;
            }
            m_sent = i + 1;
        }
        m_done = true;
    }

    std::atomic<int> m_sent{0};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_abort{false};
    std::thread m_thread;
};

// The receive buffer that a paced test gives its listening socket: small, so that a few hundred
// datagrams fill it and only the layer's own queue can hold the rest.
inline constexpr int SmallReceiveBuffer = 64 * 1024;

inline void shrinkReceiveBuffer(TSocket socket)
{
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &SmallReceiveBuffer, sizeof SmallReceiveBuffer);
}

// Whether numbers holds 0, 1, 2, ... count - 1 in this order.
inline bool inSequence(const QList<QByteArray> &datagrams, int count, QByteArray *why)
{
    if (datagrams.size() != count) {
        *why =
            "received " + QByteArray::number(datagrams.size()) + " of " + QByteArray::number(count);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (datagramNumber(datagrams[i]) != i) {
            *why = "datagram " + QByteArray::number(datagramNumber(datagrams[i])) +
                   " arrived at place " + QByteArray::number(i);
            return false;
        }
    }
    return true;
}

// Without the right to bind ports below 1024, as an unprivileged process is: a privileged test
// process then meets the refusal everybody else gets.
class WithoutPortPrivilege : public testpeers::WithoutCapabilities
{
public:
    WithoutPortPrivilege() : WithoutCapabilities(1u << CAP_NET_BIND_SERVICE) {}
};

inline int procValue(const char *path)
{
    std::ifstream in(path);
    int value = -1;
    in >> value;
    return in ? value : -1;
}

// Makes the next receive on a listening socket fail with ECONNREFUSED, as it does when the
// socket is tied to a peer that refuses: the socket is connected to a loopback port where
// nothing listens and sends there, and the system's answer waits on the socket as its error.
inline bool causeReceiveError(TSocket listening)
{
    quint16 closedPort = 0;
    {
        LoopbackUdp gone;
        closedPort = gone.port();
    }
    sockaddr_storage own{};
    socklen_t length = sizeof own;
    if (closedPort == 0 || ::getsockname(listening, reinterpret_cast<sockaddr *>(&own), &length))
        return false;
    const drelmon::PeerAddress to = drelmon::PeerAddress::ipv4(INADDR_LOOPBACK, closedPort);
    const drelmon::PeerAddress::SystemAddress dest =
        own.ss_family == AF_INET6 ? to.toSystemIPv6() : to.toSystem();
    return ::connect(listening, dest.get(), dest.length) == 0 && ::send(listening, "x", 1, 0) == 1;
}

// What a listener raised, in order. Shared with the handlers so that a late notice could
// never touch a dead test frame.
struct Events
{
    QList<QByteArray> received;
    QList<quint16> fromPorts;
    QList<QByteArray> fromTexts;
    QList<TArrivalTime> arrivals;
    QList<QByteArray> errors;
    QStringList order;
    int listens = 0;
    int stops = 0;
    TUdpListener *sender = nullptr;
    TSocket socket = INVALID_SOCKET;
    bool listeningInHandler = false;
    bool threadSetInHandler = false;

    int total() const { return received.size() + errors.size() + listens + stops; }
};

template <typename Target> void attach(Target &target, const std::shared_ptr<Events> &events)
{
    target.OnReceive = [events](const drelmon::PeerAddress &From, const char *Buf, int32_t Len,
                                TArrivalTime Arrived) {
        events->received.append(QByteArray(Buf, Len));
        events->fromPorts.append(From.port());
        events->fromTexts.append(QByteArray::fromStdString(From.text()));
        events->arrivals.append(Arrived);
        events->order.append(QStringLiteral("receive"));
    };
    target.OnError = [events](const std::string &Msg) {
        events->errors.append(QByteArray::fromStdString(Msg));
        events->order.append(QStringLiteral("error"));
    };
    target.OnListen = [events](TUdpListener *Sender, TSocket Socket) {
        ++events->listens;
        events->sender = Sender;
        events->socket = Socket;
        events->listeningInHandler = Sender->IsListening();
        events->order.append(QStringLiteral("listen"));
    };
    target.OnStop = [events](TUdpListener *Sender, TSocket Socket) {
        ++events->stops;
        events->sender = Sender;
        events->socket = Socket;
        events->threadSetInHandler = Sender->Thread != nullptr;
        events->listeningInHandler = Sender->IsListening();
        events->order.append(QStringLiteral("stop"));
    };
}

// The base of the UDP layer's test classes: every test leaves no socket behind once its
// receive threads have wound down.
class UdpTestCase : public QObject
{
    Q_OBJECT

protected:
    // Descriptors open when the test began.
    int baselineDescriptors() const { return m_baseline; }

private slots:
    void init()
    {
        m_baseline = openFdCount();
        QVERIFY2(m_baseline > 0, "/proc/self/fd cannot be listed");
    }
    void cleanup()
    {
        QTRY_VERIFY2_WITH_TIMEOUT(openFdCount() == m_baseline,
                                  "descriptors still open: a socket or wake-up leaked, or a "
                                  "receive thread did not end",
                                  WindDownMs);
    }

private:
    int m_baseline = 0;
};

} // namespace udptests

Q_DECLARE_METATYPE(testpeers::LoopbackUdp::Family)
