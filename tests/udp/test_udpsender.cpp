#include "udpfixtures.h"
#include "udpsocketerror.h"

#include <QTest>

using namespace udptests;

// The free routines of the UDP layer and the sender: error texts, refusals, deliveries.
class TestUdpSender : public UdpTestCase
{
    Q_OBJECT

private slots:
    void socketErrorText_data();
    void socketErrorText();
    void senderRefuses_data();
    void senderRefuses();
    void senderDelivers_data();
    void senderDelivers();
    void sendDatagramTakesAnySize();
    void hostReadingIsTheSenders_data();
    void hostReadingIsTheSenders();
};

void TestUdpSender::socketErrorText_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("a known code gives its text and the code in parentheses")
        << ECONNREFUSED << QByteArray("Connection refused (111)");
    // The space that separates text and number stays even when there is no text, so the result
    // starts with a blank.
    QTest::newRow("a code without a text gives only the code") << 4242 << QByteArray(" (4242)");
}

void TestUdpSender::socketErrorText()
{
    QFETCH(int, code);
    QFETCH(QByteArray, text);
    // SocketErrorText takes its code from errno, so this must be the last step before the call;
    // anything in between could overwrite it.
    errno = code;
    QCOMPARE(QByteArray::fromStdString(SocketErrorText()), text);
}

void TestUdpSender::senderRefuses_data()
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
    QTest::newRow("a short text that is no IPv6 address counts as not given")
        << true << QByteArray("[::1") << 5000 << QByteArray() << noHost;
    QTest::newRow("an IPv6 text with two compressions is refused as not an address")
        << true << QByteArray("1::2::3") << 5000 << QByteArray()
        << fromUtf8("\"1::2::3\" не является IP-адресом");
    QTest::newRow("an IPv6 address with a scope this machine does not have is refused")
        << true << QByteArray("fe80::1%nosuchif0") << 5000 << QByteArray()
        << fromUtf8("\"fe80::1%nosuchif0\" не является IP-адресом");
    QTest::newRow("a port with zero low bits passes the checks and the send refuses it")
        << true << QByteArray("127.0.0.1") << 65536 << QByteArray()
        << fromUtf8("Ошибка при отправке сообщения:\r\nInvalid argument (22)");
}

void TestUdpSender::senderRefuses()
{
    QFETCH(bool, withSocket);
    QFETCH(QByteArray, host);
    QFETCH(int, port);
    QFETCH(QByteArray, destHost);
    QFETCH(QByteArray, message);

    TUDPSender sender;
    // Kept so that the sender gets its descriptor back after the test. Otherwise the second send
    // below would have no socket, and the open one would be lost.
    const TSocket ownSocket = sender.Socket;
    if (!withSocket)
        sender.Socket = INVALID_SOCKET;
    sender.Host = host.toStdString();
    sender.Port = port;
    const TDatagramBuffer buf{};

    QByteArray raised;
    try {
        // A DestPort of 0 means that the sender's Port applies, which is how the port column takes
        // effect.
        sender.SendBuf(buf, 3, destHost.toStdString(), 0);
    } catch (const std::runtime_error &e) {
        raised = e.what();
    }
    sender.Socket = ownSocket;
    QCOMPARE(raised, message);
    // DestHost stands in for Host during one call only; neither field may change, not even when
    // the send is refused.
    QCOMPARE(QByteArray::fromStdString(sender.Host), host);
    QCOMPARE(sender.Port, port);

    // A refused send leaves the sender usable.
    LoopbackUdp peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    QCOMPARE(sender.SendBuf(buf, 3, "127.0.0.1", peer.port()), 3);
    QVERIFY2(!peer.receive().isNull(), "the send after the refused one did not arrive");
}

void TestUdpSender::senderDelivers_data()
{
    QTest::addColumn<LoopbackUdp::Family>("family");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("portInField");
    QTest::addColumn<QByteArray>("destHost");

    const auto v4 = LoopbackUdp::Family::IPv4;
    const auto v6 = LoopbackUdp::Family::IPv6;
    QTest::newRow("a payload with a NUL inside goes to the default host and port")
        << v4 << QByteArray("ab\0cd", 5) << QByteArray("127.0.0.1") << true << QByteArray();
    QTest::newRow("a DestHost shorter than five characters falls back to Host")
        << v4 << QByteArray("x") << QByteArray("127.0.0.1") << true << QByteArray("127");
    QTest::newRow("DestHost and DestPort win over the defaults")
        << v4 << QByteArray("y") << QByteArray("127.0.0.9") << false << QByteArray("127.0.0.1");
    QTest::newRow("an empty datagram is sent and counts zero")
        << v4 << QByteArray() << QByteArray("127.0.0.1") << true << QByteArray();
    QTest::newRow("::1 counts as given although it is short")
        << v6 << QByteArray("six") << QByteArray("::1") << true << QByteArray();
    QTest::newRow("an IPv6 address in brackets")
        << v6 << QByteArray("\0bracketed", 10) << QByteArray("[::1]") << true << QByteArray();
    QTest::newRow("an IPv6 DestHost wins over an IPv4 Host")
        << v6 << QByteArray("dest") << QByteArray("127.0.0.9") << false << QByteArray("::1");
    QTest::newRow("an IPv4-mapped address goes to IPv4")
        << v4 << QByteArray("mapped") << QByteArray("::ffff:127.0.0.1") << true << QByteArray();
}

void TestUdpSender::senderDelivers()
{
    QFETCH(LoopbackUdp::Family, family);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, host);
    QFETCH(bool, portInField);
    QFETCH(QByteArray, destHost);

    LoopbackUdp peer(family);
    if (family == LoopbackUdp::Family::IPv6 && !peer.valid())
        QSKIP("SKIP: ::1 cannot be bound on this machine");
    QVERIFY2(peer.valid(), "the peer socket could not be bound on loopback");
    TUDPSender sender;
    sender.Host = host.toStdString();
    sender.Port = portInField ? peer.port() : 9;

    TDatagramBuffer buf{};
    std::copy(payload.cbegin(), payload.cend(), buf.begin());
    QCOMPARE(
        sender.SendBuf(buf, payload.size(), destHost.toStdString(), portInField ? 0 : peer.port()),
        int32_t(payload.size()));

    quint16 fromPort = 0;
    const QByteArray got = peer.receive(LoopbackUdp::ReceiveWaitMs, &fromPort);
    QVERIFY2(!got.isNull(), "no datagram reached the peer");
    QCOMPARE(got, payload);
    QCOMPARE(fromPort, localPort(sender.Socket));
}

// The call a pacer drives: one datagram at a time, of any size UDP carries, to the defaults or
// to a given peer, and the same refusals as SendBuf.
void TestUdpSender::sendDatagramTakesAnySize()
{
    LoopbackUdp peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    TUDPSender sender;
    sender.Host = "127.0.0.1";
    sender.Port = peer.port();

    const QByteArray large = patternBytes(20000);
    QCOMPARE(sender.SendDatagram(large.constData(), int32_t(large.size())), int32_t(large.size()));
    QCOMPARE(peer.receive(), large);
    QCOMPARE(sender.SendDatagramTo(peer.address(), "to", 2), 2);
    QCOMPARE(peer.receive(), QByteArray("to"));

    sender.Host.clear();
    QByteArray raised;
    try {
        sender.SendDatagram("x", 1);
    } catch (const std::runtime_error &e) {
        raised = e.what();
    }
    QCOMPARE(raised, fromUtf8("Укажите хост назначения"));
}

void TestUdpSender::hostReadingIsTheSenders_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("given");
    QTest::addColumn<QByteArray>("address");

    QTest::newRow("dotted IPv4") << QByteArray("127.0.0.1") << true << QByteArray("127.0.0.1:9");
    QTest::newRow("a short IPv4 form that inet_addr takes")
        << QByteArray("127.1") << true << QByteArray("127.0.0.1:9");
    QTest::newRow("::1") << QByteArray("::1") << true << QByteArray("[::1]:9");
    QTest::newRow("[::1]") << QByteArray("[::1]") << true << QByteArray("[::1]:9");
    QTest::newRow("IPv4-mapped") << QByteArray("::ffff:127.0.0.1") << true
                                 << QByteArray("127.0.0.1:9");
    QTest::newRow("a name") << QByteArray("localhost") << true << QByteArray();
    QTest::newRow("the all-ones address") << QByteArray("255.255.255.255") << true << QByteArray();
    QTest::newRow("an unknown scope") << QByteArray("fe80::1%nosuchif0") << true << QByteArray();
    QTest::newRow("four characters") << QByteArray("1.2.") << false << QByteArray();
    QTest::newRow("a broken short IPv6 text") << QByteArray("[::1") << false << QByteArray();
}

// What the send preview and the echo ask before a send is what the send itself does.
void TestUdpSender::hostReadingIsTheSenders()
{
    QFETCH(QByteArray, host);
    QFETCH(bool, given);
    QFETCH(QByteArray, address);

    QCOMPARE(drelmon::udpHostGiven(host.toStdString()), given);
    const std::optional<drelmon::PeerAddress> read = drelmon::udpAddressOf(host.toStdString(), 9);
    QCOMPARE(read ? QByteArray::fromStdString(read->text()) : QByteArray(), address);

    TUDPSender sender;
    sender.Host = host.toStdString();
    sender.Port = 9;
    QByteArray raised;
    try {
        sender.SendDatagram("", 0);
    } catch (const std::runtime_error &e) {
        raised = e.what();
    }
    if (!given)
        QCOMPARE(raised, fromUtf8("Укажите хост назначения"));
    else if (address.isEmpty())
        QCOMPARE(raised, "\"" + host + fromUtf8("\" не является IP-адресом"));
    else
        QVERIFY2(raised.isEmpty(), raised.constData());
}

QTEST_GUILESS_MAIN(TestUdpSender)
#include "test_udpsender.moc"
