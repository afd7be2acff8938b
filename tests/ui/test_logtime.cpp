#include "arealines.h"
#include "dialogrecorder.h"
#include "filedialog.h"
#include "mainwindow.h"
#include "outputmemo.h"
#include "serversocket.h"
#include "testbytes.h"
#include "windowserver.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTime>

#include <optional>

using testpeers::compareLines;
using testpeers::contentsOf;
using testpeers::linesOf;
using testpeers::serveClients;

namespace {

constexpr int PeerWaitMs = 20000;
// Matches twelve characters such as 09:05:07.042. This checks only the shape of a stamp;
// theTimeIsTheLocalTimeOfLogging() checks its value.
const QString Time = QStringLiteral("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d");

QString quoted(const QString &s)
{
    return QRegularExpression::escape(s);
}

} // namespace

class LogTimeTest : public QObject
{
    Q_OBJECT

    std::optional<DialogRecorder> m_dialogs;

private slots:
    // Runs before each test and each data row, so dialogs recorded in one cannot be counted in the
    // next.
    void init() { m_dialogs.emplace(); }
    // Runs after failed tests too. A sink can hold references to local variables of its test, so
    // it must not stay set once the test has returned.
    void cleanup()
    {
        drelmon::setSaveFileNameSink({});
        m_dialogs.reset();
    }

    void stampsStandBesideTheText_data()
    {
        QTest::addColumn<QStringList>("entries"); // "text|peer" or "text|peer|detail"
        QTest::addColumn<QStringList>("shown");   // patterns of the lines with the switch on
        QTest::addColumn<QString>("plain");

        QTest::newRow("a line without a peer")
            << QStringList{"stop udp listen|"} << QStringList{Time + "  stop udp listen"}
            << QStringLiteral("stop udp listen");
        QTest::newRow("a connection event with its peer")
            << QStringList{"Client connected: 127.0.0.1 (localhost)|127.0.0.1:50312"}
            << QStringList{Time + "  127\\.0\\.0\\.1:50312  " +
                           quoted("Client connected: 127.0.0.1 (localhost)")}
            << QStringLiteral("Client connected: 127.0.0.1 (localhost)");
        QTest::newRow("later lines of an entry are indented under its text")
            << QStringList{"first\nsecond\r\nthird|10.0.0.1:7", "next|"}
            << QStringList{Time + "  10\\.0\\.0\\.1:7  first", QString(26, u' ') + "second",
                           QString(26, u' ') + "third", Time + "  next"}
            << QStringLiteral("first\nsecond\nthird\nnext");
        QTest::newRow("empty entries keep their lines")
            << QStringList{"|", "|1.2.3.4:5"}
            << QStringList{Time + "  ", Time + "  1\\.2\\.3\\.4:5  "} << QStringLiteral("\n");
        QTest::newRow("an entry's details show under it only with the details on")
            << QStringList{"Error connecting to:  ()|127.0.0.1:777|Tried 127.0.0.1:777: "
                           "Connection refused (111)"}
            << QStringList{Time + "  127\\.0\\.0\\.1:777  " + quoted("Error connecting to:  ()"),
                           QString(29, u' ') +
                               quoted("Tried 127.0.0.1:777: Connection refused (111)")}
            << QStringLiteral("Error connecting to:  ()");
        QTest::newRow("details of several lines come after the entry's last line")
            << QStringList{"first\nsecond|1.2.3.4:5|why\nwhat", "next|"}
            << QStringList{Time + "  1\\.2\\.3\\.4:5  first", QString(25, u' ') + "second",
                           QString(25, u' ') + "why", QString(25, u' ') + "what", Time + "  next"}
            << QStringLiteral("first\nsecond\nnext");
    }

    void stampsStandBesideTheText()
    {
        QFETCH(QStringList, entries);
        QFETCH(QStringList, shown);
        QFETCH(QString, plain);

        // Appended with the switch off and turned on, or appended while it is on: the same.
        for (const bool onFirst : {false, true}) {
            OutputMemo memo;
            QVERIFY(!memo.showsDetails());
            QVERIFY(!memo.detailsAction()->isChecked());
            memo.setShowDetails(onFirst);
            for (const QString &e : entries) {
                const QStringList parts = e.split(QLatin1Char('|'));
                memo.appendLine(parts[0], parts[1], parts.value(2));
            }
            if (!onFirst) {
                QCOMPARE(memo.text().replace(QLatin1String("\r\n"), QLatin1String("\n")), plain);
                memo.detailsAction()->trigger();
            }
            QVERIFY(memo.showsDetails());
            compareLines(memo.text().split(QLatin1Char('\n')), shown);
            memo.detailsAction()->trigger();
            QVERIFY(!memo.showsDetails());
            QCOMPARE(memo.text(), plain);
        }
    }

    void theTimeIsTheLocalTimeOfLogging()
    {
        OutputMemo memo;
        memo.setShowDetails(true);
        const QTime before = QTime::currentTime();
        memo.appendLine(QStringLiteral("x"));
        const QString shown = memo.text();
        const QTime after = QTime::currentTime();
        const QTime logged = QTime::fromString(shown.left(12), QStringLiteral("hh:mm:ss.zzz"));
        QVERIFY2(logged.isValid(), qPrintable(shown));
        if (after < before)
            QSKIP("the clock passed midnight during the test");
        QVERIFY2(
            before <= logged && logged <= after,
            qPrintable(QStringLiteral("%1 is not between %2 and %3")
                           .arg(shown.left(12), before.toString(QStringLiteral("hh:mm:ss.zzz")),
                                after.toString(QStringLiteral("hh:mm:ss.zzz")))));
    }

    void contextMenuHasTheSwitchAndSaveLog()
    {
        TForm1 form;
        std::unique_ptr<QMenu> menu(form.Memo2->createContextMenu(QPoint(1, 1)));
        QStringList texts;
        for (QAction *a : menu->actions())
            texts << a->text();
        QVERIFY2(texts.contains(QStringLiteral("Show details")), qPrintable(texts.join(',')));
        QVERIFY2(!texts.contains(QStringLiteral("Show time and peer")),
                 qPrintable(texts.join(',')));
        QCOMPARE(form.Memo2->detailsAction()->objectName(), QStringLiteral("ShowDetailsAction"));
        QVERIFY2(texts.contains(QStringLiteral("Save Log\u2026")), qPrintable(texts.join(',')));
        QVERIFY(form.Memo2->detailsAction()->isCheckable());
        QVERIFY(!form.Memo2->detailsAction()->isChecked());
    }

    void twoClientsAreToldApartByThePeerColumn()
    {
        TForm1 form;
        QTcpSocket a, b;
        serveClients(form, {&a, &b});
        if (QTest::currentTestFailed())
            return;
        const QString peerA = QStringLiteral("127\\.0\\.0\\.1:%1").arg(a.localPort());
        const QString peerB = QStringLiteral("127\\.0\\.0\\.1:%1").arg(b.localPort());
        QVERIFY(a.localPort() != b.localPort());
        a.disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(ConnectedClients, 1u, PeerWaitMs);

        // Off, as at start: the Log shows its lines exactly as it always has.
        const QStringList plain = linesOf(form.Memo2);
        compareLines(plain, {quoted("Server listening..."),
                             quoted("Client connected: 127.0.0.1 (") + ".*\\)",
                             quoted("Client connected: 127.0.0.1 (") + ".*\\)",
                             quoted("Client DISconnected: 127.0.0.1 (") + ".*\\)"});

        form.Memo2->detailsAction()->trigger();
        compareLines(linesOf(form.Memo2), {Time + "  " + quoted("Server listening..."),
                                           Time + "  " + peerA + "  " + quoted(plain[1]),
                                           Time + "  " + peerB + "  " + quoted(plain[2]),
                                           Time + "  " + peerA + "  " + quoted(plain[3])});

        // A line logged while it is on has its stamp too, and off again the Log is as before.
        b.disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(ConnectedClients, 0u, PeerWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(form.Memo2).size(), 5, PeerWaitMs);
        compareLines(
            linesOf(form.Memo2).mid(4),
            {Time + "  " + peerB + "  " + quoted("Client DISconnected: 127.0.0.1 (") + ".*\\)"});
        form.Memo2->detailsAction()->trigger();
        QCOMPARE(linesOf(form.Memo2).mid(0, 4), plain);
        QVERIFY(m_dialogs->shown.isEmpty());
    }

    void clientEventsNameTheServer()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TForm1 form;
        form.Memo2->setShowDetails(true);
        form.Iped->setText(QStringLiteral("127.0.0.1"));
        form.Ported->setValue(server.serverPort());
        form.ActiveCb->click();
        QTRY_VERIFY_WITH_TIMEOUT(form.cs->Active() && server.hasPendingConnections(), PeerWaitMs);
        QTcpSocket *accepted = server.nextPendingConnection();
        accepted->disconnectFromHost();
        QTRY_VERIFY_WITH_TIMEOUT(!form.ActiveCb->isChecked(), PeerWaitMs);
        const QString peer = QStringLiteral("127\\.0\\.0\\.1:%1").arg(server.serverPort());
        compareLines(
            linesOf(form.Memo2),
            {Time + "  " + peer + "  " + quoted("connected to: 127.0.0.1 (") + ".*\\)",
             Time + "  " + peer + "  " + quoted("Disconnected from: 127.0.0.1 (") + ".*\\)"});
    }

    void saveLogWritesWhatIsShown_data()
    {
        QTest::addColumn<bool>("timeAndPeer");
        QTest::newRow("the plain Log") << false;
        QTest::newRow("with time and peer") << true;
    }

    void saveLogWritesWhatIsShown()
    {
        QFETCH(bool, timeAndPeer);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("log.txt"));
        QString asked;
        drelmon::setSaveFileNameSink([&](QWidget *, const QString &caption, const QString &) {
            asked = caption;
            return path;
        });
        TForm1 form;
        form.Memo2->appendLine(QStringLiteral("Server listening..."));
        form.Memo2->appendLine(QStringLiteral("Client connected: 127.0.0.1 (ёж)"),
                               QStringLiteral("127.0.0.1:50312"));
        form.Memo2->setShowDetails(timeAndPeer);
        auto *save = form.Memo2->findChild<QAction *>(QStringLiteral("SaveLogAction"));
        QVERIFY(save);
        save->trigger();
        QCOMPARE(asked, QStringLiteral("Save Log"));
        QTRY_VERIFY_WITH_TIMEOUT(save->isEnabled(), PeerWaitMs);
        QCOMPARE(contentsOf(path), form.Memo2->text().toUtf8() + '\n');
        QCOMPARE(form.Memo2->text().contains(QStringLiteral("127.0.0.1:50312")), timeAndPeer);
        QVERIFY(m_dialogs->shown.isEmpty());
    }

    void saveLogFailureSaysWhy()
    {
        QTemporaryDir dir;
        // The folder "gone" is not created, so the file cannot be opened. The failed save must not
        // create the folder either, which the last check confirms.
        const QString path = dir.filePath(QStringLiteral("gone/log.txt"));
        drelmon::setSaveFileNameSink(
            [&](QWidget *, const QString &, const QString &) { return path; });
        TForm1 form;
        form.Memo2->appendLine(QStringLiteral("Server listening..."));
        auto *save = form.Memo2->findChild<QAction *>(QStringLiteral("SaveLogAction"));
        save->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(m_dialogs->shown.size(), 1, PeerWaitMs);
        QCOMPARE(m_dialogs->shown.at(0),
                 QStringLiteral("Cannot save \"%1\": No such file or directory.").arg(path));
        QVERIFY(save->isEnabled());
        QVERIFY(QDir(dir.path()).isEmpty());
    }

    // An empty name is the answer of a cancelled dialog. The action is checked right after
    // trigger(), without waiting, because a cancelled save has nothing to finish.
    void cancelledDialogSavesNothing()
    {
        drelmon::setSaveFileNameSink(
            [](QWidget *, const QString &, const QString &) { return QString(); });
        TForm1 form;
        form.Memo2->appendLine(QStringLiteral("x"));
        auto *save = form.Memo2->findChild<QAction *>(QStringLiteral("SaveLogAction"));
        save->trigger();
        QVERIFY(save->isEnabled());
        // Lets delayed events run, so that a dialog opened late would still be recorded.
        QTest::qWait(20);
        QVERIFY(m_dialogs->shown.isEmpty());
    }
};

QTEST_MAIN(LogTimeTest)
#include "test_logtime.moc"
