// The TCP components with TLS on, on loopback: our client against our server, against
// OpenSSL's s_server, and against peers that misbehave (plain text, silence, an end without
// close_notify). Plain TCP is what test_sockets covers; here every event is recorded in one
// list so that its order shows.

#include "handshakebudget.h"
#include "loopback.h"
#include "rawtcp.h"
#include "socketcomponents.h"
#include "testcertificates.h"
#include "tlscontext.h"
#include "tlspump.h"

#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sys/socket.h>
#include <unistd.h>

using drelmon::tls::ClientOptions;
using drelmon::tls::ServerOptions;
using drelmon::tls::TlsContext;

namespace {

constexpr int WaitMs = 20000;

// Every event of one component, as a line.
struct Recorder
{
    QStringList events;
    QByteArray received;

    void watch(TClientSocket &client)
    {
        client.OnConnect = [this](QObject *, TCustomWinSocket *s) {
            events << "connect";
            for (const QString &line : s->TlsInfo())
                events << line;
        };
        client.OnDisconnect = [this](QObject *, TCustomWinSocket *) { events << "disconnect"; };
        client.OnRead = [this](QObject *, TCustomWinSocket *s) { received += s->ReceiveText(); };
        client.OnError = [this](QObject *, TCustomWinSocket *, TErrorEvent kind, int &code) {
            events << QString("error %1").arg(int(kind));
            code = 0;
        };
        client.OnTlsMessage = [this](QObject *, TCustomWinSocket *, const QString &text) {
            events << text;
        };
        client.OnSocketError = [this](QObject *, TErrorEvent, int code, const char *api) {
            events << QString("socket error %1 %2").arg(code).arg(api);
        };
    }

    void watch(TServerSocket &server)
    {
        server.OnClientConnect = [this](QObject *, TCustomWinSocket *s) {
            events << "client connect";
            for (const QString &line : s->TlsInfo())
                events << line;
        };
        server.OnClientDisconnect = [this](QObject *, TCustomWinSocket *) {
            events << "client disconnect";
        };
        server.OnClientRead = [this](QObject *, TCustomWinSocket *s) {
            received += s->ReceiveText();
        };
        server.OnClientError = [this](QObject *, TCustomWinSocket *, TErrorEvent kind, int &code) {
            events << QString("client error %1").arg(int(kind));
            code = 0;
        };
        server.OnTlsMessage = [this](QObject *, TCustomWinSocket *, const QString &text) {
            events << text;
        };
        server.OnSocketError = [this](QObject *, TErrorEvent, int code, const char *api) {
            events << QString("socket error %1 %2").arg(code).arg(api);
        };
    }

    bool has(const QString &start) const
    {
        return std::any_of(events.begin(), events.end(),
                           [&](const QString &e) { return e.startsWith(start); });
    }
};

} // namespace

using testpeers::rawConnect;

class TestTlsSockets : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(m_pki.make(m_dir.path(), error), qPrintable(error));
    }

    void clientAndServer_data();
    void clientAndServer();
    void largeTransferBothWays();
    void plaintextClientLeavesTheServerServing();
    void stalledHandshakeIsDropped();
    void endWithoutCloseNotify();
    void clientSeesHowTheServerEnds();
    void manyHandshakesAtOnceAreAllServed();
    void handshakeBudget();

private:
    std::shared_ptr<TlsContext> server(const testtls::PemPair &pair)
    {
        ServerOptions options;
        options.certificateFile = pair.certificate.toStdString();
        options.keyFile = pair.key.toStdString();
        std::string error;
        auto context = TlsContext::server(options, error);
        if (!context)
            qWarning("%s", error.c_str());
        return context;
    }
    std::shared_ptr<TlsContext> client(bool verify)
    {
        ClientOptions options;
        options.verifyPeer = verify;
        options.caFile = m_pki.ca.certificate.toStdString();
        std::string error;
        return TlsContext::client(options, error);
    }

    QTemporaryDir m_dir;
    testtls::TestPki m_pki;
};

void TestTlsSockets::clientAndServer_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<bool>("verify");
    QTest::addColumn<QString>("failure"); // empty: connects
    QTest::addColumn<QString>("ending");  // how the client's certificate line ends
    QTest::newRow("verified") << "server" << true << ""
                              << ", verified";
    QTest::newRow("self-signed, verification on: the attempt fails")
        << "selfSigned" << true
        << "TLS handshake with 127.0.0.1 failed: certificate verify failed: self-signed "
           "certificate"
        << "";
    QTest::newRow("self-signed, verification off: connected, not verified")
        << "selfSigned" << false << ""
        << ", not verified: self-signed certificate";
    QTest::newRow("expired, verification on")
        << "expired" << true
        << "TLS handshake with 127.0.0.1 failed: certificate verify failed: certificate has "
           "expired"
        << "";
}

void TestTlsSockets::clientAndServer()
{
    QFETCH(QString, which);
    QFETCH(bool, verify);
    QFETCH(QString, failure);
    QFETCH(QString, ending);
    const testtls::PemPair &pair = which == "server"       ? m_pki.server
                                   : which == "selfSigned" ? m_pki.selfSigned
                                                           : m_pki.expired;
    TServerSocket ss;
    Recorder serverSide;
    serverSide.watch(ss);
    ss.setTls(server(pair));
    ss.setPort(0);
    ss.setActive(true);

    TClientSocket cs;
    Recorder clientSide;
    clientSide.watch(cs);
    cs.setTls(client(verify));
    const bool v6 = QString(QTest::currentDataTag()).contains("IPv6");
    cs.setHost(v6 ? "::1" : "127.0.0.1");
    cs.setPort(ss.LocalPort());
    cs.setActive(true);
    QVERIFY(!cs.Active());

    if (!failure.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(clientSide.has("error"), WaitMs);
        QCOMPARE(clientSide.events, QStringList({failure, QString("error %1").arg(eeConnect)}));
        QVERIFY(!cs.Active());
        // The server hears the client's alert, says so and is left with no connection.
        QTRY_VERIFY_WITH_TIMEOUT(serverSide.has("TLS handshake with 127.0.0.1"), WaitMs);
        QVERIFY(!serverSide.has("client connect"));
        QCOMPARE(ss.ActiveConnections(), 0);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(cs.Active(), WaitMs);
    QCOMPARE(clientSide.events.size(), 3);
    QCOMPARE(clientSide.events[0], QString("connect"));
    QVERIFY2(clientSide.events[1].startsWith("TLS: TLSv1.3 TLS_") &&
                 clientSide.events[1].endsWith(", ALPN none"),
             qPrintable(clientSide.events[1]));
    QVERIFY2(clientSide.events[2].startsWith("Certificate: subject CN=localhost, issuer ") &&
                 clientSide.events[2].endsWith(ending),
             qPrintable(clientSide.events[2]));
    QTRY_COMPARE_WITH_TIMEOUT(ss.ActiveConnections(), 1, WaitMs);

    cs.Socket()->SendText("hello");
    QTRY_COMPARE_WITH_TIMEOUT(serverSide.received, QByteArray("hello"), WaitMs);
    ss.Connections(0)->SendText("world");
    QTRY_COMPARE_WITH_TIMEOUT(clientSide.received, QByteArray("world"), WaitMs);
    QCOMPARE(cs.Socket()->ReceiveLength(), 0);

    // Closing sends close_notify, which the server reports before the client's end.
    cs.Close();
    QTRY_VERIFY_WITH_TIMEOUT(serverSide.has("client disconnect"), WaitMs);
    QCOMPARE(serverSide.events.mid(serverSide.events.size() - 2),
             QStringList({"TLS: close_notify received", "client disconnect"}));
}

void TestTlsSockets::largeTransferBothWays()
{
    TServerSocket ss;
    Recorder serverSide;
    serverSide.watch(ss);
    ss.setTls(server(m_pki.server));
    ss.setActive(true);
    TClientSocket cs;
    Recorder clientSide;
    clientSide.watch(cs);
    cs.setTls(client(true));
    cs.setHost("localhost");
    cs.setPort(ss.LocalPort());
    cs.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(cs.Active() && ss.ActiveConnections() == 1, WaitMs);

    QByteArray payload(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    for (qsizetype i = 0; i < payload.size(); ++i)
        payload[i] = char(i * 31 + (i >> 12));
    cs.Socket()->SendText(payload);
    ss.Connections(0)->SendText(payload);
    QTRY_COMPARE_WITH_TIMEOUT(serverSide.received.size(), payload.size(), WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(clientSide.received.size(), payload.size(), WaitMs);
    QVERIFY(serverSide.received == payload);
    QVERIFY(clientSide.received == payload);
}

void TestTlsSockets::plaintextClientLeavesTheServerServing()
{
    TServerSocket ss;
    Recorder serverSide;
    serverSide.watch(ss);
    ss.setTls(server(m_pki.server));
    ss.setActive(true);
    const int plain = rawConnect(ss.LocalPort());
    QVERIFY(plain >= 0);
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    QVERIFY(::send(plain, request, sizeof request - 1, 0) > 0);
    QTRY_VERIFY_WITH_TIMEOUT(serverSide.has("TLS handshake"), WaitMs);
    QVERIFY2(serverSide.events.first().startsWith("TLS handshake with 127.0.0.1 failed: ") &&
                 serverSide.events.first().endsWith("http request"),
             qPrintable(serverSide.events.first()));
    // The plain client is shut out...
    char byte;
    QDeadlineTimer deadline(WaitMs);
    ssize_t got = 1;
    while (got > 0 && !deadline.hasExpired())
        got = ::recv(plain, &byte, 1, 0);
    QVERIFY(got <= 0);
    ::close(plain);
    // ...and the next client is served.
    TClientSocket cs;
    Recorder clientSide;
    clientSide.watch(cs);
    cs.setTls(client(true));
    cs.setHost("127.0.0.1");
    cs.setPort(ss.LocalPort());
    cs.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(cs.Active() && ss.ActiveConnections() == 1, WaitMs);
    // The failure, the client and its TLS line (it sent no certificate).
    QCOMPARE(serverSide.events.size(), 3);
}

void TestTlsSockets::stalledHandshakeIsDropped()
{
    TServerSocket ss;
    Recorder serverSide;
    serverSide.watch(ss);
    ss.setTls(server(m_pki.server));
    ss.setHandshakeTimeout(200);
    ss.setActive(true);
    const int silent = rawConnect(ss.LocalPort());
    QVERIFY(silent >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(serverSide.has("TLS handshake"), WaitMs);
    QCOMPARE(serverSide.events,
             QStringList({"TLS handshake with 127.0.0.1 failed: no handshake within 200 ms"}));
    char byte;
    QCOMPARE(::recv(silent, &byte, 1, 0), ssize_t(0));
    ::close(silent);
    QCOMPARE(ss.ActiveConnections(), 0);

    // A client whose server never answers its hello gives up the same way.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = testpeers::loopbackAddress(0);
    QVERIFY(::bind(listener, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0);
    QVERIFY(::listen(listener, 1) == 0);
    TClientSocket cs;
    Recorder clientSide;
    clientSide.watch(cs);
    cs.setTls(client(true));
    cs.setHandshakeTimeout(200);
    cs.setHost("127.0.0.1");
    cs.setPort(testpeers::localPort(listener));
    cs.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(clientSide.has("error"), WaitMs);
    QCOMPARE(clientSide.events,
             QStringList({"TLS handshake with 127.0.0.1 failed: no handshake within 200 ms",
                          QString("error %1").arg(eeConnect)}));
    ::close(listener);
}

void TestTlsSockets::endWithoutCloseNotify()
{
    for (const bool notify : {true, false}) {
        TServerSocket ss;
        Recorder serverSide;
        serverSide.watch(ss);
        ss.setTls(server(m_pki.server));
        ss.setActive(true);
        const int fd = rawConnect(ss.LocalPort());
        QVERIFY(fd >= 0);
        ClientOptions options;
        options.caFile = m_pki.ca.certificate.toStdString();
        std::string error;
        drelmon::tls::TlsEngine engine(TlsContext::client(options, error), "localhost");
        testtls::Pump pump(fd, engine);
        // The server's side of the handshake runs in this thread's event loop.
        engine.handshake();
        pump.flush();
        QTRY_VERIFY_WITH_TIMEOUT((pump.receive(QDeadlineTimer(10)), engine.handshake(),
                                  pump.flush(), engine.established()),
                                 WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(ss.ActiveConnections(), 1, WaitMs);
        QVERIFY(engine.write("last words", 10));
        if (notify)
            engine.close();
        pump.flush();
        ::shutdown(fd, SHUT_WR);
        QTRY_VERIFY_WITH_TIMEOUT(serverSide.has("client disconnect"), WaitMs);
        QCOMPARE(serverSide.received, QByteArray("last words"));
        QCOMPARE(serverSide.events.mid(serverSide.events.size() - 2),
                 QStringList({notify ? "TLS: close_notify received"
                                     : "TLS: the peer ended without close_notify (truncated)",
                              "client disconnect"}));
        ::close(fd);
    }
}

void TestTlsSockets::clientSeesHowTheServerEnds()
{
    for (const bool notify : {true, false}) {
        // Non-blocking: the client's connect runs in this thread's event loop.
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const sockaddr_in local = testpeers::loopbackAddress(0);
        QVERIFY(::bind(listener, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0);
        QVERIFY(::listen(listener, 1) == 0);
        TClientSocket cs;
        Recorder clientSide;
        clientSide.watch(cs);
        cs.setTls(client(true));
        cs.setHost("127.0.0.1");
        cs.setPort(testpeers::localPort(listener));
        cs.setActive(true);
        int fd = -1;
        // The macro checks its condition once more after the wait: the first accept counts.
        QTRY_VERIFY2_WITH_TIMEOUT(
            fd >= 0 || (fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0,
            qPrintable(clientSide.events.join(" | ")), WaitMs);
        ::close(listener);
        drelmon::tls::TlsEngine engine(server(m_pki.server), {});
        testtls::Pump pump(fd, engine);
        // The client's side of the handshake runs in this thread's event loop.
        QTRY_VERIFY_WITH_TIMEOUT((pump.receive(QDeadlineTimer(10)), engine.handshake(),
                                  pump.flush(), engine.established()),
                                 WaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(cs.Active(), WaitMs);
        QVERIFY(engine.write("goodbye", 7));
        if (notify)
            engine.close();
        pump.flush();
        ::shutdown(fd, SHUT_WR);
        QTRY_VERIFY_WITH_TIMEOUT(clientSide.has("disconnect"), WaitMs);
        QCOMPARE(clientSide.received, QByteArray("goodbye"));
        QCOMPARE(clientSide.events.mid(clientSide.events.size() - 2),
                 QStringList({notify ? "TLS: close_notify received"
                                     : "TLS: the peer ended without close_notify (truncated)",
                              "disconnect"}));
        QVERIFY(!cs.Active());
        ::close(fd);
    }
}

void TestTlsSockets::manyHandshakesAtOnceAreAllServed()
{
    // More handshake work than one slice of the budget holds: the steps that find it used wait
    // for a later slice, and every client still gets through.
    TServerSocket ss;
    Recorder serverSide;
    serverSide.watch(ss);
    ss.setTls(server(m_pki.server));
    ss.setActive(true);
    auto context = client(true);
    std::vector<std::unique_ptr<TClientSocket>> clients;
    for (int i = 0; i < 40; ++i) {
        auto cs = std::make_unique<TClientSocket>();
        cs->setTls(context);
        cs->setHost("127.0.0.1");
        cs->setPort(ss.LocalPort());
        cs->setActive(true);
        clients.push_back(std::move(cs));
    }
    QTRY_COMPARE_WITH_TIMEOUT(ss.ActiveConnections(), 40, WaitMs);
    for (const auto &cs : clients)
        QTRY_VERIFY_WITH_TIMEOUT(cs->Active(), WaitMs);
    QVERIFY(!serverSide.has("TLS handshake"));
}

void TestTlsSockets::handshakeBudget()
{
    using namespace std::chrono;
    using drelmon::HandshakeBudget;
    // A fresh slice lets a step run; once its share is spent, the next waits at most a slice.
    QTest::qWait(int(duration_cast<milliseconds>(HandshakeBudget::Slice).count()) + 1);
    QCOMPARE(HandshakeBudget::wait().count(), 0);
    HandshakeBudget::spend(HandshakeBudget::Share);
    const microseconds wait = HandshakeBudget::wait();
    QVERIFY(wait.count() > 0 && wait <= HandshakeBudget::Slice + microseconds(1));
    QTest::qWait(int(duration_cast<milliseconds>(wait).count()) + 1);
    QCOMPARE(HandshakeBudget::wait().count(), 0);
}

QTEST_GUILESS_MAIN(TestTlsSockets)
#include "test_tlssockets.moc"
