#include "arealines.h"
#include "contentview.h"
#include "dialogrecorder.h"
#include "mainwindow.h"
#include "outputmemo.h"
#include "rawtcp.h"
#include "sendpreviewer.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QToolButton>

#include <memory>
#include <optional>

using namespace testpeers;

namespace {

// The Log with each connection line cut after its address, where the host name begins.
QStringList logUpToNames(TForm1 &form)
{
    QStringList lines = linesOf(form.Memo2);
    for (QString &line : lines) {
        const qsizetype name = line.indexOf(QLatin1String(" ("));
        // Both the opening and the closing bracket are required, so a line that merely contains "
        // (" stays whole. Any other line that ends in a bracketed part, such as an error number,
        // is cut too.
        if (name >= 0 && line.endsWith(QLatin1Char(')')))
            line.truncate(name);
    }
    return lines;
}

void setPort(TForm1 &form, int port)
{
    form.Ported->setValue(port);
}

void typeInput(TForm1 &form, const QString &text)
{
    form.Memo3->setPlainText(text);
}

// Bytes shown by the hex dump lines of the Content area, header lines skipped.
QByteArray bytesOfHexLines(const QStringList &lines)
{
    QByteArray bytes;
    for (const QString &line : lines) {
        // Header lines can be long enough to pass the length test, so they are also recognised by
        // their beginning.
        if (line.size() < 50 || line.startsWith(QLatin1String("UDPClient ")))
            continue;
        // Each byte takes three columns, two digits and a space: group 2 is read from columns 6
        // and 7, and sixteen groups fill 48 columns. A blank group marks the end of a short last
        // line.
        for (int g = 0; g < 16; ++g) {
            const QString group = line.mid(g * 3, 2);
            if (group.trimmed().isEmpty())
                break;
            bytes.append(char(group.toInt(nullptr, 16)));
        }
    }
    return bytes;
}

} // namespace

// The window's TCP client and server: what they show, send and log, and how their connections
// end (resets, given-up attempts, what a closing connection still had to send).
class TcpWindowTest : public QObject
{
    Q_OBJECT

    std::optional<DialogRecorder> m_dialogs;

    void startServer(TForm1 &form)
    {
        // The mode is chosen before Active is clicked, because the click starts whatever mode is
        // selected. Callers read the real port from ss->LocalPort() afterwards.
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

    // Connects the window as TCP client to server and returns the server's side.
    QTcpSocket *connectClient(TForm1 &form, QTcpServer &server)
    {
        // Returns null if either side misses its 5 seconds, so callers check the pointer first.
        // The socket belongs to the server object: do not delete it, and do not use it after the
        // server is gone.
        form.Iped->setText(QStringLiteral("127.0.0.1"));
        setPort(form, server.serverPort());
        form.ActiveCb->click();
        // The client's look-up and connect run on this event loop: wait by spinning it.
        if (!QTest::qWaitFor([&] { return server.hasPendingConnections(); }, 5000))
            return nullptr;
        QTcpSocket *peer = server.nextPendingConnection();
        // The server can see the connection before the window does; sending earlier would depend
        // on timing.
        if (!QTest::qWaitFor([&] { return form.cs->Active(); }, 5000))
            return nullptr;
        return peer;
    }

private slots:
    // A new recorder for each test and each data row, so the checks on shown dialogs see that run
    // alone.
    void init() { m_dialogs.emplace(); }
    void cleanup() { m_dialogs.reset(); }

    void tcpClientShowsWhatTheServerSends()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TForm1 form;
        QTcpSocket *peer = connectClient(form, server);
        QVERIFY(peer);
        QTRY_VERIFY(form.Memo2->text().startsWith(QStringLiteral("connected to: 127.0.0.1 (")));
        QVERIFY(form.ActiveCb->isChecked());

        peer->write("hello");
        QTRY_COMPARE(form.Memo1->text(), QStringLiteral("hello"));

        // Hex: 20000 bytes arrive in read steps of at most 8192 bytes; all are shown.
        form.SpeedButton2->click();
        form.Rhexrb->click();
        // i * 7 alone would repeat every 256 bytes; the added i / 256 makes the blocks differ.
        // Byte 0 is 0 and byte 8192 is 32, so a lost or doubled read step shows up in the
        // comparison.
        QByteArray data(20000, '\0');
        for (int i = 0; i < data.size(); ++i)
            data[i] = char(i * 7 + i / 256);
        peer->write(data);
        // Waits for the size first and compares the content once, after everything has arrived.
        QTRY_COMPARE_WITH_TIMEOUT(bytesOfHexLines(linesOf(form.Memo1)).size(), data.size(), 10000);
        QCOMPARE(bytesOfHexLines(linesOf(form.Memo1)), data);
        // Sixteen groups take 48 columns, which leaves 17 of the 65 for the rest of a full line.
        for (const QString &line : linesOf(form.Memo1))
            QVERIFY2(line.size() <= 65, qPrintable(line));
        QVERIFY(linesOf(form.Memo1).size() >= 1250); // at least ceil(20000 / 16)

        // The server ends the connection: one disconnect line, Active unchecks itself.
        peer->disconnectFromHost();
        QTRY_VERIFY(!form.ActiveCb->isChecked());
        const QStringList log = linesOf(form.Memo2);
        // The connect line and the disconnect line: an orderly end by the server adds no error
        // line.
        QCOMPARE(log.size(), 2);
        QVERIFY2(log[1].startsWith(QStringLiteral("Disconnected from: 127.0.0.1 (")),
                 qPrintable(log[1]));
        QVERIFY(m_dialogs->shown.isEmpty());
    }

    // Bytes read from the kernel together and shown in several read steps carry the time they
    // left the kernel, however long the window took to get to the later steps.
    void readStepsKeepTheTimeTheirBytesArrived()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TForm1 form;
        form.Rhexrb->click();
        QTcpSocket *peer = connectClient(form, server);
        QVERIFY(peer);
        constexpr unsigned long BusyMs = 400;
        int steps = 0;
        // The window is busy after its first step, as under a slow repaint.
        form.cs->OnRead = [&](QObject *s, TCustomWinSocket *k) {
            form.csRead(s, k);
            if (++steps == 1)
                QThread::msleep(BusyMs);
        };
        // One write on loopback is one segment: the first read ahead takes all of it, and the
        // hex steps of 8192 bytes show it in three entries.
        peer->write(QByteArray(20000, 'x'));
        QVERIFY(peer->waitForBytesWritten(PeerWaitMs));
        QThread::msleep(50);
        const drelmon::ContentStore &store = form.Memo1->store();
        QTRY_COMPARE_WITH_TIMEOUT(store.endEntry() - store.firstEntry(), 3u, PeerWaitMs);
        const qint64 first = store.entry(store.firstEntry()).origin.timeMs;
        for (std::uint64_t e = store.firstEntry(); e < store.endEntry(); ++e) {
            const qint64 at = store.entry(e).origin.timeMs;
            QVERIFY2(at - first < qint64(BusyMs) / 2,
                     qPrintable(QStringLiteral("entry %1 at +%2 ms").arg(e).arg(at - first)));
        }
        QCOMPARE(steps, 3);
    }

    void controlBytesDoNotHideTheRestOfATextEntry()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TForm1 form;
        form.CheckBox4->setChecked(true);
        QTcpSocket *peer = connectClient(form, server);
        QVERIFY(peer);
        // The length is given because the data contains a zero byte, where a plain C string would
        // end. The literal is split so that the c is not read as part of the hex escape.
        peer->write(QByteArray("a\0b\x01"
                               "c",
                               5));
        // Control bytes appear as the Unicode control pictures, U+2400 plus the byte value, and
        // the brackets enclose the whole entry.
        QTRY_COMPARE(form.Memo1->text(), QString::fromUtf8("[a\u2400b\u2401c]"));
    }

    void tcpClientDisconnectByTheUser()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TForm1 form;
        QTcpSocket *peer = connectClient(form, server);
        QVERIFY(peer);
        QTRY_COMPARE(form.Memo2->lineCount(), 1);
        // Switching off takes effect inside the click, so the state and the log are checked
        // without waiting; only the peer needs the event loop to notice.
        form.ActiveCb->click();
        QVERIFY(!form.cs->Active());
        const QStringList log = linesOf(form.Memo2);
        QCOMPARE(log.size(), 2);
        QVERIFY(log[1].startsWith(QStringLiteral("Disconnected from: 127.0.0.1 (")));
        QTRY_COMPARE(peer->state(), QAbstractSocket::UnconnectedState);
    }

    void tcpClientToAPortWhereNothingListens()
    {
        const ClosedTcpPort closed;
        TForm1 form;
        setPort(form, closed.port());
        form.ActiveCb->click();
        QVERIFY(form.ActiveCb->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(!form.ActiveCb->isChecked(), 10000);
        QTest::qWait(50);
        QCOMPARE(linesOf(form.Memo2), QStringList{QStringLiteral("Error connecting to:  ()")});
        QVERIFY(m_dialogs->shown.isEmpty());
    }

    // An error handler that leaves the code set: the component hands the error on as a value
    // and the window shows the socket error message in the default error dialog, after the
    // event and everything it raised.
    void errorCodeLeftSetReachesTheDefaultErrorDialog()
    {
        const ClosedTcpPort closed;
        TForm1 form;
        QStringList seen;
        form.cs->OnError = [&](QObject *, TCustomWinSocket *, TErrorEvent, int &) {
            seen << QStringLiteral("error, dialogs: %1").arg(m_dialogs->shown.size());
        };
        setPort(form, closed.port());
        form.ActiveCb->click();
        QTRY_COMPARE_WITH_TIMEOUT(m_dialogs->shown.size(), 1, PeerWaitMs);
        QCOMPARE(seen, QStringList{QStringLiteral("error, dialogs: 0")});
        QCOMPARE(m_dialogs->shown,
                 QStringList{"Windows socket error: Connection refused (111), on API 'connect'"});
        QCOMPARE(m_dialogs->kinds, QList<drelmon::DialogKind>{drelmon::DialogKind::Error});
    }

    void tcpClientWithAnEmptyHost()
    {
        TForm1 form;
        form.Iped->clear();
        form.ActiveCb->click();
        QVERIFY(!form.ActiveCb->isChecked());
        QCOMPARE(linesOf(form.Memo2), (QStringList{QStringLiteral("Error connecting to:  ()"),
                                                   QStringLiteral("Disconnected from:  ()")}));
        QVERIFY(m_dialogs->shown.isEmpty());
    }

    void tcpClientSendsTextWithLineEnds()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TForm1 form;
        QTcpSocket *peer = connectClient(form, server);
        QVERIFY(peer);
        form.CheckBox1->setChecked(true);
        form.CheckBox2->setChecked(true);
        form.CheckBox3->setChecked(true);
        typeInput(form, QStringLiteral("abc"));
        form.SpeedButton1->click();
        QVERIFY(form.Memo3->toPlainText().isEmpty());
        // Three letters, CR and LF make 5 bytes.
        QTRY_COMPARE(peer->bytesAvailable(), 5);
        QCOMPARE(peer->readAll(), QByteArray("abc\r\n"));
        // The echo in the Content area reads "abc", although the CR and LF went out as well.
        QCOMPARE(form.Memo1->text(), QStringLiteral("abc"));
    }

    void tcpSendHandsOverEveryByte()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TForm1 form;
        QTcpSocket *peer = connectClient(form, server);
        QVERIFY(peer);
        // Far more than the kernel takes at once while the peer does not read.
        QString big(3 * 1024 * 1024, QLatin1Char('x'));
        // The different last character proves that the tail arrived, not just the right amount.
        big.append(QLatin1Char('!'));
        typeInput(form, big);
        form.SpeedButton1->click();
        QByteArray got;
        // The comma expression reads on every poll, which makes room for the window to send more;
        // the outer brackets keep the macro from seeing two arguments.
        QTRY_VERIFY_WITH_TIMEOUT((got += peer->readAll(), got.size() >= big.size()), 20000);
        QCOMPARE(got.size(), big.size());
        QVERIFY(got.endsWith('!'));
    }

    // One listening socket serves both families: an IPv4 and an IPv6 client at once, each
    // named as it is (the IPv4 one never as ::ffff:127.0.0.1), and a send reaches both.
    void tcpServerServesBothFamiliesAtOnce()
    {
        if (!tcpIpv6LoopbackAvailable())
            QSKIP("no TCP socket can listen on ::1 here");
        TForm1 form;
        startServer(form);
        QVERIFY(form.ss->Active());
        const quint16 port = form.ss->LocalPort();
        QTcpSocket v4, v6;
        v4.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(v4.waitForConnected(PeerWaitMs));
        QTRY_COMPARE_WITH_TIMEOUT(ConnectedClients, 1u, PeerWaitMs);
        v6.connectToHost(QHostAddress::LocalHostIPv6, port);
        QVERIFY(v6.waitForConnected(PeerWaitMs));
        QTRY_COMPARE_WITH_TIMEOUT(ConnectedClients, 2u, PeerWaitMs);
        QCOMPARE(logUpToNames(form), (QStringList{QStringLiteral("Server listening..."),
                                                  QStringLiteral("Client connected: 127.0.0.1"),
                                                  QStringLiteral("Client connected: ::1")}));

        typeInput(form, QStringLiteral("to both"));
        form.SpeedButton1->click();
        for (QTcpSocket *c : {&v4, &v6}) {
            QTRY_COMPARE_WITH_TIMEOUT(c->bytesAvailable(), 7, PeerWaitMs);
            QCOMPARE(c->readAll(), QByteArray("to both"));
        }
        v6.write("from six");
        v4.write("from four");
        QTRY_VERIFY_WITH_TIMEOUT(form.Memo1->text().contains(QStringLiteral("from four")) &&
                                     form.Memo1->text().contains(QStringLiteral("from six")),
                                 PeerWaitMs);

        // The details and the Content area's column name each peer one way.
        form.Memo2->setShowDetails(true);
        form.Memo1->setShowTimeAndPeer(true);
        const QString log = form.Memo2->text(), content = form.Memo1->text();
        QVERIFY2(
            log.contains(
                QStringLiteral("127.0.0.1:%1  Client connected: 127.0.0.1 (").arg(v4.localPort())),
            qPrintable(log));
        QVERIFY2(
            log.contains(QStringLiteral("[::1]:%1  Client connected: ::1 (").arg(v6.localPort())),
            qPrintable(log));
        QVERIFY2(content.contains(QStringLiteral("[::1]:%1").arg(v6.localPort())),
                 qPrintable(content));
        QVERIFY2(!log.contains(QStringLiteral("::ffff:")) &&
                     !content.contains(QStringLiteral("::ffff:")),
                 qPrintable(log + content));
        QVERIFY(m_dialogs->shown.isEmpty());
    }

    void tcpClientConnectsToAServerOnTheIPv6LoopbackAlone()
    {
        if (!tcpIpv6LoopbackAvailable())
            QSKIP("no TCP socket can listen on ::1 here");
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHostIPv6, 0));
        TForm1 form;
        form.Iped->setText(QStringLiteral("::1"));
        setPort(form, server.serverPort());
        form.ActiveCb->click();
        QTRY_VERIFY_WITH_TIMEOUT(form.cs->Active() && server.hasPendingConnections(), PeerWaitMs);
        QTcpSocket *peer = server.nextPendingConnection();
        QCOMPARE(logUpToNames(form), QStringList{QStringLiteral("connected to: ::1")});
        form.Memo2->setShowDetails(true);
        QVERIFY2(form.Memo2->text().contains(
                     QStringLiteral("[::1]:%1  connected to: ::1 (").arg(server.serverPort())),
                 qPrintable(form.Memo2->text()));
        peer->write("hello over six");
        QTRY_COMPARE_WITH_TIMEOUT(form.Memo1->text(), QStringLiteral("hello over six"), PeerWaitMs);
        // The send preview names the server as every other place does.
        form.ShowSendPreviewAction->setChecked(true);
        typeInput(form, QStringLiteral("abc"));
        QTRY_VERIFY_WITH_TIMEOUT(form.sendPreviewer()->isReady(), PeerWaitMs);
        QVERIFY2(form.SendPreview->text().contains(
                     QStringLiteral("to [::1]:%1").arg(server.serverPort())),
                 qPrintable(form.SendPreview->text()));
        QVERIFY(m_dialogs->shown.isEmpty());
    }

    void tcpServerCountsAndSendsToEveryClient()
    {
        TForm1 form;
        startServer(form);
        QVERIFY(form.ss->Active());
        const quint16 port = form.ss->LocalPort();
        QCOMPARE(linesOf(form.Memo2), QStringList{QStringLiteral("Server listening...")});

        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<QTcpSocket>());
            clients.back()->connectToHost(QHostAddress::LocalHost, port);
            // waitForConnected does not run the event loop: the system completes the handshake,
            // and the window accepts the client only during the wait that follows.
            QVERIFY(clients.back()->waitForConnected(5000));
            QTRY_COMPARE(ConnectedClients, uint32_t(i + 1));
        }
        QCOMPARE(form.ss->ActiveConnections(), 3);
        // The first line is the one about listening and is skipped.
        for (const QString &line : linesOf(form.Memo2).mid(1))
            QVERIFY2(line.startsWith(QStringLiteral("Client connected: 127.0.0.1 (")),
                     qPrintable(line));

        form.WHexRb->click();
        // Hex input for the letters p, i, n and g.
        typeInput(form, QStringLiteral("70 69 6E 67"));
        form.SpeedButton1->click();
        for (auto &c : clients) {
            QTRY_COMPARE(c->bytesAvailable(), 4);
            QCOMPARE(c->readAll(), QByteArray("ping"));
        }

        // The middle client leaves, so the clients that remain are the ones before and after it in
        // the list.
        clients[1]->disconnectFromHost();
        QTRY_COMPARE(ConnectedClients, 2u);
        QVERIFY(linesOf(form.Memo2)
                    .last()
                    .startsWith(QStringLiteral("Client DISconnected: 127.0.0.1 (")));
        QTRY_COMPARE(form.ss->ActiveConnections(), 2);

        // Stopping the server closes the rest silently and keeps the count.
        const int logLines = int(form.Memo2->lineCount());
        form.ActiveCb->click();
        QVERIFY(!form.ss->Active());
        QTRY_COMPARE(clients[0]->state(), QAbstractSocket::UnconnectedState);
        QTRY_COMPARE(clients[2]->state(), QAbstractSocket::UnconnectedState);
        // Late disconnect lines would appear during this pause and change the line count.
        QTest::qWait(50);
        QCOMPARE(form.Memo2->lineCount(), logLines);
        QCOMPARE(ConnectedClients, 2u);

        // After a restart the stale count addresses indices that no longer exist: the one new
        // client still gets the payload exactly once.
        form.ActiveCb->click();
        QVERIFY(form.ss->Active());
        QTcpSocket late;
        late.connectToHost(QHostAddress::LocalHost, form.ss->LocalPort());
        QVERIFY(late.waitForConnected(5000));
        // 2 left from before the stop plus the new client make 3, while the server holds a single
        // connection.
        QTRY_COMPARE(ConnectedClients, 3u);
        // The input was last read as hex; without switching back, "once" would not go out as text.
        form.WTextRb->click();
        typeInput(form, QStringLiteral("once"));
        form.SpeedButton1->click();
        QTRY_COMPARE(late.bytesAvailable(), 4);
        // A second copy would arrive in this pause and make the read below longer than 4 bytes.
        QTest::qWait(50);
        QCOMPARE(late.readAll(), QByteArray("once"));
    }

    void tcpServerOnAPortInUse()
    {
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::AnyIPv4, 0));
        TForm1 form;
        form.Srb->click();
        setPort(form, holder.serverPort());
        form.ActiveCb->click();
        // The bind fails inside the click, so the dialog is already recorded and no wait is
        // needed.
        QCOMPARE(m_dialogs->shown.size(), 1);
        QCOMPARE(m_dialogs->kinds[0], drelmon::DialogKind::Message);
        QVERIFY2(m_dialogs->shown[0].startsWith(
                     QStringLiteral("Ошибка создания сервера: Windows socket error: ")),
                 qPrintable(m_dialogs->shown[0]));
        // 98 is the Linux error number for an address already in use.
        QVERIFY2(m_dialogs->shown[0].endsWith(QStringLiteral("(98), on API 'bind'")),
                 qPrintable(m_dialogs->shown[0]));
        QVERIFY(form.ActiveCb->isChecked());
        QCOMPARE(form.Memo2->lineCount(), 0);
    }

    // Calls the handlers directly, with no socket, so that hundreds of clients can be counted
    // without opening connections. 300 is past the range of one byte, where a count would have
    // wrapped to 44.
    void connectedClientsNeitherWrapsNorResets()
    {
        TForm1 form;
        for (int i = 0; i < 300; ++i)
            form.ssClientConnect(form.ss, nullptr);
        QCOMPARE(ConnectedClients, 300u);
        // One more disconnect than there were connects: at zero the count has to stay there and
        // not run below it.
        for (int i = 0; i < 301; ++i)
            form.ssClientDisconnect(form.ss, nullptr);
        QCOMPARE(ConnectedClients, 0u);
    }

    void choosingUdpDisconnectsTheClient()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TForm1 form;
        QTcpSocket *peer = connectClient(form, server);
        QVERIFY(peer);
        // Changing the mode has to end the connection by itself; Active is not clicked here.
        form.rbUDP->click();
        QVERIFY(!form.ActiveCb->isChecked());
        QVERIFY(!form.cs->Active());
        QVERIFY(linesOf(form.Memo2).last().startsWith(QStringLiteral("Disconnected from: ")));
    }

    void resetFromTheServerIsAnError()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TForm1 form;
        startClient(form, server.serverPort());
        QTRY_VERIFY_WITH_TIMEOUT(form.cs->Active() && server.hasPendingConnections(), PeerWaitMs);
        // With no bytes to send first, the connection is simply reset.
        QVERIFY(sendThenReset(server.nextPendingConnection(), QByteArray()));
        QTRY_VERIFY_WITH_TIMEOUT(!form.ActiveCb->isChecked(), PeerWaitMs);
        QTest::qWait(50);
        // The error line comes before the disconnect line, and the Active box unchecks itself. An
        // orderly end would log the disconnect alone.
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
        // Waiting for each client before the next one connects fixes the order of the log lines
        // and makes sure both are counted.
        QTRY_COMPARE_WITH_TIMEOUT(ConnectedClients, 1u, PeerWaitMs);
        leaving.connectToHost(QHostAddress::LocalHost, form.ss->LocalPort());
        QTRY_COMPARE_WITH_TIMEOUT(ConnectedClients, 2u, PeerWaitMs);
        // The window may count the client before this socket has processed its own connection, and
        // the helper needs it connected.
        QVERIFY(leaving.waitForConnected(PeerWaitMs));
        QVERIFY(sendThenReset(&leaving, QByteArrayLiteral("last words")));
        QTRY_COMPARE_WITH_TIMEOUT(ConnectedClients, 1u, PeerWaitMs);
        QTest::qWait(50);
        QCOMPARE(logUpToNames(form),
                 (QStringList{"Server listening...", "Client connected: 127.0.0.1",
                              "Client connected: 127.0.0.1", "Client error 127.0.0.1",
                              "Client DISconnected: 127.0.0.1"}));
        // Bytes sent before the reset are still shown, although the connection ended with an
        // error.
        QCOMPARE(form.Memo1->text(), QStringLiteral("last words"));
        // Only the client that reset is gone: the other one stays connected and the server stays
        // on.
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

    // An attempt is given up while still unanswered, and something else is started at once with
    // the same Active box. Nothing from the old attempt may then log a line or uncheck the box.
    void abandonedAttemptLeavesWhatFollowsAlone()
    {
        QFETCH(bool, toUdp);
        FullListener unanswering;
        TForm1 form;
        startClient(form, unanswering.port);
        QTest::qWait(100); // the look-up answers; the connection attempt goes unanswered
        QVERIFY(form.ActiveCb->isChecked());
        if (toUdp) {
            // Choosing UDP is what gives up the attempt here and leaves Active unchecked, so the
            // later click switches listening on.
            form.rbUDP->click();
            form.Ported->setValue(0); // the system picks a free port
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
        // The log holds nothing about the attempt itself: it is empty for UDP and has the
        // listening line for the server.
        QCOMPARE(linesOf(form.Memo2), toUdp ? QStringList{} : QStringList{"Server listening..."});
        QVERIFY(m_dialogs->shown.isEmpty());
    }

    void closingTellsWhatThePeerNeverTook_data()
    {
        QTest::addColumn<bool>("server");
        QTest::newRow("the client is switched off") << false;
        QTest::newRow("the server is stopped") << true;
    }

    // Closes a connection with much data still queued and checks the number of undelivered bytes
    // the Log reports against what the peer really got, for both the client and the server.
    void closingTellsWhatThePeerNeverTook()
    {
        QFETCH(bool, server);
        TForm1 form;
        // A short limit keeps the test quick, as the peer reads nothing while the window is
        // closing.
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
            // The handshake is complete once the window is active, so accept finds a connection
            // and does not block. Closing the listening descriptor leaves the accepted one open.
            peer = ::accept(listening, nullptr, nullptr);
            ::close(listening);
            connection = form.cs->Socket();
        }
        // The peer never reads, so most of this stays queued.
        const QByteArray sent = pattern(16 * 1024 * 1024);
        // The call reports all 16777216 bytes as taken, even though most of them can only be
        // queued.
        QCOMPARE(connection->SendText(sent), sent.size());
        QTest::qWait(100);
        form.ActiveCb->click();
        // Kept right after the click, so that the report about undelivered bytes can be recognised
        // as the one line added later.
        const QStringList atClose = linesOf(form.Memo2);
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(form.Memo2).size(), atClose.size() + 1, PeerWaitMs);
        const QString last = linesOf(form.Memo2).last();
        QVERIFY2(last.startsWith(QLatin1String("Not delivered to 127.0.0.1: ")) &&
                     last.endsWith(QLatin1String(" bytes")),
                 qPrintable(last));
        const qint64 undelivered = last.section(QLatin1Char(' '), 4, 4).toLongLong();
        QByteArray received;
        int end = -1;
        // The peer starts reading only now and takes what the system had already passed on.
        QVERIFY(readToEnd(peer, received, end));
        ::close(peer);
        // The connection was cut with a reset, so the peer can tell that the data is incomplete;
        // an orderly end would look like a full transfer.
        QCOMPARE(end, ECONNRESET);
        // Each byte has to be counted once, as received or as undelivered. With 4000000 received,
        // the report would have to say 12777216.
        QCOMPARE(received.size() + undelivered, sent.size());
        // The client logs its disconnect within the click, before the report; the server has no
        // such line to check.
        if (!server)
            QVERIFY(atClose.last().startsWith(QLatin1String("Disconnected from: 127.0.0.1")));
        QVERIFY(m_dialogs->shown.isEmpty());
    }
};

QTEST_MAIN(TcpWindowTest)
#include "test_tcpwindow.moc"
