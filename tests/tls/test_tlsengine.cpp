// The TLS engine against itself in memory: a client and a server engine handing their records
// to each other, with certificates the test made. Covers what the client decides about a
// server's certificate, the client certificate a server asks for, ALPN, close_notify against
// truncation, and a peer that does not speak TLS at all.

#include "tlscontext.h"
#include "tlsengine.h"
#include "testcertificates.h"
#include "tlsexchange.h"

#include <QTemporaryDir>
#include <QTest>

#include <string>

using drelmon::tls::ClientOptions;
using drelmon::tls::ServerOptions;
using drelmon::tls::TlsContext;
using drelmon::tls::TlsEngine;
using testtls::exchange;
using testtls::handshake;

namespace {

std::shared_ptr<TlsContext> clientContext(const ClientOptions &options)
{
    std::string error;
    auto context = TlsContext::client(options, error);
    if (!context)
        qWarning("client context: %s", error.c_str());
    return context;
}

std::shared_ptr<TlsContext> serverContext(const ServerOptions &options)
{
    std::string error;
    auto context = TlsContext::server(options, error);
    if (!context)
        qWarning("server context: %s", error.c_str());
    return context;
}

// Everything the engine can decrypt now; the last result in last.
std::string readAll(TlsEngine &engine, TlsEngine::Read *last = nullptr)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        std::size_t got = 0;
        const TlsEngine::Read result = engine.read(buffer, sizeof buffer, got);
        text.append(buffer, got);
        if (result != TlsEngine::Read::Got) {
            if (last)
                *last = result;
            return text;
        }
    }
}

} // namespace

class TestTlsEngine : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(m_pki.make(m_dir.path(), error), qPrintable(error));
    }

    void serverCertificate_data();
    void serverCertificate();
    void systemStoreFromEnvironment();
    void alpn_data();
    void alpn();
    void clientCertificate_data();
    void clientCertificate();
    void dataBothWays();
    void closeNotifyAndTruncation_data();
    void closeNotifyAndTruncation();
    void plaintextPeer_data();
    void plaintextPeer();
    void filesThatCannotBeUsed_data();
    void filesThatCannotBeUsed();
    void alpnWireFormat();

private:
    ServerOptions serverWith(const testtls::PemPair &pair) const
    {
        ServerOptions options;
        options.certificateFile = pair.certificate.toStdString();
        options.keyFile = pair.key.toStdString();
        return options;
    }

    QTemporaryDir m_dir;
    testtls::TestPki m_pki;
};

void TestTlsEngine::serverCertificate_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<bool>("useCa");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("serverName");
    QTest::addColumn<QString>("reason"); // empty: verifies

    QTest::newRow("a server the CA signed, by name") << "server" << true << "localhost"
                                                     << ""
                                                     << "";
    QTest::newRow("an IPv4 literal against the IP SANs") << "server" << true << "127.0.0.1"
                                                         << ""
                                                         << "";
    QTest::newRow("an IPv6 literal against the IP SANs") << "server" << true << "::1"
                                                         << ""
                                                         << "";
    QTest::newRow("a bracketed IPv6 literal") << "server" << true << "[::1]"
                                              << ""
                                              << "";
    QTest::newRow("the server name option replaces the host") << "server" << true << "127.0.0.9"
                                                              << "localhost"
                                                              << "";
    QTest::newRow("a name the certificate does not list") << "wrongName" << true << "localhost"
                                                          << ""
                                                          << "hostname mismatch";
    QTest::newRow("an IP literal the certificate does not list") << "server" << true << "127.0.0.2"
                                                                 << ""
                                                                 << "IP address mismatch";
    QTest::newRow("an IP literal is not matched against DNS names")
        << "wrongName" << true << "192.0.2.2"
        << ""
        << "IP address mismatch";
    QTest::newRow("an expired certificate") << "expired" << true << "localhost"
                                            << ""
                                            << "certificate has expired";
    QTest::newRow("a self-signed certificate") << "selfSigned" << true << "localhost"
                                               << ""
                                               << "self-signed certificate";
    QTest::newRow("an issuer not trusted") << "server" << false << "localhost"
                                           << ""
                                           << "unable to get local issuer certificate";
}

void TestTlsEngine::serverCertificate()
{
    QFETCH(QString, which);
    QFETCH(bool, useCa);
    QFETCH(QString, host);
    QFETCH(QString, serverName);
    QFETCH(QString, reason);
    const testtls::PemPair &pair = which == "server"      ? m_pki.server
                                   : which == "wrongName" ? m_pki.wrongName
                                   : which == "expired"   ? m_pki.expired
                                                          : m_pki.selfSigned;
    auto serverSide = serverContext(serverWith(pair));
    QVERIFY(serverSide);

    for (const bool verify : {true, false}) {
        ClientOptions options;
        options.verifyPeer = verify;
        options.caFile = useCa ? m_pki.ca.certificate.toStdString() : std::string();
        options.serverName = serverName.toStdString();
        auto clientSide = clientContext(options);
        QVERIFY(clientSide);
        TlsEngine client(clientSide, host.toStdString());
        TlsEngine server(serverSide, {});
        handshake(client, server);

        const std::string line = client.certificateLine();
        if (reason.isEmpty() || !verify) {
            QVERIFY2(client.established(), client.failureReason().c_str());
            QVERIFY2(server.established(), server.failureReason().c_str());
            QCOMPARE(client.verified(), reason.isEmpty());
            QCOMPARE(QString::fromStdString(client.verifyError()), reason);
            const std::string ending =
                reason.isEmpty() ? ", verified" : ", not verified: " + reason.toStdString();
            QVERIFY2(line.size() > ending.size() &&
                         line.compare(line.size() - ending.size(), ending.size(), ending) == 0,
                     line.c_str());
            QVERIFY2(line.rfind("Certificate: subject ", 0) == 0, line.c_str());
        } else {
            // Refused before a byte of data could go either way.
            QVERIFY(client.failed());
            QCOMPARE(QString::fromStdString(client.failureReason()),
                     "certificate verify failed: " + reason);
            QVERIFY(!client.write("x", 1));
            QVERIFY(!server.established());
        }
    }
}

void TestTlsEngine::systemStoreFromEnvironment()
{
    // What OpenSSL's own tools honour: the trust store named by SSL_CERT_FILE.
    qputenv("SSL_CERT_FILE", m_pki.ca.certificate.toLocal8Bit());
    auto clientSide = clientContext({});
    qunsetenv("SSL_CERT_FILE");
    QVERIFY(clientSide);
    TlsEngine client(clientSide, "localhost");
    TlsEngine server(serverContext(serverWith(m_pki.server)), {});
    handshake(client, server);
    QVERIFY2(client.established(), client.failureReason().c_str());
    QVERIFY(client.verified());
}

void TestTlsEngine::alpn_data()
{
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("accepted");
    QTest::addColumn<QString>("agreed");
    QTest::newRow("the server's first choice among those offered") << "h2,http/1.1"
                                                                   << "http/1.1, h2"
                                                                   << "http/1.1";
    QTest::newRow("nothing in common goes on without a protocol") << "h2"
                                                                  << "mqtt"
                                                                  << "";
    QTest::newRow("none offered") << ""
                                  << "h2"
                                  << "";
    QTest::newRow("the server knows none") << "h2"
                                           << ""
                                           << "";
}

void TestTlsEngine::alpn()
{
    QFETCH(QString, offered);
    QFETCH(QString, accepted);
    QFETCH(QString, agreed);
    ClientOptions options;
    options.caFile = m_pki.ca.certificate.toStdString();
    options.alpn = offered.toStdString();
    ServerOptions serverOptions = serverWith(m_pki.server);
    serverOptions.alpn = accepted.toStdString();
    TlsEngine client(clientContext(options), "localhost");
    TlsEngine server(serverContext(serverOptions), {});
    handshake(client, server);
    QVERIFY2(client.established(), client.failureReason().c_str());
    QCOMPARE(QString::fromStdString(client.alpn()), agreed);
    QCOMPARE(QString::fromStdString(server.alpn()), agreed);
    const std::string summary = client.summaryLine();
    QVERIFY2(summary.rfind("TLS: TLSv1.3 TLS_", 0) == 0, summary.c_str());
    const std::string ending = ", ALPN " + (agreed.isEmpty() ? "none" : agreed.toStdString());
    QVERIFY2(summary.compare(summary.size() - ending.size(), ending.size(), ending) == 0,
             summary.c_str());
}

void TestTlsEngine::clientCertificate_data()
{
    QTest::addColumn<bool>("requested");
    QTest::addColumn<bool>("presented");
    QTest::addColumn<QString>("line"); // how the server's certificate line ends
    QTest::newRow("asked and presented: verified against the CA")
        << true << true << "CN=Drelmon test client, issuer CN=Drelmon Test CA";
    QTest::newRow("asked and not presented: served all the same") << true << false << "";
    QTest::newRow("not asked: nothing is sent") << false << true << "";
}

void TestTlsEngine::clientCertificate()
{
    QFETCH(bool, requested);
    QFETCH(bool, presented);
    QFETCH(QString, line);
    ServerOptions serverOptions = serverWith(m_pki.server);
    serverOptions.requestClientCertificate = requested;
    serverOptions.caFile = m_pki.ca.certificate.toStdString();
    ClientOptions options;
    options.caFile = m_pki.ca.certificate.toStdString();
    if (presented) {
        options.certificateFile = m_pki.client.certificate.toStdString();
        options.keyFile = m_pki.client.key.toStdString();
    }
    TlsEngine client(clientContext(options), "localhost");
    TlsEngine server(serverContext(serverOptions), {});
    handshake(client, server);
    QVERIFY2(server.established(), server.failureReason().c_str());
    const QString seen = QString::fromStdString(server.certificateLine());
    if (line.isEmpty()) {
        QVERIFY2(seen.isEmpty(), qPrintable(seen));
    } else {
        QVERIFY2(seen.contains(line) && seen.endsWith(", verified"), qPrintable(seen));
    }
}

void TestTlsEngine::dataBothWays()
{
    ClientOptions options;
    options.caFile = m_pki.ca.certificate.toStdString();
    TlsEngine client(clientContext(options), "localhost");
    TlsEngine server(serverContext(serverWith(m_pki.server)), {});
    handshake(client, server);
    QVERIFY(client.established() && server.established());

    // Every byte value, more than one record's worth, in one write and back.
    std::string payload(300 * 1024, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = char(i * 7 + i / 256);
    QVERIFY(client.write(payload.data(), payload.size()));
    exchange(client, server);
    QCOMPARE(readAll(server) == payload, true);
    QVERIFY(server.write(payload.data(), 1));
    exchange(client, server);
    QCOMPARE(readAll(client), payload.substr(0, 1));
}

void TestTlsEngine::closeNotifyAndTruncation_data()
{
    QTest::addColumn<bool>("notify");
    QTest::newRow("close_notify before the end") << true;
    QTest::newRow("the end without close_notify is a truncation") << false;
}

void TestTlsEngine::closeNotifyAndTruncation()
{
    QFETCH(bool, notify);
    ClientOptions options;
    options.caFile = m_pki.ca.certificate.toStdString();
    TlsEngine client(clientContext(options), "localhost");
    TlsEngine server(serverContext(serverWith(m_pki.server)), {});
    handshake(client, server);
    QVERIFY(server.write("bye", 3));
    if (notify)
        server.close();
    exchange(client, server);
    TlsEngine::Read last = TlsEngine::Read::Got;
    QCOMPARE(readAll(client, &last), std::string("bye"));
    QCOMPARE(last, notify ? TlsEngine::Read::Closed : TlsEngine::Read::NeedMore);
    client.endOfInput();
    QCOMPARE(client.closeNotifyReceived(), notify);
    QCOMPARE(client.truncated(), !notify);
    // Our own close sends close_notify either way, once.
    client.close();
    std::string answer;
    client.takeOutgoing(answer);
    QVERIFY(!answer.empty());
    client.close();
    QCOMPARE(client.outgoingSize(), std::size_t(0));
}

void TestTlsEngine::plaintextPeer_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    QTest::newRow("an HTTP request")
        << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n") << "http request";
    QTest::newRow("a line of text")
        << QByteArray("hello there, this is no TLS\r\n") << "wrong version number";
}

void TestTlsEngine::plaintextPeer()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    TlsEngine server(serverContext(serverWith(m_pki.server)), {});
    server.feed(bytes.constData(), std::size_t(bytes.size()));
    QCOMPARE(server.handshake(), TlsEngine::Handshake::Failed);
    QCOMPARE(QString::fromStdString(server.failureReason()), reason);

    // And a client whose server answers in plain text.
    ClientOptions options;
    TlsEngine client(clientContext(options), "localhost");
    client.handshake();
    client.feed(bytes.constData(), std::size_t(bytes.size()));
    QCOMPARE(client.handshake(), TlsEngine::Handshake::Failed);
    QVERIFY(!client.failureReason().empty());
}

void TestTlsEngine::filesThatCannotBeUsed_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("ca");
    QTest::addColumn<QString>("named"); // the file the error must name
    const QString missing = "/nonexistent/drelmon-test.pem";
    QTest::newRow("a CA file that does not exist") << "client"
                                                   << ""
                                                   << "" << missing << missing;
    QTest::newRow("a client certificate that does not exist") << "client" << missing << ""
                                                              << "" << missing;
    QTest::newRow("a server key that does not exist")
        << "server"
        << "server-cert.pem" << missing << "" << missing;
    QTest::newRow("a server key of another certificate") << "server"
                                                         << "server-cert.pem"
                                                         << "client-key.pem"
                                                         << ""
                                                         << "client-key.pem";
}

void TestTlsEngine::filesThatCannotBeUsed()
{
    QFETCH(QString, role);
    QFETCH(QString, certificate);
    QFETCH(QString, key);
    QFETCH(QString, ca);
    QFETCH(QString, named);
    auto inDir = [this](const QString &name) {
        return (name.isEmpty() || name.startsWith('/') ? name : m_dir.filePath(name)).toStdString();
    };
    std::string error;
    std::shared_ptr<TlsContext> context;
    if (role == "client") {
        ClientOptions options;
        options.certificateFile = inDir(certificate);
        options.keyFile = inDir(key);
        options.caFile = inDir(ca);
        context = TlsContext::client(options, error);
    } else {
        ServerOptions options;
        options.certificateFile = inDir(certificate);
        options.keyFile = inDir(key);
        context = TlsContext::server(options, error);
    }
    QVERIFY(!context);
    QVERIFY2(QString::fromStdString(error).contains(QString::fromStdString(inDir(named))),
             error.c_str());
}

void TestTlsEngine::alpnWireFormat()
{
    const std::vector<unsigned char> wire = drelmon::tls::alpnWireFormat(" h2 ,,http/1.1,");
    const std::string expected = std::string("\x02h2\x08http/1.1", 12);
    QCOMPARE(std::string(wire.begin(), wire.end()), expected);
    QVERIFY(drelmon::tls::alpnWireFormat(std::string(256, 'a')).empty());
}

QTEST_GUILESS_MAIN(TestTlsEngine)
#include "test_tlsengine.moc"
