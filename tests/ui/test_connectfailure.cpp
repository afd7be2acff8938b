#include "arealines.h"
#include "dialogrecorder.h"
#include "hosttext.h"
#include "mainwindow.h"
#include "outputmemo.h"
#include "rawtcp.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QTcpServer>
#include <QTest>

using namespace testpeers;

// A connection attempt that fails says why, in the Log or in the default error dialog.
class ConnectFailureTest : public QObject
{
    Q_OBJECT

private slots:
    // Host texts that fail on this machine without asking any name server: refused ports of
    // both loopbacks, an empty host, a scope that names no interface and a label longer than
    // DNS allows. With the Log's details off it holds exactly the connection lines; the details
    // add why and what was tried ("%1" stands for the port).
    void attemptFailureLogsTheReason_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("refusedPort");
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<QString>("detail");
        QTest::newRow("a refused port logs exactly one line")
            << "127.0.0.1" << true << QStringList{"Error connecting to:  ()"}
            << "Tried 127.0.0.1:%1: Connection refused (111)";
        QTest::newRow("an empty host")
            << "" << false << QStringList{"Error connecting to:  ()", "Disconnected from:  ()"}
            << "No host name given";
        QTest::newRow("a refused port on ::1 logs exactly one line")
            << "::1" << true << QStringList{"Error connecting to:  ()"}
            << "Tried [::1]:%1: Connection refused (111)";
        QTest::newRow("an IPv6 address whose scope names no interface")
            << "fe80::1%drelmon-no-if" << false
            << QStringList{"Error connecting to:  ()", "Disconnected from:  ()"}
            << "Tried fe80::1%drelmon-no-if:%1: Host not found, unknown scope, no such interface "
               "on this machine";
        const QString longName(64, QLatin1Char('n'));
        QTest::newRow("a label longer than any DNS label")
            << longName << false
            << QStringList{"Error connecting to:  ()", "Disconnected from:  ()"}
            << "Tried " + longName + ":%1: Host not found, no address of either family (";
    }

    void attemptFailureLogsTheReason()
    {
        QFETCH(QString, host);
        QFETCH(bool, refusedPort);
        QFETCH(QStringList, log);
        QFETCH(QString, detail);
        if (host.contains(u':') && refusedPort && !tcpIpv6LoopbackAvailable())
            QSKIP("no TCP socket can listen on ::1 here");
        DialogRecorder dialogs;
        TForm1 form;
        form.Iped->setText(host);
        const ClosedTcpPort closed;
        const quint16 port = refusedPort ? closed.port() : 9;
        form.Ported->setValue(port);
        form.ActiveCb->click();
        QVERIFY(QTest::qWaitFor([&] { return !form.ActiveCb->isChecked(); }, PeerWaitMs));
        QTest::qWait(50); // anything more would follow through the event loop at once
        QCOMPARE(linesOf(form.Memo2), log);
        QVERIFY(dialogs.shown.isEmpty());

        // The details: the time and the host and port tried before the error line, the reason
        // under it.
        form.Memo2->setShowDetails(true);
        const QStringList shown = linesOf(form.Memo2);
        QCOMPARE(shown.size(), log.size() + 1);
        const QString tried =
            host.isEmpty() ? QString() : drelmon::HostText::attemptText(host, port);
        QVERIFY2(shown[0].endsWith(tried + (tried.isEmpty() ? "" : "  ") + log[0]),
                 qPrintable(shown[0]));
        // The resolver's own words follow a name's "Host not found, ".
        QVERIFY2(shown[1].trimmed().startsWith(detail.arg(port)), qPrintable(shown[1]));
        form.Memo2->setShowDetails(false);
        QCOMPARE(linesOf(form.Memo2), log);
    }

    // A connect that fails at once after the look-up: the client closes its socket (its
    // disconnect is logged and Active unchecked) and the socket error naming "connect" goes to
    // the default error dialog; no error line, as no error event carried it.
    void connectFailingAtOnceClosesAndShowsTheError()
    {
        DialogRecorder dialogs;
        TForm1 form;
        form.Iped->setText(QStringLiteral("127.255.255.255"));
        form.Ported->setValue(9);
        form.ActiveCb->click();
        QVERIFY(QTest::qWaitFor([&] { return !form.ActiveCb->isChecked(); }, PeerWaitMs));
        QTest::qWait(50);
        QCOMPARE(linesOf(form.Memo2), QStringList{QStringLiteral("Disconnected from:  ()")});
        QCOMPARE(dialogs.shown,
                 QStringList{QStringLiteral(
                     "Windows socket error: Network is unreachable (101), on API 'connect'")});
        QVERIFY(!form.cs->Active());
        QVERIFY(!form.cs->Connecting());
    }
};

QTEST_MAIN(ConnectFailureTest)
#include "test_connectfailure.moc"
