#include "peeraddress.h"

#include <QTest>

#include <net/if.h>

using drelmon::PeerAddress;

Q_DECLARE_METATYPE(PeerAddress::ParseError)

namespace {

QByteArray bytesOf(const std::string &text)
{
    return QByteArray::fromStdString(text);
}

sockaddr_in6 ipv6Socket(const char *address, quint16 port, quint32 scope = 0)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_scope_id = scope;
    if (::inet_pton(AF_INET6, address, &a.sin6_addr) != 1)
        qFatal("not an IPv6 address in the test: %s", address);
    return a;
}

// The name of the loopback interface and its number, as this machine has them.
QByteArray loopbackInterface()
{
    char name[IF_NAMESIZE] = {};
    return ::if_indextoname(1, name) ? QByteArray(name) : QByteArray("1");
}

} // namespace

// The one way a peer is written and read: dotted IPv4, RFC 5952 IPv6 in brackets with its
// scope, never the IPv4-mapped form.
class TestPeerAddress : public QObject
{
    Q_OBJECT

private slots:
    void writesTheSystemsAddress_data();
    void writesTheSystemsAddress();
    void readsAddressText_data();
    void readsAddressText();
    void refusesWhatIsNoNumericAddress_data();
    void refusesWhatIsNoNumericAddress();
    void readsTextWithPort_data();
    void readsTextWithPort();
    void comparesAsWritten_data();
    void comparesAsWritten();
    void givesTheSystemsFormBack_data();
    void givesTheSystemsFormBack();
    void takesAnyFamilyFromStorage();
};

void TestPeerAddress::writesTheSystemsAddress_data()
{
    QTest::addColumn<bool>("ipv6");
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("scope");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("addressOnly");

    QTest::newRow("IPv4 is dotted, the port in decimal without leading zeros")
        << false << QByteArray("127.0.0.1") << 777 << 0 << QByteArray("127.0.0.1:777")
        << QByteArray("127.0.0.1");
    QTest::newRow("IPv4 port 0 and the top port")
        << false << QByteArray("10.0.0.255") << 65535 << 0 << QByteArray("10.0.0.255:65535")
        << QByteArray("10.0.0.255");
    QTest::newRow("IPv6 loopback goes in brackets")
        << true << QByteArray("::1") << 5000 << 0 << QByteArray("[::1]:5000") << QByteArray("::1");
    QTest::newRow("an IPv4-mapped address is written as plain IPv4")
        << true << QByteArray("::ffff:127.0.0.1") << 777 << 0 << QByteArray("127.0.0.1:777")
        << QByteArray("127.0.0.1");
    QTest::newRow("leading zeros go and letters are lowercase")
        << true << QByteArray("2001:0DB8:0000:0000:0000:0000:0000:000A") << 1 << 0
        << QByteArray("[2001:db8::a]:1") << QByteArray("2001:db8::a");
    QTest::newRow("of two equal runs of zeros the first is compressed")
        << true << QByteArray("2001:db8:0:0:1:0:0:1") << 2 << 0
        << QByteArray("[2001:db8::1:0:0:1]:2") << QByteArray("2001:db8::1:0:0:1");
    QTest::newRow("the longer run of zeros is compressed, wherever it is")
        << true << QByteArray("2001:0:0:1:0:0:0:1") << 3 << 0 << QByteArray("[2001:0:0:1::1]:3")
        << QByteArray("2001:0:0:1::1");
    QTest::newRow("a single zero group is not compressed")
        << true << QByteArray("2001:db8:0:1:1:1:1:1") << 4 << 0
        << QByteArray("[2001:db8:0:1:1:1:1:1]:4") << QByteArray("2001:db8:0:1:1:1:1:1");
    QTest::newRow("the unspecified address")
        << true << QByteArray("::") << 5 << 0 << QByteArray("[::]:5") << QByteArray("::");
    QTest::newRow("zeros at the end") << true << QByteArray("fe80:1::") << 6 << 0
                                      << QByteArray("[fe80:1::]:6") << QByteArray("fe80:1::");
    QTest::newRow("an IPv4-compatible address stays in hex")
        << true << QByteArray("::1.2.3.4") << 7 << 0 << QByteArray("[::102:304]:7")
        << QByteArray("::102:304");
    QTest::newRow("a scope without an interface is written as its number")
        << true << QByteArray("fe80::1") << 8 << 4000000 << QByteArray("[fe80::1%4000000]:8")
        << QByteArray("fe80::1%4000000");
    const QByteArray lo = loopbackInterface();
    QTest::newRow("a scope with an interface is written as its name")
        << true << QByteArray("fe80::1") << 9 << 1 << QByteArray("[fe80::1%" + lo + "]:9")
        << QByteArray("fe80::1%" + lo);
}

void TestPeerAddress::writesTheSystemsAddress()
{
    QFETCH(bool, ipv6);
    QFETCH(QByteArray, address);
    QFETCH(int, port);
    QFETCH(int, scope);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, addressOnly);

    PeerAddress peer;
    if (ipv6) {
        peer = PeerAddress(ipv6Socket(address.constData(), quint16(port), quint32(scope)));
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(quint16(port));
        QCOMPARE(::inet_pton(AF_INET, address.constData(), &a.sin_addr), 1);
        peer = PeerAddress(a);
    }
    QCOMPARE(bytesOf(peer.text()), text);
    QCOMPARE(bytesOf(peer.addressText()), addressOnly);
    QCOMPARE(peer.port(), quint16(port));
}

void TestPeerAddress::readsAddressText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ipv6");
    QTest::addColumn<QByteArray>("written");

    QTest::newRow("dotted IPv4") << QByteArray("192.168.1.20") << false
                                 << QByteArray("192.168.1.20:80");
    QTest::newRow("IPv6 without brackets") << QByteArray("::1") << true << QByteArray("[::1]:80");
    QTest::newRow("IPv6 in brackets")
        << QByteArray("[2001:db8::5]") << true << QByteArray("[2001:db8::5]:80");
    QTest::newRow("IPv4-mapped text is read as IPv4")
        << QByteArray("::ffff:10.1.2.3") << false << QByteArray("10.1.2.3:80");
    QTest::newRow("a numeric scope")
        << QByteArray("fe80::1%4000000") << true << QByteArray("[fe80::1%4000000]:80");
    const QByteArray lo = loopbackInterface();
    QTest::newRow("a scope by interface name, in brackets")
        << QByteArray("[fe80::1%" + lo + "]") << true << QByteArray("[fe80::1%" + lo + "]:80");
    QTest::newRow("uppercase and leading zeros are written the one way")
        << QByteArray("FE80:0000::00AB") << true << QByteArray("[fe80::ab]:80");
}

void TestPeerAddress::readsAddressText()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, ipv6);
    QFETCH(QByteArray, written);

    const std::optional<PeerAddress> peer = PeerAddress::fromAddressText(text.toStdString(), 80);
    QVERIFY2(peer, text.constData());
    QCOMPARE(peer->isIPv6(), ipv6);
    QCOMPARE(bytesOf(peer->text()), written);
}

void TestPeerAddress::refusesWhatIsNoNumericAddress_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<PeerAddress::ParseError>("why");

    const auto notAnAddress = PeerAddress::ParseError::NotAnAddress;
    QTest::newRow("a host name is never looked up") << QByteArray("localhost") << notAnAddress;
    QTest::newRow("empty text") << QByteArray() << notAnAddress;
    QTest::newRow("empty brackets") << QByteArray("[]") << notAnAddress;
    QTest::newRow("an IPv4 group over 255") << QByteArray("1.2.3.256") << notAnAddress;
    QTest::newRow("a short IPv4 form is not dotted IPv4") << QByteArray("127.1") << notAnAddress;
    QTest::newRow("IPv4 in brackets") << QByteArray("[127.0.0.1]") << notAnAddress;
    QTest::newRow("an opening bracket alone") << QByteArray("[::1") << notAnAddress;
    QTest::newRow("a closing bracket alone") << QByteArray("::1]") << notAnAddress;
    QTest::newRow("two compressions") << QByteArray("1::2::3") << notAnAddress;
    QTest::newRow("nine groups") << QByteArray("1:2:3:4:5:6:7:8:9") << notAnAddress;
    QTest::newRow("a port is no part of an address") << QByteArray("127.0.0.1:80") << notAnAddress;
    QTest::newRow("an empty scope")
        << QByteArray("fe80::1%") << PeerAddress::ParseError::UnknownScope;
    QTest::newRow("a scope this machine has no interface for")
        << QByteArray("fe80::1%nosuchif0") << PeerAddress::ParseError::UnknownScope;
    QTest::newRow("a scope number over 32 bits")
        << QByteArray("fe80::1%4294967296") << PeerAddress::ParseError::UnknownScope;
}

void TestPeerAddress::refusesWhatIsNoNumericAddress()
{
    QFETCH(QByteArray, text);
    QFETCH(PeerAddress::ParseError, why);

    PeerAddress::ParseError reported = PeerAddress::ParseError::NotAnAddress;
    if (why == reported)
        reported = PeerAddress::ParseError::UnknownScope;
    QVERIFY(!PeerAddress::fromAddressText(text.toStdString(), 0, &reported));
    QCOMPARE(reported, why);
}

void TestPeerAddress::readsTextWithPort_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("port");

    QTest::newRow("IPv4 with a port") << QByteArray("127.0.0.1:777") << true << 777;
    QTest::newRow("IPv6 in brackets with a port") << QByteArray("[::1]:5000") << true << 5000;
    QTest::newRow("the top port") << QByteArray("[::1]:65535") << true << 65535;
    QTest::newRow("a port over 16 bits") << QByteArray("[::1]:65536") << false << 0;
    QTest::newRow("IPv6 without brackets cannot carry a port")
        << QByteArray("::1:5000") << false << 0;
    QTest::newRow("no port") << QByteArray("127.0.0.1") << false << 0;
    QTest::newRow("an empty port") << QByteArray("[::1]:") << false << 0;
    QTest::newRow("a signed port") << QByteArray("127.0.0.1:+80") << false << 0;
}

void TestPeerAddress::readsTextWithPort()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QFETCH(int, port);

    const std::optional<PeerAddress> peer = PeerAddress::fromText(text.toStdString());
    QCOMPARE(bool(peer), valid);
    if (valid) {
        QCOMPARE(peer->port(), quint16(port));
        QCOMPARE(bytesOf(peer->text()), text);
    }
}

void TestPeerAddress::comparesAsWritten_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<bool>("equal");

    QTest::newRow("an IPv4 peer equals its mapped form")
        << QByteArray("127.0.0.1:9") << QByteArray("[::ffff:127.0.0.1]:9") << true;
    QTest::newRow("IPv6 in two spellings")
        << QByteArray("[2001:DB8:0::1]:9") << QByteArray("[2001:db8::1]:9") << true;
    QTest::newRow("another port") << QByteArray("[::1]:9") << QByteArray("[::1]:10") << false;
    QTest::newRow("another scope")
        << QByteArray("[fe80::1%4000000]:9") << QByteArray("[fe80::1%4000001]:9") << false;
    QTest::newRow("IPv4 loopback is not IPv6 loopback")
        << QByteArray("127.0.0.1:9") << QByteArray("[::1]:9") << false;
}

void TestPeerAddress::comparesAsWritten()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(bool, equal);

    const std::optional<PeerAddress> first = PeerAddress::fromText(a.toStdString());
    const std::optional<PeerAddress> second = PeerAddress::fromText(b.toStdString());
    QVERIFY(first && second);
    QCOMPARE(*first == *second, equal);
    QCOMPARE(*first != *second, !equal);
    QCOMPARE(first->text() == second->text(), equal);
}

void TestPeerAddress::givesTheSystemsFormBack_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("family");
    QTest::addColumn<int>("familyForIPv6Socket");

    QTest::newRow("IPv4") << QByteArray("127.0.0.1:777") << int(AF_INET) << int(AF_INET6);
    QTest::newRow("IPv6") << QByteArray("[::1]:5000") << int(AF_INET6) << int(AF_INET6);
    QTest::newRow("IPv6 with a scope")
        << QByteArray("[fe80::1%4000000]:1") << int(AF_INET6) << int(AF_INET6);
}

void TestPeerAddress::givesTheSystemsFormBack()
{
    QFETCH(QByteArray, text);
    QFETCH(int, family);
    QFETCH(int, familyForIPv6Socket);

    const std::optional<PeerAddress> peer = PeerAddress::fromText(text.toStdString());
    QVERIFY(peer);
    const PeerAddress::SystemAddress plain = peer->toSystem();
    QCOMPARE(int(plain.get()->sa_family), family);
    QCOMPARE(PeerAddress(plain.get(), plain.length), *peer);

    // A dual-stack socket is given IPv4 in its mapped form, which reads back as the same peer.
    const PeerAddress::SystemAddress forIPv6 = peer->toSystemIPv6();
    QCOMPARE(int(forIPv6.get()->sa_family), familyForIPv6Socket);
    QCOMPARE(forIPv6.length, socklen_t(sizeof(sockaddr_in6)));
    QCOMPARE(PeerAddress(forIPv6.get(), forIPv6.length), *peer);
}

void TestPeerAddress::takesAnyFamilyFromStorage()
{
    sockaddr_storage storage{};
    QVERIFY(PeerAddress(storage).isNull());
    QVERIFY(PeerAddress().text().empty());

    const sockaddr_in6 v6 = ipv6Socket("::1", 4242);
    std::memcpy(&storage, &v6, sizeof v6);
    QCOMPARE(bytesOf(PeerAddress(storage).text()), QByteArray("[::1]:4242"));
    // A length too short for the family gives no address rather than reading past it.
    QVERIFY(
        PeerAddress(reinterpret_cast<const sockaddr *>(&storage), sizeof(sockaddr_in)).isNull());

    storage.ss_family = AF_UNIX;
    QVERIFY(PeerAddress(storage).isNull());
}

QTEST_APPLESS_MAIN(TestPeerAddress)
#include "test_peeraddress.moc"
