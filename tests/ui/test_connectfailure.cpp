#include "arealines.h"
#include "dialogrecorder.h"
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
    // Host texts that fail on this machine without asking any name server: an empty one, an
    // IPv6 literal (no IPv4 address to connect to) and a label longer than DNS allows.
    void attemptFailureLogsTheReason_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("refusedPort");
        QTest::addColumn<QStringList>("log");
        QTest::newRow("a refused port")
            << "127.0.0.1" << true
            << QStringList{"Error connecting to:  ()", "Connection refused (111)"};
        QTest::newRow("an empty host")
            << "" << false
            << QStringList{"Error connecting to:  ()", "Host not found: no host name given",
                           "Disconnected from:  ()"};
        QTest::newRow("an IPv6 literal")
            << "::1" << false
            << QStringList{"Error connecting to:  ()", "Host not found: ::1",
                           "Disconnected from:  ()"};
        const QString longName(64, QLatin1Char('n'));
        QTest::newRow("a label longer than any DNS label")
            << longName << false
            << QStringList{"Error connecting to:  ()", "Host not found: " + longName,
                           "Disconnected from:  ()"};
    }

    void attemptFailureLogsTheReason()
    {
        QFETCH(QString, host);
        QFETCH(bool, refusedPort);
        QFETCH(QStringList, log);
        DialogRecorder dialogs;
        TForm1 form;
        form.Iped->setText(host);
        const ClosedTcpPort closed;
        form.Ported->setValue(refusedPort ? closed.port() : 9);
        form.ActiveCb->click();
        QVERIFY(QTest::qWaitFor([&] { return !form.ActiveCb->isChecked(); }, PeerWaitMs));
        QTest::qWait(50); // anything more would follow through the event loop at once
        QCOMPARE(linesOf(form.Memo2), log);
        QVERIFY(dialogs.shown.isEmpty());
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
