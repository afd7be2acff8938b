/*
 * Tests the UDP layer from error texts through the sender and the TUDP endpoint to TUdpListener
 * and its receive thread, over real sockets on 127.0.0.1. RawSocket plays the remote side, and
 * attach connects a target's handlers to an Events record that the test then compares. Handlers
 * for datagrams, errors and stops run on the test's own thread while a QTRY wait processes events.
 * Around each test, init and cleanup compare the number of open descriptors, so a leaked socket or
 * a receive thread that does not end fails the test that caused it.
 */
#include "uniquefd.h"
#include "udptransfer.h"

#include <QByteArray>
#include <QList>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

#include <cerrno>
#include <memory>
#include <optional>
#include <stdexcept>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

// Generous bound for anything that happens at once on loopback; the receive time-out of 10 s
// is well beyond it, so a stop that only the time-out noticed fails the wait.
constexpr int WaitMs = 5000;
// Receive threads that were asked to stop end at once, but give the scheduler room.
constexpr int WindDownMs = 15000;

// Counts the descriptors of the whole process, including those held by receive threads, which
// makes the end of a thread visible from outside. With 0, 1 and 2 open, the listing shows those
// three, its own descriptor and the two dot entries: 6 - 3 = 3. Returns -1 if the directory cannot
// be opened.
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

// Needed because most tests bind to port 0 and must learn what the system chose. Returns 0 on
// failure, which no socket bound to a real port can have, so a comparison with an expected port
// fails.
quint16 localPort(TSocket socket)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// Port and address go in as network byte order, as the socket calls expect. Port 0 is useful for
// binding, where it asks for any free port.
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
    // Any failure of socket or bind leaves m_fd invalid instead of throwing, so each test checks
    // valid() before it uses the peer.
    RawSocket() : m_fd(::socket(AF_INET, SOCK_DGRAM, 0))
    {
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

    // True only if the whole datagram was accepted. An empty one counts as sent, since sendto
    // returns 0 and the size is 0, while a failure gives -1 and matches no size.
    bool sendTo(quint16 port, const QByteArray &bytes) const
    {
        const sockaddr_in dest = loopback(port);
        return ::sendto(m_fd.get(), bytes.constData(), bytes.size(), 0,
                        reinterpret_cast<const sockaddr *>(&dest),
                        sizeof dest) == bytes.size();
    }

    // The next datagram and the port it came from, or nothing within timeoutMs.
    std::optional<QByteArray> receive(quint16 *fromPort = nullptr, int timeoutMs = WaitMs) const
    {
        // The wait is bounded here, so recvfrom is called only when something is ready and a lost
        // datagram costs timeoutMs instead of hanging the test.
        pollfd wait{m_fd.get(), POLLIN, 0};
        if (::poll(&wait, 1, timeoutMs) != 1)
            return std::nullopt;
        // Larger than the biggest payload UDP over IPv4 can carry, 65507 bytes, so no datagram is
        // cut and the length returned is the true one.
        QByteArray bytes(65536, '\0');
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = ::recvfrom(m_fd.get(), bytes.data(), bytes.size(), 0,
                                       reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (got < 0)
            return std::nullopt;
        // For an empty datagram this leaves an empty array inside a filled optional, which callers
        // can tell from nullopt, meaning that nothing arrived.
        bytes.truncate(static_cast<int>(got));
        if (fromPort)
            *fromPort = from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) ? ntohs(from.sin_port) : 0;
        return bytes;
    }

private:
    drelmon::UniqueFd m_fd;
};

// The values repeat every 251 bytes, and 8100 is not a multiple of 251. Byte 0 is 0 while byte
// 8100 is 56700 % 251 = 225, so a second datagram begins differently from the first, and swapped
// or repeated pieces show up when the series is joined.
QByteArray patternBytes(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7) % 251); // NUL included, no period of 8100
    return bytes;
}

QByteArray fromUtf8(const char *text)
{
    return QByteArray(text);
}

// What a listener raised, in order. Shared with the handlers so that a late notice could
// never touch a dead test frame.
struct Events
{
    QList<QByteArray> received;
    QList<quint16> fromPorts;
    QList<QByteArray> errors;
    QStringList order;
    int listens = 0;
    int stops = 0;
    // Kept for comparing addresses only. The listener may be gone while the record lives on, so it
    // must not be dereferenced later.
    TUdpListener *sender = nullptr;
    TSocket socket = INVALID_SOCKET;
    // Both flags are samples taken inside a handler. This one is overwritten by OnListen and
    // OnStop alike, so it tells about the latest of them; the next is written by OnStop only.
    bool listeningInHandler = false;
    bool threadSetInHandler = false;

    int total() const { return received.size() + errors.size() + listens + stops; }
};

// A template because TUdpListener and TUDP offer the same four handler members without a common
// type being needed. Each lambda holds its own shared_ptr, so the record lives as long as any
// handler does.
template <typename Target>
void attach(Target &target, const std::shared_ptr<Events> &events)
{
    target.OnReceive = [events](const sockaddr_in &From, const TDatagramBuffer &Buf,
                                int32_t Len) {
        // Copies exactly Len bytes: the buffer has a fixed size, and its content may include NUL
        // bytes or leftovers past the datagram.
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
        // Read before IsListening is called, because IsListening can clear Thread itself on a
        // stopped listener and would then hide a reference that was still held.
        events->threadSetInHandler = Sender->Thread != nullptr;
        events->listeningInHandler = Sender->IsListening();
        events->order.append(QStringLiteral("stop"));
    };
}

} // namespace

class TestUdp : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init before and cleanup after every test function, and for a data-driven one
    // around each row, so every row gets a fresh baseline.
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

private:
    int m_baselineFds = 0;
};

void TestUdp::init()
{
    m_baselineFds = openFdCount();
    // Rejects the -1 of a failed listing. Without this, a -1 at the start and a -1 at the end
    // would compare equal and the leak check would pass without counting anything.
    QVERIFY2(m_baselineFds > 0, "/proc/self/fd cannot be listed");
}

// Every test leaves no socket behind once its receive threads have wound down.
void TestUdp::cleanup()
{
    // Polls because receive threads end on their own time after a test returns. The locals of the
    // test are already destroyed here, so whatever is still open beyond the baseline belongs to a
    // thread that is winding down or to a leak.
    QTRY_VERIFY2_WITH_TIMEOUT(openFdCount() == m_baselineFds,
                              "descriptors still open: a socket or wake-up leaked, or a receive "
                              "thread did not end",
                              WindDownMs);
}

void TestUdp::socketErrorText_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("a known code gives its text and the code in parentheses")
        << ECONNREFUSED << QByteArray("Connection refused (111)");
    // 4242 has no text of its own, so only the separating blank and the number in parentheses
    // remain.
    QTest::newRow("a code without a text gives only the code") << 4242 << QByteArray(" (4242)");
}

void TestUdp::socketErrorText()
{
    QFETCH(int, code);
    QFETCH(QByteArray, text);
    // Set directly before the call, since SocketErrorText reads errno and any library call in
    // between might change it.
    errno = code;
    QCOMPARE(QByteArray::fromStdString(SocketErrorText()), text);
}

// Each row breaks one or more conditions, and the expected message shows which check comes first:
// socket, host, port, address form, then the system's own refusal. Moving a check changes the
// message for the rows with several faults.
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
    // Both Host and DestHost have four characters here, one short of what counts as given, so the
    // message is that of a missing host and not of a malformed address.
    QTest::newRow("hosts of four characters count as not given")
        << true << QByteArray("1.2.") << 5000 << QByteArray("abcd") << noHost;
    QTest::newRow("a missing port is refused")
        << true << QByteArray("127.0.0.1") << 0 << QByteArray()
        << fromUtf8("Укажите порт назначения");
    QTest::newRow("a host name is quoted and refused as not an address")
        << true << QByteArray("localhost") << 5000 << QByteArray()
        << fromUtf8("\"localhost\" не является IP-адресом");
    QTest::newRow("the all-ones address is refused like a name")
        << true << QByteArray("255.255.255.255") << 5000 << QByteArray()
        << fromUtf8("\"255.255.255.255\" не является IP-адресом");
    QTest::newRow("a given DestHost is used instead of Host and refused when it is a name")
        << true << QByteArray("127.0.0.1") << 5000 << QByteArray("example")
        << fromUtf8("\"example\" не является IP-адресом");
    // 65536 passes the test for a missing port, but only its low 16 bits fit a UDP port, and they
    // are 0. The send then fails with error 22.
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
    const TSocket ownSocket = sender.Socket;
    if (!withSocket)
        sender.Socket = INVALID_SOCKET;
    sender.Host = host.toStdString();
    sender.Port = port;
    const TDatagramBuffer buf{};

    QByteArray raised;
    try {
        sender.SendBuf(buf, 3, destHost.toStdString(), 0);
    } catch (const std::runtime_error &e) {
        raised = e.what();
    }
    // Puts the descriptor back before any check can leave the function. Otherwise the row without
    // a socket would lose it and fail in cleanup too.
    sender.Socket = ownSocket;
    QCOMPARE(raised, message);
    QCOMPARE(QByteArray::fromStdString(sender.Host), host);
    QCOMPARE(sender.Port, port);

    // A refused send leaves the sender usable.
    RawSocket peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    // The arguments override the refused Host and Port still stored in the sender, so this send
    // can succeed on every row.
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

// The port reaches SendBuf either through the field, with 0 as the argument, or through the
// argument, with 9 in the field as a decoy. The sender's port seen by the peer must be that of
// sender.Socket, which shows that no other socket was used.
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
    sender.Port = portInField ? peer.port() : 9;

    TDatagramBuffer buf{};
    std::copy(payload.cbegin(), payload.cend(), buf.begin());
    QCOMPARE(sender.SendBuf(buf, payload.size(), destHost.toStdString(),
                            portInField ? 0 : peer.port()),
             int32_t(payload.size()));

    quint16 fromPort = 0;
    const std::optional<QByteArray> got = peer.receive(&fromPort);
    QVERIFY2(got.has_value(), "no datagram reached the peer");
    QCOMPARE(*got, payload);
    QCOMPARE(fromPort, localPort(sender.Socket));
}

// A datagram carries at most 8100 bytes and the last takes the rest: 20000 - 2 * 8100 = 3800. At
// exactly 8100 no empty datagram may follow, and an empty payload sends none at all. The viaBuffer
// column chooses between SendBuffer and SendString, which must split alike.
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
    // Empty host and port 0 make the marker go to the same Host and Port as the series. Because it
    // comes last, the test can also prove that nothing was sent, without waiting for a time-out.
    udp.SendBuf(marker, 3, std::string(), 0);

    QList<int> arrived;
    QByteArray joined;
    // Collects until the marker. If a datagram is lost, receive gives up after WaitMs and the
    // check leaves the function, so the loop cannot run forever. No row may use "end" as a whole
    // datagram, as it would be taken for the marker.
    for (;;) {
        const std::optional<QByteArray> got = peer.receive();
        QVERIFY2(got.has_value(), "a datagram of the series or the marker did not arrive");
        if (*got == "end")
            break;
        arrived.append(got->size());
        joined += *got;
    }
    // The sizes prove where the payload was cut, the joined bytes that nothing was lost, repeated
    // or reordered.
    QCOMPARE(arrived, sizes);
    QCOMPARE(joined, payload);
}

void TestUdp::endpointReceivesItsOwnDatagram()
{
    auto events = std::make_shared<Events>();
    TUDP udp;
    attach(udp, events);
    // Port serves two purposes: Listen binds to it and the send calls aim at it. It is 0 for
    // listening and is set afterwards to the port the listener received, so that the endpoint
    // sends to itself.
    udp.Port = 0;
    QVERIFY(udp.Listen());
    const quint16 listenPort = localPort(udp.Listener->Socket);

    udp.Host = "127.0.0.1";
    udp.Port = listenPort;
    udp.SendString(std::string("hello\0!", 7));
    QTRY_VERIFY2_WITH_TIMEOUT(events->received.size() == 1, "the datagram was not delivered",
                              WaitMs);
    QCOMPARE(events->received.first(), QByteArray("hello\0!", 7));
    // The endpoint sends from its own Socket and not from the listener's, so the source port
    // differs from listenPort.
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
    // The call returns false and raises no OnListen, yet it has replaced the listener's handlers.
    // The later stop is therefore recorded in second, and first keeps a stop count of 0.
    QVERIFY(!udp.Listen());
    QCOMPARE(second->listens, 0);
    QVERIFY(udp.IsListening());

    udp.StopListen();
    QTRY_VERIFY2_WITH_TIMEOUT(second->stops == 1, "the new OnStop was not raised", WaitMs);
    QCOMPARE(second->sender, udp.Listener.get());
    QCOMPARE(first->stops, 0);
}

void TestUdp::listenerDeliversDatagrams_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("a short datagram with a NUL inside arrives whole") << QByteArray("a\0b", 3);
    QTest::newRow("a datagram of exactly 8100 bytes arrives whole") << patternBytes(8100);
}

void TestUdp::listenerDeliversDatagrams()
{
    // The payload goes from the peer through the receive thread to OnReceive, which runs when the
    // wait below processes events. Apart from the bytes, the source port must be the peer's and
    // the listener must still be listening.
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

    TReceiveThread *const running = listener.Thread;
    const TSocket socket = listener.Socket;
    // Asking for port 0 again would give another port if a new socket were opened, so the
    // unchanged Thread and Socket show that the call stopped before touching anything.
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
    // Gives a wrongly queued notice the chance to be raised before the checks.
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
    // OnStop reports the socket that was in use, so the value is kept from before the stop for the
    // comparison.
    const TSocket socket = listener.Socket;

    listener.StopListen();
    // The wake-up ends the blocked receive at once; waiting out the 10 s time-out fails here.
    QTRY_VERIFY2_WITH_TIMEOUT(events->stops == 1, "the stop request did not wake the thread",
                              WaitMs);
    QCOMPARE(events->sender, &listener);
    QCOMPARE(events->socket, socket);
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
    // This call has an effect: on a listener that was asked to stop it drops the thread, and the
    // stop notice on its way is then ignored. That is why the test waits for descriptors and not
    // for OnStop, and expects no stops.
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
    // Only the first stop restarts the listener. An empty optional afterwards means that OnStop
    // did not come, false that Listen found itself still listening.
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
    // The lambda holds a reference to restarted, which is destroyed before listener because it was
    // declared later.
    listener.OnStop = nullptr;
}

void TestUdp::listenOnABusyPortFails()
{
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
    QCOMPARE(raised, fromUtf8("Ошибка при привязке сокета к адресу:\r\nВозмножно порт не свободен!"));
    QVERIFY(!listener.IsListening());
    QCOMPARE(events->total(), 0);
}

void TestUdp::listenOnAnotherPortWhileTheOldOneStops()
{
    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    QVERIFY(listener.Listen(0));
    // One listener's worth of descriptors above the baseline. Reaching this number again means
    // that the first thread has closed its own while the second keeps running.
    const int oneListener = openFdCount();

    listener.StopListen();
    QVERIFY(listener.Listen(0));
    TReceiveThread *const current = listener.Thread;
    const quint16 port = localPort(listener.Socket);

    QTRY_VERIFY2_WITH_TIMEOUT(openFdCount() == oneListener,
                              "the stopping thread did not wind down", WindDownMs);
    QCOMPARE(events->stops, 0);
    // The end of the old thread must not touch the new one: Thread still points to the second
    // thread, and the old stop notice has raised nothing.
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
    // One byte over the limit, 8101. Listening ends with error 90 followed by the stop, and no
    // shortened datagram is delivered.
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
    QVERIFY(peer.sendTo(port, QByteArray()));
    // Marks the end of the wait, since the empty datagram sent first raises no event of its own.
    // Had it been delivered, the list would hold two entries.
    QVERIFY(peer.sendTo(port, "x"));

    QTRY_VERIFY2_WITH_TIMEOUT(!events->received.isEmpty(), "the datagram after the empty one "
                              "was not delivered", WaitMs);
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
    // One call is needed per expected warning. A missing warning fails the test, so both
    // exceptions have to be caught and logged while the receive thread goes on.
    QTest::ignoreMessage(QtWarningMsg, warning);
    QTest::ignoreMessage(QtWarningMsg, warning);
    QVERIFY(peer.sendTo(port, "one"));
    QTRY_VERIFY2_WITH_TIMEOUT(calls == 1, "the first datagram was not delivered", WaitMs);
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
    if (endpoint) {
        auto udp = std::make_unique<TUDP>();
        attach(*udp, events);
        QVERIFY(udp->Listen());
        port = localPort(udp->Listener->Socket);
        // A datagram is on its way to the thread while the endpoint goes.
        QVERIFY(peer.sendTo(port, "late"));
        // Destroys the endpoint without StopListen and before any event is processed, so a
        // hand-off of the datagram can only come when its receiver is gone.
        udp.reset();
    } else {
        auto listener = std::make_unique<TUdpListener>();
        attach(*listener, events);
        QVERIFY(listener->Listen(0));
        port = localPort(listener->Socket);
        QVERIFY(peer.sendTo(port, "late"));
        listener.reset();
    }
    const int raisedBefore = events->total();

    // The thread closes its socket and ends, with the event loop running all along.
    QTRY_VERIFY2_WITH_TIMEOUT(openFdCount() == m_baselineFds + 1,
                              "the thread of the destroyed listener did not wind down",
                              WindDownMs);
    // The descriptors can be closed a little before the last queued events are processed. This
    // pause runs the event loop once more, so that a late notice would still be counted.
    QTest::qWait(50);
    QCOMPARE(events->total(), raisedBefore);
    QCOMPARE(events->order, QStringList({"listen"}));
}

void TestUdp::listenStopCyclesLeakNoDescriptor()
{
    auto events = std::make_shared<Events>();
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
    // Twenty first calls and ten second calls in the odd rounds make 30. Each second call succeeds
    // although the stopped thread may still be running.
    QCOMPARE(events->listens, 30);
    QCOMPARE(events->errors.size(), 0);
}

// Supplies the QCoreApplication whose event loop the waits run, with no display needed. The moc
// output is included below because TestUdp is declared in this source file.
QTEST_GUILESS_MAIN(TestUdp)
#include "tst_udp.moc"
