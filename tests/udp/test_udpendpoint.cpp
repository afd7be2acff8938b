#include "udpfixtures.h"

#include <QTest>

using namespace udptests;

// The endpoint: long sends split into datagrams, its events passed on at every Listen, and
// the replies that come back to its sending socket.
class TestUdpEndpoint : public UdpTestCase
{
    Q_OBJECT

private slots:
    void endpointSplitsIntoDatagrams_data();
    void endpointSplitsIntoDatagrams();
    void endpointReceivesItsOwnDatagram();
    void endpointPassesItsEventsOnEveryListen();
    void replyToASendIsReceived_data();
    void replyToASendIsReceived();
    void datagramToTheListeningPortIsReceivedOnce();
    void largeRepliesArriveWhole_data();
    void largeRepliesArriveWhole();
    void freedEndpointReleasesItsSendingPort();
    void replyHandlerMayFreeTheEndpoint();
};

void TestUdpEndpoint::endpointSplitsIntoDatagrams_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<bool>("viaBuffer");

    // UDP allows datagrams of zero length, so these two rows pin down that empty input produces no
    // datagram at all, through either send call.
    QTest::newRow("an empty string sends nothing") << QByteArray() << QList<int>{} << false;
    QTest::newRow("a zero-length buffer sends nothing") << QByteArray() << QList<int>{} << true;
    QTest::newRow("8100 bytes go out as one datagram")
        << patternBytes(8100) << QList<int>{8100} << false;
    QTest::newRow("8101 bytes go out as 8100 and 1")
        << patternBytes(8101) << QList<int>{8100, 1} << false;
    QTest::newRow("20000 bytes go out as 8100, 8100 and 3800 in that order")
        << patternBytes(20000) << QList<int>{8100, 8100, 3800} << false;
    // The explicit length of 6 is needed because the literal contains a zero byte, at which a
    // length taken from the string would stop after four bytes.
    QTest::newRow("a buffer starting with 01 02 03 04 arrives with those bytes first")
        << QByteArray("\x01\x02\x03\x04\x00\xff", 6) << QList<int>{6} << true;
    QTest::newRow("a 9000-byte buffer goes out as 8100 and 900")
        << patternBytes(9000) << QList<int>{8100, 900} << true;
}

void TestUdpEndpoint::endpointSplitsIntoDatagrams()
{
    QFETCH(QByteArray, payload);
    QFETCH(QList<int>, sizes);
    QFETCH(bool, viaBuffer);

    LoopbackUdp peer;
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
    // The marker lets the loop below know the series is complete without waiting for a timeout,
    // and makes an unexpected extra datagram visible. No payload row may produce a datagram equal
    // to "end", as the loop would stop there.
    udp.SendBuf(marker, 3, std::string(), 0);

    QList<int> arrived;
    QByteArray joined;
    for (;;) {
        const QByteArray got = peer.receive();
        // Null means nothing arrived. An empty but non-null datagram would pass this check and be
        // appended as size 0, so the "sends nothing" rows would then fail on the sizes.
        QVERIFY2(!got.isNull(), "a datagram of the series or the marker did not arrive");
        if (got == "end")
            break;
        arrived.append(got.size());
        joined += got;
    }
    // Sizes are compared as well as the joined bytes, since a wrong split such as 8000 and 101
    // would still join to the right 8101 bytes.
    QCOMPARE(arrived, sizes);
    QCOMPARE(joined, payload);
}

void TestUdpEndpoint::endpointReceivesItsOwnDatagram()
{
    auto events = std::make_shared<Events>();
    TUDP udp;
    attach(udp, events);
    // Binding to port 0 lets the system pick a free port, which is then read back from the socket.
    // Port is afterwards reused as the destination of the send, so it must be changed only after
    // Listen.
    udp.Port = 0;
    QVERIFY(udp.Listen());
    const quint16 listenPort = localPort(udp.Listener->Socket);

    udp.Host = "127.0.0.1";
    udp.Port = listenPort;
    udp.SendString(std::string("hello\0!", 7));
    QTRY_VERIFY2_WITH_TIMEOUT(events->received.size() == 1, "the datagram was not delivered",
                              WaitMs);
    QCOMPARE(events->received.first(), QByteArray("hello\0!", 7));
    // The sender seen by the listener is the port of Socket, which shows that sends do not leave
    // through the listening socket.
    QCOMPARE(events->fromPorts.first(), localPort(udp.Socket));

    udp.StopListen();
    QTRY_VERIFY2_WITH_TIMEOUT(events->stops == 1, "listening did not stop", WaitMs);
}

void TestUdpEndpoint::endpointPassesItsEventsOnEveryListen()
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
    // The repeated call returns false and raises no OnListen, yet the endpoint keeps listening and
    // the new handlers take effect.
    QVERIFY(!udp.Listen());
    QCOMPARE(second->listens, 0);
    QVERIFY(udp.IsListening());

    udp.StopListen();
    QTRY_VERIFY2_WITH_TIMEOUT(second->stops == 1, "the new OnStop was not raised", WaitMs);
    QCOMPARE(second->sender, udp.Listener.get());
    // The earlier handlers were replaced, not added to, so the first recorder must not see the
    // stop.
    QCOMPARE(first->stops, 0);
}

void TestUdpEndpoint::replyToASendIsReceived_data()
{
    QTest::addColumn<LoopbackUdp::Family>("family");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QByteArray>("reply");
    const auto v4 = LoopbackUdp::Family::IPv4;
    const auto v6 = LoopbackUdp::Family::IPv6;
    QTest::newRow("a reply arrives while the endpoint does not listen")
        << v4 << QByteArray("127.0.0.1") << false << QByteArray("pong\0!", 6);
    QTest::newRow("a reply of 8100 bytes arrives whole while the endpoint listens")
        << v4 << QByteArray("127.0.0.1") << true << patternBytes(DatagramSize);
    QTest::newRow("a reply from ::1 to a send to ::1")
        << v6 << QByteArray("::1") << false << QByteArray("pong\0!", 6);
    QTest::newRow("a reply of 9000 bytes from ::1 while the endpoint listens")
        << v6 << QByteArray("[::1]") << true << patternBytes(9000);
}

void TestUdpEndpoint::replyToASendIsReceived()
{
    QFETCH(LoopbackUdp::Family, family);
    QFETCH(QByteArray, host);
    QFETCH(bool, listening);
    QFETCH(QByteArray, reply);

    auto events = std::make_shared<Events>();
    TUDP udp;
    attach(udp, events);
    if (listening)
        QVERIFY(udp.Listen());
    LoopbackUdp echo(family);
    if (family == LoopbackUdp::Family::IPv6 && !echo.valid())
        QSKIP("SKIP: ::1 cannot be bound on this machine");
    QVERIFY2(echo.valid(), "the echo peer could not be bound on loopback");
    udp.Host = host.toStdString();
    udp.Port = echo.port();
    udp.SendString("ping");

    quint16 requestPort = 0;
    const QByteArray request = echo.receive(LoopbackUdp::ReceiveWaitMs, &requestPort);
    QVERIFY2(!request.isNull(), "the request did not reach the echo peer");
    QCOMPARE(request, QByteArray("ping"));
    QCOMPARE(requestPort, localPort(udp.Socket));
    QVERIFY(echo.sendTo(requestPort, reply));

    QTRY_VERIFY2_WITH_TIMEOUT(events->received.size() == 1, "the reply was not delivered", WaitMs);
    QCOMPARE(events->received.first(), reply);
    QCOMPARE(events->fromTexts.first(), QByteArray::fromStdString(echo.address().text()));
    QTest::qWait(50);
    QCOMPARE(events->received.size(), 1);
    QVERIFY(events->errors.isEmpty());
    QCOMPARE(udp.IsListening(), listening);
}

void TestUdpEndpoint::datagramToTheListeningPortIsReceivedOnce()
{
    auto events = std::make_shared<Events>();
    TUDP udp;
    attach(udp, events);
    QVERIFY(udp.Listen());
    const quint16 listenPort = localPort(udp.Listener->Socket);
    // The two ports must differ, or the two sends below would not exercise separate sockets.
    QVERIFY(localPort(udp.Socket) != listenPort);

    LoopbackUdp peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    QVERIFY(peer.sendTo(listenPort, "to the listener"));
    QVERIFY(peer.sendTo(localPort(udp.Socket), "to the sender"));
    QTRY_VERIFY2_WITH_TIMEOUT(events->received.size() == 2, "a datagram was not delivered", WaitMs);
    QTest::qWait(50);
    QCOMPARE(events->received.size(), 2);
    // The datagrams wait on different sockets, so their relative order is not fixed and only their
    // presence is checked.
    QVERIFY(events->received.contains("to the listener"));
    QVERIFY(events->received.contains("to the sender"));
    udp.StopListen();
    QTRY_VERIFY2_WITH_TIMEOUT(events->stops == 1, "listening did not stop", WaitMs);
}

void TestUdpEndpoint::largeRepliesArriveWhole_data()
{
    QTest::addColumn<LoopbackUdp::Family>("family");
    QTest::newRow("from 127.0.0.1") << LoopbackUdp::Family::IPv4;
    QTest::newRow("from ::1") << LoopbackUdp::Family::IPv6;
}

void TestUdpEndpoint::largeRepliesArriveWhole()
{
    QFETCH(LoopbackUdp::Family, family);

    auto events = std::make_shared<Events>();
    TUDP udp;
    attach(udp, events);
    LoopbackUdp peer(family);
    if (family == LoopbackUdp::Family::IPv6 && !peer.valid())
        QSKIP("SKIP: ::1 cannot be bound on this machine");
    QVERIFY2(peer.valid(), "the peer socket could not be bound on loopback");
    const quint16 sendPort = localPort(udp.Socket);
    const QByteArray large = patternBytes(9000);
    QVERIFY(peer.sendTo(sendPort, "before"));
    QVERIFY(peer.sendTo(sendPort, large));
    QVERIFY(peer.sendTo(sendPort, "after"));

    QTRY_VERIFY2_WITH_TIMEOUT(events->received.size() == 3, "not all three replies arrived",
                              WaitMs);
    QCOMPARE(events->received, (QList<QByteArray>{"before", large, "after"}));
    QVERIFY(events->errors.isEmpty());
    QCOMPARE(events->stops, 0);
}

void TestUdpEndpoint::freedEndpointReleasesItsSendingPort()
{
    quint16 port = 0;
    {
        TUDP udp;
        port = localPort(udp.Socket);
    }
    // Binding to port 0 succeeds with whatever port is free, so without this check the probe below
    // could pass while proving nothing.
    QVERIFY(port != 0);
    // Each try opens a fresh socket and binds it to the wildcard address, which conflicts with a
    // holder of the port on any local IPv4 address. Polling allows the port to be released
    // slightly after the destructor returns.
    const auto bindable = [port] {
        drelmon::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        return ::bind(socket.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(bindable(), "the sending port stayed taken after the endpoint went",
                              WaitMs);
}

void TestUdpEndpoint::replyHandlerMayFreeTheEndpoint()
{
    auto udp = std::make_unique<TUDP>();
    int calls = 0;
    udp->OnReceive = [&udp, &calls](const drelmon::PeerAddress &, const char *, int32_t,
                                    TArrivalTime) {
        ++calls;
        udp.reset();
    };
    LoopbackUdp peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    const quint16 sendPort = localPort(udp->Socket);
    for (const char *text : {"one", "two", "three"})
        QVERIFY(peer.sendTo(sendPort, text));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    QTRY_VERIFY2_WITH_TIMEOUT(!udp, "the reply did not reach the handler", WaitMs);
    QTest::qWait(50);
    QCOMPARE(calls, 1);
}

// Creates a QCoreApplication, which supplies the event loop without needing a display. The moc
// output is included after it because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestUdpEndpoint)
#include "test_udpendpoint.moc"
