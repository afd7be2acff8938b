#include "contentview.h"
#include "dialogrecorder.h"
#include "loopbackudp.h"
#include "mainwindow.h"
#include "outputmemo.h"
#include "rawtcp.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <optional>

using namespace testpeers;

namespace {

QStringList linesOf(OutputMemo *memo)
{
    if (memo->lineCount() == 0)
        return {};
    return memo->text().split(QLatin1Char('\n'));
}

// The Log with each connection line cut after its address, where the host name begins.
QStringList logUpToNames(TForm1 &form)
{
    QStringList lines = linesOf(form.Memo2);
    for (QString &line : lines) {
        const qsizetype name = line.indexOf(QLatin1String(" ("));
        if (name >= 0 && line.endsWith(QLatin1Char(')')))
            line.truncate(name);
    }
    return lines;
}

} // namespace

// How the window's TCP connections end: resets, given-up attempts, and what a closing
// connection still had to send.
class TcpWindowTest : public QObject
{
    Q_OBJECT

    std::optional<DialogRecorder> m_dialogs;

    void startServer(TForm1 &form)
    {
        form.Srb->click();
        form.Ported->setValue(0); // the system picks a free port
        form.ActiveCb->click();
    }

    void startClient(TForm1 &form, quint16 port)
    {
        form.Iped->setText(QStringLiteral("127.0.0.1"));
        form.Ported->setValue(port);
        form.ActiveCb->click();
    }

private slots:
    void init() { m_dialogs.emplace(); }
    void cleanup() { m_dialogs.reset(); }

    void resetFromTheServerIsAnError()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TForm1 form;
        startClient(form, server.serverPort());
        QTRY_VERIFY_WITH_TIMEOUT(form.cs->Active() && server.hasPendingConnections(), PeerWaitMs);
        QVERIFY(sendThenReset(server.nextPendingConnection(), QByteArray()));
        QTRY_VERIFY_WITH_TIMEOUT(!form.ActiveCb->isChecked(), PeerWaitMs);
        QTest::qWait(50);
        QCOMPARE(logUpToNames(form),
                 (QStringList{"connected to: 127.0.0.1", "Error connecting to: 127.0.0.1",
                              "Disconnected from: 127.0.0.1"}));
        QVERIFY(!form.cs->Active());
        QVERIFY(m_dialogs->shown.isEmpty());
    }

    void resetFromAClientIsAnErrorAndEndsIt()
    {
        TForm1 form;
        startServer(form);
        QTcpSocket staying, leaving;
        staying.connectToHost(QHostAddress::LocalHost, form.ss->LocalPort());
        QTRY_COMPARE_WITH_TIMEOUT(ConnectedClients, 1u, PeerWaitMs);
        leaving.connectToHost(QHostAddress::LocalHost, form.ss->LocalPort());
        QTRY_COMPARE_WITH_TIMEOUT(ConnectedClients, 2u, PeerWaitMs);
        QVERIFY(leaving.waitForConnected(PeerWaitMs));
        QVERIFY(sendThenReset(&leaving, QByteArrayLiteral("last words")));
        QTRY_COMPARE_WITH_TIMEOUT(ConnectedClients, 1u, PeerWaitMs);
        QTest::qWait(50);
        QCOMPARE(logUpToNames(form),
                 (QStringList{"Server listening...", "Client connected: 127.0.0.1",
                              "Client connected: 127.0.0.1", "Client error 127.0.0.1",
                              "Client DISconnected: 127.0.0.1"}));
        QCOMPARE(form.Memo1->text(), QStringLiteral("last words"));
        QCOMPARE(form.ss->ActiveConnections(), 1);
        QVERIFY(form.ActiveCb->isChecked());
        QVERIFY(m_dialogs->shown.isEmpty());
    }

    void abandonedAttemptLeavesWhatFollowsAlone_data()
    {
        QTest::addColumn<bool>("toUdp");
        QTest::newRow("Active unchecked, then the server started") << false;
        QTest::newRow("udp chosen, then listening started") << true;
    }

    void abandonedAttemptLeavesWhatFollowsAlone()
    {
        QFETCH(bool, toUdp);
        FullListener unanswering;
        TForm1 form;
        startClient(form, unanswering.port);
        QTest::qWait(100); // the look-up answers; the connection attempt goes unanswered
        QVERIFY(form.ActiveCb->isChecked());
        if (toUdp) {
            form.rbUDP->click();
            quint16 port = 0;
            {
                LoopbackUdp probe; // a free port, given back at once
                port = probe.port();
            }
            form.Ported->setValue(port);
            form.ActiveCb->click();
            QVERIFY(form.endpoint()->IsListening());
        } else {
            form.ActiveCb->click();
            QVERIFY(!form.ActiveCb->isChecked());
            startServer(form);
            QVERIFY(form.ss->Active());
        }
        // Room in the queue: an attempt still alive would connect at its next SYN (after about
        // a second) and its end would uncheck Active.
        QCOMPARE(unanswering.acceptAll(), 1);
        QTest::qWait(2500);
        QCOMPARE(unanswering.acceptAll(), 0);
        QVERIFY(form.ActiveCb->isChecked());
        if (toUdp)
            QVERIFY(form.endpoint()->IsListening());
        else
            QVERIFY(form.ss->Active());
        QCOMPARE(linesOf(form.Memo2), toUdp ? QStringList{} : QStringList{"Server listening..."});
        QVERIFY(m_dialogs->shown.isEmpty());
    }

    void closingTellsWhatThePeerNeverTook_data()
    {
        QTest::addColumn<bool>("server");
        QTest::newRow("the client is switched off") << false;
        QTest::newRow("the server is stopped") << true;
    }

    void closingTellsWhatThePeerNeverTook()
    {
        QFETCH(bool, server);
        TForm1 form;
        form.cs->setCloseTimeout(300);
        form.ss->setCloseTimeout(300);
        int peer = -1;
        TCustomWinSocket *connection = nullptr;
        if (server) {
            startServer(form);
            peer = rawConnect(form.ss->LocalPort());
            QTRY_COMPARE_WITH_TIMEOUT(form.ss->ActiveConnections(), 1, PeerWaitMs);
            connection = form.ss->Connections(0);
        } else {
            quint16 port = 0;
            const int listening = rawListener(port);
            startClient(form, port);
            QTRY_VERIFY_WITH_TIMEOUT(form.cs->Active(), PeerWaitMs);
            peer = ::accept(listening, nullptr, nullptr);
            ::close(listening);
            connection = form.cs->Socket();
        }
        // The peer never reads, so most of this stays queued.
        const QByteArray sent = pattern(16 * 1024 * 1024);
        QCOMPARE(connection->SendText(sent), sent.size());
        QTest::qWait(100);
        form.ActiveCb->click();
        const QStringList atClose = linesOf(form.Memo2);
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(form.Memo2).size(), atClose.size() + 1, PeerWaitMs);
        const QString last = linesOf(form.Memo2).last();
        QVERIFY2(last.startsWith(QLatin1String("Not delivered to 127.0.0.1: ")) &&
                     last.endsWith(QLatin1String(" bytes")),
                 qPrintable(last));
        const qint64 undelivered = last.section(QLatin1Char(' '), 4, 4).toLongLong();
        QByteArray received;
        int end = -1;
        QVERIFY(readToEnd(peer, received, end));
        ::close(peer);
        QCOMPARE(end, ECONNRESET);
        QCOMPARE(received.size() + undelivered, sent.size());
        if (!server)
            QVERIFY(atClose.last().startsWith(QLatin1String("Disconnected from: 127.0.0.1")));
        QVERIFY(m_dialogs->shown.isEmpty());
    }
};

QTEST_MAIN(TcpWindowTest)
#include "test_tcpwindow.moc"
