// The window with TLS on, against OpenSSL's own tools and Python's ssl module on loopback:
// the client verifying (or not) a server's certificate, the server with this user's generated
// certificate and with a given one, a plaintext client, a stalled handshake, and how a TLS
// stream ends. Every certificate is made by the test; the generated one lives in a temporary
// XDG_DATA_HOME.

#include "arealines.h"
#include "contentview.h"
#include "dialogrecorder.h"
#include "mainwindow.h"
#include "outputmemo.h"
#include "sendpreviewer.h"
#include "testcertificates.h"
#include "tlsoptionsdialog.h"

#include <QAction>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <memory>

using namespace testpeers;

namespace {

constexpr int WaitMs = 20000;

// Output of a process gathered until it holds what is looked for.
bool waitForOutput(QProcess &process, QByteArray &seen, const QByteArray &wanted)
{
    QDeadlineTimer deadline(WaitMs);
    while (!seen.contains(wanted) && !deadline.hasExpired()) {
        process.waitForReadyRead(50);
        seen += process.readAll();
        QCoreApplication::processEvents();
    }
    return seen.contains(wanted);
}

quint16 startOpensslServer(QProcess &process, const QStringList &arguments)
{
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("openssl",
                  QStringList({"s_server", "-accept", "127.0.0.1:0", "-naccept", "1"}) + arguments);
    QByteArray seen;
    if (!process.waitForStarted(WaitMs) || !waitForOutput(process, seen, "ACCEPT"))
        return 0;
    waitForOutput(process, seen, "\n");
    static const QRegularExpression accept("ACCEPT 127\\.0\\.0\\.1:(\\d+)");
    return quint16(accept.match(QString::fromLatin1(seen)).captured(1).toUInt());
}

// waitForFinished() says false for a process that has finished already.
bool finished(QProcess &process)
{
    return process.state() == QProcess::NotRunning || process.waitForFinished(WaitMs);
}

bool logHas(TForm1 &form, const QString &start)
{
    const QStringList lines = linesOf(form.Memo2);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const QString &line) { return line.startsWith(start); });
}

void send(TForm1 &form, const QString &text)
{
    form.Memo3->setPlainText(text);
    form.SpeedButton1->click();
}

} // namespace

class TestTlsWindow : public QObject
{
    Q_OBJECT

    std::unique_ptr<TForm1> m_form;
    std::unique_ptr<DialogRecorder> m_dialogs;
    QTemporaryDir m_dir;
    testtls::TestPki m_pki;

    TForm1 &form() { return *m_form; }
    QString dataHome() const { return m_dir.filePath("data"); }
    QString generatedCertificate() const { return dataHome() + "/drelmon/server-certificate.pem"; }

    // The window as TLS server on a port the system picks.
    quint16 serveTls()
    {
        form().Srb->click();
        form().Ported->setValue(0);
        form().TlsCb->click();
        form().ActiveCb->click();
        return form().ss->Active() ? form().ss->LocalPort() : 0;
    }

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable("openssl").isEmpty() ||
            QStandardPaths::findExecutable("python3").isEmpty())
            QFAIL("openssl or python3 is missing (scripts/install-deps installs both)");
        QVERIFY(m_dir.isValid());
        qputenv("XDG_DATA_HOME", dataHome().toLocal8Bit());
        QString error;
        QVERIFY2(m_pki.make(m_dir.path(), error), qPrintable(error));
    }

    void init()
    {
        m_dialogs = std::make_unique<DialogRecorder>();
        m_form = std::make_unique<TForm1>();
        m_form->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    }

    void cleanup()
    {
        m_form.reset();
        QVERIFY2(m_dialogs->shown.isEmpty(), qPrintable(m_dialogs->shown.join(" | ")));
        m_dialogs.reset();
    }

    void boxAndOptions();
    void clientAgainstOpensslServer_data();
    void clientAgainstOpensslServer();
    void serverWithGeneratedCertificateAgainstOpensslClient();
    void serverWithGivenCertificateAndHowAPythonClientEnds_data();
    void serverWithGivenCertificateAndHowAPythonClientEnds();
    void plaintextClientAndStalledHandshake();
    void damagedKeyIsReportedAndKept();
    void fileThatCannotBeUsedStopsTheClient();
};

void TestTlsWindow::boxAndOptions()
{
    QCheckBox *box = form().findChild<QCheckBox *>("TlsCb");
    QVERIFY(box);
    QCOMPARE(box->accessibleName(), QString("TLS"));
    QVERIFY(!box->isChecked());
    QVERIFY(box->isEnabled());
    // TCP only, and changeable only while Active is off.
    form().rbUDP->click();
    QVERIFY(!box->isEnabled());
    form().rbTCP->click();
    QVERIFY(box->isEnabled());
    form().Srb->click();
    form().Ported->setValue(0);
    form().ActiveCb->click();
    QVERIFY(form().ss->Active());
    QVERIFY(!box->isEnabled());
    form().ActiveCb->click();
    QVERIFY(box->isEnabled());

    // From the keyboard, though neither takes a Tab stop: Alt+L toggles the box.
    form().Iped->setFocus();
    QTRY_VERIFY(form().Iped->hasFocus());
    QTest::keyClick(form().Iped, Qt::Key_L, Qt::AltModifier);
    QTRY_VERIFY(box->isChecked());
    QTest::keyClick(form().Iped, Qt::Key_L, Qt::AltModifier);
    QTRY_VERIFY(!box->isChecked());

    QToolButton *button = form().TlsOptionsButton;
    QVERIFY(button->objectName().startsWith("Tls"));
    QVERIFY(button->accessibleName().startsWith("TLS"));
    QTest::keyClick(form().Iped, Qt::Key_O, Qt::AltModifier); // Alt+O opens the options
    QTRY_VERIFY(form().TlsOptions->isVisible());
    QVERIFY(QTest::qWaitForWindowExposed(form().TlsOptions));
    QVERIFY(form().TlsOptions->VerifyCb->isChecked());
    const QStringList names = {
        "Verify certificate", "CA file",           "Client certificate",
        "Client key",         "Server name (SNI)", "ALPN protocols",
        "Server certificate", "Server key",        "Ask clients for a certificate"};
    QStringList found;
    for (QWidget *w : form().TlsOptions->findChildren<QWidget *>())
        if (names.contains(w->accessibleName()))
            found << w->accessibleName();
    found.sort();
    QStringList expected = names;
    expected.sort();
    QCOMPARE(found, expected);
}

void TestTlsWindow::clientAgainstOpensslServer_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<bool>("verify");
    QTest::addColumn<QString>("outcome"); // the certificate line's end, or the failure
    QTest::newRow("verified through the CA file") << "server" << true << ", verified";
    QTest::newRow("self-signed with verification on: refused")
        << "selfSigned" << true << "certificate verify failed: self-signed certificate";
    QTest::newRow("another name with verification on: refused")
        << "wrongName" << true << "certificate verify failed: hostname mismatch";
    QTest::newRow("self-signed with verification off: connected, not verified")
        << "selfSigned" << false << ", not verified: self-signed certificate";
}

void TestTlsWindow::clientAgainstOpensslServer()
{
    QFETCH(QString, which);
    QFETCH(bool, verify);
    QFETCH(QString, outcome);
    const testtls::PemPair &pair = which == "server"       ? m_pki.server
                                   : which == "selfSigned" ? m_pki.selfSigned
                                                           : m_pki.wrongName;
    QProcess server;
    const quint16 port = startOpensslServer(
        server, {"-cert", pair.certificate, "-key", pair.key, "-alpn", "http/1.1"});
    QVERIFY2(port, "openssl s_server did not start");

    form().TlsCb->click();
    form().TlsOptions->VerifyCb->setChecked(verify);
    form().TlsOptions->CaFileEd->setText(m_pki.ca.certificate);
    form().TlsOptions->AlpnEd->setText("h2,http/1.1");
    form().Iped->setText("localhost");
    form().Ported->setValue(port);
    form().ActiveCb->click();

    if (outcome.startsWith("certificate verify failed")) {
        QTRY_VERIFY_WITH_TIMEOUT(!form().ActiveCb->isChecked(), WaitMs);
        const QStringList lines = linesOf(form().Memo2);
        QCOMPARE(lines.value(0), QString("TLS handshake with 127.0.0.1 failed: ") + outcome);
        QCOMPARE(lines.value(1), QString("Error connecting to:  ()"));
        QVERIFY(!logHas(form(), "connected to:"));
        QVERIFY(!form().cs->Active());
        server.kill();
        server.waitForFinished(WaitMs);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(form().cs->Active(), WaitMs);
    const QStringList lines = linesOf(form().Memo2);
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines[0].startsWith("connected to: 127.0.0.1 ("), qPrintable(lines[0]));
    QVERIFY2(QRegularExpression("^TLS: TLSv1\\.3 TLS_[A-Z0-9_]+, ALPN http/1\\.1$")
                 .match(lines[1])
                 .hasMatch(),
             qPrintable(lines[1]));
    QVERIFY2(QRegularExpression("^Certificate: subject CN=localhost, issuer CN=[^,]+, valid "
                                "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC to .* UTC, SHA-256 "
                                "([0-9A-F]{2}:){31}[0-9A-F]{2}, .*$")
                 .match(lines[2])
                 .hasMatch(),
             qPrintable(lines[2]));
    QVERIFY2(lines[2].endsWith(outcome), qPrintable(lines[2]));

    // The send preview and the bytes both ways.
    form().ShowSendPreviewAction->setChecked(true);
    form().Memo3->setPlainText("hello");
    QVERIFY(QTest::qWaitFor([&] { return form().sendPreviewer()->isReady(); }, WaitMs));
    QVERIFY2(form().SendPreview->text().contains("over TLS"),
             qPrintable(form().SendPreview->text()));
    form().SpeedButton1->click();
    QByteArray printed;
    QVERIFY2(waitForOutput(server, printed, "hello"), printed.constData());
    server.write("from s_server\n");
    QVERIFY(server.waitForBytesWritten(WaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(form().Memo1->text().contains("from s_server"), WaitMs);

    form().ActiveCb->click();
    QVERIFY(!form().cs->Active());
    server.kill();
    server.waitForFinished(WaitMs);
}

void TestTlsWindow::serverWithGeneratedCertificateAgainstOpensslClient()
{
    const quint16 port = serveTls();
    QVERIFY(port);
    const QStringList lines = linesOf(form().Memo2);
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0], QString("Server listening..."));
    // Made now, unless an earlier test of this run made it.
    QVERIFY2(lines[1] == "TLS: server certificate " + generatedCertificate() ||
                 lines[1] == "TLS: server certificate " + generatedCertificate() +
                                 " (made now for this user)",
             qPrintable(lines[1]));
    // What a client pins: the same as OpenSSL's own fingerprint of the file.
    QProcess x509;
    x509.start("openssl",
               {"x509", "-noout", "-fingerprint", "-sha256", "-in", generatedCertificate()});
    QVERIFY(finished(x509));
    const QString fingerprint = QString::fromLatin1(x509.readAll()).trimmed().section('=', 1);
    QCOMPARE(lines[2], "TLS: SHA-256 fingerprint " + fingerprint);

    QProcess client;
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start("openssl", {"s_client", "-connect", QString("127.0.0.1:%1").arg(port), "-CAfile",
                             generatedCertificate(), "-verify_return_error", "-verify_hostname",
                             "localhost", "-servername", "localhost"});
    QVERIFY(client.waitForStarted(WaitMs));
    QTRY_COMPARE_WITH_TIMEOUT(ConnectedClients, 1u, WaitMs);
    QVERIFY(logHas(form(), "Client connected: 127.0.0.1 ("));
    QVERIFY(logHas(form(), "TLS: TLSv1.3 "));
    send(form(), "to the client");
    QByteArray printed;
    QVERIFY2(waitForOutput(client, printed, "to the client"), printed.constData());
    QVERIFY2(printed.contains("Verify return code: 0 (ok)"), printed.constData());
    client.write("to the server\n");
    QVERIFY(client.waitForBytesWritten(WaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(form().Memo1->text().contains("to the server"), WaitMs);
    client.closeWriteChannel();
    QTRY_VERIFY_WITH_TIMEOUT(logHas(form(), "Client DISconnected: "), WaitMs);
    const QStringList after = linesOf(form().Memo2);
    QCOMPARE(after[after.size() - 2], QString("TLS: close_notify received"));
    QVERIFY(finished(client));

    // The second listening uses the same certificate: nothing is made again.
    form().ActiveCb->click();
    form().SpeedButton3->click();
    form().ActiveCb->click();
    QVERIFY(form().ss->Active());
    QCOMPARE(linesOf(form().Memo2).value(1), "TLS: server certificate " + generatedCertificate());
    QCOMPARE(linesOf(form().Memo2).value(2), "TLS: SHA-256 fingerprint " + fingerprint);
}

void TestTlsWindow::serverWithGivenCertificateAndHowAPythonClientEnds_data()
{
    QTest::addColumn<bool>("notify");
    QTest::newRow("close_notify, then the end") << true;
    QTest::newRow("the end without close_notify: a truncation") << false;
}

void TestTlsWindow::serverWithGivenCertificateAndHowAPythonClientEnds()
{
    QFETCH(bool, notify);
    form().TlsOptions->ServerCertEd->setText(m_pki.server.certificate);
    form().TlsOptions->ServerKeyEd->setText(m_pki.server.key);
    form().TlsOptions->CaFileEd->setText(m_pki.ca.certificate);
    form().TlsOptions->AskClientCertCb->setChecked(true);
    const quint16 port = serveTls();
    QVERIFY(port);
    QCOMPARE(linesOf(form().Memo2).value(1), "TLS: server certificate " + m_pki.server.certificate);

    // A client that verifies the server against the CA and presents its own certificate.
    const QString script = QString(R"(
import socket, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[2])
context.load_cert_chain(sys.argv[3], sys.argv[4])
raw = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
tls = context.wrap_socket(raw, server_hostname="localhost")
tls.sendall(b"from python")
print("got", tls.recv(100).decode(), flush=True)
sys.stdin.readline()
if sys.argv[5] == "notify":
    tls.unwrap()
raw.close()
)");
    QProcess python;
    python.setProcessChannelMode(QProcess::MergedChannels);
    python.start("python3",
                 {"-c", script, QString::number(port), m_pki.ca.certificate,
                  m_pki.client.certificate, m_pki.client.key, notify ? "notify" : "cut"});
    QVERIFY(python.waitForStarted(WaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(form().Memo1->text().contains("from python"), WaitMs);
    QVERIFY2(logHas(form(), "Certificate: subject CN=Drelmon test client, issuer CN=Drelmon "
                            "Test CA"),
             qPrintable(linesOf(form().Memo2).join('\n')));
    send(form(), "from the window");
    QByteArray printed;
    QVERIFY2(waitForOutput(python, printed, "got from the window"), printed.constData());
    python.write("\n");
    QVERIFY(python.waitForBytesWritten(WaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(logHas(form(), "Client DISconnected: "), WaitMs);
    const QStringList lines = linesOf(form().Memo2);
    QCOMPARE(lines[lines.size() - 2],
             QString(notify ? "TLS: close_notify received"
                            : "TLS: the peer ended without close_notify (truncated)"));
    QVERIFY(finished(python));
    QCOMPARE(python.exitCode(), 0);
}

void TestTlsWindow::plaintextClientAndStalledHandshake()
{
    form().ss->setHandshakeTimeout(300);
    const quint16 port = serveTls();
    QVERIFY(port);
    QTcpSocket plain;
    plain.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(plain.waitForConnected(WaitMs));
    plain.write("GET / HTTP/1.0\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(logHas(form(), "TLS handshake with 127.0.0.1 failed: "), WaitMs);
    QCOMPARE(linesOf(form().Memo2).last(),
             QString("TLS handshake with 127.0.0.1 failed: http request"));

    QTcpSocket silent;
    silent.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(silent.waitForConnected(WaitMs));
    QTRY_COMPARE_WITH_TIMEOUT(linesOf(form().Memo2).last(),
                              QString("TLS handshake with 127.0.0.1 failed: no handshake "
                                      "within 300 ms"),
                              WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(silent.state() == QAbstractSocket::UnconnectedState, WaitMs);
    QCOMPARE(ConnectedClients, 0u);
    QVERIFY(!logHas(form(), "Client connected: "));
    // The server goes on: a TLS client is served.
    QVERIFY(form().ss->Active());
    QVERIFY(form().ActiveCb->isChecked());
    QProcess client;
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start("openssl", {"s_client", "-connect", QString("127.0.0.1:%1").arg(port), "-CAfile",
                             generatedCertificate(), "-verify_return_error"});
    QTRY_COMPARE_WITH_TIMEOUT(ConnectedClients, 1u, WaitMs);
    client.closeWriteChannel();
    QVERIFY(finished(client));
}

void TestTlsWindow::damagedKeyIsReportedAndKept()
{
    QTemporaryDir data;
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    QVERIFY(QDir(data.path()).mkpath("drelmon"));
    const QString key = data.filePath("drelmon/server-key.pem");
    QFile file(key);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("not a key");
    file.close();
    serveTls();
    qputenv("XDG_DATA_HOME", saved);
    QVERIFY(!form().ss->Active());
    QVERIFY(!form().ActiveCb->isChecked());
    const QStringList lines = linesOf(form().Memo2);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith("TLS: the TLS key " + key + " is damaged"), qPrintable(lines[0]));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("not a key"));
}

void TestTlsWindow::fileThatCannotBeUsedStopsTheClient()
{
    form().TlsCb->click();
    form().TlsOptions->CaFileEd->setText(m_dir.filePath("missing-ca.pem"));
    form().ActiveCb->click();
    QVERIFY(!form().ActiveCb->isChecked());
    QVERIFY(!form().cs->Connecting());
    const QStringList lines = linesOf(form().Memo2);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith("TLS: cannot use the CA file " + m_dir.filePath("missing-ca.pem")),
             qPrintable(lines[0]));
}

QTEST_MAIN(TestTlsWindow)
#include "test_tlswindow.moc"
