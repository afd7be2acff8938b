/*
 * Checks what TUDPSender::SendBuf refuses and what it delivers, and the two routines that turn an
 * error number and a socket address into text. Each check is a table of rows and a function that
 * runs once per row. Refusals arrive as std::runtime_error and are compared by their full text;
 * deliveries are read back from a LoopbackUdp peer on 127.0.0.1. No receive thread or event loop
 * is involved, so every result is there when the call returns or the peer's bounded wait ends.
 */
#include "udpfixtures.h"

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
    void addressText_data();
    void addressText();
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

// The rows fix the order of the checks: socket, then host, then port, then the form of the
// address, and last the send itself. Where several things are wrong, the earliest check decides
// the message.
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
    // 65536 is not zero as an int, so it counts as given, but its low 16 bits are 0. The datagram
    // would go to port 0, which the system rejects with error 22.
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

void TestUdpSender::senderDelivers()
{
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, host);
    QFETCH(bool, portInField);
    QFETCH(QByteArray, destHost);

    LoopbackUdp peer;
    QVERIFY2(peer.valid(), "the peer socket could not be bound on 127.0.0.1");
    TUDPSender sender;
    sender.Host = host.toStdString();
    // When the port is passed as an argument, the field gets 9 as a decoy. If SendBuf used the
    // field, nothing would reach the peer.
    sender.Port = portInField ? peer.port() : 9;

    TDatagramBuffer buf{};
    std::copy(payload.cbegin(), payload.cend(), buf.begin());
    QCOMPARE(
        sender.SendBuf(buf, payload.size(), destHost.toStdString(), portInField ? 0 : peer.port()),
        int32_t(payload.size()));

    quint16 fromPort = 0;
    const QByteArray got = peer.receive(LoopbackUdp::ReceiveWaitMs, &fromPort);
    // A null result means that nothing came in time, while an empty one is a datagram without
    // payload. The last row depends on the difference.
    QVERIFY2(!got.isNull(), "no datagram reached the peer");
    QCOMPARE(got, payload);
    QCOMPARE(fromPort, localPort(sender.Socket));
}

void TestUdpSender::addressText_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("text");
    // 777 is 0x0309. Printed without conversion on a little-endian machine, it would read 0x0903,
    // which is 2307.
    QTest::newRow("port 777 is written 777, not in network order")
        << QByteArray("127.0.0.1") << 777 << QByteArray("127.0.0.1:777");
    QTest::newRow("the wildcard address and port 0")
        << QByteArray("0.0.0.0") << 0 << QByteArray("0.0.0.0:0");
    QTest::newRow("the longest address and port")
        << QByteArray("255.255.255.255") << 65535 << QByteArray("255.255.255.255:65535");
}

void TestUdpSender::addressText()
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

QTEST_GUILESS_MAIN(TestUdpSender)
#include "test_udpsender.moc"
