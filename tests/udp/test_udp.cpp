#include "receivethread.h"
#include "uniquefd.h"
#include "udptransfer.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/capability.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Generous bound for anything that happens at once on loopback; the receive time-out of 10 s
// is well beyond it, so a stop that only the time-out noticed fails the wait.
constexpr int WaitMs = 5000;
// Receive threads that were asked to stop end at once, but give the scheduler room.
constexpr int WindDownMs = 15000;

// Lists /proc/self/fd, which has one entry per open descriptor. With 0, 1 and 2 open, the listing
// itself takes 3 and the loop counts 6 entries with "." and "..", so the result is 3. Gives -1
// when the directory cannot be opened.
int openFdCount()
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

// Reads back the port the system chose for a socket bound to port 0, in host byte order. A failed
// query gives 0, which no bound socket has, so comparisons with a real port fail visibly.
quint16 localPort(TSocket socket)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// Takes the port in host byte order and converts it here, so callers must not apply htons
// themselves. Port 0 is useful for binding only, where it asks the system for a free port.
sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A plain UDP socket on 127.0.0.1 that plays the peer.
class RawSocket
{
public:
    RawSocket() : m_fd(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        // Port 0 lets the system pick a free port, so tests running side by side do not collide.
        // When the bind fails the descriptor is dropped, and valid() is how a test learns of it.
        const sockaddr_in local = loopback(0);
        if (!m_fd.valid() ||
            ::bind(m_fd.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
            m_fd.reset();
        // Room for a whole series of full datagrams while the test is still sending.
        const int size = 1 << 20;
        ::setsockopt(m_fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

    bool valid() const { return m_fd.valid(); }
    TSocket fd() const { return m_fd.get(); }
    quint16 port() const { return localPort(m_fd.get()); }

    // True only when the system took the whole datagram. An empty one counts as sent as well,
    // because sendto then returns 0, which equals the size.
    bool sendTo(quint16 port, const QByteArray &bytes) const
    {
        const sockaddr_in dest = loopback(port);
        return ::sendto(m_fd.get(), bytes.constData(), bytes.size(), 0,
                        reinterpret_cast<const sockaddr *>(&dest), sizeof dest) == bytes.size();
    }

    // The next datagram and the port it came from, or nothing within timeoutMs.
    std::optional<QByteArray> receive(quint16 *fromPort = nullptr, int timeoutMs = WaitMs) const
    {
        // The poll puts a bound on the wait; recvfrom on this blocking socket would otherwise hang
        // the test when a datagram is missing.
        pollfd wait{m_fd.get(), POLLIN, 0};
        if (::poll(&wait, 1, timeoutMs) != 1)
            return std::nullopt;
        // Larger than the biggest UDP payload over IPv4 (65507 bytes), so a datagram is not cut
        // short and its size can be compared exactly. An empty datagram gives an empty array,
        // which differs from nullopt.
        QByteArray bytes(65536, '\0');
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = ::recvfrom(m_fd.get(), bytes.data(), bytes.size(), 0,
                                       reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (got < 0)
            return std::nullopt;
        bytes.truncate(static_cast<int>(got));
        if (fromPort)
            *fromPort = from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) ? ntohs(from.sin_port) : 0;
        return bytes;
    }

private:
    drelmon::UniqueFd m_fd;
};

// The pattern repeats every 251 bytes, and 8100 is no multiple of that: byte 0 is 0 while byte
// 8100 is 56700 % 251 = 225. Two full chunks of a split payload therefore differ, and a swapped or
// repeated chunk shows up.
QByteArray patternBytes(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7) % 251); // NUL included, no period of 8100
    return bytes;
}

// Copies up to the first NUL, which suits the expected messages. Payloads with a NUL inside are
// built with an explicit length instead.
QByteArray fromUtf8(const char *text)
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

// Asks the kernel through SO_MEMINFO, which fills an array of counters in one call without
// touching the queue. The queued figure is the kernel's own memory charge, bookkeeping included,
// so small datagrams weigh far more than their payload. Gives nullopt when the option cannot be
// read, for instance on a closed descriptor.
std::optional<SocketMemory> socketMemory(TSocket socket)
{
    quint32 info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, SOL_SOCKET, SO_MEMINFO, info, &length) != 0)
        return std::nullopt;
    return SocketMemory{info[SK_MEMINFO_RMEM_ALLOC], info[SK_MEMINFO_RCVBUF],
                        info[SK_MEMINFO_DROPS]};
}

// The number a PacedPeer wrote into a datagram, or -1 when it is not one of its datagrams.
int datagramNumber(const QByteArray &datagram)
{
    // memcpy avoids any demand on the alignment of the bytes. Native byte order is enough because
    // writer and reader run in the same process.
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
    // The listening descriptor is only watched, not owned: it has to stay open for as long as the
    // peer runs, since its fill level decides when the next datagram may go.
    PacedPeer(TSocket listening, quint16 port, int count, int size)
        : m_thread([this, listening, port, count, size] { run(listening, port, count, size); })
    {}
    ~PacedPeer()
    {
        // Set before the join, because run() may be waiting for room in a socket nobody reads;
        // without the flag the join could last until the 30 s deadline.
        m_abort = true;
        m_thread.join();
    }
    PacedPeer(const PacedPeer &) = delete;
    PacedPeer &operator=(const PacedPeer &) = delete;

    // sent() counts datagrams the system accepted. done() turns true on every way out of run(),
    // including failure and deadline, so a complete series needs both done() and sent() == count.
    int sent() const { return m_sent.load(); }
    bool done() const { return m_done.load(); }
    bool failed() const { return m_failed.load(); }

    // Keeps the calling (GUI) thread busy, handling no event, until the peer has sent
    // everything or has made no progress for stallMs.
    void waitWhileBusy(int stallMs) const
    {
        // Starts at a value sent() cannot have, so the first look counts as a change and the stall
        // is timed from there.
        int last = -1;
        auto lastChange = std::chrono::steady_clock::now();
        while (!done()) {
            // A plain sleep rather than a Qt wait: a Qt wait would handle events and let the
            // handlers run, which is what this method has to prevent.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const int now = sent();
            const auto at = std::chrono::steady_clock::now();
            if (now != last) {
                last = now;
                lastChange = at;
            } else if (at - lastChange > std::chrono::milliseconds(stallMs)) {
                // A stall is an ordinary result, not an error; the caller tells it apart through
                // done(), as the test of the full queue does.
                return;
            }
        }
    }

private:
    // Before each datagram it polls the receiving socket until there is room, then stamps the
    // number and sends. The number overwrites the first four bytes of the payload, so size must be
    // at least 4.
    void run(TSocket listening, quint16 port, int count, int size)
    {
        RawSocket peer;
        QByteArray payload = patternBytes(size);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (int i = 0; i < count && !m_abort; ++i) {
            for (;;) {
                const std::optional<SocketMemory> memory = socketMemory(listening);
                if (!memory) {
                    // m_failed is stored ahead of m_done, so whoever sees done() also sees the
                    // failure.
                    m_failed = true;
                    m_done = true;
                    return;
                }
                // Half the buffer leaves room for the next datagram. A buffer set to 65536 is
                // reported as 131072, so sending pauses once 65536 bytes are charged.
                if (memory->queued < memory->buffer / 2)
                    break;
                // The deadline counts only while waiting for room. A peer that keeps finding room
                // may run past 30 s; one blocked by a full socket gives up, without being marked
                // as failed.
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
            // Raised after the send succeeded, so sent() does not include a datagram the system
            // refused.
            m_sent = i + 1;
        }
        m_done = true;
    }

    std::atomic<int> m_sent{0};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_abort{false};
    // Must stay the last member: members are initialised in declaration order, and the thread uses
    // the flags and the counter above as soon as it starts.
    std::thread m_thread;
};

// The receive buffer that a paced test gives its listening socket: small, so that a few hundred
// datagrams fill it and only the layer's own queue can hold the rest.
constexpr int SmallReceiveBuffer = 64 * 1024;

// Called after Listen, because the socket exists only then. The kernel doubles the request for its
// own bookkeeping, so 65536 becomes 131072 in later queries.
void shrinkReceiveBuffer(TSocket socket)
{
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &SmallReceiveBuffer, sizeof SmallReceiveBuffer);
}

// Whether numbers holds 0, 1, 2, ... count - 1 in this order.
bool inSequence(const QList<QByteArray> &datagrams, int count, QByteArray *why)
{
    // Comparing the size first keeps the index below in range and also catches surplus datagrams.
    // The reason is written to why only when the result is false.
    if (datagrams.size() != count) {
        *why =
            "received " + QByteArray::number(datagrams.size()) + " of " + QByteArray::number(count);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        // A datagram too short to carry a number gives -1, which equals no place, so it is
        // reported as out of sequence rather than skipped.
        if (datagramNumber(datagrams[i]) != i) {
            *why = "datagram " + QByteArray::number(datagramNumber(datagrams[i])) +
                   " arrived at place " + QByteArray::number(i);
            return false;
        }
    }
    return true;
}

// Takes CAP_NET_BIND_SERVICE out of the calling thread's effective set for its lifetime, so
// that a privileged test process meets the refusal an unprivileged one gets. The system checks
// the capability of the thread that binds.
class WithoutPortPrivilege
{
public:
    WithoutPortPrivilege()
    {
        // This layout splits the capability sets into two 32-bit words, which is why the saved and
        // the reduced state are arrays of two.
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        // Zero means the calling thread, so the object has to be created and destroyed on the
        // thread that does the bind.
        m_header.pid = 0;
        if (::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        // The capability has number 10, so it sits in the first word as bit 1 << 10 = 1024.
        if ((m_saved[0].effective & (1u << CAP_NET_BIND_SERVICE)) == 0) {
            m_ok = true; // nothing to take away
            return;
        }
        // Only the effective set loses the bit. It stays in the permitted set, which is what
        // allows the destructor to switch it on again.
        __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
        reduced[0].effective &= ~(1u << CAP_NET_BIND_SERVICE);
        // m_changed follows the result of the call, so the destructor writes the saved sets back
        // only if they were really replaced.
        m_ok = m_changed = ::syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~WithoutPortPrivilege()
    {
        if (m_changed)
            ::syscall(SYS_capset, &m_header, m_saved);
    }
    WithoutPortPrivilege(const WithoutPortPrivilege &) = delete;
    WithoutPortPrivilege &operator=(const WithoutPortPrivilege &) = delete;

    // True when the thread lacks the privilege, whether it was dropped here or was not held to
    // begin with. When false, a test relying on the refusal should be skipped.
    bool ok() const { return m_ok; }

private:
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_saved[2]{};
    bool m_ok = false;
    bool m_changed = false;
};

int procValue(const char *path)
{
    std::ifstream in(path);
    int value = -1;
    in >> value;
    // The stream is tested instead of the value, because a failed extraction can store 0, which
    // would look like a real setting. A missing or non-numeric file thus gives -1.
    return in ? value : -1;
}

// What a listener raised, in order. Shared with the handlers so that a late notice could
// never touch a dead test frame.
struct Events
{
    QList<QByteArray> received;
    QList<quint16> fromPorts;
    QList<QByteArray> errors;
    // The separate lists cannot show how events of different kinds interleave; this one can, with
    // one word per handler call.
    QStringList order;
    int listens = 0;
    int stops = 0;
    TUdpListener *sender = nullptr;
    TSocket socket = INVALID_SOCKET;
    // Written by both OnListen and OnStop, so it tells the state seen by whichever of the two ran
    // last.
    bool listeningInHandler = false;
    bool threadSetInHandler = false;

    int total() const { return received.size() + errors.size() + listens + stops; }
};

// A template because the listener and the endpoint offer handlers of the same names. Each handler
// holds its own share of the record, which therefore lives as long as any handler does. Attaching
// again replaces the earlier handlers, so a new record receives events from then on.
template <typename Target> void attach(Target &target, const std::shared_ptr<Events> &events)
{
    target.OnReceive = [events](const sockaddr_in &From, const TDatagramBuffer &Buf, int32_t Len) {
        // Only the first Len bytes belong to the datagram, and they are copied so that the record
        // does not depend on the buffer after the handler returns.
        events->received.append(QByteArray(Buf.data(), Len));
        events->fromPorts.append(ntohs(From.sin_port));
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
        // Read before IsListening() is called, because that call can itself clear Thread after a
        // stop and would hide a reference the listener had failed to drop.
        events->threadSetInHandler = Sender->Thread != nullptr;
        events->listeningInHandler = Sender->IsListening();
        events->order.append(QStringLiteral("stop"));
    };
}

} // namespace

// Qt Test calls init and cleanup around each test function, once per data row; a slot ending in
// _data supplies the rows for the function of the same name.
class TestUdp : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void socketErrorText_data();
    void socketErrorText();
    void senderRefuses_data();
    void senderRefuses();
    void senderDelivers_data();
    void senderDelivers();
    void endpointSplitsIntoDatagrams_data();
    void endpointSplitsIntoDatagrams();
    void endpointReceivesItsOwnDatagram();
    void endpointPassesItsEventsOnEveryListen();

    void listenerDeliversDatagrams_data();
    void listenerDeliversDatagrams();
    void listenWhileListeningReturnsFalse();
    void stopListenWhenIdleDoesNothing();
    void stopRaisesOnStopOnceIdle();
    void isListeningAfterStopForgetsTheThread();
    void listenOnTheSamePortFromOnStop();
    void listenOnABusyPortFails();
    void listenOnAnotherPortWhileTheOldOneStops();
    void overlongDatagramEndsListening();
    void emptyDatagramRaisesNothing();
    void throwingHandlerKeepsListening();
    void destroyedWhileListeningRaisesNothing_data();
    void destroyedWhileListeningRaisesNothing();
    void listenStopCyclesLeakNoDescriptor();

    void addressText_data();
    void addressText();
    void bindFailureOtherThanAPortInUseSaysWhy();
    void receiveBufferIsAsLargeAsAllowed();
    void busyGuiThreadLosesNothing_data();
    void busyGuiThreadLosesNothing();
    void fullQueueLeavesTheRestInTheSocket();
    void stopTakesEffectAtOnce_data();
    void stopTakesEffectAtOnce();
    void queuedDatagramsComeBeforeErrorAndStop();
    void nestedEventLoopKeepsTheOrder();

    void replyToASendIsReceived_data();
    void replyToASendIsReceived();
    void datagramToTheListeningPortIsReceivedOnce();
    void overlongReplyIsReportedAndReadingGoesOn();
    void freedEndpointReleasesItsSendingPort();
    void replyHandlerMayFreeTheEndpoint();

private:
    // Renewed by init for each row, before the test opens anything. A test that waits for its
    // threads compares against it, adding one for each socket it still holds itself.
    int m_baselineFds = 0;
};

void TestUdp::init()
{
    // Has to come first: a socket opened earlier would be part of the baseline, and its leak would
    // pass unnoticed.
    m_baselineFds = openFdCount();
    QVERIFY2(m_baselineFds > 0, "/proc/self/fd cannot be listed");
}

// Every test leaves no socket behind once its receive threads have wound down.
void TestUdp::cleanup()
{
    // Polls instead of comparing once, since receive threads close their descriptors some time
    // after a stop or a destructor. The test's local objects are gone by now. Equality also
    // catches a descriptor closed once too often.
    QTRY_VERIFY2_WITH_TIMEOUT(openFdCount() == m_baselineFds,
                              "descriptors still open: a socket or wake-up leaked, or a receive "
                              "thread did not end",
                              WindDownMs);
}

// The number in the first row is Linux's value of ECONNREFUSED. The second row's code has no text
// of its own, so the expected result begins with the blank that separates text and code.
void TestUdp::socketErrorText_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("a known code gives its text and the code in parentheses")
        << ECONNREFUSED << QByteArray("Connection refused (111)");
    QTest::newRow("a code without a text gives only the code") << 4242 << QByteArray(" (4242)");
}

void TestUdp::socketErrorText()
{
    QFETCH(int, code);
    QFETCH(QByteArray, text);
    // Set directly before the call, because the macros above may run library code that changes
    // errno.
    errno = code;
    QCOMPARE(QByteArray::fromStdString(SocketErrorText()), text);
}

// The rows pin the order of the checks: socket, then host, then port, then the form of the
// address. Where a row has several faults, the expected message is that of the earliest check.
void TestUdp::senderRefuses_data()
{
    QTest::addColumn<bool>("withSocket");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("destHost");
    QTest::addColumn<QByteArray>("message");

    const QByteArray noHost = fromUtf8("Укажите хост назначения");
    QTest::newRow("without a socket the socket message wins over a missing host")
        << false << QByteArray() << 0 << QByteArray()
        << fromUtf8("Ошибка отправки: Socket = INVALID_SOCKET");
    QTest::newRow("without host and port the host message wins")
        << true << QByteArray() << 0 << QByteArray() << noHost;
    // Both texts have exactly four characters, the longest that still counts as missing. DestHost
    // is too short and so is the Host it falls back to, hence the message about a missing host
    // rather than a bad address.
    QTest::newRow("hosts of four characters count as not given")
        << true << QByteArray("1.2.") << 5000 << QByteArray("abcd") << noHost;
    QTest::newRow("a missing port is refused")
        << true << QByteArray("127.0.0.1") << 0 << QByteArray()
        << fromUtf8("Укажите порт назначения");
    QTest::newRow("a host name is quoted and refused as not an address")
        << true << QByteArray("localhost") << 5000 << QByteArray()
        << fromUtf8("\"localhost\" не является IP-адресом");
    // This address has the same 32 bits as INADDR_NONE, the value inet_addr returns for text it
    // cannot convert, so it gets the message for a malformed address.
    QTest::newRow("the all-ones address is refused like a name")
        << true << QByteArray("255.255.255.255") << 5000 << QByteArray()
        << fromUtf8("\"255.255.255.255\" не является IP-адресом");
    QTest::newRow("a given DestHost is used instead of Host and refused when it is a name")
        << true << QByteArray("127.0.0.1") << 5000 << QByteArray("example")
        << fromUtf8("\"example\" не является IP-адресом");
    // 65536 is 0x10000: as an int it is not zero and passes the check for a missing port, but its
    // low 16 bits are 0. The system then refuses to send to port 0 with error 22.
    QTest::newRow("a port with zero low bits passes the checks and the send refuses it")
        << true << QByteArray("127.0.0.1") << 65536 << QByteArray()
        << fromUtf8("Ошибка при отправке сообщения:\r\nInvalid argument (22)");
}

void TestUdp::senderRefuses()
{
    QFETCH(bool, withSocket);
    QFETCH(QByteArray, host);
    QFETCH(int, port);
    QFETCH(QByteArray, destHost);
    QFETCH(QByteArray, message);

    TUDPSender sender;
    // Kept so that it can be put back after the call; the closing part of the test sends through
    // it.
    const TSocket ownSocket = sender.Socket;
    if (!withSocket)
        sender.Socket = INVALID_SOCKET;
    sender.Host = host.toStdString();
    sender.Port = port;
    const TDatagramBuffer buf{};

    // Stays empty when nothing is thrown, so a send that was wrongly accepted fails the comparison
    // with the expected message.
    QByteArray raised;
    try {
        sender.SendBuf(buf, 3, destHost.toStdString(), 0);
    } catch (const std::runtime_error &e) {
        raised = e.what();
    }
    sender.Socket = ownSocket;
    QCOMPARE(raised, message);
    // A refusal must not write a fallback or a corrected value into the sender's fields.
    QCOMPARE(QByteArray::fromStdString(sender.Host), host);
    QCOMPARE(sender.Port, port);

    // A refused send leaves the sender usable.
    RawSocket peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    // Host and port are passed explicitly, so the row's unusable Host and Port do not matter here.
    QCOMPARE(sender.SendBuf(buf, 3, "127.0.0.1", peer.port()), 3);
    QVERIFY2(peer.receive().has_value(), "the send after the refused one did not arrive");
}

void TestUdp::senderDelivers_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("portInField");
    QTest::addColumn<QByteArray>("destHost");

    QTest::newRow("a payload with a NUL inside goes to the default host and port")
        << QByteArray("ab\0cd", 5) << QByteArray("127.0.0.1") << true << QByteArray();
    QTest::newRow("a DestHost shorter than five characters falls back to Host")
        << QByteArray("x") << QByteArray("127.0.0.1") << true << QByteArray("127");
    QTest::newRow("DestHost and DestPort win over the defaults")
        << QByteArray("y") << QByteArray("127.0.0.9") << false << QByteArray("127.0.0.1");
    QTest::newRow("an empty datagram is sent and counts zero")
        << QByteArray() << QByteArray("127.0.0.1") << true << QByteArray();
}

void TestUdp::senderDelivers()
{
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, host);
    QFETCH(bool, portInField);
    QFETCH(QByteArray, destHost);

    RawSocket peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    TUDPSender sender;
    sender.Host = host.toStdString();
    // When the port is passed with the call, the field gets 9 as a decoy; a send that preferred
    // the field would miss the peer.
    sender.Port = portInField ? peer.port() : 9;

    TDatagramBuffer buf{};
    std::copy(payload.cbegin(), payload.cend(), buf.begin());
    // A DestPort of 0 means "use Port". The result is the number of payload bytes, so the empty
    // datagram is expected to return 0 without an exception.
    QCOMPARE(
        sender.SendBuf(buf, payload.size(), destHost.toStdString(), portInField ? 0 : peer.port()),
        int32_t(payload.size()));

    quint16 fromPort = 0;
    const std::optional<QByteArray> got = peer.receive(&fromPort);
    // Checked apart from the content, because the empty datagram arrives as a present but empty
    // value.
    QVERIFY2(got.has_value(), "no datagram reached the peer");
    QCOMPARE(*got, payload);
    // The source port is that of the sender's own socket, which is what lets a reply find its way
    // back to it.
    QCOMPARE(fromPort, localPort(sender.Socket));
}

// Chunks hold at most 8100 bytes and the last takes the remainder: 20000 - 2 * 8100 = 3800. Unlike
// SendBuf, which sends an empty datagram, the two splitting methods send nothing for empty input.
void TestUdp::endpointSplitsIntoDatagrams_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<bool>("viaBuffer");

    QTest::newRow("an empty string sends nothing") << QByteArray() << QList<int>{} << false;
    QTest::newRow("a zero-length buffer sends nothing") << QByteArray() << QList<int>{} << true;
    QTest::newRow("8100 bytes go out as one datagram")
        << patternBytes(8100) << QList<int>{8100} << false;
    QTest::newRow("8101 bytes go out as 8100 and 1")
        << patternBytes(8101) << QList<int>{8100, 1} << false;
    QTest::newRow("20000 bytes go out as 8100, 8100 and 3800 in that order")
        << patternBytes(20000) << QList<int>{8100, 8100, 3800} << false;
    QTest::newRow("a buffer starting with 01 02 03 04 arrives with those bytes first")
        << QByteArray("\x01\x02\x03\x04\x00\xff", 6) << QList<int>{6} << true;
    QTest::newRow("a 9000-byte buffer goes out as 8100 and 900")
        << patternBytes(9000) << QList<int>{8100, 900} << true;
}

void TestUdp::endpointSplitsIntoDatagrams()
{
    QFETCH(QByteArray, payload);
    QFETCH(QList<int>, sizes);
    QFETCH(bool, viaBuffer);

    RawSocket peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    TUDP udp;
    udp.Host = "127.0.0.1";
    udp.Port = peer.port();
    if (viaBuffer)
        udp.SendBuffer(payload.constData(), payload.size());
    else
        udp.SendString(payload.toStdString());
    // A marker from the same socket arrives after every datagram of the series.
    const TDatagramBuffer marker{'e', 'n', 'd'};
    // The empty host and port 0 fall back to the endpoint's Host and Port. Without the marker, the
    // rows that expect nothing could only be checked by waiting out a time-out.
    udp.SendBuf(marker, 3, std::string(), 0);

    // Sizes and bytes are collected separately: the sizes show where the payload was cut, the
    // joined bytes that nothing was lost, changed or swapped.
    QList<int> arrived;
    QByteArray joined;
    for (;;) {
        const std::optional<QByteArray> got = peer.receive();
        QVERIFY2(got.has_value(), "a datagram of the series or the marker did not arrive");
        if (*got == "end")
            break;
        arrived.append(got->size());
        joined += *got;
    }
    QCOMPARE(arrived, sizes);
    QCOMPARE(joined, payload);
}

void TestUdp::endpointReceivesItsOwnDatagram()
{
    auto events = std::make_shared<Events>();
    TUDP udp;
    attach(udp, events);
    // Port serves two purposes: Listen binds to it, and the send methods use it as the
    // destination. Here it is 0 for a free port first, and is then set to the port actually
    // obtained.
    udp.Port = 0;
    QVERIFY(udp.Listen());
    const quint16 listenPort = localPort(udp.Listener->Socket);

    udp.Host = "127.0.0.1";
    udp.Port = listenPort;
    udp.SendString(std::string("hello\0!", 7));
    QTRY_VERIFY2_WITH_TIMEOUT(events->received.size() == 1, "the datagram was not delivered",
                              WaitMs);
    QCOMPARE(events->received.first(), QByteArray("hello\0!", 7));
    // The sender seen by the handler is the endpoint's sending socket, not the listening one,
    // although both belong to the same object.
    QCOMPARE(events->fromPorts.first(), localPort(udp.Socket));

    udp.StopListen();
    QTRY_VERIFY2_WITH_TIMEOUT(events->stops == 1, "listening did not stop", WaitMs);
}

void TestUdp::endpointPassesItsEventsOnEveryListen()
{
    auto first = std::make_shared<Events>();
    auto second = std::make_shared<Events>();
    TUDP udp;
    attach(udp, first);
    QVERIFY(udp.Listen());
    QCOMPARE(first->listens, 1);
    QCOMPARE(first->sender, udp.Listener.get());
    QCOMPARE(first->socket, udp.Listener->Socket);

    // A Listen while listening still hands the endpoint's current events to the listener.
    attach(udp, second);
    // Returns false because listening is already on, so no second OnListen is due. Only the stop
    // can show that the new handlers took over.
    QVERIFY(!udp.Listen());
    QCOMPARE(second->listens, 0);
    QVERIFY(udp.IsListening());

    udp.StopListen();
    QTRY_VERIFY2_WITH_TIMEOUT(second->stops == 1, "the new OnStop was not raised", WaitMs);
    QCOMPARE(second->sender, udp.Listener.get());
    QCOMPARE(first->stops, 0);
}

// 8100 bytes is the largest datagram the listener accepts; one byte more is treated as an error in
// overlongDatagramEndsListening.
void TestUdp::listenerDeliversDatagrams_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("a short datagram with a NUL inside arrives whole") << QByteArray("a\0b", 3);
    QTest::newRow("a datagram of exactly 8100 bytes arrives whole") << patternBytes(8100);
}

void TestUdp::listenerDeliversDatagrams()
{
    QFETCH(QByteArray, payload);

    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    QVERIFY(listener.Listen(0));
    RawSocket peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    QVERIFY(peer.sendTo(localPort(listener.Socket), payload));

    QTRY_VERIFY2_WITH_TIMEOUT(events->received.size() == 1, "the datagram was not delivered",
                              WaitMs);
    QCOMPARE(events->received.first(), payload);
    QCOMPARE(events->fromPorts.first(), peer.port());
    QVERIFY(events->errors.isEmpty());
    QVERIFY(listener.IsListening());
}

void TestUdp::listenWhileListeningReturnsFalse()
{
    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    QVERIFY(listener.Listen(0));
    QCOMPARE(events->listens, 1);
    QCOMPARE(events->sender, &listener);
    QCOMPARE(events->socket, listener.Socket);
    QVERIFY2(events->listeningInHandler, "OnListen ran before the thread was referenced");

    // Thread and socket are noted because a second Listen(0) could bind another free port without
    // complaint. Only unchanged values prove that it left the running listener alone.
    TReceiveThread *const running = listener.Thread;
    const TSocket socket = listener.Socket;
    QVERIFY(!listener.Listen(0));
    QCOMPARE(events->listens, 1);
    QCOMPARE(listener.Thread, running);
    QCOMPARE(listener.Socket, socket);
}

void TestUdp::stopListenWhenIdleDoesNothing()
{
    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    listener.StopListen();
    // Gives a wrongly queued notice the chance to arrive before the record is found empty.
    QCoreApplication::processEvents();
    QVERIFY(!listener.IsListening());
    QCOMPARE(listener.Thread, nullptr);
    QCOMPARE(listener.Socket, INVALID_SOCKET);
    QCOMPARE(events->total(), 0);
}

void TestUdp::stopRaisesOnStopOnceIdle()
{
    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    QVERIFY(listener.Listen(0));
    // Saved before the stop, so that the socket passed to OnStop can be compared with the one that
    // was listening.
    const TSocket socket = listener.Socket;

    listener.StopListen();
    // The wake-up ends the blocked receive at once; waiting out the 10 s time-out fails here.
    QTRY_VERIFY2_WITH_TIMEOUT(events->stops == 1, "the stop request did not wake the thread",
                              WaitMs);
    QCOMPARE(events->sender, &listener);
    QCOMPARE(events->socket, socket);
    // The listener drops its reference before it raises OnStop, so a handler finds it idle and may
    // call Listen straight away.
    QVERIFY2(!events->threadSetInHandler, "OnStop found the thread still referenced");
    QVERIFY(!events->listeningInHandler);
    QCOMPARE(events->order, QStringList({"listen", "stop"}));
}

void TestUdp::isListeningAfterStopForgetsTheThread()
{
    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    QVERIFY(listener.Listen(0));

    listener.StopListen();
    // No event is handled between StopListen and this call, so the query itself has to notice the
    // requested stop and let go of the thread. From then on the thread's stop notice no longer
    // counts, and OnStop is not raised.
    QVERIFY(!listener.IsListening());
    QCOMPARE(listener.Thread, nullptr);

    // The thread lets go of its wake-up only after its stop notice has been handed over.
    QTRY_VERIFY2_WITH_TIMEOUT(openFdCount() == m_baselineFds,
                              "the forgotten thread did not wind down", WindDownMs);
    QCOMPARE(events->stops, 0);
}

void TestUdp::listenOnTheSamePortFromOnStop()
{
    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    QVERIFY(listener.Listen(0));
    const quint16 port = localPort(listener.Socket);

    // The thread closes its socket before its stop notice, so the port is free in OnStop.
    std::optional<bool> restarted;
    // Replaces the recording OnStop. The check on restarted limits the restart to the first stop;
    // a later one would otherwise open the port again.
    listener.OnStop = [&restarted, port](TUdpListener *Sender, TSocket) {
        if (!restarted)
            restarted = Sender->Listen(port);
    };
    listener.StopListen();
    QTRY_VERIFY2_WITH_TIMEOUT(restarted.has_value(), "OnStop was not raised", WaitMs);
    QVERIFY2(*restarted, "Listen on the released port failed");
    QCOMPARE(localPort(listener.Socket), port);

    RawSocket peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    QVERIFY(peer.sendTo(port, "again"));
    QTRY_VERIFY2_WITH_TIMEOUT(events->received == QList<QByteArray>{"again"},
                              "the restarted listener did not deliver", WaitMs);
    // The handler refers to a local variable that is destroyed before the listener, so it is
    // detached while both still exist.
    listener.OnStop = nullptr;
}

void TestUdp::listenOnABusyPortFails()
{
    // Holds the port for the whole test, so the listener's bind meets a port in use.
    RawSocket holder;
    QVERIFY2(holder.valid(), "the port holder could not be bound on 127.0.0.1");
    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);

    QByteArray raised;
    try {
        listener.Listen(holder.port());
    } catch (const std::runtime_error &e) {
        raised = e.what();
    }
    // For a port in use the message ends here. Other bind failures add the system's text and code,
    // as bindFailureOtherThanAPortInUseSaysWhy expects.
    QCOMPARE(raised,
             fromUtf8("Ошибка при привязке сокета к адресу:\r\nВозмножно порт не свободен!"));
    QVERIFY(!listener.IsListening());
    QCOMPARE(events->total(), 0);
}

void TestUdp::listenOnAnotherPortWhileTheOldOneStops()
{
    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    QVERIFY(listener.Listen(0));
    // The count with exactly one listener running. Coming back to it means that the old thread
    // released its descriptors and the new one kept its own. The peer socket is opened only after
    // that wait, as it would raise the count.
    const int oneListener = openFdCount();

    listener.StopListen();
    QVERIFY(listener.Listen(0));
    TReceiveThread *const current = listener.Thread;
    const quint16 port = localPort(listener.Socket);

    QTRY_VERIFY2_WITH_TIMEOUT(openFdCount() == oneListener, "the stopping thread did not wind down",
                              WindDownMs);
    // The second Listen replaced the reference to the old thread, so the late end of that thread
    // must neither raise OnStop nor clear the new thread.
    QCOMPARE(events->stops, 0);
    QCOMPARE(listener.Thread, current);
    QVERIFY(listener.IsListening());

    RawSocket peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    QVERIFY(peer.sendTo(port, "new"));
    QTRY_VERIFY2_WITH_TIMEOUT(events->received == QList<QByteArray>{"new"},
                              "the new listener did not deliver", WaitMs);
}

void TestUdp::overlongDatagramEndsListening()
{
    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    QVERIFY(listener.Listen(0));
    RawSocket peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    // 8101 bytes, one more than fits; the listener reports it as error 90, Linux's EMSGSIZE,
    // instead of delivering a shortened datagram.
    QVERIFY(peer.sendTo(localPort(listener.Socket), patternBytes(DatagramSize + 1)));

    QTRY_VERIFY2_WITH_TIMEOUT(events->stops == 1, "the over-long datagram did not end listening",
                              WaitMs);
    QCOMPARE(events->order, QStringList({"listen", "error", "stop"}));
    QCOMPARE(events->errors, QList<QByteArray>{"Message too long (90)"});
    QVERIFY(events->received.isEmpty());
    QVERIFY(!listener.IsListening());
}

void TestUdp::emptyDatagramRaisesNothing()
{
    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    QVERIFY(listener.Listen(0));
    RawSocket peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    const quint16 port = localPort(listener.Socket);
    // Sent before "x" from the same socket, so once "x" is delivered the empty one has been read
    // too, and a call for it would be in the record.
    QVERIFY(peer.sendTo(port, QByteArray()));
    QVERIFY(peer.sendTo(port, "x"));

    QTRY_VERIFY2_WITH_TIMEOUT(!events->received.isEmpty(),
                              "the datagram after the empty one "
                              "was not delivered",
                              WaitMs);
    QCOMPARE(events->received, QList<QByteArray>{"x"});
    QVERIFY(events->errors.isEmpty());
    QVERIFY(listener.IsListening());
}

void TestUdp::throwingHandlerKeepsListening()
{
    int calls = 0;
    TUdpListener listener;
    listener.OnReceive = [&calls](const sockaddr_in &, const TDatagramBuffer &, int32_t) {
        ++calls;
        throw std::runtime_error("handler failed");
    };
    QVERIFY(listener.Listen(0));
    RawSocket peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    const quint16 port = localPort(listener.Socket);

    const QRegularExpression warning(QStringLiteral("handler failed"));
    // Each call covers a single message, hence one per datagram. The test also fails if an
    // announced warning does not appear, so this checks that the exception is logged.
    QTest::ignoreMessage(QtWarningMsg, warning);
    QTest::ignoreMessage(QtWarningMsg, warning);
    QVERIFY(peer.sendTo(port, "one"));
    QTRY_VERIFY2_WITH_TIMEOUT(calls == 1, "the first datagram was not delivered", WaitMs);
    // Sent only after the first call was seen, so this delivery proves that the listener outlived
    // the exception.
    QVERIFY(peer.sendTo(port, "two"));
    QTRY_VERIFY2_WITH_TIMEOUT(calls == 2, "listening ended with the raising handler", WaitMs);
    QVERIFY(listener.IsListening());
}

void TestUdp::destroyedWhileListeningRaisesNothing_data()
{
    QTest::addColumn<bool>("endpoint");
    QTest::newRow("a destroyed listener raises nothing later") << false;
    QTest::newRow("a destroyed endpoint raises nothing later") << true;
}

void TestUdp::destroyedWhileListeningRaisesNothing()
{
    QFETCH(bool, endpoint);

    RawSocket peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    auto events = std::make_shared<Events>();
    quint16 port = 0;
    // Held by pointer so that the object can be destroyed in the middle of the test while its
    // thread is still running.
    if (endpoint) {
        auto udp = std::make_unique<TUDP>();
        attach(*udp, events);
        QVERIFY(udp->Listen());
        port = localPort(udp->Listener->Socket);
        // A datagram is on its way to the thread while the endpoint goes.
        QVERIFY(peer.sendTo(port, "late"));
        udp.reset();
    } else {
        auto listener = std::make_unique<TUdpListener>();
        attach(*listener, events);
        QVERIFY(listener->Listen(0));
        port = localPort(listener->Socket);
        QVERIFY(peer.sendTo(port, "late"));
        listener.reset();
    }
    // Taken right after the destruction, before any event is handled; whatever is added later came
    // from the destroyed object's thread.
    const int raisedBefore = events->total();

    // The thread closes its socket and ends, with the event loop running all along.
    QTRY_VERIFY2_WITH_TIMEOUT(openFdCount() == m_baselineFds + 1,
                              "the thread of the destroyed listener did not wind down", WindDownMs);
    QTest::qWait(50);
    // One descriptor above the baseline is the peer's socket. The short wait before this line
    // gives a notice that is already queued time to be delivered.
    QCOMPARE(events->total(), raisedBefore);
    QCOMPARE(events->order, QStringList({"listen"}));
}

void TestUdp::listenStopCyclesLeakNoDescriptor()
{
    auto events = std::make_shared<Events>();
    // No event is handled inside the loop, so threads of several rounds may be winding down
    // together, and each endpoint is destroyed while its own may still run.
    for (int i = 0; i < 20; ++i) {
        TUDP udp;
        attach(udp, events);
        QVERIFY(udp.Listen());
        udp.StopListen();
        if (i % 2 == 0)
            QVERIFY(!udp.IsListening()); // forgets the thread: no OnStop for it
        else
            QVERIFY(udp.Listen()); // a second thread while the first winds down
    }
    QTRY_VERIFY2_WITH_TIMEOUT(openFdCount() == m_baselineFds,
                              "descriptors still open after the listen/stop burst", WindDownMs);
    // 20 first calls plus one more in each of the 10 odd rounds.
    QCOMPARE(events->listens, 30);
    QCOMPARE(events->errors.size(), 0);
}

void TestUdp::addressText_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("text");
    // 777 is 0x0309. Printed without conversion on a little-endian machine it would read 0x0903 =
    // 2307, so this row catches a missing ntohs.
    QTest::newRow("port 777 is written 777, not in network order")
        << QByteArray("127.0.0.1") << 777 << QByteArray("127.0.0.1:777");
    QTest::newRow("the wildcard address and port 0")
        << QByteArray("0.0.0.0") << 0 << QByteArray("0.0.0.0:0");
    QTest::newRow("the longest address and port")
        << QByteArray("255.255.255.255") << 65535 << QByteArray("255.255.255.255:65535");
}

void TestUdp::addressText()
{
    QFETCH(QByteArray, address);
    QFETCH(int, port);
    QFETCH(QByteArray, text);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(quint16(port));
    QCOMPARE(::inet_pton(AF_INET, address.constData(), &from.sin_addr), 1);
    QCOMPARE(QByteArray::fromStdString(drelmon::addressText(from)), text);
}

void TestUdp::bindFailureOtherThanAPortInUseSaysWhy()
{
    // Ports below this number need the privilege. With the usual 1024, the test tries 1023. A
    // value of 1 would leave only port 0, which means any free port, and -1 means the setting
    // could not be read; both skip the test.
    const int firstFree = procValue("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    if (firstFree <= 1)
        QSKIP("every port is unprivileged here (net.ipv4.ip_unprivileged_port_start), so no "
              "bind can be refused for want of privilege");
    // Must exist before Listen and on the same thread, as the bind takes place inside that call.
    // The destructor restores the privilege at the end of the test.
    const WithoutPortPrivilege unprivileged;
    if (!unprivileged.ok())
        QSKIP("the privilege to bind ports below net.ipv4.ip_unprivileged_port_start could not "
              "be dropped for the test");

    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    QByteArray raised;
    try {
        listener.Listen(firstFree - 1);
    } catch (const std::runtime_error &e) {
        raised = e.what();
    }
    // The general text is followed by the system's reason, since "port in use" would mislead here:
    // the port is free but not permitted.
    QCOMPARE(raised, fromUtf8("Ошибка при привязке сокета к адресу:\r\nВозмножно порт не свободен!"
                              "\r\nPermission denied (13)"));
    QVERIFY(!listener.IsListening());
    QCOMPARE(events->total(), 0);
}

void TestUdp::receiveBufferIsAsLargeAsAllowed()
{
    const int ceiling = procValue("/proc/sys/net/core/rmem_max");
    if (ceiling <= 0)
        QSKIP("net.core.rmem_max cannot be read");
    // An ordinary request is capped at rmem_max, so the smaller of the two is the most that can be
    // demanded. If the ceiling is 212992 and the wish is larger, the socket has to report at least
    // 425984.
    const int wanted = std::min(drelmon::WantedReceiveBuffer, ceiling);

    TUDP udp;
    QVERIFY(udp.Listen());
    // Both sockets are read by the layer, one for the listener and one for replies to sends, so
    // both need the large buffer.
    for (const TSocket socket : {udp.Listener->Socket, udp.Socket}) {
        int granted = 0;
        socklen_t length = sizeof granted;
        QCOMPARE(::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &granted, &length), 0);
        // The system reports twice what it was asked for.
        QVERIFY2(granted / 2 >= wanted,
                 qPrintable(QStringLiteral("SO_RCVBUF %1, wanted %2").arg(granted).arg(wanted)));
    }
    udp.StopListen();
}

// The rows carry 4,200,000 and 4,860,000 bytes of payload, over 30 times what the shrunken buffer
// reports (131072), so the socket alone could not hold them.
void TestUdp::busyGuiThreadLosesNothing_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("size");
    QTest::newRow("3000 datagrams of 1400 bytes") << 3000 << 1400;
    QTest::newRow("600 datagrams of 8100 bytes") << 600 << DatagramSize;
}

// The GUI thread handles no event while far more arrives than the socket can hold; the receive
// thread takes it all into its queue, and the handlers see every datagram, once, in order.
void TestUdp::busyGuiThreadLosesNothing()
{
    QFETCH(int, count);
    QFETCH(int, size);

    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    QVERIFY(listener.Listen(0));
    shrinkReceiveBuffer(listener.Socket);
    {
        // The inner scope joins the sending thread before any event is handled, so delivery starts
        // with the whole series already sent.
        const PacedPeer peer(listener.Socket, localPort(listener.Socket), count, size);
        peer.waitWhileBusy(3000);
        QVERIFY2(!peer.failed(), "the peer could not send or watch the listening socket");
        QVERIFY2(peer.done() && peer.sent() == count,
                 qPrintable(QStringLiteral("only %1 of %2 datagrams could be sent while the GUI "
                                           "thread was busy: the receive thread stopped reading")
                                .arg(peer.sent())
                                .arg(count)));
    }
    // Handlers run on this thread from its event loop; a call before that would mean the receive
    // thread had invoked one directly.
    QCOMPARE(events->received.size(), 0);

    // Waits for "at least" so that a surplus delivery does not end as a time-out; inSequence then
    // rejects it with a clearer reason.
    QTRY_VERIFY2_WITH_TIMEOUT(events->received.size() >= count, "not everything was delivered",
                              WaitMs);
    QByteArray why;
    QVERIFY2(inSequence(events->received, count, &why), why.constData());
    for (const QByteArray &datagram : events->received)
        QCOMPARE(datagram.size(), size);
    // Zero drops confirms that the pacing worked, so a gap in the numbers could only have come
    // from the layer.
    QCOMPARE(socketMemory(listener.Socket)->drops, 0u);
}

// With the GUI thread busy, the queue takes its bound and no more: the rest waits in the socket
// (the paced peer stalls), and all of it arrives once the GUI thread handles events again.
void TestUdp::fullQueueLeavesTheRestInTheSocket()
{
    // The surplus has to be more than the socket can take in. Its payload alone is 4000 * 64 =
    // 256000 bytes, while the peer pauses at 65536, so it cannot finish until the queue is
    // drained.
    const int count = int(drelmon::MaxQueuedDatagrams) + 4000;
    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    QVERIFY(listener.Listen(0));
    shrinkReceiveBuffer(listener.Socket);

    // Lives until the end of the test, unlike in the previous one, because it has to go on sending
    // once the queue has room again.
    const PacedPeer peer(listener.Socket, localPort(listener.Socket), count, 64);
    peer.waitWhileBusy(1000);
    QVERIFY2(!peer.failed(), "the peer could not send or watch the listening socket");
    QVERIFY2(!peer.done(), "everything was taken while the GUI thread was busy: the queue has "
                           "no bound");
    // A lower bound only: sent() also includes the datagrams still waiting in the socket.
    QVERIFY2(peer.sent() >= int(drelmon::MaxQueuedDatagrams),
             qPrintable(QStringLiteral("the queue held only %1 datagrams").arg(peer.sent())));
    QCOMPARE(events->received.size(), 0);

    QTRY_VERIFY2_WITH_TIMEOUT(events->received.size() >= count,
                              "the rest was not delivered once the GUI thread was free",
                              WindDownMs);
    QByteArray why;
    QVERIFY2(inSequence(events->received, count, &why), why.constData());
}

void TestUdp::stopTakesEffectAtOnce_data()
{
    QTest::addColumn<bool>("fromHandler");
    QTest::newRow("a stop while a batch is queued drops the batch") << false;
    QTest::newRow("a stop from the handler of a batch's first datagram drops the rest") << true;
}

void TestUdp::stopTakesEffectAtOnce()
{
    QFETCH(bool, fromHandler);

    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    if (fromHandler) {
        // Replaces only the OnReceive set by attach; the other handlers keep recording. The stop
        // is requested while the remaining 49 datagrams are still queued behind this one.
        listener.OnReceive = [events, &listener](const sockaddr_in &, const TDatagramBuffer &Buf,
                                                 int32_t Len) {
            events->received.append(QByteArray(Buf.data(), Len));
            events->order.append(QStringLiteral("receive"));
            listener.StopListen();
        };
    }
    QVERIFY(listener.Listen(0));
    const int count = 50;
    {
        const PacedPeer peer(listener.Socket, localPort(listener.Socket), count, 100);
        peer.waitWhileBusy(3000);
        QVERIFY2(peer.done() && peer.sent() == count, "the peer could not send");
    }
    // Everything is in the thread's queue before the GUI thread sees any of it.
    for (int i = 0; i < 500 && socketMemory(listener.Socket)->queued > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The loop above gives up after 500 * 2 ms = 1 s, so its outcome is checked here. Data left in
    // the socket would make the test pass or fail by chance.
    QCOMPARE(socketMemory(listener.Socket)->queued, 0u);

    if (!fromHandler)
        listener.StopListen();
    QTRY_VERIFY2_WITH_TIMEOUT(events->stops == 1, "listening did not stop", WaitMs);
    // From the handler, the datagram being handled is already recorded and counts as 1; a stop
    // before any event was handled leaves 0.
    QCOMPARE(events->received.size(), fromHandler ? 1 : 0);
    QCOMPARE(events->order.last(), QStringLiteral("stop"));
}

// Datagrams that the thread queued before a receive error reach their handler first, then the
// error, then the stop notice.
void TestUdp::queuedDatagramsComeBeforeErrorAndStop()
{
    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    QVERIFY(listener.Listen(0));
    RawSocket peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    const quint16 port = localPort(listener.Socket);
    // One socket sends everything, so on loopback the thread reads the datagrams in this order,
    // with the over-long one last.
    for (const char *text : {"one", "two", "three"})
        QVERIFY(peer.sendTo(port, text));
    QVERIFY(peer.sendTo(port, patternBytes(DatagramSize + 1)));
    // The GUI thread is busy while the thread reads all four and ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    QTRY_VERIFY2_WITH_TIMEOUT(events->stops == 1, "the over-long datagram did not end listening",
                              WaitMs);
    QCOMPARE(events->received, (QList<QByteArray>{"one", "two", "three"}));
    QCOMPARE(events->order,
             QStringList({"listen", "receive", "receive", "receive", "error", "stop"}));
}

// A handler that runs an event loop of its own (as a modal dialog does) must not see the next
// batch before the rest of the current one.
void TestUdp::nestedEventLoopKeepsTheOrder()
{
    auto events = std::make_shared<Events>();
    TUdpListener listener;
    RawSocket peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    bool nested = false;
    quint16 port = 0;
    listener.OnReceive = [&](const sockaddr_in &, const TDatagramBuffer &Buf, int32_t Len) {
        events->received.append(QByteArray(Buf.data(), Len));
        // Only the first call goes on to send and to nest; later calls just record, otherwise each
        // of them would send the second half again.
        if (nested)
            return;
        nested = true;
        // The second half arrives and is handed over while this handler still runs.
        QByteArray payload = patternBytes(16);
        for (quint32 i = 10; i < 20; ++i) {
            std::memcpy(payload.data(), &i, sizeof i);
            peer.sendTo(port, payload);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Stands in for the dialog's event loop. If the second batch were delivered here, the
        // record would run 0, 10, 11 and so on, and inSequence would report datagram 10 at place
        // 1.
        QCoreApplication::processEvents();
    };
    QVERIFY(listener.Listen(0));
    port = localPort(listener.Socket);
    QByteArray payload = patternBytes(16);
    for (quint32 i = 0; i < 10; ++i) {
        std::memcpy(payload.data(), &i, sizeof i);
        QVERIFY(peer.sendTo(port, payload));
    }
    // Lets the thread queue the ten datagrams before the first event is handled, so that the
    // handler nests with most of its batch outstanding.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    QTRY_VERIFY2_WITH_TIMEOUT(events->received.size() >= 20, "not everything was delivered",
                              WaitMs);
    QByteArray why;
    QVERIFY2(inSequence(events->received, 20, &why), why.constData());
}

void TestUdp::replyToASendIsReceived_data()
{
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("a reply arrives while the endpoint does not listen")
        << false << QByteArray("pong\0!", 6);
    QTest::newRow("a reply of 8100 bytes arrives whole while the endpoint listens")
        << true << patternBytes(DatagramSize);
}

// A request to an echo peer on loopback: the answer goes back to the sending socket's port,
// and the endpoint raises OnReceive for it with the peer as the sender.
void TestUdp::replyToASendIsReceived()
{
    QFETCH(bool, listening);
    QFETCH(QByteArray, reply);

    auto events = std::make_shared<Events>();
    TUDP udp;
    // The same OnReceive serves replies and listened datagrams, so attaching is enough even in the
    // row that does not call Listen.
    attach(udp, events);
    if (listening)
        QVERIFY(udp.Listen());
    RawSocket echo;
    QVERIFY2(echo.valid(), "the echo peer could not be bound on 127.0.0.1");
    udp.Host = "127.0.0.1";
    udp.Port = echo.port();
    udp.SendString("ping");

    quint16 requestPort = 0;
    const std::optional<QByteArray> request = echo.receive(&requestPort);
    QVERIFY2(request.has_value(), "the request did not reach the echo peer");
    QCOMPARE(*request, QByteArray("ping"));
    QCOMPARE(requestPort, localPort(udp.Socket));
    QVERIFY(echo.sendTo(requestPort, reply));

    QTRY_VERIFY2_WITH_TIMEOUT(events->received.size() == 1, "the reply was not delivered", WaitMs);
    QCOMPARE(events->received.first(), reply);
    QCOMPARE(events->fromPorts.first(), echo.port());
    // A short extra wait, so that a reply delivered twice would be seen by the next check.
    QTest::qWait(50);
    QCOMPARE(events->received.size(), 1);
    QVERIFY(events->errors.isEmpty());
    QCOMPARE(udp.IsListening(), listening);
}

// The listener and the reader of replies serve different sockets: a datagram to the listening
// port is raised once, and the sending socket keeps its own port.
void TestUdp::datagramToTheListeningPortIsReceivedOnce()
{
    auto events = std::make_shared<Events>();
    TUDP udp;
    attach(udp, events);
    QVERIFY(udp.Listen());
    const quint16 listenPort = localPort(udp.Listener->Socket);
    QVERIFY(localPort(udp.Socket) != listenPort);

    RawSocket peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    QVERIFY(peer.sendTo(listenPort, "to the listener"));
    // The sending socket has a port although nothing was sent yet; the endpoint reads from it as
    // soon as it exists.
    QVERIFY(peer.sendTo(localPort(udp.Socket), "to the sender"));
    QTRY_VERIFY2_WITH_TIMEOUT(events->received.size() == 2, "a datagram was not delivered", WaitMs);
    QTest::qWait(50);
    QCOMPARE(events->received.size(), 2);
    // Two independent threads read the two sockets, so the order of arrival is open and only
    // membership is checked.
    QVERIFY(events->received.contains("to the listener"));
    QVERIFY(events->received.contains("to the sender"));
    udp.StopListen();
    QTRY_VERIFY2_WITH_TIMEOUT(events->stops == 1, "listening did not stop", WaitMs);
}

// Nothing could start the reader of replies again, so an over-long reply is reported through
// OnError and dropped, and the next reply is shown; listening is not touched.
void TestUdp::overlongReplyIsReportedAndReadingGoesOn()
{
    auto events = std::make_shared<Events>();
    TUDP udp;
    attach(udp, events);
    RawSocket peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    const quint16 sendPort = localPort(udp.Socket);
    // No Listen is called in this test, so both datagrams can reach the handlers only through the
    // reader of replies.
    QVERIFY(peer.sendTo(sendPort, patternBytes(DatagramSize + 1)));
    QVERIFY(peer.sendTo(sendPort, "after"));

    QTRY_VERIFY2_WITH_TIMEOUT(events->received.size() == 1,
                              "the reply after the over-long one "
                              "was not delivered",
                              WaitMs);
    QCOMPARE(events->received.first(), QByteArray("after"));
    QCOMPARE(events->errors, QList<QByteArray>{"Message too long (90)"});
    // Neither "listen" nor "stop" appears: the error is not followed by an end of reading, in
    // contrast to the listener's behaviour for the same datagram.
    QCOMPARE(events->order, QStringList({"error", "receive"}));
    QCOMPARE(events->stops, 0);
}

// The reader of replies holds the sending socket too; once the endpoint is freed, the socket is
// closed by both its owners and the port is free again.
void TestUdp::freedEndpointReleasesItsSendingPort()
{
    quint16 port = 0;
    {
        TUDP udp;
        port = localPort(udp.Socket);
    }
    // Needed for the probe below to mean something: a bind to port 0 would succeed on any free
    // port and the test would pass without checking anything.
    QVERIFY(port != 0);
    const auto bindable = [port] {
        // Closed again on return, so one attempt does not hold the port against the next. The
        // address stays zero, the wildcard, which conflicts with a socket bound to the port on any
        // local address.
        drelmon::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        return ::bind(socket.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0;
    };
    // Repeated because the reader's thread may let go of the socket somewhat later than the
    // endpoint's destructor.
    QTRY_VERIFY2_WITH_TIMEOUT(bindable(), "the sending port stayed taken after the endpoint went",
                              WaitMs);
}

// A window may close while a reply is handled: the endpoint goes from inside its own handler,
// and the rest of the batch reaches nobody.
void TestUdp::replyHandlerMayFreeTheEndpoint()
{
    auto udp = std::make_unique<TUDP>();
    int calls = 0;
    // Destroying the endpoint also destroys this function object while it runs, so the call is
    // counted first and nothing captured is used after the reset.
    udp->OnReceive = [&udp, &calls](const sockaddr_in &, const TDatagramBuffer &, int32_t) {
        ++calls;
        udp.reset();
    };
    RawSocket peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    const quint16 sendPort = localPort(udp->Socket);
    for (const char *text : {"one", "two", "three"})
        QVERIFY(peer.sendTo(sendPort, text));
    // Gives the thread time to queue all three, so that two datagrams are still outstanding when
    // the endpoint disappears.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    QTRY_VERIFY2_WITH_TIMEOUT(!udp, "the reply did not reach the handler", WaitMs);
    QTest::qWait(50);
    QCOMPARE(calls, 1);
}

// Creates a QCoreApplication, so the tests have the event loop the handlers depend on but need no
// display.
QTEST_GUILESS_MAIN(TestUdp)
#include "test_udp.moc"
