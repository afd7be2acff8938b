#include "contentview.h"
#include "dialogrecorder.h"
#include "loopbackudp.h"
#include "mainwindow.h"
#include "rawtcp.h"
#include "sendpreviewer.h"
#include "windowserver.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QToolButton>

#include <memory>
#include <vector>

using namespace testpeers;

namespace {

// The first three routes have a peer that receives bytes; in the last three Send has nobody to
// send to.
enum class Route { Client, TwoClients, Udp, Idle, Connecting, ServerWithoutClients };

} // namespace

// The macro specialises a template of Qt's and has to stand at global scope, which is why the
// unnamed namespace is closed before it and reopened after it. QFETCH and addColumn need the type
// registered.
Q_DECLARE_METATYPE(Route)

namespace {

// Comparing hex text instead of raw bytes makes a failure readable: the bytes 00 and 41 print as
// "00 41".
QString hexOf(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

} // namespace

// The send preview tells exactly what Send then does; the history brings back what Send took.
class SendPreviewWindowTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<DialogRecorder> m_dialogs;

    static void showPreview(TForm1 &form) { form.ShowSendPreviewAction->setChecked(true); }

    // Gives back a marker text on a timeout, because QVERIFY's bare return cannot be used in a
    // function that returns a value; the caller's comparison then fails and prints the marker.
    // Call it after each change to the window, since the label may hold an unfinished answer until
    // the previewer is ready.
    static QString previewOnceReady(TForm1 &form)
    {
        if (!QTest::qWaitFor([&] { return form.sendPreviewer()->isReady(); }, PeerWaitMs))
            return QStringLiteral("<the preview never became ready>");
        return form.SendPreview->text();
    }

private slots:
    // QTest runs init and cleanup around each data row as well, so a dialog recorded in one row
    // cannot fail the next.
    void init() { m_dialogs = std::make_unique<DialogRecorder>(); }
    void cleanup() { m_dialogs.reset(); }

    // The column "says" holds just a part of the expected sentence: ports are picked at run time,
    // so texts with an address stop at the colon.
    void previewMatchesWhatThePeerReceives_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("hex");
        QTest::addColumn<bool>("cr");
        QTest::addColumn<bool>("lf");
        QTest::addColumn<Route>("route");
        QTest::addColumn<QString>("says");

        // Hex input is read in pairs with spaces skipped, and a character that is no hex digit
        // counts as 0. So zz gives 00 and the peer gets 00 41.
        QTest::newRow("hex zz 41 to the server")
            << "zz 41" << true << false << false << Route::Client
            << "`zz` is not hexadecimal and is sent as 00";
        // The pairs are 12 and 34; the 5 has no partner.
        QTest::newRow("hex 12 345 over UDP") << "12 345" << true << false << false << Route::Udp
                                             << "the lone 5 at the end is not sent";
        // Each 0x is a pair of its own and gives 00, which makes 4 bytes out of two prefixed
        // numbers.
        QTest::newRow("hex 0x48 0x65 to two clients")
            << "0x48 0x65" << true << false << false << Route::TwoClients
            << "4 bytes (00 48 00 65) to 2 clients over TCP";
        // Colons are not skipped as spaces are: the pairs are 48, :6, 5: and 6c, hence 48 06 50
        // 6C.
        QTest::newRow("hex 48:65:6c to the server")
            << "48:65:6c" << true << false << false << Route::Client << "(48 06 50 6C)";
        QTest::newRow("hex lone 4 over UDP") << "4" << true << false << false << Route::Udp
                                             << "no complete hexadecimal pair: Send sends nothing";
        // The line break counts as two characters, CR and LF, and that pair gives 00. Taken as one
        // character it would pair with the 4 and shift all that follows.
        QTest::newRow("hex over two lines to the server")
            << "41\n42" << true << false << false << Route::Client << "(41 00 42)";
        QTest::newRow("text with CR and LF to the server")
            << "abc" << false << true << true << Route::Client << "5 bytes to 127.0.0.1:";
        // 3 bytes for "one", 2 for the line break, 3 for "two" and 1 for the added LF make 9.
        QTest::newRow("text of two lines over UDP")
            << "one\ntwo" << false << false << true << Route::Udp << "9 bytes to 127.0.0.1:";
        // The euro sign has a place in code page 1251 (88), so the sentence complains about the
        // second character alone.
        QTest::newRow("text outside the code page to two clients")
            << QString::fromUtf8("a€日") << false << false << false << Route::TwoClients
            << QString::fromUtf8("`日` is not in code page 1251 and is sent as 3F");
        QTest::newRow("text with a non-breaking space over UDP")
            << QString::fromUtf8("a\u00A0b") << false << false << false << Route::Udp << "3 bytes";
        // The row names no datagram count; the UDP branch of the test counts the datagrams and
        // looks for that number in the sentence.
        QTest::newRow("a long text over UDP") << QString(9000, QLatin1Char('x')) << false << false
                                              << false << Route::Udp << "9000 bytes to 127.0.0.1:";
        QTest::newRow("tcp with nothing active") << "abc" << false << false << false << Route::Idle
                                                 << "not connected: Send sends nothing";
        QTest::newRow("a client attempt under way")
            << "41" << true << false << false << Route::Connecting
            << "still connecting: Send sends nothing";
        QTest::newRow("the server without clients")
            << "abc" << false << true << false << Route::ServerWithoutClients
            << "no client is connected: Send sends nothing";
    }

    void previewMatchesWhatThePeerReceives()
    {
        QFETCH(QString, typed);
        QFETCH(bool, hex);
        QFETCH(bool, cr);
        QFETCH(bool, lf);
        QFETCH(Route, route);
        QFETCH(QString, says);

        TForm1 form;
        showPreview(form);
        QTcpServer server;
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        QTcpSocket *serverSide = nullptr;
        LoopbackUdp udpPeer;
        FullListener unanswering;

        switch (route) {
        case Route::Client:
            serverSide = connectToServer(form, server);
            if (QTest::currentTestFailed())
                return;
            break;
        case Route::TwoClients:
        case Route::ServerWithoutClients:
            if (route == Route::TwoClients)
                for (int i = 0; i < 2; ++i)
                    clients.push_back(std::make_unique<QTcpSocket>());
            serveClients(form, clients);
            if (QTest::currentTestFailed())
                return;
            break;
        case Route::Udp:
            form.rbUDP->click();
            form.Ported->setValue(udpPeer.port());
            break;
        case Route::Idle:
            break;
        case Route::Connecting:
            form.Ported->setValue(unanswering.port);
            form.ActiveCb->click();
            QVERIFY(QTest::qWaitFor([&] { return form.cs->Connecting(); }, PeerWaitMs));
            break;
        }
        if (hex)
            form.WHexRb->click();
        form.CheckBox1->setChecked(cr);
        form.CheckBox2->setChecked(lf);
        form.Memo3->setPlainText(typed);

        const QString sentence = previewOnceReady(form);
        QVERIFY2(sentence.contains(says), qPrintable(sentence));
        QCOMPARE(form.SendPreview->accessibleDescription(), sentence);
        const drelmon::SendPreviewResult preview = form.sendPreviewer()->result();
        const QByteArray head(preview.head.data(), qsizetype(preview.head.size()));
        QCOMPARE(preview.sends, preview.count > 0);

        form.SpeedButton1->click();
        QVERIFY(form.Memo3->toPlainText().isEmpty());

        // What each peer got, until the preview's count arrived or a moment after it.
        auto receivedBy = [&](QTcpSocket *socket) {
            QByteArray got;
            // A short count shows in the comparison below.
            (void)QTest::qWaitFor(
                [&] {
                    got += socket->readAll();
                    return got.size() >= qsizetype(preview.count);
                },
                PeerWaitMs);
            QTest::qWait(20);
            got += socket->readAll();
            return got;
        };
        std::vector<QByteArray> received;
        switch (route) {
        case Route::Client:
            received.push_back(receivedBy(serverSide));
            break;
        case Route::TwoClients:
            for (auto &client : clients)
                received.push_back(receivedBy(client.get()));
            break;
        case Route::Udp: {
            QByteArray got;
            int datagrams = 0;
            for (QByteArray d;
                 !(d = udpPeer.receiveRunning(got.isEmpty() && preview.sends ? 2000 : 50)).isNull();
                 ++datagrams)
                got += d;
            received.push_back(got);
            if (preview.sends)
                QVERIFY2(sentence.contains(QStringLiteral("%1 datagram").arg(datagrams)),
                         qPrintable(sentence));
            break;
        }
        default:
            QVERIFY(!preview.sends);
            QCOMPARE(preview.count, 0u);
            break;
        }
        for (const QByteArray &got : received) {
            QCOMPARE(uint64_t(got.size()), preview.count);
            QCOMPARE(hexOf(got.left(head.size())), hexOf(head));
        }
        QVERIFY2(m_dialogs->shown.isEmpty(), qPrintable(m_dialogs->shown.join('\n')));
    }

    // The label follows the connection without a key being pressed.
    void previewFollowsTheConnection()
    {
        TForm1 form;
        showPreview(form);
        QVERIFY(form.SendPreview->isVisible() || !form.isVisible());
        QCOMPARE(form.SendPreview->accessibleName(), QStringLiteral("Send preview"));
        QCOMPARE(previewOnceReady(form), QStringLiteral("nothing typed: Send does nothing"));
        QTest::keyClicks(form.Memo3, QStringLiteral("hi"));
        QCOMPARE(previewOnceReady(form), QStringLiteral("not connected: Send sends nothing"));

        form.Srb->click();
        form.Ported->setValue(0);
        form.ActiveCb->click();
        QCOMPARE(previewOnceReady(form),
                 QStringLiteral("no client is connected: Send sends nothing"));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, form.ss->LocalPort());
        // The count must have changed before the preview is read, since readiness alone could
        // still refer to the state before the client came.
        QVERIFY(QTest::qWaitFor([&] { return ConnectedClients == 1u; }, PeerWaitMs));
        QCOMPARE(previewOnceReady(form), QStringLiteral("2 bytes to 1 client over TCP"));
        client.disconnectFromHost();
        QVERIFY(QTest::qWaitFor([&] { return ConnectedClients == 0u; }, PeerWaitMs));
        QCOMPARE(previewOnceReady(form),
                 QStringLiteral("no client is connected: Send sends nothing"));
        form.rbUDP->click();
        form.Ported->setValue(7777);
        QCOMPARE(previewOnceReady(form),
                 QStringLiteral("2 bytes to 127.0.0.1:7777 over UDP, 1 datagram"));
        QTest::keyClick(form.Memo3, Qt::Key_Exclam);
        QCOMPARE(previewOnceReady(form),
                 QStringLiteral("3 bytes to 127.0.0.1:7777 over UDP, 1 datagram"));
        // The CR is the fourth byte after "hi!", and the sentence mentions it separately.
        form.CheckBox1->setChecked(true);
        QCOMPARE(previewOnceReady(form),
                 QStringLiteral("4 bytes to 127.0.0.1:7777 over UDP, 1 datagram; the text ends "
                                "with CR"));
    }

    void previewIsHiddenAtStart()
    {
        TForm1 form;
        // The window is really shown here, because a child of a hidden window reports isVisible()
        // as false whatever its own state.
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(!form.SendPreview->isVisible());
        QVERIFY(!form.ShowSendPreviewAction->isChecked());
        form.ShowSendPreviewAction->setChecked(true);
        QVERIFY(form.SendPreview->isVisible());
        QVERIFY(form.Memo3->isVisible());
    }

    // A large input is looked at in steps: the label says so meanwhile, and the result is exact.
    void largeInputIsCountedInSteps()
    {
        TForm1 form;
        showPreview(form);
        form.rbUDP->click();
        form.Ported->setValue(9);
        form.WHexRb->click();
        // 4194305 digits make 2097152 pairs and leave one digit over, so the steps must not lose
        // or double a digit where they meet.
        form.Memo3->setPlainText(QString(4 * 1024 * 1024 + 1, QLatin1Char('a')));
        // Asked before the event loop runs again, so the count cannot have been finished by later
        // steps.
        QVERIFY(!form.sendPreviewer()->isReady());
        const QString sentence = previewOnceReady(form);
        QCOMPARE(form.sendPreviewer()->result().count, uint64_t(2 * 1024 * 1024));
        QVERIFY2(sentence.startsWith(
                     QStringLiteral("2097152 bytes to 127.0.0.1:9 over UDP, 259 datagrams; ")),
                 qPrintable(sentence));
        QVERIFY2(sentence.endsWith(QStringLiteral("the lone a at the end is not sent")),
                 qPrintable(sentence));
    }

    void historyBringsBackWhatSendTook()
    {
        TForm1 form;
        auto key = [&](Qt::Key k) { QTest::keyClick(form.Memo3, k, Qt::ControlModifier); };
        for (const char *message : {"first", "second", "third"}) {
            form.Memo3->setPlainText(QString::fromLatin1(message));
            form.SpeedButton1->click(); // tcp with nothing active: emptied, nothing sent
            QVERIFY(form.Memo3->toPlainText().isEmpty());
        }
        // This text is never sent, yet stepping down past the newest entry has to bring it back.
        form.Memo3->setPlainText(QStringLiteral("draft"));
        key(Qt::Key_Up);
        QCOMPARE(form.Memo3->toPlainText(), QStringLiteral("third"));
        key(Qt::Key_Up);
        key(Qt::Key_Up);
        QCOMPARE(form.Memo3->toPlainText(), QStringLiteral("first"));
        key(Qt::Key_Up); // nothing older
        QCOMPARE(form.Memo3->toPlainText(), QStringLiteral("first"));
        // From "first" the three steps down pass "second" and "third" and end at the draft; a
        // fourth changes nothing.
        key(Qt::Key_Down);
        QCOMPARE(form.Memo3->toPlainText(), QStringLiteral("second"));
        key(Qt::Key_Down);
        key(Qt::Key_Down);
        QCOMPARE(form.Memo3->toPlainText(), QStringLiteral("draft"));
        key(Qt::Key_Down);
        QCOMPARE(form.Memo3->toPlainText(), QStringLiteral("draft"));
    }

    void historyKeepsTheLastHundred()
    {
        TForm1 form;
        for (int i = 0; i < 130; ++i) {
            form.Memo3->setPlainText(QString::number(i));
            form.SpeedButton1->click();
        }
        // The entries are 0 to 129, and the last hundred begin at 30. With 150 steps up, more than
        // were sent, a history without the limit would end at 0.
        for (int i = 0; i < 150; ++i)
            QTest::keyClick(form.Memo3, Qt::Key_Up, Qt::ControlModifier);
        QCOMPARE(form.Memo3->toPlainText(), QStringLiteral("30"));
    }

    // The echo is the byte string that goes out: what code page 1251 lacks shows as "?".
    void echoShowsTheBytesSent()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TForm1 form;
        form.Ported->setValue(server.serverPort());
        form.ActiveCb->click();
        // Both sides are waited for, since the window and the listening server learn of the
        // connection separately.
        QVERIFY(QTest::qWaitFor([&] { return form.cs->Active() && server.hasPendingConnections(); },
                                PeerWaitMs));
        QTcpSocket *peer = server.nextPendingConnection();
        form.CheckBox3->setChecked(true);
        form.Memo3->setPlainText(QString::fromUtf8("a€日"));
        form.SpeedButton1->click();
        QVERIFY(QTest::qWaitFor([&] { return peer->bytesAvailable() >= 3; }, PeerWaitMs));
        // a is 61, the euro sign is 88, and the third character is replaced by a question mark,
        // 3F.
        QCOMPARE(peer->readAll(), QByteArray("\x61\x88\x3F"));
        QCOMPARE(form.Memo1->text(), QString::fromUtf8("a€?"));
    }
};

// Supplies main() with a QApplication; the .moc include that follows is needed because the
// Q_OBJECT class is defined in a source file.
QTEST_MAIN(SendPreviewWindowTest)
#include "test_sendpreview.moc"
