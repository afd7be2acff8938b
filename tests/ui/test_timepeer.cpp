#include "arealines.h"
#include "contentview.h"
#include "dialogrecorder.h"
#include "loopbackudp.h"
#include "mainwindow.h"
#include "serversocket.h"
#include "timecolumn.h"
#include "windowserver.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QClipboard>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QTcpSocket>
#include <QToolButton>
#include <QTest>

#include <optional>

using testpeers::compareLines;
using testpeers::serveClients;

namespace {

using Received = drelmon::ContentOrigin::Received;
constexpr int PeerWaitMs = 20000;
const QString Time = QStringLiteral("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d");
const int Width = int(drelmon::TimeColumn::Width);

// The column of one entry's first row: its time, two spaces, its peer padded to the column.
QString column(const QString &peer)
{
    return Time + QStringLiteral("  ") + QRegularExpression::escape(peer) +
           QString(Width - 14 - int(peer.size()), u' ');
}

QString accessibleText(ContentView *view)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(view);
    if (!iface || !iface->textInterface())
        return QStringLiteral("<no text interface>");
    return iface->textInterface()->text(0, iface->textInterface()->characterCount());
}

} // namespace

class TimePeerTest : public QObject
{
    Q_OBJECT

    std::optional<DialogRecorder> m_dialogs;

private slots:
    void init() { m_dialogs.emplace(); }
    void cleanup() { m_dialogs.reset(); }

    void offAtFirstAndInTheContextMenu()
    {
        TForm1 form;
        QVERIFY(!form.Memo1->showsTimeAndPeer());
        QAction *a = form.Memo1->timeAndPeerAction();
        QVERIFY(a->isCheckable());
        QVERIFY(!a->isChecked());
        QCOMPARE(a->text(), QStringLiteral("Show time and peer"));
        QCOMPARE(a->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_T));
    }

    void ctrlTTogglesTheColumnWhileTheAreaHasFocus()
    {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.Memo1->appendText("abc", false);
        form.Memo1->setFocus();
        QTRY_VERIFY(form.Memo1->hasFocus());
        QTest::keyClick(form.Memo1, Qt::Key_T, Qt::ControlModifier);
        QVERIFY(form.Memo1->showsTimeAndPeer());
        QCOMPARE(form.Memo1->text(), QString(Width, u' ') + QStringLiteral("abc"));
        QTest::keyClick(form.Memo1, Qt::Key_T, Qt::ControlModifier);
        QVERIFY(!form.Memo1->showsTimeAndPeer());
        QCOMPARE(form.Memo1->text(), QStringLiteral("abc"));
    }

    // Server mode, two real clients: each entry names the client it came from, echoes are
    // "sent", the rows after an entry's first are indented under it.
    void twoClientsAreToldApartByTheColumn()
    {
        TForm1 form;
        form.show();
        QTcpSocket a, b;
        serveClients(form, {&a, &b});
        if (QTest::currentTestFailed())
            return;

        a.write("[hello from A]\r\nsecond line");
        QVERIFY(a.waitForBytesWritten(PeerWaitMs));
        QTRY_VERIFY_WITH_TIMEOUT(form.Memo1->text().contains(QLatin1String("second line")),
                                 PeerWaitMs);
        b.write("[hello from B]");
        QVERIFY(b.waitForBytesWritten(PeerWaitMs));
        QTRY_VERIFY_WITH_TIMEOUT(form.Memo1->text().contains(QLatin1String("from B")), PeerWaitMs);
        // Off: the area shows what it always showed.
        QCOMPARE(form.Memo1->text(), QStringLiteral("[hello from A]\nsecond line\n[hello from B]"));

        form.Memo1->timeAndPeerAction()->trigger();
        const QString peerA = QStringLiteral("127.0.0.1:%1").arg(a.localPort());
        const QString peerB = QStringLiteral("127.0.0.1:%1").arg(b.localPort());
        compareLines(form.Memo1->text().split(u'\n'),
                     {column(peerA) + QRegularExpression::escape("[hello from A]"),
                      QString(Width, u' ') + "second line",
                      column(peerB) + QRegularExpression::escape("[hello from B]")});

        // What the window sends and shows is "sent".
        form.CheckBox3->setChecked(true);
        form.Memo3->setPlainText(QStringLiteral("to all"));
        form.SpeedButton1->click();
        const QStringList lines = form.Memo1->text().split(u'\n');
        compareLines(lines.mid(3), {column(QStringLiteral("sent")) + "to all"});
        QVERIFY2(m_dialogs->shown.isEmpty(), qPrintable(m_dialogs->shown.join(u'\n')));
    }

    // The echo's origin says whether anything went out: "not sent" when nothing did.
    void echoSaysWhetherTheMessageWentOut_data()
    {
        QTest::addColumn<bool>("udp");
        QTest::addColumn<bool>("hex");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("peer");
        QTest::newRow("tcp with nothing connected") << false << false << "127.0.0.1"
                                                    << "not sent";
        QTest::newRow("hex without a complete pair") << true << true << "127.0.0.1"
                                                     << "not sent";
        QTest::newRow("udp with the IP box emptied") << true << false << ""
                                                     << "not sent";
        QTest::newRow("udp to a peer") << true << false << "127.0.0.1"
                                       << "sent";
    }

    void echoSaysWhetherTheMessageWentOut()
    {
        QFETCH(bool, udp);
        QFETCH(bool, hex);
        QFETCH(QString, host);
        QFETCH(QString, peer);
        testpeers::LoopbackUdp receiver;
        TForm1 form;
        if (udp)
            form.rbUDP->click();
        if (hex)
            form.WHexRb->click();
        form.Iped->setText(host);
        form.Ported->setValue(receiver.port());
        form.CheckBox3->setChecked(true);
        form.Memo1->timeAndPeerAction()->trigger();
        form.Memo3->setPlainText(QStringLiteral("4"));
        form.SpeedButton1->click();
        compareLines(form.Memo1->text().split(u'\n'), {column(peer) + "4"});
        if (peer == QLatin1String("sent"))
            QCOMPARE(receiver.receiveRunning(PeerWaitMs), QByteArray("4"));
        m_dialogs->shown.clear();
    }

    // With the column on, what the screen shows, Copy gives and assistive technology reads is
    // one text; a hex row stays 65 characters after the column.
    void theColumnIsPartOfWhatTheAreaShows()
    {
        ContentView view;
        view.resize(900, 300);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const std::uint32_t peer = view.peerId("10.1.2.3:4567");
        view.appendHex(QByteArray(20, 'x'), {1000, peer, Received::Stream});
        view.appendText("one\r\ntwo", true, {2000, view.peerId("10.1.2.3:4567"), Received::Stream});
        view.setShowTimeAndPeer(true);
        view.flush();
        const QStringList lines = view.text().split(u'\n');
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0].size(), Width + 65);
        QVERIFY2(lines[0].mid(14).startsWith(QLatin1String("10.1.2.3:4567 ")),
                 qPrintable(lines[0]));
        QCOMPARE(lines[1].left(Width), QString(Width, u' '));
        QCOMPARE(lines[1].mid(Width, 2), QStringLiteral("78"));
        QCOMPARE(lines[3], QString(Width, u' ') + QStringLiteral("two]"));

        view.selectAll();
        view.copy();
        QCOMPARE(QApplication::clipboard()->text(), view.text());
        QCOMPARE(accessibleText(&view), view.text());
        // The cell of the hex row's first digit is after the column, on the first line.
        const QRect first = view.characterRect(Width);
        const QRect column0 = view.characterRect(0);
        QCOMPARE(first.top(), column0.top());
        QVERIFY(first.left() > column0.left());

        // Back off: the text is as before, the selection still covers it.
        view.setShowTimeAndPeer(false);
        QCOMPARE(view.text().split(u'\n')[0].size(), 65);
        QCOMPARE(accessibleText(&view), view.text());
    }

    // A row wider than the area wraps with its later screen lines under its text.
    void wrappedLinesStartUnderTheText()
    {
        ContentView view;
        view.resize(478, 300);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.appendHex(QByteArray(16, 'x'), {1, view.peerId("1.2.3.4:5"), Received::Stream});
        view.setShowTimeAndPeer(true);
        view.flush();
        const int cols = view.columns();
        QVERIFY2(cols > Width && cols < Width + 65, qPrintable(QString::number(cols)));
        const QRect text = view.characterRect(Width);   // the row's first digit
        const QRect wrapped = view.characterRect(cols); // the first character of line two
        QCOMPARE(wrapped.left(), text.left());
        QCOMPARE(wrapped.top(), text.top() + text.height());
        QCOMPARE(view.characterAt(wrapped.center()), qint64(cols));
    }

    // The caret stays on its character when the column comes and goes.
    void theCaretKeepsItsCharacter()
    {
        ContentView view;
        view.appendText("abc\ndef", false, {5, view.peerId("1.2.3.4:5")});
        view.setCursorPosition(5); // before 'e'
        view.setShowTimeAndPeer(true);
        QCOMPARE(view.textRange(view.cursorPosition(), view.cursorPosition() + 1),
                 QStringLiteral("e"));
        view.setShowTimeAndPeer(false);
        QCOMPARE(view.cursorPosition(), 5);
    }

    // Typing with the column on edits the row, never the column; the typed row is "typed".
    void typingEditsTheRowNotTheColumn()
    {
        ContentView view;
        view.appendText("abc", false, {5, view.peerId("1.2.3.4:5")});
        view.setShowTimeAndPeer(true);
        view.setCursorPosition(Width + 1);
        QTest::keyClicks(&view, QStringLiteral("X"));
        const QString row = view.text();
        QCOMPARE(row.mid(Width), QStringLiteral("aXbc"));
        QVERIFY2(row.mid(14).startsWith(QLatin1String("typed ")), qPrintable(row));
        QCOMPARE(view.textRange(view.cursorPosition(), view.cursorPosition() + 1),
                 QStringLiteral("b"));
        view.setShowTimeAndPeer(false);
        QCOMPARE(view.text(), QStringLiteral("aXbc"));
    }
};

QTEST_MAIN(TimePeerTest)

#include "test_timepeer.moc"
