// The system's trusted certificates, read once per process and shared by client contexts:
// how often they are read, that a context's own CA file stays its own, and that
// SSL_CERT_FILE and SSL_CERT_DIR still choose what is trusted.

#include "tlscontext.h"
#include "tlsengine.h"
#include "truststore.h"
#include "testcertificates.h"
#include "tlsexchange.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

using drelmon::tls::ClientOptions;
using drelmon::tls::TlsContext;
using drelmon::tls::TlsEngine;
using drelmon::tls::TrustStore;

namespace {

// The environment variable set for as long as the object lives, or unset when value is empty.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char *name, const QByteArray &value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~ScopedEnvironment()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

// The subject hash OpenSSL looks a certificate up by in a folder ("1a2b3c4d").
QString subjectHash(const QString &certificateFile)
{
    FILE *file = std::fopen(certificateFile.toLocal8Bit().constData(), "r");
    if (!file)
        return {};
    X509 *certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!certificate)
        return {};
    const unsigned long hash = X509_subject_name_hash(certificate);
    X509_free(certificate);
    return QStringLiteral("%1").arg(hash, 8, 16, QLatin1Char('0'));
}

} // namespace

class TestTrustStore : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void readOnceForManyContexts();
    void trustedBy_data();
    void trustedBy();

private:
    // Whether a client context made now verifies the test server's certificate.
    bool verifies(const QString &caFile, std::string &why)
    {
        ClientOptions options;
        options.caFile = caFile.toStdString();
        std::string error;
        auto clientSide = TlsContext::client(options, error);
        if (!clientSide) {
            why = error;
            return false;
        }
        drelmon::tls::ServerOptions serverOptions;
        serverOptions.certificateFile = m_pki.server.certificate.toStdString();
        serverOptions.keyFile = m_pki.server.key.toStdString();
        auto serverSide = TlsContext::server(serverOptions, error);
        if (!serverSide) {
            why = error;
            return false;
        }
        TlsEngine client(clientSide, "localhost");
        TlsEngine server(serverSide, {});
        testtls::handshake(client, server);
        why = client.established() ? client.verifyError() : client.failureReason();
        return client.established() && client.verified();
    }

    QTemporaryDir m_dir;
    testtls::TestPki m_pki;
    QString m_hashedFolder; // holds the authority under its subject hash, as c_rehash leaves it
};

void TestTrustStore::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(m_pki.make(m_dir.path(), error), qPrintable(error));
    m_hashedFolder = m_dir.filePath("hashed");
    QVERIFY(QDir().mkpath(m_hashedFolder));
    const QString hash = subjectHash(m_pki.ca.certificate);
    QVERIFY(!hash.isEmpty());
    QVERIFY(QFile::copy(m_pki.ca.certificate, m_hashedFolder + "/" + hash + ".0"));
}

void TestTrustStore::readOnceForManyContexts()
{
    TrustStore::preload();
    const int before = TrustStore::reads();
    QVERIFY(before >= 1);
    std::string why;
    // A context's own CA file goes into a store of its own: the shared one never learns it.
    QVERIFY2(verifies(m_pki.ca.certificate, why), why.c_str());
    QVERIFY2(!verifies({}, why), "the CA file of an earlier context was trusted");
    QCOMPARE(QString::fromStdString(why),
             QStringLiteral("certificate verify failed: unable to get local issuer certificate"));
    QVERIFY2(verifies(m_pki.ca.certificate, why), why.c_str());
    TrustStore::preload();
    QCOMPARE(TrustStore::reads(), before);
}

void TestTrustStore::trustedBy_data()
{
    QTest::addColumn<QString>("certFile"); // SSL_CERT_FILE: "ca" for the test authority
    QTest::addColumn<QString>("certDir");  // SSL_CERT_DIR: "hashed" for its hashed folder
    QTest::addColumn<bool>("caFile");      // the context's own CA file is the authority
    QTest::addColumn<bool>("verified");
    QTest::newRow("the system's store alone does not know the test authority")
        << ""
        << "" << false << false;
    QTest::newRow("the context's CA file adds it") << ""
                                                   << "" << true << true;
    QTest::newRow("SSL_CERT_FILE naming it") << "ca"
                                             << "" << false << true;
    QTest::newRow("SSL_CERT_DIR holding it, SSL_CERT_FILE naming nothing")
        << "missing"
        << "hashed" << false << true;
    QTest::newRow("SSL_CERT_FILE naming nothing, with the CA file") << "missing"
                                                                    << "" << true << true;
}

void TestTrustStore::trustedBy()
{
    QFETCH(QString, certFile);
    QFETCH(QString, certDir);
    QFETCH(bool, caFile);
    QFETCH(bool, verified);
    const auto pathOf = [this](const QString &name) -> QByteArray {
        if (name == "ca")
            return m_pki.ca.certificate.toLocal8Bit();
        if (name == "hashed")
            return m_hashedFolder.toLocal8Bit();
        if (name == "missing")
            return m_dir.filePath("missing.pem").toLocal8Bit();
        return {};
    };
    ScopedEnvironment file("SSL_CERT_FILE", pathOf(certFile));
    ScopedEnvironment folder("SSL_CERT_DIR", pathOf(certDir));
    // Set before TLS is wanted, as the environment of a started program is.
    TrustStore::preload();
    const int before = TrustStore::reads();
    std::string why;
    QCOMPARE(verifies(caFile ? m_pki.ca.certificate : QString(), why), verified);
    QCOMPARE(verifies(caFile ? m_pki.ca.certificate : QString(), why), verified);
    QCOMPARE(TrustStore::reads(), before);
}

QTEST_GUILESS_MAIN(TestTrustStore)
#include "test_truststore.moc"
