#include "udpfixtures.h"
#include "receivethread.h"

#include <QTest>

#include <chrono>

using namespace udptests;

// The listener and its receive thread: listening, stopping, the hand-off to the GUI thread.
class TestUdpListener : public UdpTestCase
{
    Q_OBJECT

private slots:
    void listenerDeliversDatagrams_data();
    void listenerDeliversDatagrams();
    void listenWhileListeningReturnsFalse();
    void stopListenWhenIdleDoesNothing();
    void stopRaisesOnStopOnceIdle();
    void isListeningAfterStopForgetsTheThread();
    void listenOnTheSamePortFromOnStop();
    void listenOnABusyPortFails();
    void listenOnAnotherPortWhileTheOldOneStops();
    void datagramsOfAnySizeArriveWhole_data();
    void datagramsOfAnySizeArriveWhole();
    void arrivalIsTimedWhenTheDatagramArrives();
    void emptyDatagramRaisesNothing();
    void throwingHandlerKeepsListening();
    void destroyedWhileListeningRaisesNothing_data();
    void destroyedWhileListeningRaisesNothing();
    void listenStopCyclesLeakNoDescriptor();
    void bindFailureOtherThanAPortInUseSaysWhy();
    void receiveBufferIsAsLargeAsAllowed();
    void busyGuiThreadLosesNothing_data();
    void busyGuiThreadLosesNothing();
    void fullQueueLeavesTheRestInTheSocket();
    void stopTakesEffectAtOnce_data();
    void stopTakesEffectAtOnce();
    void queuedDatagramsComeBeforeErrorAndStop();
    void nestedEventLoopKeepsTheOrder();
};

// The first payload is three bytes with a NUL in the middle, so it arrives whole only if the
// received length is used and not a string end. The second is the largest size a listener takes:
// one byte more ends listening, as overlongDatagramEndsListening shows.
void TestUdpListener::listenerDeliversDatagrams_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("a short datagram with a NUL inside arrives whole") << QByteArray("a\0b", 3);
    QTest::newRow("a datagram of exactly 8100 bytes arrives whole") << patternBytes(8100);
}

void TestUdpListener::listenerDeliversDatagrams()
{
    QFETCH(QByteArray, payload);

    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    QVERIFY(listener.Listen(0));
    LoopbackUdp peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    QVERIFY(peer.sendTo(localPort(listener.Socket), payload));

    // The macro runs the event loop while it polls, and that is what lets the hand-off from the
    // receive thread reach OnReceive. A plain QVERIFY here would look before anything could have
    // been delivered.
    QTRY_VERIFY2_WITH_TIMEOUT(events->received.size() == 1, "the datagram was not delivered",
                              WaitMs);
    QCOMPARE(events->received.first(), payload);
    QCOMPARE(events->fromPorts.first(), peer.port());
    QVERIFY(events->errors.isEmpty());
    QVERIFY(listener.IsListening());
}

// OnListen is raised inside Listen itself, so its effects are checked without running the event
// loop first. The second Listen must return false and change nothing: same Thread, same Socket, no
// second OnListen.
void TestUdpListener::listenWhileListeningReturnsFalse()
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
    QVERIFY(!listener.Listen(0));
    QCOMPARE(events->listens, 1);
    QCOMPARE(listener.Thread, running);
    QCOMPARE(listener.Socket, socket);
}

void TestUdpListener::stopListenWhenIdleDoesNothing()
{
    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    listener.StopListen();
    // A stop notice queued by mistake would come out here, so the zero total below covers late
    // events as well as immediate ones.
    QCoreApplication::processEvents();
    QVERIFY(!listener.IsListening());
    QCOMPARE(listener.Thread, nullptr);
    QCOMPARE(listener.Socket, INVALID_SOCKET);
    QCOMPARE(events->total(), 0);
}

void TestUdpListener::stopRaisesOnStopOnceIdle()
{
    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    QVERIFY(listener.Listen(0));
    // Saved before the stop, because OnStop has to carry the socket that was listening, whatever
    // the field holds by the time the notice is raised.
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

// IsListening is more than a query. Called after StopListen, it returns false, clears Thread at
// once and thereby gives up that thread's stop notice, so OnStop is not raised. A caller that
// waits for OnStop must not ask IsListening in between.
void TestUdpListener::isListeningAfterStopForgetsTheThread()
{
    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    QVERIFY(listener.Listen(0));

    listener.StopListen();
    QVERIFY(!listener.IsListening());
    QCOMPARE(listener.Thread, nullptr);

    // The thread lets go of its wake-up only after its stop notice has been handed over.
    QTRY_VERIFY2_WITH_TIMEOUT(openFdCount() == baselineDescriptors(),
                              "the forgotten thread did not wind down", WindDownMs);
    QCOMPARE(events->stops, 0);
}

void TestUdpListener::listenOnTheSamePortFromOnStop()
{
    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    // A port below the range that port 0 is taken from: between the stop and the new Listen no
    // other test can be handed it.
    const quint16 port = testpeers::unusedFixedUdpPort();
    QVERIFY2(port != 0, "no unused fixed UDP port found");
    QVERIFY(listener.Listen(port));

    // The thread closes its socket before its stop notice, so the port is free in OnStop.
    std::optional<bool> restarted;
    // Replaces the OnStop that attach had set, so events->stops is not counted in this test. The
    // optional lets only the first stop restart the listener, and it keeps two failures apart:
    // empty means OnStop was not raised, false means Listen refused.
    listener.OnStop = [&restarted, port](TUdpListener *Sender, TSocket) {
        if (!restarted)
            restarted = Sender->Listen(port);
    };
    listener.StopListen();
    QTRY_VERIFY2_WITH_TIMEOUT(restarted.has_value(), "OnStop was not raised", WaitMs);
    QVERIFY2(*restarted, "Listen on the released port failed");
    QCOMPARE(localPort(listener.Socket), port);

    LoopbackUdp peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    QVERIFY(peer.sendTo(port, "again"));
    QTRY_VERIFY2_WITH_TIMEOUT(events->received == QList<QByteArray>{"again"},
                              "the restarted listener did not deliver", WaitMs);
    // The handler refers to the local variable restarted, which is declared after listener and so
    // is destroyed before it. Clearing the handler leaves nothing that could reach the dead
    // variable.
    listener.OnStop = nullptr;
}

// A bind that fails is thrown out of Listen as std::runtime_error and is not passed to OnError,
// which the zero total confirms. For a port in use the text stops after the hint that the port may
// not be free; bindFailureOtherThanAPortInUseSaysWhy covers the longer form.
void TestUdpListener::listenOnABusyPortFails()
{
    LoopbackUdp holder;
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
    QCOMPARE(raised,
             fromUtf8("Ошибка при привязке сокета к адресу:\r\nВозмножно порт не свободен!"));
    QVERIFY(!listener.IsListening());
    QCOMPARE(events->total(), 0);
}

void TestUdpListener::listenOnAnotherPortWhileTheOldOneStops()
{
    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    QVERIFY(listener.Listen(0));
    // The descriptor count with exactly one running listener. After the stop and the second Listen
    // there may be two threads holding descriptors, and the count comes back to this value once
    // the first has ended.
    const int oneListener = openFdCount();

    listener.StopListen();
    QVERIFY(listener.Listen(0));
    TReceiveThread *const current = listener.Thread;
    const quint16 port = localPort(listener.Socket);

    QTRY_VERIFY2_WITH_TIMEOUT(openFdCount() == oneListener, "the stopping thread did not wind down",
                              WindDownMs);
    // The first thread was replaced by the second Listen, so its stop notice must be dropped. If
    // it were taken for the current thread's notice, it would clear Thread and Socket under a
    // listener that is still running.
    QCOMPARE(events->stops, 0);
    QCOMPARE(listener.Thread, current);
    QVERIFY(listener.IsListening());

    LoopbackUdp peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    QVERIFY(peer.sendTo(port, "new"));
    QTRY_VERIFY2_WITH_TIMEOUT(events->received == QList<QByteArray>{"new"},
                              "the new listener did not deliver", WaitMs);
}

// Both families arrive on the one port, each peer written its own way: IPv4 plain (never as
// the mapped form the socket reports), IPv6 in brackets.
void TestUdpListener::datagramsOfAnySizeArriveWhole_data()
{
    QTest::addColumn<LoopbackUdp::Family>("family");
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("address");
    const auto v4 = LoopbackUdp::Family::IPv4;
    const auto v6 = LoopbackUdp::Family::IPv6;
    QTest::newRow("9 000 bytes between two short ones") << v4 << 9000 << QByteArray("127.0.0.1");
    QTest::newRow("8 101 bytes, one more than a sent datagram")
        << v4 << 8101 << QByteArray("127.0.0.1");
    QTest::newRow("65 507 bytes, the largest over IPv4") << v4 << 65507 << QByteArray("127.0.0.1");
    QTest::newRow("9 000 bytes from ::1") << v6 << 9000 << QByteArray("[::1]");
    QTest::newRow("65 527 bytes, the largest over IPv6") << v6 << 65527 << QByteArray("[::1]");
}

void TestUdpListener::datagramsOfAnySizeArriveWhole()
{
    QFETCH(LoopbackUdp::Family, family);
    QFETCH(int, size);
    QFETCH(QByteArray, address);

    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    QVERIFY(listener.Listen(0));
    LoopbackUdp peer(family);
    if (family == LoopbackUdp::Family::IPv6 && !peer.valid())
        QSKIP("SKIP: ::1 cannot be bound on this machine");
    QVERIFY2(peer.valid(), "the peer socket could not be bound on loopback");
    const quint16 port = localPort(listener.Socket);
    const QByteArray large = patternBytes(size);
    QVERIFY(peer.sendTo(port, "before"));
    QVERIFY(peer.sendTo(port, large));
    QVERIFY(peer.sendTo(port, "after"));

    QTRY_VERIFY2_WITH_TIMEOUT(events->received.size() == 3, "not all three datagrams arrived",
                              WaitMs);
    QCOMPARE(events->received[0], QByteArray("before"));
    QCOMPARE(events->received[1].size(), size);
    QVERIFY2(events->received[1] == large, "the large datagram arrived changed");
    QCOMPARE(events->received[2], QByteArray("after"));
    const QByteArray from = address + ':' + QByteArray::number(peer.port());
    QCOMPARE(events->fromTexts, (QList<QByteArray>{from, from, from}));
    QVERIFY(events->errors.isEmpty());
    QCOMPARE(events->stops, 0);
    QVERIFY(listener.IsListening());
}

void TestUdpListener::arrivalIsTimedWhenTheDatagramArrives()
{
    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    QVERIFY(listener.Listen(0));
    LoopbackUdp peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");

    const TArrivalTime sent = std::chrono::system_clock::now();
    QVERIFY(peer.sendTo(localPort(listener.Socket), "stamped"));
    // The GUI thread is busy: the datagram waits for it in the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const TArrivalTime busyEnded = std::chrono::system_clock::now();

    QTRY_VERIFY2_WITH_TIMEOUT(events->received.size() == 1, "the datagram was not delivered",
                              WaitMs);
    const auto late =
        std::chrono::duration_cast<std::chrono::milliseconds>(events->arrivals.first() - sent);
    QVERIFY2(late >= std::chrono::milliseconds(-1) && late < std::chrono::milliseconds(50),
             qPrintable(QStringLiteral("arrived %1 ms after the send").arg(late.count())));
    QVERIFY(events->arrivals.first() < busyEnded);
}

void TestUdpListener::emptyDatagramRaisesNothing()
{
    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    QVERIFY(listener.Listen(0));
    LoopbackUdp peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    const quint16 port = localPort(listener.Socket);
    // An empty datagram leaves no trace to wait for, so the "x" sent after it serves as the mark.
    // Once "x" is delivered the empty one has been dealt with, and the list must hold "x" alone.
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

void TestUdpListener::throwingHandlerKeepsListening()
{
    int calls = 0;
    TUdpListener listener;
    listener.OnReceive = [&calls](const drelmon::PeerAddress &, const char *, int32_t,
                                  TArrivalTime) {
        ++calls;
        throw std::runtime_error("handler failed");
    };
    QVERIFY(listener.Listen(0));
    LoopbackUdp peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    const quint16 port = localPort(listener.Socket);

    const QRegularExpression warning(QStringLiteral("handler failed"));
    QTest::ignoreMessage(QtWarningMsg, warning);
    QTest::ignoreMessage(QtWarningMsg, warning);
    QVERIFY(peer.sendTo(port, "one"));
    QTRY_VERIFY2_WITH_TIMEOUT(calls == 1, "the first datagram was not delivered", WaitMs);
    QVERIFY(peer.sendTo(port, "two"));
    QTRY_VERIFY2_WITH_TIMEOUT(calls == 2, "listening ended with the raising handler", WaitMs);
    QVERIFY(listener.IsListening());
}

void TestUdpListener::destroyedWhileListeningRaisesNothing_data()
{
    QTest::addColumn<bool>("endpoint");
    QTest::newRow("a destroyed listener raises nothing later") << false;
    QTest::newRow("a destroyed endpoint raises nothing later") << true;
}

// Both rows destroy the object without StopListen and before the event loop has run since the
// datagram was sent. Anything the receive thread still hands over must then be discarded, so the
// record ends with the single OnListen.
void TestUdpListener::destroyedWhileListeningRaisesNothing()
{
    QFETCH(bool, endpoint);

    LoopbackUdp peer;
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
        udp.reset();
    } else {
        auto listener = std::make_unique<TUdpListener>();
        attach(*listener, events);
        QVERIFY(listener->Listen(0));
        port = localPort(listener->Socket);
        QVERIFY(peer.sendTo(port, "late"));
        listener.reset();
    }
    // From here on the count may not grow. The wait below expects one descriptor above the
    // baseline, because the peer's socket stays open to the end of the test.
    const int raisedBefore = events->total();

    // The thread closes its socket and ends, with the event loop running all along.
    QTRY_VERIFY2_WITH_TIMEOUT(openFdCount() == baselineDescriptors() + 1,
                              "the thread of the destroyed listener did not wind down", WindDownMs);
    QTest::qWait(50);
    QCOMPARE(events->total(), raisedBefore);
    QCOMPARE(events->order, QStringList({"listen"}));
}

// Twenty rounds, each ending with the endpoint destroyed. Every round listens once and the ten odd
// ones listen again, so OnListen is raised 20 + 10 = 30 times. Even rounds leave a forgotten
// thread behind, odd rounds a stopping one and a running one, and all of them must give their
// descriptors back.
void TestUdpListener::listenStopCyclesLeakNoDescriptor()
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
    QTRY_VERIFY2_WITH_TIMEOUT(openFdCount() == baselineDescriptors(),
                              "descriptors still open after the listen/stop burst", WindDownMs);
    QCOMPARE(events->listens, 30);
    QCOMPARE(events->errors.size(), 0);
}

void TestUdpListener::bindFailureOtherThanAPortInUseSaysWhy()
{
    const int firstFree = procValue("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    // Below this limit a process needs privilege to bind. At 1 the highest port under the limit
    // would be 0, which asks for any free port and cannot be refused, so at least 2 is needed.
    // With a limit of 1024 the test tries port 1023.
    if (firstFree <= 1)
        QSKIP("every port is unprivileged here (net.ipv4.ip_unprivileged_port_start), so no "
              "bind can be refused for want of privilege");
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
    // The same text as for a busy port, followed by a line with the system's reason and its
    // number. The hint about the port alone would mislead here, as nobody holds it.
    QCOMPARE(raised, fromUtf8("Ошибка при привязке сокета к адресу:\r\nВозмножно порт не свободен!"
                              "\r\nPermission denied (13)"));
    QVERIFY(!listener.IsListening());
    QCOMPARE(events->total(), 0);
}

void TestUdpListener::receiveBufferIsAsLargeAsAllowed()
{
    const int ceiling = procValue("/proc/sys/net/core/rmem_max");
    if (ceiling <= 0)
        QSKIP("net.core.rmem_max cannot be read");
    // Linux silently caps a plain SO_RCVBUF request at net.core.rmem_max, so no more than the
    // smaller of the two can be demanded. If the ceiling is 212992 and the wanted size is larger,
    // getsockopt must report at least 425984.
    const int wanted = std::min(drelmon::WantedReceiveBuffer, ceiling);

    TUDP udp;
    QVERIFY(udp.Listen());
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

void TestUdpListener::busyGuiThreadLosesNothing_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("size");
    QTest::newRow("3000 datagrams of 1400 bytes") << 3000 << 1400;
    QTest::newRow("600 datagrams of 8100 bytes") << 600 << DatagramSize;
}

void TestUdpListener::busyGuiThreadLosesNothing()
{
    QFETCH(int, count);
    QFETCH(int, size);

    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    QVERIFY(listener.Listen(0));
    // The socket is made small so that it cannot hold the whole series. The peer can then finish
    // only if the receive thread keeps reading into its own queue while the GUI thread is blocked.
    shrinkReceiveBuffer(listener.Socket);
    {
        const PacedPeer peer(listener.Socket, localPort(listener.Socket), count, size);
        peer.waitWhileBusy(3000);
        QVERIFY2(!peer.failed(), "the peer could not send or watch the listening socket");
        QVERIFY2(peer.done() && peer.sent() == count,
                 qPrintable(QStringLiteral("only %1 of %2 datagrams could be sent while the GUI "
                                           "thread was busy: the receive thread stopped reading")
                                .arg(peer.sent())
                                .arg(count)));
    }
    // Proves that the GUI thread really was busy: the peer has sent everything, yet no handler has
    // run. Without this the test could pass with deliveries happening along the way.
    QCOMPARE(events->received.size(), 0);

    QTRY_VERIFY2_WITH_TIMEOUT(events->received.size() >= count, "not everything was delivered",
                              WaitMs);
    QByteArray why;
    QVERIFY2(inSequence(events->received, count, &why), why.constData());
    for (const QByteArray &datagram : events->received)
        QCOMPARE(datagram.size(), size);
    QCOMPARE(socketMemory(listener.Socket)->drops, 0u);
}

void TestUdpListener::fullQueueLeavesTheRestInTheSocket()
{
    // 4000 datagrams more than the queue may hold, so the receive thread has to pause reading. The
    // peer must get at least MaxQueuedDatagrams out, but must not finish until the GUI thread is
    // free again.
    const int count = int(drelmon::MaxQueuedDatagrams) + 4000;
    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    QVERIFY(listener.Listen(0));
    shrinkReceiveBuffer(listener.Socket);

    // Unlike in busyGuiThreadLosesNothing, the peer has no block of its own. It has to live on
    // through the wait below, since it still has datagrams to send once the queue empties.
    const PacedPeer peer(listener.Socket, localPort(listener.Socket), count, 64);
    peer.waitWhileBusy(1000);
    QVERIFY2(!peer.failed(), "the peer could not send or watch the listening socket");
    QVERIFY2(!peer.done(), "everything was taken while the GUI thread was busy: the queue has "
                           "no bound");
    QVERIFY2(peer.sent() >= int(drelmon::MaxQueuedDatagrams),
             qPrintable(QStringLiteral("the queue held only %1 datagrams").arg(peer.sent())));
    QCOMPARE(events->received.size(), 0);

    QTRY_VERIFY2_WITH_TIMEOUT(events->received.size() >= count,
                              "the rest was not delivered once the GUI thread was free",
                              WindDownMs);
    QByteArray why;
    QVERIFY2(inSequence(events->received, count, &why), why.constData());
}

void TestUdpListener::stopTakesEffectAtOnce_data()
{
    QTest::addColumn<bool>("fromHandler");
    QTest::newRow("a stop while a batch is queued drops the batch") << false;
    QTest::newRow("a stop from the handler of a batch's first datagram drops the rest") << true;
}

void TestUdpListener::stopTakesEffectAtOnce()
{
    QFETCH(bool, fromHandler);

    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    if (fromHandler) {
        listener.OnReceive = [events, &listener](const drelmon::PeerAddress &, const char *Buf,
                                                 int32_t Len, TArrivalTime) {
            events->received.append(QByteArray(Buf, Len));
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
    QCOMPARE(socketMemory(listener.Socket)->queued, 0u);

    if (!fromHandler)
        listener.StopListen();
    QTRY_VERIFY2_WITH_TIMEOUT(events->stops == 1, "listening did not stop", WaitMs);
    QCOMPARE(events->received.size(), fromHandler ? 1 : 0);
    QCOMPARE(events->order.last(), QStringLiteral("stop"));
}

void TestUdpListener::queuedDatagramsComeBeforeErrorAndStop()
{
    auto events = std::make_shared<Events>();
    TUdpListener listener;
    attach(listener, events);
    QVERIFY(listener.Listen(0));
    LoopbackUdp peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    const quint16 port = localPort(listener.Socket);
    for (const char *text : {"one", "two", "three"})
        QVERIFY(peer.sendTo(port, text));
    // The GUI thread is busy while the thread reads all three and then meets a receive error.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    QVERIFY2(causeReceiveError(listener.Socket), "no receive error could be made");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    QTRY_VERIFY2_WITH_TIMEOUT(events->stops == 1, "the receive error did not end listening",
                              WaitMs);
    QCOMPARE(events->errors, QList<QByteArray>{"Connection refused (111)"});
    QCOMPARE(events->received, (QList<QByteArray>{"one", "two", "three"}));
    QCOMPARE(events->order,
             QStringList({"listen", "receive", "receive", "receive", "error", "stop"}));
}

void TestUdpListener::nestedEventLoopKeepsTheOrder()
{
    auto events = std::make_shared<Events>();
    TUdpListener listener;
    LoopbackUdp peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    bool nested = false;
    quint16 port = 0;
    listener.OnReceive = [&](const drelmon::PeerAddress &, const char *Buf, int32_t Len,
                             TArrivalTime) {
        events->received.append(QByteArray(Buf, Len));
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
        QCoreApplication::processEvents();
    };
    QVERIFY(listener.Listen(0));
    port = localPort(listener.Socket);
    QByteArray payload = patternBytes(16);
    for (quint32 i = 0; i < 10; ++i) {
        std::memcpy(payload.data(), &i, sizeof i);
        QVERIFY(peer.sendTo(port, payload));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    QTRY_VERIFY2_WITH_TIMEOUT(events->received.size() >= 20, "not everything was delivered",
                              WaitMs);
    QByteArray why;
    QVERIFY2(inSequence(events->received, 20, &why), why.constData());
}

// Creates a QCoreApplication, which gives the event loop the hand-off needs without a display. The
// moc include after it is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestUdpListener)
#include "test_udplistener.moc"
