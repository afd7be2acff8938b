// The TLS engine against OpenSSL's own command-line peers on loopback: the client side against
// `openssl s_server`, the server side against `openssl s_client`, and a peer that speaks no
// TLS at all. The engine is driven over a plain socket by a small blocking pump.

#include "loopback.h"
#include "rawtcp.h"
#include "tlscontext.h"
#include "tlsengine.h"
#include "testcertificates.h"
#include "tlspump.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using drelmon::tls::ClientOptions;
using drelmon::tls::ServerOptions;
using drelmon::tls::TlsContext;
using drelmon::tls::TlsEngine;

namespace {

constexpr int WaitMs = testtls::PumpWaitMs;
using testtls::Pump;

// `openssl s_server` on a port of its own choosing; the port read back from its output.
quint16 startServer(QProcess &process, const QStringList &arguments)
{
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("openssl",
                  QStringList({"s_server", "-accept", "127.0.0.1:0", "-naccept", "1"}) + arguments);
    if (!process.waitForStarted(WaitMs))
        return 0;
    QByteArray seen;
    QDeadlineTimer deadline(WaitMs);
    static const QRegularExpression accept("ACCEPT 127\\.0\\.0\\.1:(\\d+)");
    while (!deadline.hasExpired()) {
        process.waitForReadyRead(100);
        seen += process.readAll();
        const QRegularExpressionMatch match = accept.match(QString::fromLatin1(seen));
        if (match.hasMatch())
            return quint16(match.captured(1).toUInt());
    }
    return 0;
}

} // namespace

class TestTlsInterop : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable("openssl").isEmpty())
            QFAIL("the openssl tool is missing (scripts/install-deps installs it)");
        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(m_pki.make(m_dir.path(), error), qPrintable(error));
    }

    void clientAgainstOpensslServer_data();
    void clientAgainstOpensslServer();
    void serverAgainstOpensslClient_data();
    void serverAgainstOpensslClient();
    void serverAgainstPlaintextClient();
    void clientAgainstPlaintextServer();

private:
    QTemporaryDir m_dir;
    testtls::TestPki m_pki;
};

void TestTlsInterop::clientAgainstOpensslServer_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<bool>("verify");
    QTest::addColumn<QString>("reason"); // empty: verified
    QTest::newRow("verified through the CA file") << "server" << true << "";
    QTest::newRow("self-signed, verification on: refused")
        << "selfSigned" << true << "self-signed certificate";
    QTest::newRow("self-signed, verification off: goes on")
        << "selfSigned" << false << "self-signed certificate";
    QTest::newRow("another name, verification on: refused")
        << "wrongName" << true << "hostname mismatch";
}

void TestTlsInterop::clientAgainstOpensslServer()
{
    QFETCH(QString, which);
    QFETCH(bool, verify);
    QFETCH(QString, reason);
    const testtls::PemPair &pair = which == "server"       ? m_pki.server
                                   : which == "selfSigned" ? m_pki.selfSigned
                                                           : m_pki.wrongName;
    QProcess server;
    const quint16 port =
        startServer(server, {"-cert", pair.certificate, "-key", pair.key, "-alpn", "h2,http/1.1"});
    QVERIFY2(port, "openssl s_server did not start");
    server.write("from the server\n");
    QVERIFY(server.waitForBytesWritten(WaitMs));

    ClientOptions options;
    options.verifyPeer = verify;
    options.caFile = m_pki.ca.certificate.toStdString();
    options.alpn = "h2";
    std::string error;
    auto context = TlsContext::client(options, error);
    QVERIFY2(context, error.c_str());
    TlsEngine engine(context, "localhost");
    const int fd = testpeers::rawConnect(port);
    QVERIFY(fd >= 0);
    Pump pump(fd, engine);
    const TlsEngine::Handshake result = pump.handshake();
    if (!reason.isEmpty() && verify) {
        QCOMPARE(result, TlsEngine::Handshake::Failed);
        QCOMPARE(QString::fromStdString(engine.failureReason()),
                 "certificate verify failed: " + reason);
    } else {
        QCOMPARE(result, TlsEngine::Handshake::Done);
        QCOMPARE(QString::fromStdString(engine.alpn()), QString("h2"));
        QCOMPARE(QString::fromStdString(engine.verifyError()), reason);
        QVERIFY(engine.write("from the client\n", 16));
        QVERIFY(pump.flush());
        QCOMPARE(QString::fromStdString(pump.read(16)), QString("from the server\n"));
        QDeadlineTimer deadline(WaitMs);
        QByteArray printed;
        while (!printed.contains("from the client") && !deadline.hasExpired()) {
            server.waitForReadyRead(100);
            printed += server.readAll();
        }
        QVERIFY2(printed.contains("from the client"), printed.constData());
        engine.close();
        pump.flush();
    }
    ::close(fd);
    server.kill();
    server.waitForFinished(WaitMs);
}

void TestTlsInterop::serverAgainstOpensslClient_data()
{
    QTest::addColumn<bool>("withCertificate");
    QTest::newRow("a client without a certificate") << false;
    QTest::newRow("a client with the certificate the server asks for") << true;
}

void TestTlsInterop::serverAgainstOpensslClient()
{
    QFETCH(bool, withCertificate);
    ServerOptions options;
    options.certificateFile = m_pki.server.certificate.toStdString();
    options.keyFile = m_pki.server.key.toStdString();
    options.requestClientCertificate = true;
    options.caFile = m_pki.ca.certificate.toStdString();
    std::string error;
    auto context = TlsContext::server(options, error);
    QVERIFY2(context, error.c_str());

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = testpeers::loopbackAddress(0);
    QVERIFY(::bind(listener, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0);
    QVERIFY(::listen(listener, 1) == 0);
    const quint16 port = testpeers::localPort(listener);

    QProcess client;
    client.setProcessChannelMode(QProcess::MergedChannels);
    QStringList arguments{
        "s_client",         "-connect",           QString("127.0.0.1:%1").arg(port),
        "-CAfile",          m_pki.ca.certificate, "-verify_return_error",
        "-verify_hostname", "localhost",          "-servername",
        "localhost"};
    if (withCertificate)
        arguments << "-cert" << m_pki.client.certificate << "-key" << m_pki.client.key;
    client.start("openssl", arguments);
    QVERIFY(client.waitForStarted(WaitMs));

    pollfd p{listener, POLLIN, 0};
    QVERIFY(::poll(&p, 1, WaitMs) == 1);
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    QVERIFY(fd >= 0);
    TlsEngine engine(context, {});
    Pump pump(fd, engine);
    QCOMPARE(pump.handshake(), TlsEngine::Handshake::Done);
    const QString line = QString::fromStdString(engine.certificateLine());
    if (withCertificate)
        QVERIFY2(line.contains("subject CN=Drelmon test client") && line.endsWith(", verified"),
                 qPrintable(line));
    else
        QVERIFY2(line.isEmpty(), qPrintable(line));

    QVERIFY(engine.write("pong\n", 5));
    QVERIFY(pump.flush());
    client.write("ping\n");
    QVERIFY(client.waitForBytesWritten(WaitMs));
    QCOMPARE(QString::fromStdString(pump.read(5)), QString("ping\n"));
    // The tool ends its side with close_notify when its input ends.
    client.closeWriteChannel();
    bool closed = false;
    pump.read(1024, &closed);
    QVERIFY(closed);
    QVERIFY(engine.closeNotifyReceived());
    QVERIFY(client.waitForFinished(WaitMs));
    const QByteArray printed = client.readAll();
    QVERIFY2(printed.contains("pong") && printed.contains("Verify return code: 0 (ok)"),
             printed.constData());
    ::close(fd);
}

void TestTlsInterop::serverAgainstPlaintextClient()
{
    ServerOptions options;
    options.certificateFile = m_pki.server.certificate.toStdString();
    options.keyFile = m_pki.server.key.toStdString();
    std::string error;
    auto context = TlsContext::server(options, error);
    QVERIFY2(context, error.c_str());
    int pair[2];
    QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    QVERIFY(::send(pair[1], request, sizeof request - 1, 0) > 0);
    TlsEngine engine(context, {});
    Pump pump(pair[0], engine);
    QCOMPARE(pump.handshake(), TlsEngine::Handshake::Failed);
    QCOMPARE(QString::fromStdString(engine.failureReason()), QString("http request"));
    ::close(pair[0]);
    ::close(pair[1]);
}

void TestTlsInterop::clientAgainstPlaintextServer()
{
    // A server that answers with a banner and closes, as a plain SMTP or FTP port would.
    int pair[2];
    QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
    const char banner[] = "220 mail.example ESMTP ready\r\n";
    QVERIFY(::send(pair[1], banner, sizeof banner - 1, 0) > 0);
    ::shutdown(pair[1], SHUT_WR);
    std::string error;
    auto context = TlsContext::client({}, error);
    QVERIFY2(context, error.c_str());
    TlsEngine engine(context, "localhost");
    Pump pump(pair[0], engine);
    QCOMPARE(pump.handshake(), TlsEngine::Handshake::Failed);
    QVERIFY2(!engine.failureReason().empty(), engine.failureReason().c_str());
    ::close(pair[0]);
    ::close(pair[1]);
}

QTEST_GUILESS_MAIN(TestTlsInterop)
#include "test_tlsinterop.moc"
