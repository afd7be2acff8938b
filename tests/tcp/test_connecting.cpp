// How the TCP client gets from its Host text to a connection: what each text tries (an address
// as it is, never asked of the resolver; a name looked up for both families), the race between
// a host's addresses, and connections to servers on ::1 alone and on 127.0.0.1 alone.

#include "connectrace.h"
#include "hostlookup.h"
#include "hosttext.h"
#include "rawtcp.h"
#include "socketcomponents.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

#include <memory>
#include <optional>

#include <net/if.h>

using drelmon::PeerAddress;
using namespace testpeers;

namespace {

constexpr int WaitMs = 20000;

PeerAddress loopback4(quint16 port)
{
    return PeerAddress::ipv4(INADDR_LOOPBACK, port);
}

// What a race came to: the address it connected to, or the code it failed with.
struct RaceOutcome
{
    std::optional<PeerAddress> connected;
    std::optional<int> failedCode;
    bool allAtOnce = false;
    bool done() const { return connected || failedCode; }
};

void watch(drelmon::ConnectRace &race, RaceOutcome &outcome)
{
    race.connected = [&outcome](drelmon::UniqueFd, const PeerAddress &a) { outcome.connected = a; };
    race.failed = [&outcome](int code, bool allAtOnce) {
        outcome.failedCode = code;
        outcome.allAtOnce = allAtOnce;
    };
}

} // namespace

class TestConnecting : public QObject
{
    Q_OBJECT
private slots:
    void hostTextSaysWhatIsTried_data();
    void hostTextSaysWhatIsTried();
    void lookUpAnswersOnTheGuiThreadLater();
    void lookUpForAGoneOwnerIsDropped();
    void refusedFirstAddressLeavesTheSecond_data();
    void refusedFirstAddressLeavesTheSecond();
    void silentFirstAddressIsOvertakenAfterTheDelay();
    void everyAddressFailingReportsEach();
    void clientReachesServerOnTheIPv6LoopbackAlone_data();
    void clientReachesServerOnTheIPv6LoopbackAlone();
    void nameOfBothFamiliesConnectsToTheOneListening_data();
    void nameOfBothFamiliesConnectsToTheOneListening();
};

void TestConnecting::hostTextSaysWhatIsTried_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("tried"); // for an address, as PeerAddress writes it
    using Kind = drelmon::HostText::Kind;
    QTest::newRow("nothing") << "" << int(Kind::Empty) << "";
    QTest::newRow("a dotted IPv4 address is used as it is")
        << "127.0.0.1" << int(Kind::Address) << "127.0.0.1:777";
    QTest::newRow("the IPv6 loopback") << "::1" << int(Kind::Address) << "[::1]:777";
    QTest::newRow("the IPv6 loopback in brackets") << "[::1]" << int(Kind::Address) << "[::1]:777";
    QTest::newRow("a documentation address")
        << "2001:db8::5" << int(Kind::Address) << "[2001:db8::5]:777";
    QTest::newRow("an IPv6 address in full is written short and lowercase")
        << "2001:DB8:0:0:0:0:0:5" << int(Kind::Address) << "[2001:db8::5]:777";
    QTest::newRow("an IPv4-mapped address is the IPv4 address")
        << "::ffff:127.0.0.1" << int(Kind::Address) << "127.0.0.1:777";
    QTest::newRow("a link-local address keeps its scope")
        << "fe80::1%lo" << int(Kind::Address) << "[fe80::1%lo]:777";
    if (::if_nametoindex("eth0") != 0)
        QTest::newRow("a link-local address on eth0")
            << "fe80::1%eth0" << int(Kind::Address) << "[fe80::1%eth0]:777";
    else
        QTest::newRow("a link-local address on eth0, which this machine lacks")
            << "fe80::1%eth0" << int(Kind::UnknownScope) << "";
    QTest::newRow("a scope that names no interface")
        << "fe80::1%drelmon-no-if" << int(Kind::UnknownScope) << "";
    QTest::newRow("a name is looked up") << "localhost" << int(Kind::Name) << "";
    QTest::newRow("an IPv4 address in brackets is no address")
        << "[127.0.0.1]" << int(Kind::Name) << "";
    QTest::newRow("a host with a port is no address") << "127.0.0.1:80" << int(Kind::Name) << "";
}

void TestConnecting::hostTextSaysWhatIsTried()
{
    QFETCH(QString, host);
    QFETCH(int, kind);
    QFETCH(QString, tried);
    const drelmon::HostText target = drelmon::HostText::parse(host, 777);
    QCOMPARE(int(target.kind), kind);
    if (target.kind == drelmon::HostText::Kind::Address) {
        QCOMPARE(QString::fromStdString(target.address.text()), tried);
        QCOMPARE(drelmon::HostText::attemptText(host, 777), tried);
    }
}

void TestConnecting::lookUpAnswersOnTheGuiThreadLater()
{
    std::optional<drelmon::HostLookup::Answer> answer;
    QThread *answeredOn = nullptr;
    QObject owner;
    drelmon::HostLookup::start(QStringLiteral("localhost"), 777, &owner,
                               [&](const drelmon::HostLookup::Answer &a) {
                                   answer = a;
                                   answeredOn = QThread::currentThread();
                               });
    QVERIFY2(!answer, "the answer comes from the event loop, not inside start()");
    QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), WaitMs);
    QCOMPARE(answeredOn, QCoreApplication::instance()->thread());
    QVERIFY2(!answer->addresses.empty(), qPrintable(answer->error));
    for (const PeerAddress &a : answer->addresses) {
        QVERIFY2(a.isLoopback(), a.text().c_str());
        QCOMPARE(a.port(), 777);
    }
}

void TestConnecting::lookUpForAGoneOwnerIsDropped()
{
    bool called = false;
    auto owner = std::make_unique<QObject>();
    drelmon::HostLookup::start(QStringLiteral("localhost"), 1, owner.get(),
                               [&](const drelmon::HostLookup::Answer &) { called = true; });
    owner.reset();
    // Long enough for a look-up in /etc/hosts, and for its answer to be posted.
    QTest::qWait(500);
    QVERIFY(!called);
}

void TestConnecting::refusedFirstAddressLeavesTheSecond_data()
{
    QTest::addColumn<bool>("ipv6First");
    QTest::newRow("127.0.0.1 refuses, ::1 listens") << false;
    QTest::newRow("::1 refuses, 127.0.0.1 listens") << true;
}

// The resolver's answer for a name with both families, the server listening on one of them.
void TestConnecting::refusedFirstAddressLeavesTheSecond()
{
    QFETCH(bool, ipv6First);
    if (!tcpIpv6LoopbackAvailable())
        QSKIP("no TCP socket can listen on ::1 here");
    QTcpServer server;
    // The other family's side of the port stays closed.
    QVERIFY(server.listen(ipv6First ? QHostAddress::LocalHost : QHostAddress::LocalHostIPv6, 0));
    const quint16 port = server.serverPort();
    const PeerAddress v4 = loopback4(port), v6 = PeerAddress::ipv6Loopback(port);
    drelmon::ConnectRace race(ipv6First ? std::vector{v6, v4} : std::vector{v4, v6});
    RaceOutcome outcome;
    watch(race, outcome);
    QElapsedTimer timer;
    timer.start();
    race.start();
    QVERIFY2(!outcome.done(), "the outcome comes from the event loop");
    QTRY_VERIFY_WITH_TIMEOUT(outcome.done(), WaitMs);
    QVERIFY(outcome.connected);
    QCOMPARE(*outcome.connected, ipv6First ? v4 : v6);
    // A refusal hands the turn on at once, without waiting for the delay.
    QVERIFY2(timer.elapsed() < drelmon::ConnectRace::AttemptDelayMs,
             qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(race.tried().size(), 2u);
    QCOMPARE(race.tried()[0].code, ECONNREFUSED);
    QCOMPARE(race.tried()[1].code, 0);
}

void TestConnecting::silentFirstAddressIsOvertakenAfterTheDelay()
{
    // A listener whose queue is full drops the handshake: the first address never answers.
    FullListener silent;
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    const PeerAddress working = loopback4(server.serverPort());
    drelmon::ConnectRace race({loopback4(silent.port), working});
    RaceOutcome outcome;
    watch(race, outcome);
    QElapsedTimer timer;
    timer.start();
    race.start();
    QTRY_VERIFY_WITH_TIMEOUT(outcome.done(), WaitMs);
    QVERIFY(outcome.connected);
    QCOMPARE(*outcome.connected, working);
    QVERIFY2(timer.elapsed() >= drelmon::ConnectRace::AttemptDelayMs - 10,
             qPrintable(QString::number(timer.elapsed())));
}

void TestConnecting::everyAddressFailingReportsEach()
{
    const ClosedTcpPort closed;
    std::vector<PeerAddress> addresses{loopback4(closed.port())};
    const bool ipv6 = tcpIpv6LoopbackAvailable();
    if (ipv6)
        addresses.push_back(PeerAddress::ipv6Loopback(closed.port()));
    drelmon::ConnectRace race(addresses);
    RaceOutcome outcome;
    watch(race, outcome);
    race.start();
    QTRY_VERIFY_WITH_TIMEOUT(outcome.done(), WaitMs);
    QVERIFY(!outcome.connected);
    QCOMPARE(*outcome.failedCode, ECONNREFUSED);
    QVERIFY2(!outcome.allAtOnce, "a refusal is an answer, not a failure of connect() itself");
    QCOMPARE(race.tried().size(), addresses.size());
    for (const auto &tried : race.tried())
        QCOMPARE(tried.code, ECONNREFUSED);
}

void TestConnecting::clientReachesServerOnTheIPv6LoopbackAlone_data()
{
    QTest::addColumn<QString>("host");
    QTest::newRow("::1") << "::1";
    QTest::newRow("[::1]") << "[::1]";
    QTest::newRow("written in full") << "0:0:0:0:0:0:0:1";
}

void TestConnecting::clientReachesServerOnTheIPv6LoopbackAlone()
{
    QFETCH(QString, host);
    if (!tcpIpv6LoopbackAvailable())
        QSKIP("no TCP socket can listen on ::1 here");
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHostIPv6, 0));
    TClientSocket client;
    QStringList events;
    client.OnConnect = [&](QObject *, TCustomWinSocket *s) {
        events << QStringLiteral("connect %1 %2").arg(s->RemoteAddress()).arg(s->RemotePort());
    };
    client.OnError = [&](QObject *, TCustomWinSocket *, TErrorEvent, int &code) {
        events << client.AttemptReport();
        code = 0;
    };
    client.setHost(host);
    client.setPort(server.serverPort());
    client.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(!events.isEmpty(), WaitMs);
    QCOMPARE(events, QStringList{QStringLiteral("connect ::1 %1").arg(server.serverPort())});
    QCOMPARE(QString::fromStdString(client.Socket()->RemotePeer().text()),
             QStringLiteral("[::1]:%1").arg(server.serverPort()));
    QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), WaitMs);
    QTcpSocket *accepted = server.nextPendingConnection();
    accepted->write("over six");
    QByteArray received;
    client.OnRead = [&](QObject *, TCustomWinSocket *s) { received += s->ReceiveText(); };
    QTRY_COMPARE_WITH_TIMEOUT(received, QByteArray("over six"), WaitMs);
}

void TestConnecting::nameOfBothFamiliesConnectsToTheOneListening_data()
{
    QTest::addColumn<bool>("onIPv6");
    QTest::newRow("the server on 127.0.0.1") << false;
    QTest::newRow("the server on ::1") << true;
}

// "localhost" where the system's hosts give it both loopbacks.
void TestConnecting::nameOfBothFamiliesConnectsToTheOneListening()
{
    QFETCH(bool, onIPv6);
    if (!tcpIpv6LoopbackAvailable())
        QSKIP("no TCP socket can listen on ::1 here");
    const drelmon::HostLookup::Answer answer =
        drelmon::HostLookup::lookUp(QStringLiteral("localhost"), 0);
    const auto has = [&](bool ipv6) {
        return std::any_of(answer.addresses.begin(), answer.addresses.end(),
                           [ipv6](const PeerAddress &a) { return a.isIPv6() == ipv6; });
    };
    if (!has(true) || !has(false))
        QSKIP("localhost does not resolve to both 127.0.0.1 and ::1 on this machine");
    QTcpServer server;
    QVERIFY(server.listen(onIPv6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost, 0));
    TClientSocket client;
    QString connected;
    client.OnConnect = [&](QObject *, TCustomWinSocket *s) { connected = s->RemoteAddress(); };
    client.OnError = [&](QObject *, TCustomWinSocket *, TErrorEvent, int &code) {
        connected = QStringLiteral("error: ") + client.AttemptReport().join(u';');
        code = 0;
    };
    client.setHost(QStringLiteral("localhost"));
    client.setPort(server.serverPort());
    client.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(!connected.isEmpty(), WaitMs);
    QCOMPARE(connected, onIPv6 ? QStringLiteral("::1") : QStringLiteral("127.0.0.1"));
}

QTEST_GUILESS_MAIN(TestConnecting)
#include "test_connecting.moc"
