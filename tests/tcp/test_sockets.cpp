#include "rawtcp.h"
#include "socketcomponents.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace testpeers;

namespace {

// Upper limit in milliseconds for things that normally take a moment. The waits end as soon as
// their condition holds, so a generous value costs time only when a test fails.
constexpr int WaitMs = 20000;

// A peer listening on loopback at a port the system chose.
std::unique_ptr<QTcpServer> listeningPeer()
{
    // Port 0 lets the system choose, so tests running side by side do not collide. Failing to
    // listen ends the whole program, because no test could say anything useful without its peer.
    auto server = std::make_unique<QTcpServer>();
    if (!server->listen(QHostAddress::LocalHost, 0))
        qFatal("cannot listen on loopback: %s", qPrintable(server->errorString()));
    return server;
}

// True when resolving a name may ask a name server off this machine.
bool resolverNeedsNetwork()
{
    QFile conf(QStringLiteral("/etc/resolv.conf"));
    if (!conf.open(QIODevice::ReadOnly))
        return false; // the C library then asks the local host only
    while (!conf.atEnd()) {
        // simplified turns tabs and runs of spaces into single spaces, so that splitting at a
        // space puts the keyword at 0 and the address at 1.
        const QList<QByteArray> fields = conf.readLine().simplified().split(' ');
        if (fields.size() >= 2 && fields[0] == "nameserver" &&
            !QHostAddress(QString::fromLatin1(fields[1])).isLoopback())
            return true;
    }
    return false;
}

QString kindName(TErrorEvent kind)
{
    // Indexed by the value of the enum, so the names must keep the order of TErrorEvent starting
    // at 0, and a kind added there needs its name here.
    static const char *const names[] = {"eeGeneral",    "eeSend",   "eeReceive", "eeConnect",
                                        "eeDisconnect", "eeAccept", "eeLookup"};
    return QString::fromLatin1(names[kind]);
}

// Connects, then reads everything the peer sends into received.
struct TestPeerClient
{
    QTcpSocket socket;
    QByteArray received;
    bool closed = false;

    // Only starts the connection; it is made while the event loop turns. The handlers capture this
    // object, so it must stay where it is, which is why tests with several peers keep them behind
    // unique_ptr. With the socket as the context, the handlers end together with it.
    explicit TestPeerClient(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket,
                         [this] { received += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [this] { closed = true; });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
};

// Records what a component hands to OnSocketError: the errors it would raise where nothing can
// catch them.
struct UnhandledErrors
{
    QStringList raised; // ESocketError::fromCode's messages, in order

    TSocketFailureEvent sink()
    {
        return [this](QObject *, TErrorEvent, int code, const char *api) {
            raised << QString::fromUtf8(ESocketError::fromCode(code, api).what());
        };
    }
};

} // namespace

class TestSockets : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void clientConnectAndCloseOrder();
    void clientAttemptFailures_data();
    void clientAttemptFailures();
    void emptyHostReportsInsideActivation();
    void abandonedAttemptRaisesNothing_data();
    void abandonedAttemptRaisesNothing();
    void errorCodeLeftSetRaises();
    void readNoticeRepeatsWhileBytesRemain();
    void floodArrivesWholeThroughBoundedBuffer();
    void bytesBeforePeerCloseArriveBeforeDisconnect();
    void peerCloseOfClientIsNoError();
    void resetOfTheClientsConnectionIsAnError_data();
    void resetOfTheClientsConnectionIsAnError();

    void bindFailureNamesBind();
    void listenEventComesBeforeListening();
    void clientsJoinInAcceptOrder();
    void leavingClientStaysReadableInItsEvent();
    void failedSendStillDeliversWhatArrived();
    void stepsOwnReceiveReportsTheResetAfterItsBytes();
    void closeAfterFailedSendRaisesNoLateError();
    void deactivationAfterFailedSendRaisesNoLateError();
    void resetOfAnAcceptedConnectionIsAnError_data();
    void resetOfAnAcceptedConnectionIsAnError();
    void vanishedPeerIsFoundOut();
    void deactivationClosesSilently();
    void closingHandsOverWhatIsQueued_data();
    void closingHandsOverWhatIsQueued();
    void connectionIndexOutOfRangeThrows();
    void sendsToSeveralClientsArriveInOrder();
    void largeSendToSlowReaderArrivesWhole();
    void fanOutToSlowReadersArrivesWhole();

private:
    std::optional<UnhandledErrors> m_unhandled;
};

void TestSockets::init()
{
    m_unhandled.emplace();
}

void TestSockets::cleanup()
{
    m_unhandled.reset();
}

void TestSockets::clientConnectAndCloseOrder()
{
    auto peer = listeningPeer();
    TClientSocket client;
    client.OnSocketError = m_unhandled->sink();
    QStringList events;
    client.OnConnect = [&](QObject *sender, TCustomWinSocket *socket) {
        QCOMPARE(sender, &client);
        QCOMPARE(socket, client.Socket());
        events << QStringLiteral("connect active=%1 peer=%2")
                      .arg(client.Active())
                      .arg(socket->RemoteAddress());
    };
    client.OnDisconnect = [&](QObject *, TCustomWinSocket *socket) {
        events << QStringLiteral("disconnect active=%1 peer=%2")
                      .arg(client.Active())
                      .arg(socket->RemoteAddress());
    };
    client.OnError = [&](QObject *, TCustomWinSocket *, TErrorEvent, int &code) {
        events << QStringLiteral("error %1").arg(code);
        code = 0;
    };
    client.setHost(QStringLiteral("127.0.0.1"));
    client.setPort(peer->serverPort() | 0x70000); // only the low 16 bits count
    client.setActive(true);
    QVERIFY2(!client.Active(), "activation must return before the connection exists");
    QTRY_VERIFY_WITH_TIMEOUT(client.Active(), WaitMs);
    QCOMPARE(events, QStringList{"connect active=1 peer=127.0.0.1"});
    QVERIFY_THROWS_EXCEPTION(ESocketError, client.setHost(QStringLiteral("other")));
    QVERIFY_THROWS_EXCEPTION(ESocketError, client.setPort(1));

    QTRY_VERIFY_WITH_TIMEOUT(peer->hasPendingConnections(), WaitMs);
    QTcpSocket *accepted = peer->nextPendingConnection();
    QSignalSpy peerClosed(accepted, &QTcpSocket::disconnected);

    client.Close();
    QCOMPARE(events, (QStringList{"connect active=1 peer=127.0.0.1",
                                  "disconnect active=0 peer=127.0.0.1"}));
    QVERIFY(!client.Socket()->Connected());
    QCOMPARE(client.Socket()->RemoteAddress(), QString());
    QVERIFY2(peerClosed.wait(WaitMs), "the peer must see the connection end");
    QCOMPARE(client.Socket()->SendText("late"), 0);
    QVERIFY(m_unhandled->raised.isEmpty());
}

void TestSockets::clientAttemptFailures_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("needsResolver");
    // The whole list of events is expected, so the rows also fix what must not come: a refused
    // port has no disconnect event, while a failed look-up has one after its error.
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("a refused port raises the connect error only")
        << "127.0.0.1" << false << QStringList{"error eeConnect code=111"};
    QTest::newRow("a name that does not resolve raises the look-up error, then the disconnect")
        << "drelmon-no-such-host.invalid" << true
        << QStringList{"error eeLookup code=11001", "disconnect"};
}

void TestSockets::clientAttemptFailures()
{
    QFETCH(QString, host);
    QFETCH(bool, needsResolver);
    QFETCH(QStringList, expected);
    if (needsResolver && resolverNeedsNetwork())
        QSKIP("resolving a reserved .invalid name would ask a name server off this machine");

    TClientSocket client;

    client.OnSocketError = m_unhandled->sink();
    QStringList events;
    bool sawActive = false;
    client.OnConnect = [&](QObject *, TCustomWinSocket *) { events << "connect"; };
    client.OnDisconnect = [&](QObject *, TCustomWinSocket *) { events << "disconnect"; };
    client.OnError = [&](QObject *, TCustomWinSocket *, TErrorEvent kind, int &code) {
        sawActive = sawActive || client.Active();
        events << QStringLiteral("error %1 code=%2")
                      .arg(kind == eeConnect  ? "eeConnect"
                           : kind == eeLookup ? "eeLookup"
                                              : "other")
                      .arg(code);
        code = 0;
    };
    client.setHost(host);
    const ClosedTcpPort closed;
    client.setPort(closed.port());
    client.setActive(true);
    QVERIFY(events.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(events.size() >= expected.size(), WaitMs);
    // Anything more would arrive through the event loop right after.
    QTest::qWait(50);
    QCOMPARE(events, expected);
    QVERIFY2(!sawActive && !client.Active(), "a failed attempt never makes the client active");
    QVERIFY(m_unhandled->raised.isEmpty());
}

// With no host there is nothing to look up, so both events come before setActive returns; the list
// is compared without turning the event loop. The disconnect event has no peer address to show.
void TestSockets::emptyHostReportsInsideActivation()
{
    TClientSocket client;
    QStringList events;
    client.OnDisconnect = [&](QObject *, TCustomWinSocket *s) {
        events << "disconnect peer=" + s->RemoteAddress();
    };
    client.OnError = [&](QObject *, TCustomWinSocket *, TErrorEvent kind, int &code) {
        events << QStringLiteral("error lookup=%1 code=%2").arg(kind == eeLookup).arg(code);
        code = 0;
    };
    client.setPort(777);
    client.setActive(true);
    QCOMPARE(events, (QStringList{"error lookup=1 code=1110", "disconnect peer="}));
    QVERIFY(!client.Active());
}

void TestSockets::abandonedAttemptRaisesNothing_data()
{
    QTest::addColumn<bool>("whileConnecting");
    QTest::newRow("given up while the host is looked up") << false;
    QTest::newRow("given up while the connection is being made") << true;
}

// Gives up an attempt at two stages and proves that it is really dead, not merely silent: room is
// made for it, and neither an event nor a connection may follow. The same component must then be
// able to connect.
void TestSockets::abandonedAttemptRaisesNothing()
{
    QFETCH(bool, whileConnecting);
    // Its queue of waiting connections is full, so a new SYN gets no answer and the attempt hangs
    // in the connecting state for as long as the test needs.
    FullListener listener;
    TClientSocket client;
    QStringList events;
    client.OnConnect = [&](QObject *, TCustomWinSocket *) { events << "connect"; };
    client.OnDisconnect = [&](QObject *, TCustomWinSocket *) { events << "disconnect"; };
    client.OnError = [&](QObject *, TCustomWinSocket *, TErrorEvent, int &code) {
        events << "error";
        code = 0;
    };
    client.setHost(QStringLiteral("127.0.0.1"));
    client.setPort(listener.port);
    client.setActive(true);
    if (whileConnecting)
        QTest::qWait(100); // the look-up answers and the SYN goes unanswered
    // In the first row this follows setActive(true) directly, before the event loop could hand
    // over the answer of the look-up.
    client.setActive(false);
    QVERIFY(!client.Active());
    // Room in the queue: an attempt still alive would now connect at its next SYN (after
    // about a second).
    QCOMPARE(listener.acceptAll(), 1);
    // A SYN without an answer is repeated after about one second, so 2500 ms is long enough for
    // one repetition of an attempt that was still alive.
    QTest::qWait(2500);
    // Looks at the listener's side as well: a connection that was made but not reported would be
    // found here.
    QCOMPARE(listener.acceptAll(), 0);
    QCOMPARE(events, QStringList{});
    QVERIFY(!client.Active());

    // The component is as good as new.
    client.setActive(true);
    // Exactly one connect event: this attempt succeeds, and the abandoned one must not add
    // anything even now.
    QTRY_COMPARE_WITH_TIMEOUT(events, QStringList{"connect"}, WaitMs);
}

void TestSockets::errorCodeLeftSetRaises()
{
    TClientSocket client;
    client.OnSocketError = m_unhandled->sink();
    client.OnError = [](QObject *, TCustomWinSocket *, TErrorEvent, int &) {};
    // Inside the activation the exception reaches the caller.
    try {
        client.setActive(true);
        QFAIL("an empty host with the code left set must raise");
    } catch (const ESocketError &e) {
        QCOMPARE(QString::fromUtf8(e.what()),
                 QStringLiteral("Windows socket error: Unknown error 1110 (1110), on API "
                                "'WSAASyncGetHostByName'"));
    }
    // From the event loop, where no caller can catch it, it is handed to OnSocketError.
    client.setHost(QStringLiteral("127.0.0.1"));
    const ClosedTcpPort closed;
    client.setPort(closed.port());
    client.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(!m_unhandled->raised.isEmpty(), WaitMs);
    QTest::qWait(50);
    QCOMPARE(m_unhandled->raised,
             QStringList{"Windows socket error: Connection refused (111), on API 'connect'"});
}

// The handler takes at most 8192 bytes per notice, so the component has to raise the notice again
// for the rest, although nothing new has arrived.
void TestSockets::readNoticeRepeatsWhileBytesRemain()
{
    auto peer = listeningPeer();
    TClientSocket client;
    QByteArray received;
    std::vector<int> steps;
    client.OnRead = [&](QObject *, TCustomWinSocket *s) {
        char buffer[8192];
        const int n = s->ReceiveBuf(buffer, std::min(s->ReceiveLength(), 8192));
        steps.push_back(n);
        if (n > 0)
            received.append(buffer, n);
    };
    client.setHost(QStringLiteral("127.0.0.1"));
    client.setPort(peer->serverPort());
    client.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(peer->hasPendingConnections(), WaitMs);
    QTcpSocket *accepted = peer->nextPendingConnection();
    const QByteArray sent = pattern(20000);
    accepted->write(sent);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), sent.size(), WaitMs);
    QCOMPARE(received, sent);
    // 8192, 8192 and 3616 bytes make 20000. There may be more steps when the bytes arrive in
    // smaller pieces, but never fewer.
    QVERIFY2(steps.size() >= 3, "20000 bytes read 8192 at a time need at least three notices");
}

void TestSockets::floodArrivesWholeThroughBoundedBuffer()
{
    auto peer = listeningPeer();
    TClientSocket client;
    qint64 total = 0;
    int largestPending = 0;
    bool intact = true;
    client.OnRead = [&](QObject *, TCustomWinSocket *s) {
        // Looked at before the read, when the amount that was read ahead is at its largest.
        largestPending = std::max(largestPending, s->ReceiveLength());
        char buffer[8192];
        const int n = s->ReceiveBuf(buffer, 8192);
        // total is the position in the whole stream, so byte number total + i must have that
        // number's low 8 bits as its value. A lost, doubled or swapped piece shifts the values,
        // unless it shifts them by a multiple of 256. A negative n skips the loop.
        for (int i = 0; i < n; ++i)
            intact = intact && buffer[i] == static_cast<char>((total + i) & 0xFF);
        // ReceiveBuf may give a negative result, which must not reduce the position.
        total += std::max(n, 0);
    };
    client.setHost(QStringLiteral("127.0.0.1"));
    client.setPort(peer->serverPort());
    client.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(peer->hasPendingConnections(), WaitMs);
    QTcpSocket *accepted = peer->nextPendingConnection();
    const qint64 size = 20 * 1024 * 1024;
    QByteArray flood(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        flood[i] = static_cast<char>(i & 0xFF);
    accepted->write(flood);
    QTRY_COMPARE_WITH_TIMEOUT(total, size, 120000);
    QVERIFY2(intact, "the bytes must arrive unchanged and in order");
    // The peer writes 20 MiB at once, so without a limit the component could pile up far more than
    // its buffer. With it, the rest waits on the peer's side.
    QVERIFY2(largestPending <= TCustomWinSocket::ReadBufferSize,
             "the connection must not read further ahead than its buffer");
}

void TestSockets::bytesBeforePeerCloseArriveBeforeDisconnect()
{
    auto peer = listeningPeer();
    TClientSocket client;
    QByteArray received;
    // Holds the number of bytes received at the moment of the disconnect event; -1 means that the
    // event has not come yet, which 0 could not tell apart from an early one.
    qsizetype atDisconnect = -1;
    client.OnRead = [&](QObject *, TCustomWinSocket *s) {
        char buffer[8192];
        const int n = s->ReceiveBuf(buffer, 8192);
        if (n > 0)
            received.append(buffer, n);
    };
    client.OnDisconnect = [&](QObject *, TCustomWinSocket *) { atDisconnect = received.size(); };
    client.OnError = [](QObject *, TCustomWinSocket *, TErrorEvent, int &code) { code = 0; };
    client.setHost(QStringLiteral("127.0.0.1"));
    client.setPort(peer->serverPort());
    client.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(peer->hasPendingConnections(), WaitMs);
    QTcpSocket *accepted = peer->nextPendingConnection();
    const QByteArray sent = pattern(300000);
    accepted->write(sent);
    accepted->disconnectFromHost(); // closes once everything is written
    QTRY_VERIFY_WITH_TIMEOUT(atDisconnect >= 0, WaitMs);
    // All 300000 bytes must have been handed out before the event; at 8192 a time that takes at
    // least 37 notices after the peer may already have closed.
    QCOMPARE(atDisconnect, sent.size());
    QCOMPARE(received, sent);
    QVERIFY(!client.Active());
}

void TestSockets::peerCloseOfClientIsNoError()
{
    auto peer = listeningPeer();
    TClientSocket client;
    QStringList events;
    client.OnDisconnect = [&](QObject *, TCustomWinSocket *s) {
        events << QStringLiteral("disconnect active=%1 peer=%2")
                      .arg(client.Active())
                      .arg(s->RemoteAddress());
    };
    client.OnError = [&](QObject *, TCustomWinSocket *, TErrorEvent, int &code) {
        events << "error";
        code = 0;
    };
    client.setHost(QStringLiteral("127.0.0.1"));
    client.setPort(peer->serverPort());
    client.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(peer->hasPendingConnections(), WaitMs);
    // The peer can have the connection before the client has noticed it, so both sides are
    // awaited; otherwise the close could meet a client that is still connecting.
    QTRY_VERIFY_WITH_TIMEOUT(client.Active(), WaitMs);
    // Deleting the socket closes it in the orderly way, as nothing is left unread. The client must
    // report that as a disconnect alone, without an error.
    delete peer->nextPendingConnection();
    QTRY_VERIFY_WITH_TIMEOUT(!events.isEmpty(), WaitMs);
    QTest::qWait(50);
    QCOMPARE(events, QStringList{"disconnect active=0 peer=127.0.0.1"});
}

void TestSockets::resetOfTheClientsConnectionIsAnError_data()
{
    QTest::addColumn<QByteArray>("lastWords");
    QTest::newRow("a bare reset") << QByteArray();
    QTest::newRow("bytes that arrived before the reset are read first") << pattern(300000);
}

void TestSockets::resetOfTheClientsConnectionIsAnError()
{
    QFETCH(QByteArray, lastWords);
    auto peer = listeningPeer();
    TClientSocket client;
    client.OnSocketError = m_unhandled->sink();
    QStringList events;
    QByteArray received;
    client.OnRead = [&](QObject *, TCustomWinSocket *s) { received += s->ReceiveText(); };
    client.OnError = [&](QObject *, TCustomWinSocket *s, TErrorEvent kind, int &code) {
        events << QStringLiteral("error %1 code=%2 active=%3 peer=%4 read=%5")
                      .arg(kindName(kind))
                      .arg(code)
                      .arg(client.Active())
                      .arg(s->RemoteAddress())
                      .arg(received.size());
        code = 0;
    };
    client.OnDisconnect = [&](QObject *, TCustomWinSocket *s) {
        events << QStringLiteral("disconnect active=%1 peer=%2")
                      .arg(client.Active())
                      .arg(s->RemoteAddress());
    };
    client.setHost(QStringLiteral("127.0.0.1"));
    client.setPort(peer->serverPort());
    client.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(client.Active() && peer->hasPendingConnections(), WaitMs);
    QVERIFY(sendThenReset(peer->nextPendingConnection(), lastWords));
    QTRY_VERIFY_WITH_TIMEOUT(events.size() >= 2, WaitMs);
    QTest::qWait(50);
    QCOMPARE(
        events,
        (QStringList{QStringLiteral("error eeDisconnect code=104 active=1 peer=127.0.0.1 read=%1")
                         .arg(lastWords.size()),
                     "disconnect active=0 peer=127.0.0.1"}));
    QVERIFY(received == lastWords);
    QVERIFY(!client.Active());
    QVERIFY(m_unhandled->raised.isEmpty());
}

void TestSockets::failedSendStillDeliversWhatArrived()
{
    quint16 port = 0;
    const int listening = rawListener(port);
    TClientSocket client;
    QStringList events;
    QByteArray received;
    client.OnRead = [&](QObject *, TCustomWinSocket *s) {
        // The peer is gone by now: this send fails and ends the connection.
        if (received.isEmpty())
            s->SendText("ping");
        received += s->ReceiveText();
    };
    client.OnError = [&](QObject *, TCustomWinSocket *, TErrorEvent kind, int &code) {
        events << QStringLiteral("error %1 read=%2").arg(kindName(kind)).arg(received.size());
        code = 0;
    };
    client.OnDisconnect = [&](QObject *, TCustomWinSocket *) { events << "disconnect"; };
    client.setHost(QStringLiteral("127.0.0.1"));
    client.setPort(port);
    client.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(client.Active(), WaitMs);
    const int peer = ::accept(listening, nullptr, nullptr);
    ::close(listening);
    // Sent in full, then a reset, before this side turns its event loop again: all of it
    // waits in the kernel, more than one read-ahead and less than a receive window.
    const QByteArray sent = pattern(100000);
    QVERIFY(sendAllThenReset(peer, sent));
    QTRY_COMPARE_WITH_TIMEOUT(events.size(), 2, WaitMs);
    QCOMPARE(events,
             (QStringList{QStringLiteral("error eeSend read=%1").arg(sent.size()), "disconnect"}));
    QVERIFY(received == sent);
}

void TestSockets::stepsOwnReceiveReportsTheResetAfterItsBytes()
{
    // Steps of 8192 bytes into a room of their own: after the first read-ahead they receive
    // straight from the kernel, and with a whole number of steps waiting, one of them is the
    // receive that meets the reset. It is reported after every byte, as a reset.
    quint16 port = 0;
    const int listening = rawListener(port);
    TClientSocket client;
    QStringList events;
    QByteArray received;
    client.OnRead = [&](QObject *, TCustomWinSocket *s) {
        char room[8192];
        const int n = s->ReceiveBuf(room, int(sizeof room));
        if (n > 0)
            received.append(room, n);
    };
    client.OnError = [&](QObject *, TCustomWinSocket *, TErrorEvent kind, int &code) {
        events << QStringLiteral("error %1 code=%2 read=%3")
                      .arg(kindName(kind))
                      .arg(code)
                      .arg(received.size());
        code = 0;
    };
    client.OnDisconnect = [&](QObject *, TCustomWinSocket *) {
        events << QStringLiteral("disconnect read=%1").arg(received.size());
    };
    client.setHost(QStringLiteral("127.0.0.1"));
    client.setPort(port);
    client.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(client.Active(), WaitMs);
    const int peer = ::accept(listening, nullptr, nullptr);
    ::close(listening);
    const QByteArray sent = pattern(int(TCustomWinSocket::ReadBufferSize) + 4 * 8192);
    QVERIFY(sendAllThenReset(peer, sent));
    QTRY_COMPARE_WITH_TIMEOUT(events.size(), 2, WaitMs);
    QCOMPARE(events,
             (QStringList{QStringLiteral("error eeDisconnect code=104 read=%1").arg(sent.size()),
                          QStringLiteral("disconnect read=%1").arg(sent.size())}));
    QVERIFY(received == sent);
}

void TestSockets::resetOfAnAcceptedConnectionIsAnError_data()
{
    // The same two rows: a server's connection must treat a reset as a client's does.
    resetOfTheClientsConnectionIsAnError_data();
}

void TestSockets::resetOfAnAcceptedConnectionIsAnError()
{
    QFETCH(QByteArray, lastWords);
    TServerSocket server;
    server.OnSocketError = m_unhandled->sink();
    QStringList events;
    QByteArray received;
    server.OnClientRead = [&](QObject *, TCustomWinSocket *s) { received += s->ReceiveText(); };
    server.OnClientError = [&](QObject *, TCustomWinSocket *s, TErrorEvent kind, int &code) {
        events << QStringLiteral("error %1 code=%2 listed=%3 peer=%4 read=%5")
                      .arg(kindName(kind))
                      .arg(code)
                      .arg(server.ActiveConnections())
                      .arg(s->RemoteAddress())
                      .arg(received.size());
        code = 0;
    };
    server.OnClientDisconnect = [&](QObject *, TCustomWinSocket *s) {
        events << QStringLiteral("gone listed=%1 peer=%2")
                      .arg(server.ActiveConnections())
                      .arg(s->RemoteAddress());
    };
    server.setActive(true);
    TestPeerClient bystander(server.LocalPort());
    QTRY_COMPARE_WITH_TIMEOUT(server.ActiveConnections(), 1, WaitMs);
    TestPeerClient leaving(server.LocalPort());
    QTRY_COMPARE_WITH_TIMEOUT(server.ActiveConnections(), 2, WaitMs);
    QVERIFY(sendThenReset(&leaving.socket, lastWords));
    QTRY_VERIFY_WITH_TIMEOUT(events.size() >= 2, WaitMs);
    QTest::qWait(50);
    QCOMPARE(
        events,
        (QStringList{QStringLiteral("error eeDisconnect code=104 listed=2 peer=127.0.0.1 read=%1")
                         .arg(lastWords.size()),
                     "gone listed=2 peer=127.0.0.1"}));
    QVERIFY(received == lastWords);
    QCOMPARE(server.ActiveConnections(), 1);
    QVERIFY(!bystander.closed);
    QVERIFY(m_unhandled->raised.isEmpty());
}

void TestSockets::bindFailureNamesBind()
{
    // Holds the port for the whole test, so the server's bind is certain to meet a port that is in
    // use.
    auto occupant = listeningPeer();
    TServerSocket server;
    bool listened = false;
    server.OnListen = [&](QObject *, TCustomWinSocket *) { listened = true; };
    server.setPort(occupant->serverPort());
    try {
        // A server fails inside the call, not later from the event loop, so the exception reaches
        // the caller here.
        server.setActive(true);
        QFAIL("binding a port another socket listens on must fail");
    } catch (const ESocketError &e) {
        QCOMPARE(
            QString::fromUtf8(e.what()),
            QStringLiteral("Windows socket error: Address already in use (98), on API 'bind'"));
    }
    QVERIFY(!server.Active());
    QVERIFY2(!listened, "no listen event after a failed bind");
}

// The listen event comes between bind and listen. At that point the server already says it is
// active and knows its port, so a handler can read a port chosen by the system before any client
// can get in.
void TestSockets::listenEventComesBeforeListening()
{
    TServerSocket server;
    bool activeInside = false;
    int connectErrno = 0;
    server.OnListen = [&](QObject *, TCustomWinSocket *socket) {
        activeInside = server.Active();
        QVERIFY(socket);
        QCOMPARE(socket->RemoteAddress(), QString());
        // Bound but not yet listening: a connection attempt is refused.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(server.LocalPort());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On loopback the kernel answers at once, so this blocking connect does not hold up the
        // event. errno is copied right away, because the close that follows may change it.
        if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
            connectErrno = errno;
        ::close(fd);
    };
    server.setPort(0);
    server.setActive(true);
    QVERIFY(activeInside);
    QCOMPARE(connectErrno, ECONNREFUSED);
    QVERIFY(server.Active());
    QVERIFY(server.LocalPort() != 0);
    // The port that refused inside the event takes a connection once the activation is done.
    TestPeerClient peer(server.LocalPort());
    QTRY_COMPARE_WITH_TIMEOUT(server.ActiveConnections(), 1, WaitMs);
}

void TestSockets::clientsJoinInAcceptOrder()
{
    TServerSocket server;
    std::vector<int> listSizeAtConnect;
    server.OnClientConnect = [&](QObject *, TCustomWinSocket *socket) {
        const int n = server.ActiveConnections();
        listSizeAtConnect.push_back(n);
        // The new connection is already on the list when its event comes, and in the last place:
        // with n connections, at n - 1.
        QCOMPARE(static_cast<TCustomWinSocket *>(server.Connections(n - 1)), socket);
        QCOMPARE(socket->RemoteAddress(), QStringLiteral("127.0.0.1"));
    };
    QList<QPair<int, QByteArray>> reads;
    server.OnClientRead = [&](QObject *, TCustomWinSocket *socket) {
        // Looks up at which index the reading connection stands, so that the bytes can be matched
        // with the client that sent them.
        for (int i = 0; i < server.ActiveConnections(); ++i)
            if (server.Connections(i) == socket)
                reads.append({i, socket->ReceiveText()});
    };
    server.setActive(true);
    std::vector<std::unique_ptr<TestPeerClient>> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<TestPeerClient>(server.LocalPort()));
        // The next client connects only when this one is listed; otherwise the order of arrival,
        // which the test relies on, would not be fixed.
        QTRY_COMPARE_WITH_TIMEOUT(server.ActiveConnections(), i + 1, WaitMs);
    }
    QCOMPARE(listSizeAtConnect, (std::vector<int>{1, 2, 3}));
    for (int i = 0; i < 3; ++i)
        peers[i]->socket.write(QByteArray::number(i));
    QTRY_COMPARE_WITH_TIMEOUT(reads.size(), 3, WaitMs);
    // Client i sent the digit i, so the digit must equal the index. The notices may come in any
    // order, hence the pairs; a single byte cannot arrive in two parts.
    for (const auto &[index, bytes] : reads)
        QCOMPARE(bytes, QByteArray::number(index));
}

void TestSockets::leavingClientStaysReadableInItsEvent()
{
    TServerSocket server;
    server.setActive(true);
    std::vector<std::unique_ptr<TestPeerClient>> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<TestPeerClient>(server.LocalPort()));
        QTRY_COMPARE_WITH_TIMEOUT(server.ActiveConnections(), i + 1, WaitMs);
    }
    // Taken before the middle client leaves, to show afterwards that the others are the same
    // objects and only moved up.
    TServerClientWinSocket *first = server.Connections(0);
    TServerClientWinSocket *third = server.Connections(2);
    QStringList events;
    server.OnClientDisconnect = [&](QObject *, TCustomWinSocket *socket) {
        events << QStringLiteral("gone %1 listed=%2 count=%3 host=%4")
                      .arg(socket->RemoteAddress())
                      .arg(server.Connections(1) == socket)
                      .arg(server.ActiveConnections())
                      .arg(socket->RemoteHost().isEmpty() ? "none" : "some");
    };
    server.OnClientError = [&](QObject *, TCustomWinSocket *, TErrorEvent, int &code) {
        events << "error";
        code = 0;
    };
    peers[1]->socket.disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(server.ActiveConnections(), 2, WaitMs);
    QCOMPARE(events.size(), 1);
    // Only the beginning is compared: whether a host name is known for the address depends on the
    // machine.
    QVERIFY2(events[0].startsWith("gone 127.0.0.1 listed=1 count=3"), qPrintable(events[0]));
    QCOMPARE(server.Connections(0), first);
    // The list closes the gap, so what stood at 2 is now at 1. An index kept by a caller does not
    // survive a departure.
    QCOMPARE(server.Connections(1), third);
}

// Stopping the server ends its connections without any event for them, neither disconnect nor
// error; only the clients see that they were closed.
void TestSockets::deactivationClosesSilently()
{
    TServerSocket server;
    int events = 0;
    server.OnClientDisconnect = [&](QObject *, TCustomWinSocket *) { ++events; };
    server.OnClientError = [&](QObject *, TCustomWinSocket *, TErrorEvent, int &) { ++events; };
    server.setActive(true);
    const quint16 port = server.LocalPort();
    TestPeerClient a(port), b(port);
    QTRY_COMPARE_WITH_TIMEOUT(server.ActiveConnections(), 2, WaitMs);
    server.setActive(false);
    QVERIFY(!server.Active());
    QCOMPARE(server.ActiveConnections(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(a.closed && b.closed, WaitMs);
    // Checked after both clients have seen the end, so the event loop has turned and a late event
    // would have been counted.
    QCOMPARE(events, 0);
    // The same port can be taken again at once.
    server.setPort(port);
    // The server closed first, so its old connections may still linger in the kernel under this
    // port. The bind has to succeed all the same.
    server.setActive(true);
    QCOMPARE(server.LocalPort(), port);
}

// The peer disappears without sending anything, which no read can notice. Only a keep-alive probe
// finds out, and the failure must then be reported like any other reset.
void TestSockets::vanishedPeerIsFoundOut()
{
    TServerSocket server;
    // A short time, so that the first probe goes out well within WaitMs. It is set before
    // activation, so that it is in place when the connection is accepted.
    server.setKeepAliveTime(1);
    QStringList events;
    server.OnClientError = [&](QObject *, TCustomWinSocket *s, TErrorEvent kind, int &code) {
        events << QStringLiteral("error %1 code=%2 peer=%3")
                      .arg(kindName(kind))
                      .arg(code)
                      .arg(s->RemoteAddress());
        code = 0;
    };
    server.OnClientDisconnect = [&](QObject *, TCustomWinSocket *) { events << "gone"; };
    server.setActive(true);
    const int peer = rawConnect(server.LocalPort());
    QTRY_COMPARE_WITH_TIMEOUT(server.ActiveConnections(), 1, WaitMs);
    if (!vanish(peer)) {
        ::close(peer);
        QSKIP("closing a socket without a word needs CAP_NET_ADMIN");
    }
    // Nothing reached the server; its first probe meets a kernel that knows no such
    // connection and answers with a reset.
    QTRY_COMPARE_WITH_TIMEOUT(events.size(), 2, WaitMs);
    QCOMPARE(events, (QStringList{"error eeDisconnect code=104 peer=127.0.0.1", "gone"}));
    QCOMPARE(server.ActiveConnections(), 0);
}

void TestSockets::closingHandsOverWhatIsQueued_data()
{
    QTest::addColumn<bool>("server");
    QTest::addColumn<bool>("peerReads");
    QTest::newRow("the client is closed, then its peer reads everything") << false << true;
    QTest::newRow("the server stops, then its client reads everything") << true << true;
    QTest::newRow("the client is closed and its peer never reads") << false << false;
    QTest::newRow("the server stops and its client never reads") << true << false;
}

// Closes a connection, from the client's or from the server's side, while megabytes are still
// queued. A peer that reads must get everything; for a peer that does not, the connection gives up
// after the close timeout and reports how many bytes were left.
void TestSockets::closingHandsOverWhatIsQueued()
{
    QFETCH(bool, server);
    QFETCH(bool, peerReads);
    TClientSocket client;
    TServerSocket listener;
    QStringList events;
    QList<QPair<QString, qint64>> undelivered;
    const auto report = [&](const QString &peer, qint64 bytes) {
        undelivered.append({peer, bytes});
    };
    // Both components report to the same list. Only one of them has a connection in each row, so
    // an entry can come only from that one.
    client.setUndeliveredHandler(report);
    listener.setUndeliveredHandler(report);
    client.OnDisconnect = [&](QObject *, TCustomWinSocket *) { events << "disconnect"; };
    listener.OnClientDisconnect = [&](QObject *, TCustomWinSocket *) {
        events << "client disconnect";
    };
    if (!peerReads) {
        // A short time limit for the rows in which the peer never reads, as they have to wait
        // until it runs out. The other rows keep the default, so that a slow reader is not cut
        // off.
        client.setCloseTimeout(500);
        listener.setCloseTimeout(500);
    }

    int peer = -1;
    TCustomWinSocket *connection = nullptr;
    if (server) {
        listener.setActive(true);
        peer = rawConnect(listener.LocalPort());
        QTRY_COMPARE_WITH_TIMEOUT(listener.ActiveConnections(), 1, WaitMs);
        connection = listener.Connections(0);
    } else {
        quint16 port = 0;
        const int listening = rawListener(port);
        client.setHost(QStringLiteral("127.0.0.1"));
        client.setPort(port);
        client.setActive(true);
        QTRY_VERIFY_WITH_TIMEOUT(client.Active(), WaitMs);
        peer = ::accept(listening, nullptr, nullptr);
        ::close(listening);
        connection = client.Socket();
    }
    // Made only now, because it copies the descriptor, which is -1 until one of the branches above
    // has set it. It also closes the peer when a check below ends the test early.
    const auto closePeer = qScopeGuard([peer] { ::close(peer); });

    // More than the kernel buffers on both sides hold while the peer does not read.
    const QByteArray sent = pattern(16 * 1024 * 1024);
    // SendText takes all 16 MiB at once and queues what the kernel does not accept.
    QCOMPARE(connection->SendText(sent), sent.size());
    QTest::qWait(100);
    QVERIFY2(connection->PendingWrite() > 0, "the test needs bytes still queued when it closes");
    if (server)
        listener.setActive(false);
    else
        client.Close();
    // The client reports its disconnect within Close, long before the queue is empty; a stopped
    // server reports nothing.
    QCOMPARE(events, server ? QStringList{} : QStringList{"disconnect"});
    // connection is used after the close, so the object has to outlast it, also for a stopped
    // server. It no longer counts as connected although its bytes are still being handed over.
    QVERIFY(!connection->Connected());

    // The report is awaited before the peer reads anything. Reading earlier would make room, and
    // the queue could empty itself after all.
    if (!peerReads)
        QTRY_COMPARE_WITH_TIMEOUT(undelivered.size(), 1, WaitMs);
    QByteArray received;
    int end = -1;
    QVERIFY(readToEnd(peer, received, end));
    if (peerReads) {
        // An end of 0 is an orderly close: the last byte came before the end of the stream.
        QCOMPARE(end, 0);
        QCOMPARE(received.size(), sent.size());
        QVERIFY2(received == sent, "the bytes must arrive unchanged and in order");
        QTest::qWait(50);
        QCOMPARE(undelivered.size(), 0);
    } else {
        // Giving up ends in a reset, so that the peer can tell a cut-off stream from a complete
        // one.
        QCOMPARE(end, ECONNRESET);
        QCOMPARE(undelivered[0].first, QStringLiteral("127.0.0.1"));
        QVERIFY2(undelivered[0].second > 0, "bytes were still queued");
        // Every byte is accounted for once: 16777216 were sent, so if the peer still reads 6000000
        // from the kernel's buffers, the report must say 10777216.
        QCOMPARE(received.size() + undelivered[0].second, sent.size());
        QVERIFY(received == sent.left(received.size()));
    }
    // Compared again at the end, since finishing or giving up the hand-over must not raise a
    // second event.
    QCOMPARE(events, server ? QStringList{} : QStringList{"disconnect"});
}

// With one connection only index 0 exists. Both the first index past the end and a negative one
// must throw instead of reading beside the list.
void TestSockets::connectionIndexOutOfRangeThrows()
{
    TServerSocket server;
    server.setActive(true);
    TestPeerClient peer(server.LocalPort());
    QTRY_COMPARE_WITH_TIMEOUT(server.ActiveConnections(), 1, WaitMs);
    QVERIFY(server.Connections(0));
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, server.Connections(1));
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, server.Connections(-1));
}

void TestSockets::sendsToSeveralClientsArriveInOrder()
{
    TServerSocket server;
    server.setActive(true);
    std::vector<std::unique_ptr<TestPeerClient>> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<TestPeerClient>(server.LocalPort()));
        QTRY_COMPARE_WITH_TIMEOUT(server.ActiveConnections(), i + 1, WaitMs);
    }
    // Each part goes to all three connections before the next part is sent, without turning the
    // event loop in between, so every connection has to keep the order of its own parts.
    for (const QByteArray &part : {QByteArray("one "), QByteArray("two "), QByteArray("three")})
        for (int i = 0; i < 3; ++i)
            QCOMPARE(server.Connections(i)->SendText(part), part.size());
    for (const auto &peer : peers)
        QTRY_COMPARE_WITH_TIMEOUT(peer->received, QByteArray("one two three"), WaitMs);
}

void TestSockets::largeSendToSlowReaderArrivesWhole()
{
    TServerSocket server;
    server.setActive(true);
    QTcpSocket reader;
    // A QTcpSocket with a limited buffer stops reading when it is full. TCP then holds the sender
    // back, and most of the 8 MiB has to wait in the server's queue.
    reader.setReadBufferSize(64 * 1024);
    QByteArray received;
    // Reads a little at a time from a timer, so the sender must wait for it again and again.
    QTimer drip;
    QObject::connect(&drip, &QTimer::timeout, &reader,
                     [&] { received += reader.read(256 * 1024); });
    reader.connectToHost(QHostAddress::LocalHost, server.LocalPort());
    QTRY_COMPARE_WITH_TIMEOUT(server.ActiveConnections(), 1, WaitMs);
    const QByteArray sent = pattern(8 * 1024 * 1024);
    QCOMPARE(server.Connections(0)->SendText(sent), sent.size());
    // The timer has not started yet, so nothing takes bytes out of the reader's buffer, and a
    // queue that is already empty would mean that the test does not test waiting.
    QVERIFY(server.Connections(0)->PendingWrite() > 0);
    drip.start(1);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), sent.size(), 120000);
    QVERIFY2(received == sent, "the bytes must arrive unchanged and in order");
}

// Eight clients get the same 9 MiB in three sends and read at different speeds. Each connection
// must keep its own place in the data, although the arrays are shared.
void TestSockets::fanOutToSlowReadersArrivesWhole()
{
    TServerSocket server;
    server.setActive(true);
    constexpr int Readers = 8;
    std::vector<int> readers;
    for (int i = 0; i < Readers; ++i) {
        readers.push_back(rawConnect(server.LocalPort()));
        QTRY_COMPARE_WITH_TIMEOUT(server.ActiveConnections(), i + 1, WaitMs);
    }
    const auto closeReaders = qScopeGuard([&] {
        for (int fd : readers)
            ::close(fd);
    });
    // Every send hands the same byte arrays to every connection, as the window's send does.
    QByteArray expected;
    for (int part = 0; part < 3; ++part) {
        // Each payload is 3 MiB long, but starts part bytes further into the pattern, so the three
        // differ and a swapped or repeated one is noticed. Copies of a QByteArray share their
        // bytes, so a connection must not change them while others are still sending.
        const QByteArray payload = pattern(3 * 1024 * 1024 + part).mid(part);
        for (int i = 0; i < Readers; ++i)
            QCOMPARE(server.Connections(i)->SendText(payload), payload.size());
        expected += payload;
    }
    // Each reader takes a little in turn, so the queues drain at different paces.
    std::vector<QByteArray> received(Readers);
    QDeadlineTimer deadline(120000);
    bool done = false;
    while (!done && !deadline.hasExpired()) {
        done = true;
        for (int i = 0; i < Readers; ++i) {
            char buffer[16384];
            // The share shrinks with the index: 16384 bytes for reader 0, 8192 for reader 1, down
            // to 2048 for reader 7. MSG_DONTWAIT matters because a blocking read would stop the
            // loop below from turning, and with it the server that has to send.
            const ssize_t got =
                ::recv(readers[size_t(i)], buffer, sizeof buffer / (i + 1), MSG_DONTWAIT);
            if (got > 0)
                received[size_t(i)].append(buffer, got);
            // Starts as true in every round and stays so only when every reader has all its bytes.
            done = done && received[size_t(i)].size() >= expected.size();
        }
        // The server sends its queues from the event loop, which turns only here. When the time is
        // up the loop ends as well, and the comparison below names the reader that came short.
        QCoreApplication::processEvents();
    }
    for (int i = 0; i < Readers; ++i)
        QVERIFY2(received[size_t(i)] == expected,
                 qPrintable(QStringLiteral("reader %1 got %2 of %3 bytes, or not in order")
                                .arg(i)
                                .arg(received[size_t(i)].size())
                                .arg(expected.size())));
}

// The class is defined in this source file, so its generated moc code is included here as well.
// The members that follow belong to the same class; their slots are declared above, and that is
// all the moc code needs.
QTEST_MAIN(TestSockets)
#include "test_sockets.moc"

void TestSockets::closeAfterFailedSendRaisesNoLateError()
{
    quint16 port = 0;
    const int listening = rawListener(port);
    TClientSocket client;
    QStringList events;
    bool sent = false;
    client.OnRead = [&](QObject *, TCustomWinSocket *s) {
        if (sent)
            return;
        sent = true;
        s->ReceiveText();
        s->SendText("ping"); // the peer has reset: fails
        client.setActive(false);
    };
    client.OnError = [&](QObject *, TCustomWinSocket *, TErrorEvent kind, int &code) {
        events << QStringLiteral("error %1").arg(kindName(kind));
        code = 0;
    };
    client.OnDisconnect = [&](QObject *, TCustomWinSocket *) { events << "disconnect"; };
    client.setHost(QStringLiteral("127.0.0.1"));
    client.setPort(port);
    client.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(client.Active(), WaitMs);
    const int peer = ::accept(listening, nullptr, nullptr);
    ::close(listening);
    QVERIFY(sendAllThenReset(peer, "x"));
    QTRY_VERIFY_WITH_TIMEOUT(sent, WaitMs);
    QTest::qWait(200);
    qWarning("%s", qPrintable(events.join(", ")));
    QCOMPARE(events, QStringList{"disconnect"});
}

void TestSockets::deactivationAfterFailedSendRaisesNoLateError()
{
    TServerSocket server;
    QStringList events;
    bool sent = false;
    server.OnClientRead = [&](QObject *, TCustomWinSocket *s) {
        if (sent)
            return;
        sent = true;
        s->ReceiveText();
        s->SendText("ping");     // the peer has reset: fails
        server.setActive(false); // closes every connection without raising any event
    };
    server.OnClientDisconnect = [&](QObject *, TCustomWinSocket *) { events << "disconnect"; };
    server.OnClientError = [&](QObject *, TCustomWinSocket *, TErrorEvent kind, int &code) {
        events << QStringLiteral("error %1").arg(kindName(kind));
        code = 0;
    };
    server.setActive(true);
    const int peer = rawConnect(server.LocalPort());
    QTRY_COMPARE_WITH_TIMEOUT(server.ActiveConnections(), 1, WaitMs);
    QVERIFY(sendAllThenReset(peer, "x"));
    QTRY_VERIFY_WITH_TIMEOUT(sent, WaitMs);
    QTest::qWait(200);
    qWarning("%s", qPrintable(events.join(", ")));
    QCOMPARE(events, QStringList{});
}
