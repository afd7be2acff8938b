// The TCP components on a machine without IPv6 (IPv6 sockets taken away from this process): the
// server listens on IPv4 alone without an error of its own, and an IPv6 address for the client
// fails as a host that gives no usable address, saying why.

#include "rawtcp.h"
#include "socketcomponents.h"
#include "withoutipv6.h"

#include <QTcpSocket>
#include <QTest>

namespace {

constexpr int WaitMs = 20000;

int familyOfPeerOf(TCustomWinSocket *socket)
{
    return socket->RemotePeer().isIPv4() ? AF_INET : socket->RemotePeer().isIPv6() ? AF_INET6 : -1;
}

} // namespace

class TestTcpWithoutIPv6 : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (!testpeers::withoutIPv6Sockets())
            QSKIP("SKIP: IPv6 sockets cannot be taken away from this process here");
    }

    void serverListensOnIPv4Alone()
    {
        TServerSocket server;
        QStringList events;
        server.OnListen = [&](QObject *, TCustomWinSocket *) { events << "listen"; };
        server.OnClientConnect = [&](QObject *, TCustomWinSocket *s) {
            events << QStringLiteral("client %1 family ok %2")
                          .arg(s->RemoteAddress())
                          .arg(familyOfPeerOf(s) == AF_INET);
        };
        server.setActive(true);
        QVERIFY(server.Active());
        QVERIFY(server.LocalPort() != 0);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.LocalPort());
        QTRY_COMPARE_WITH_TIMEOUT(events.size(), 2, WaitMs);
        QCOMPARE(events, (QStringList{"listen", "client 127.0.0.1 family ok 1"}));
    }

    void clientSaysThereIsNoIPv6_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("::1") << "::1";
        QTest::newRow("[::1]") << "[::1]";
    }

    void clientSaysThereIsNoIPv6()
    {
        QFETCH(QString, host);
        TClientSocket client;
        QStringList events;
        client.OnError = [&](QObject *, TCustomWinSocket *, TErrorEvent kind, int &code) {
            events << QStringLiteral("error lookup=%1 code=%2").arg(kind == eeLookup).arg(code);
            code = 0;
        };
        client.OnDisconnect = [&](QObject *, TCustomWinSocket *) { events << "disconnect"; };
        client.setHost(host);
        client.setPort(777);
        client.setActive(true);
        QTRY_COMPARE_WITH_TIMEOUT(events.size(), 2, WaitMs);
        QCOMPARE(events, (QStringList{"error lookup=1 code=11001", "disconnect"}));
        QCOMPARE(client.AttemptReport(),
                 QStringList{QStringLiteral("Tried [::1]:777: this machine has no IPv6")});
    }

    void clientStillReachesIPv4()
    {
        TServerSocket server;
        server.setActive(true);
        TClientSocket client;
        bool connected = false;
        client.OnConnect = [&](QObject *, TCustomWinSocket *) { connected = true; };
        client.setHost(QStringLiteral("127.0.0.1"));
        client.setPort(server.LocalPort());
        client.setActive(true);
        QTRY_VERIFY_WITH_TIMEOUT(connected, WaitMs);
        QCOMPARE(client.Socket()->RemoteAddress(), QStringLiteral("127.0.0.1"));
    }
};

QTEST_GUILESS_MAIN(TestTcpWithoutIPv6)
#include "test_tcpwithoutipv6.moc"
