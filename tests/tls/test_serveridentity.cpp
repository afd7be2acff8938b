// The server's own certificate and key: made once per user, kept private, reused, and never
// silently replaced when the key on disk cannot be used.

#include "certificatefacts.h"
#include "certificatemaker.h"
#include "serveridentity.h"
#include "tlscontext.h"
#include "tlsengine.h"
#include "tlsexchange.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <sys/stat.h>

using namespace drelmon::tls;

namespace {

QByteArray contentsOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

unsigned modeOf(const std::string &path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0 ? unsigned(info.st_mode & 07777) : 0u;
}

QStringList alternativeNames(X509 *certificate)
{
    QStringList names;
    auto *general = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; general && i < sk_GENERAL_NAME_num(general); ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(general, i);
        if (name->type == GEN_DNS) {
            names << QString::fromLatin1(
                reinterpret_cast<const char *>(ASN1_STRING_get0_data(name->d.dNSName)));
        } else if (name->type == GEN_IPADD) {
            char text[INET6_ADDRSTRLEN] = {};
            const int family = name->d.iPAddress->length == 4 ? AF_INET : AF_INET6;
            ::inet_ntop(family, name->d.iPAddress->data, text, sizeof text);
            names << QString::fromLatin1(text);
        }
    }
    GENERAL_NAMES_free(general);
    return names;
}

} // namespace

class TestServerIdentity : public QObject
{
    Q_OBJECT
private slots:
    void madeOnFirstUseAndKept();
    void verifiesWhenPinned();
    void keyThatCannotBeUsedIsLeftAlone_data();
    void keyThatCannotBeUsedIsLeftAlone();
    void certificateMadeAgainFromTheKey_data();
    void certificateMadeAgainFromTheKey();
    void folderFromTheEnvironment_data();
    void folderFromTheEnvironment();
    void atomicWriteLeavesNoTemporary();
};

void TestServerIdentity::madeOnFirstUseAndKept()
{
    QTemporaryDir dir;
    const std::string folder = dir.filePath("data/drelmon").toStdString();
    ServerIdentity identity;
    bool created = false;
    std::string error;
    QVERIFY2(ensureServerIdentity(folder, "testhost", identity, created, error), error.c_str());
    QVERIFY(created);
    QCOMPARE(modeOf(identity.keyFile), 0600u);
    QCOMPARE(modeOf(folder), 0700u);

    std::string why;
    CertificatePtr certificate = certificateFromPem(
        contentsOf(QString::fromStdString(identity.certificateFile)).toStdString(), why);
    QVERIFY2(certificate, why.c_str());
    QCOMPARE(alternativeNames(certificate.get()),
             QStringList({"localhost", "testhost", "127.0.0.1", "::1"}));
    EVP_PKEY *key = X509_get0_pubkey(certificate.get());
    char group[64] = {};
    size_t length = 0;
    QVERIFY(EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1);
    QCOMPARE(QByteArray(group), QByteArray("prime256v1"));

    std::string before;
    QVERIFY(fingerprintOfFile(identity.certificateFile, before, error));
    const QByteArray keyBefore = contentsOf(QString::fromStdString(identity.keyFile));

    ServerIdentity again;
    QVERIFY2(ensureServerIdentity(folder, "testhost", again, created, error), error.c_str());
    QVERIFY(!created);
    std::string after;
    QVERIFY(fingerprintOfFile(again.certificateFile, after, error));
    QCOMPARE(after, before);
    QCOMPARE(contentsOf(QString::fromStdString(again.keyFile)), keyBefore);
}

void TestServerIdentity::verifiesWhenPinned()
{
    // A client that takes the generated certificate as its CA file trusts exactly this server.
    QTemporaryDir dir;
    ServerIdentity identity;
    bool created = false;
    std::string error;
    QVERIFY(
        ensureServerIdentity(dir.path().toStdString(), localHostName(), identity, created, error));
    ServerOptions serverOptions;
    serverOptions.certificateFile = identity.certificateFile;
    serverOptions.keyFile = identity.keyFile;
    auto serverSide = TlsContext::server(serverOptions, error);
    QVERIFY2(serverSide, error.c_str());
    for (const char *host : {"localhost", "127.0.0.1", "::1"}) {
        ClientOptions options;
        options.caFile = identity.certificateFile;
        auto clientSide = TlsContext::client(options, error);
        QVERIFY2(clientSide, error.c_str());
        TlsEngine client(clientSide, host);
        TlsEngine server(serverSide, {});
        testtls::handshake(client, server);
        QVERIFY2(client.established() && client.verified(),
                 (std::string(host) + ": " + client.failureReason()).c_str());
    }
}

void TestServerIdentity::keyThatCannotBeUsedIsLeftAlone_data()
{
    QTest::addColumn<QByteArray>("keyBytes");
    QTest::addColumn<bool>("folderInstead");
    QTest::newRow("a damaged key file")
        << QByteArray("-----BEGIN PRIVATE KEY-----\nAAAA\n") << false;
    QTest::newRow("an empty key file") << QByteArray() << false;
    QTest::newRow("a key path that cannot be read") << QByteArray() << true;
}

void TestServerIdentity::keyThatCannotBeUsedIsLeftAlone()
{
    QFETCH(QByteArray, keyBytes);
    QFETCH(bool, folderInstead);
    QTemporaryDir dir;
    const QString keyPath = dir.filePath("server-key.pem");
    if (folderInstead) {
        QVERIFY(QDir(dir.path()).mkdir("server-key.pem"));
    } else {
        QFile file(keyPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(keyBytes);
    }
    ServerIdentity identity;
    bool created = true;
    std::string error;
    QVERIFY(!ensureServerIdentity(dir.path().toStdString(), "h", identity, created, error));
    QVERIFY(!created);
    QVERIFY2(QString::fromStdString(error).contains(keyPath), error.c_str());
    if (!folderInstead)
        QCOMPARE(contentsOf(keyPath), keyBytes);
    QVERIFY(!QFile::exists(dir.filePath("server-certificate.pem")));
}

void TestServerIdentity::certificateMadeAgainFromTheKey_data()
{
    QTest::addColumn<QByteArray>("certificateBytes");
    QTest::newRow("missing") << QByteArray();
    QTest::newRow("damaged") << QByteArray("not a certificate");
}

void TestServerIdentity::certificateMadeAgainFromTheKey()
{
    QFETCH(QByteArray, certificateBytes);
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    ServerIdentity identity;
    bool created = false;
    std::string error;
    QVERIFY(ensureServerIdentity(folder, "h", identity, created, error));
    const QByteArray key = contentsOf(QString::fromStdString(identity.keyFile));
    QFile::remove(QString::fromStdString(identity.certificateFile));
    if (!certificateBytes.isEmpty()) {
        QFile file(QString::fromStdString(identity.certificateFile));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(certificateBytes);
    }
    QVERIFY2(ensureServerIdentity(folder, "h", identity, created, error), error.c_str());
    QVERIFY(created);
    QCOMPARE(contentsOf(QString::fromStdString(identity.keyFile)), key);
    ServerOptions options;
    options.certificateFile = identity.certificateFile;
    options.keyFile = identity.keyFile;
    QVERIFY2(TlsContext::server(options, error), error.c_str());
}

void TestServerIdentity::folderFromTheEnvironment_data()
{
    QTest::addColumn<QByteArray>("dataHome");
    QTest::addColumn<QByteArray>("home");
    QTest::addColumn<QString>("folder");
    QTest::newRow("XDG_DATA_HOME first")
        << QByteArray("/x/data") << QByteArray("/x/home") << "/x/data/drelmon";
    QTest::newRow("HOME when XDG_DATA_HOME is unset")
        << QByteArray() << QByteArray("/x/home") << "/x/home/.local/share/drelmon";
    QTest::newRow("a relative XDG_DATA_HOME is ignored")
        << QByteArray("rel") << QByteArray("/x/home") << "/x/home/.local/share/drelmon";
    QTest::newRow("neither") << QByteArray() << QByteArray() << "";
}

void TestServerIdentity::folderFromTheEnvironment()
{
    QFETCH(QByteArray, dataHome);
    QFETCH(QByteArray, home);
    QFETCH(QString, folder);
    const QByteArray savedData = qgetenv("XDG_DATA_HOME");
    const QByteArray savedHome = qgetenv("HOME");
    auto set = [](const char *name, const QByteArray &value) {
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    set("XDG_DATA_HOME", dataHome);
    set("HOME", home);
    const std::string found = defaultIdentityFolder();
    set("XDG_DATA_HOME", savedData);
    set("HOME", savedHome);
    QCOMPARE(QString::fromStdString(found), folder);
}

void TestServerIdentity::atomicWriteLeavesNoTemporary()
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("f").toStdString();
    std::string error;
    QVERIFY(writeFileAtomically(path, "one", 0600, error));
    QVERIFY(writeFileAtomically(path, "two", 0644, error));
    QCOMPARE(contentsOf(QString::fromStdString(path)), QByteArray("two"));
    QCOMPARE(modeOf(path), 0644u);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList({"f"}));
    QVERIFY(!writeFileAtomically(dir.filePath("missing/f").toStdString(), "x", 0600, error));
    QVERIFY2(QString::fromStdString(error).contains("missing/f"), error.c_str());
}

QTEST_GUILESS_MAIN(TestServerIdentity)
#include "test_serveridentity.moc"
