#include "codepage.h"
#include "contentview.h"
#include "dialogrecorder.h"
#include "dialogs.h"
#include "filedialog.h"
#include "filesender.h"
#include "outputmemo.h"
#include "loopbackudp.h"
#include "mainwindow.h"
#include "rawtcp.h"
#include "session.h"
#include "windowserver.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPlainTextEdit>
#include <QCheckBox>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTest>

#include <memory>
#include <vector>

using namespace testpeers;

namespace {

enum class Route { Client, TwoClients, Udp };

} // namespace

// The macro specialises a Qt template and so has to stand at global scope, which is why the
// unnamed namespace is closed and reopened around it. QFETCH needs the type registered.
Q_DECLARE_METATYPE(Route)

namespace {

// The file picker of the window, answering with a path chosen by the test.
class FileChoice
{
public:
    explicit FileChoice(const QString &path)
    {
        // The path is captured by value, so the chooser doesn't depend on the constructor's
        // argument staying alive.
        drelmon::setFileChooser([path](const QString &) { return path; });
    }
    // Runs even when a failed check returns early, so one test's path can't answer for the next.
    ~FileChoice() { drelmon::setFileChooser({}); }
};

// Returns an empty path if the file can't be opened or is written short. The file is closed, and
// so flushed, before the caller gets the path.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

} // namespace

// "Send file…" sends a file's bytes exactly, by the route a typed message takes.
class SendFileTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<DialogRecorder> m_dialogs;
    // Shared by all tests and rows: payload.bin is overwritten by each row, and no test may create
    // missing.bin here.
    QTemporaryDir m_dir;

private slots:
    void init() { m_dialogs = std::make_unique<DialogRecorder>(); }
    void cleanup() { m_dialogs.reset(); }

    void peerReceivesTheFileExactly_data()
    {
        QTest::addColumn<Route>("route");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("hex");
        // The odd size, 5242897 bytes, can't divide into equal pieces of an even length, so a
        // short last piece is covered too.
        QTest::newRow("to the server, several pieces")
            << Route::Client << 5 * 1024 * 1024 + 17 << false;
        QTest::newRow("in hex mode the bytes still go as they are")
            << Route::Client << 1000 << true;
        QTest::newRow("to each of two clients")
            << Route::TwoClients << 3 * 1024 * 1024 + 5 << false;
        // 20000 bytes need at least three datagrams, such as 8100 + 8100 + 3800.
        QTest::newRow("as datagrams of at most 8100 bytes") << Route::Udp << 20000 << false;
    }

    void peerReceivesTheFileExactly()
    {
        QFETCH(Route, route);
        QFETCH(int, size);
        QFETCH(bool, hex);
        const QByteArray bytes = pattern(size);
        const QString path = writeFile(m_dir, QStringLiteral("payload.bin"), bytes);
        QVERIFY(!path.isEmpty());
        FileChoice choice(path);

        TForm1 form;
        form.CheckBox3->setChecked(true);
        if (hex)
            form.WHexRb->click();
        QTcpServer server;
        QTcpSocket *serverSide = nullptr;
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        LoopbackUdp udpPeer;
        if (route == Route::Client) {
            serverSide = connectToServer(form, server);
            // A failed check inside a helper returns from the helper only, so the test has to stop
            // itself here.
            if (QTest::currentTestFailed())
                return;
        } else if (route == Route::TwoClients) {
            for (int i = 0; i < 2; ++i)
                clients.push_back(std::make_unique<QTcpSocket>());
            serveClients(form, clients);
            if (QTest::currentTestFailed())
                return;
        } else {
            form.rbUDP->click();
            form.Ported->setValue(udpPeer.port());
        }

        form.SendFileAction->trigger();
        // The sender must still be busy when trigger() returns, even for 1000 bytes, and the
        // disabled action keeps a second file from being started meanwhile.
        QVERIFY(form.fileSender()->isBusy());
        QVERIFY(!form.SendFileAction->isEnabled());
        QCOMPARE(form.Memo1->text(), QStringLiteral("File payload.bin, %1 bytes").arg(size));

        std::vector<QByteArray> received;
        if (route == Route::Udp) {
            // The datagrams go out from the event loop, one per step.
            QByteArray got;
            int largest = 0;
            // A short count shows in the comparison below.
            (void)QTest::qWaitFor(
                [&] {
                    // Takes everything that is waiting, until receive(0) gives a null array, then
                    // lets the event loop send more.
                    for (QByteArray d; !(d = udpPeer.receive(0)).isNull();) {
                        largest = std::max(largest, int(d.size()));
                        got += d;
                    }
                    return got.size() >= size;
                },
                PeerWaitMs);
            // An exact match shows both that no datagram is over the limit and that the sender
            // fills them up to it.
            QCOMPARE(largest, 8100);
            received.push_back(got);
        } else {
            std::vector<QTcpSocket *> peers;
            if (serverSide)
                peers.push_back(serverSide);
            for (auto &c : clients)
                peers.push_back(c.get());
            // Peers are read in turn, but the event loop runs during each wait, so the second
            // client's socket keeps buffering while the first is read.
            for (QTcpSocket *peer : peers) {
                QByteArray got;
                // A short count shows in the comparison below.
                (void)QTest::qWaitFor(
                    [&] {
                        got += peer->readAll();
                        return got.size() >= size;
                    },
                    PeerWaitMs);
                received.push_back(got);
            }
        }
        // The last byte can arrive before the sender has noticed that it is done, so the action is
        // checked only after this wait.
        QVERIFY(QTest::qWaitFor([&] { return !form.fileSender()->isBusy(); }, PeerWaitMs));
        QVERIFY(form.SendFileAction->isEnabled());
        for (const QByteArray &got : received) {
            // The size comes first because a failure then reports both counts; the content check
            // only says yes or no.
            QCOMPARE(got.size(), bytes.size());
            QVERIFY(got == bytes);
        }
        QVERIFY2(m_dialogs->shown.isEmpty(), qPrintable(m_dialogs->shown.join('\n')));
    }

    // A message sent while a file goes out by the same way waits for it and comes after its
    // last byte, never among its bytes.
    void typedSendWaitsForTheFile_data()
    {
        QTest::addColumn<Route>("route");
        QTest::addColumn<int>("size");
        QTest::newRow("to the server") << Route::Client << 8 * 1024 * 1024 + 7;
        QTest::newRow("to each of two clients") << Route::TwoClients << 5 * 1024 * 1024 + 1;
        QTest::newRow("as datagrams") << Route::Udp << 6 * 8100 + 11;
    }

    void typedSendWaitsForTheFile()
    {
        QFETCH(Route, route);
        QFETCH(int, size);
        const QByteArray bytes = pattern(size);
        const QString path = writeFile(m_dir, QStringLiteral("before.bin"), bytes);
        QVERIFY(!path.isEmpty());
        FileChoice choice(path);

        TForm1 form;
        QTcpServer server;
        std::vector<QTcpSocket *> peers;
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        LoopbackUdp udpPeer;
        if (route == Route::Client) {
            peers.push_back(connectToServer(form, server));
        } else if (route == Route::TwoClients) {
            for (int i = 0; i < 2; ++i)
                clients.push_back(std::make_unique<QTcpSocket>());
            serveClients(form, clients);
            for (auto &c : clients)
                peers.push_back(c.get());
        } else {
            form.rbUDP->click();
            form.Ported->setValue(udpPeer.port());
        }
        if (QTest::currentTestFailed())
            return;

        form.SendFileAction->trigger();
        QVERIFY(form.fileSender()->isBusy());
        form.Memo3->setPlainText(QStringLiteral("HELLO"));
        form.SpeedButton1->click();
        QVERIFY(form.Memo3->toPlainText().isEmpty());

        if (route == Route::Udp) {
            QByteArray got;
            QByteArray last;
            for (QByteArray d; !(d = udpPeer.receiveRunning(PeerWaitMs)).isNull();) {
                got += d;
                last = d;
                if (got.size() >= size + 5)
                    break;
            }
            QCOMPARE(got.size(), size + 5);
            QVERIFY(got.left(size) == bytes);
            QCOMPARE(last, QByteArray("HELLO"));
        }
        for (QTcpSocket *peer : peers) {
            QByteArray got;
            // A short count shows in the comparison below.
            (void)QTest::qWaitFor(
                [&] {
                    got += peer->readAll();
                    return got.size() >= size + 5;
                },
                PeerWaitMs);
            QCOMPARE(got.size(), size + 5);
            QVERIFY(got.left(size) == bytes);
            QCOMPARE(got.mid(size), QByteArray("HELLO"));
        }
        QVERIFY(QTest::qWaitFor([&] { return !form.fileSender()->isBusy(); }, PeerWaitMs));
        QVERIFY2(m_dialogs->shown.isEmpty(), qPrintable(m_dialogs->shown.join('\n')));
    }

    // A client that leaves in the middle of a file sent to all is told in the Log with what
    // it got and what it missed; the other client gets the whole file.
    void clientLeavingMidFileIsLogged()
    {
        const int size = 64 * 1024 * 1024;
        const QString path = writeFile(m_dir, QStringLiteral("leaving.bin"), pattern(size));
        QVERIFY(!path.isEmpty());
        FileChoice choice(path);
        TForm1 form;
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < 2; ++i)
            clients.push_back(std::make_unique<QTcpSocket>());
        serveClients(form, clients);
        if (QTest::currentTestFailed())
            return;
        const QString leaving = QStringLiteral("127.0.0.1:%1").arg(clients[1]->localPort());

        form.SendFileAction->trigger();
        // The second client reads nothing, so the file waits for it; then it leaves.
        QByteArray got;
        QVERIFY(QTest::qWaitFor(
            [&] {
                got += clients[0]->readAll();
                return form.fileSender()->sentBytes() >= 2 * 1024 * 1024;
            },
            PeerWaitMs));
        clients[1]->abort();
        (void)QTest::qWaitFor(
            [&] {
                got += clients[0]->readAll();
                return got.size() >= size;
            },
            PeerWaitMs);
        QCOMPARE(got.size(), size);
        QVERIFY(QTest::qWaitFor([&] { return !form.fileSender()->isBusy(); }, PeerWaitMs));

        const QRegularExpression line(
            QStringLiteral("^File leaving\\.bin to %1: (\\d+) bytes sent, (\\d+) bytes missing$")
                .arg(QRegularExpression::escape(leaving)));
        QStringList found;
        for (const QString &l : form.Memo2->text().split(u'\n'))
            if (l.contains(QLatin1String("bytes missing")))
                found.append(l);
        QCOMPARE(found.size(), 1);
        const QRegularExpressionMatch match = line.match(found.first());
        QVERIFY2(match.hasMatch(), qPrintable(found.first()));
        const qint64 sent = match.captured(1).toLongLong();
        QVERIFY(sent < size);
        QCOMPARE(sent + match.captured(2).toLongLong(), qint64(size));
        QVERIFY2(m_dialogs->shown.isEmpty(), qPrintable(m_dialogs->shown.join('\n')));
    }

    // While a long UDP send goes out, a datagram at a time between events, the window receives
    // and shows what arrives: here its own datagrams, sent to the port it listens on.
    void windowReceivesWhileAUdpSendGoesOut_data()
    {
        QTest::addColumn<bool>("file");
        QTest::newRow("a typed message") << false;
        QTest::newRow("a file") << true;
    }

    void windowReceivesWhileAUdpSendGoesOut()
    {
        QFETCH(bool, file);
        const int size = 30 * 8100;
        const QString path = writeFile(m_dir, QStringLiteral("long.bin"), QByteArray(size, 'f'));
        QVERIFY(!path.isEmpty());
        FileChoice choice(path);
        TForm1 form;
        form.rbUDP->click();
        form.Ported->setValue(0);
        form.ActiveCb->click();
        QVERIFY(form.endpoint()->IsListening());
        form.Ported->setValue(testpeers::localPort(form.endpoint()->Listener->Socket));
        if (file) {
            form.SendFileAction->trigger();
        } else {
            form.Memo3->setPlainText(QString(size, u'm'));
            form.SpeedButton1->click();
        }
        QVERIFY(form.session()->isSending());
        QVERIFY(QTest::qWaitFor(
            [&] { return form.Memo1->text().count(QLatin1String("UDPClient")) >= 3; }, PeerWaitMs));
        QVERIFY2(form.session()->isSending(), "the send ended before the window showed anything");
        QVERIFY(QTest::qWaitFor([&] { return !form.session()->isSending(); }, PeerWaitMs));
        QTRY_COMPARE_WITH_TIMEOUT(form.Memo1->text().count(QLatin1String("UDPClient")), 30,
                                  PeerWaitMs);
        QVERIFY2(m_dialogs->shown.isEmpty(), qPrintable(m_dialogs->shown.join('\n')));
    }

    // A long typed message for UDP: Send answers at once and the box is free again, the bytes
    // that arrive are exactly those of the same text converted whole, a message sent after it
    // follows it, and the history brings it back.
    void longTypedMessageGoesOutAsItIsConverted_data()
    {
        QTest::addColumn<bool>("cr");
        QTest::addColumn<bool>("lf");
        QTest::newRow("no line end") << false << false;
        QTest::newRow("CR and LF after the last line") << true << true;
        QTest::newRow("LF only") << false << true;
    }

    void longTypedMessageGoesOutAsItIsConverted()
    {
        QFETCH(bool, cr);
        QFETCH(bool, lf);
        // Lines with a non-breaking space, a character outside the code page, a surrogate pair,
        // a line break within a line, and a pasted CR LF.
        QString text;
        for (int i = 0; i < 300; ++i) {
            text += QString(1000 + i % 7, QLatin1Char(char('a' + i % 26)));
            text += QChar(0xA0);
            text += QChar(0x2713);
            text += QString::fromUtf8("\xF0\x9F\x98\x80");
            if (i % 50 == 0)
                text += QChar::LineSeparator;
            text += i % 3 == 0 ? QStringLiteral("\r\n") : QStringLiteral("\n");
        }
        text += QStringLiteral("last\r");
        LoopbackUdp peer;
        TForm1 form;
        form.rbUDP->click();
        form.Ported->setValue(peer.port());
        form.CheckBox1->setChecked(cr);
        form.CheckBox2->setChecked(lf);
        form.Memo3->setPlainText(text);
        const QByteArray lineEnd = QByteArray(cr ? "\r" : "") + QByteArray(lf ? "\n" : "");
        const QByteArray expected = drelmon::fromTypedText(form.inputText()) + lineEnd;
        const QByteArray next = "next" + lineEnd;
        QVERIFY(expected.size() > 256 * 1024);

        form.SpeedButton1->click();
        QVERIFY(form.Memo3->toPlainText().isEmpty());
        QVERIFY(form.session()->isSending());
        // The box takes typing at once, and what is sent next follows the long message.
        QTest::keyClicks(form.Memo3, QStringLiteral("next"));
        QCOMPARE(form.Memo3->toPlainText(), QStringLiteral("next"));
        form.SpeedButton1->click();

        QByteArray got;
        QByteArray last;
        for (QByteArray d; got.size() < expected.size() + next.size() &&
                           !(d = peer.receiveRunning(PeerWaitMs)).isNull();) {
            QVERIFY(d.size() <= 8100);
            got += d;
            last = d;
        }
        QCOMPARE(got.size(), expected.size() + next.size());
        QVERIFY(got.left(expected.size()) == expected);
        QCOMPARE(last, next);
        QVERIFY(QTest::qWaitFor([&] { return !form.session()->isSending(); }, PeerWaitMs));

        QTest::keyClick(form.Memo3, Qt::Key_Up, Qt::ControlModifier);
        QCOMPARE(form.Memo3->toPlainText(), QStringLiteral("next"));
        QTest::keyClick(form.Memo3, Qt::Key_Up, Qt::ControlModifier);
        QVERIFY(drelmon::fromTypedText(form.inputText()) + lineEnd == expected);
        QVERIFY2(m_dialogs->shown.isEmpty(), qPrintable(m_dialogs->shown.join('\n')));
    }

    // Closing the window while long sends still go out ends them without a word.
    void windowClosedDuringLongSendsEndsThem()
    {
        const QString path = writeFile(m_dir, QStringLiteral("going.bin"), pattern(100 * 8100));
        QVERIFY(!path.isEmpty());
        FileChoice choice(path);
        LoopbackUdp peer;
        {
            TForm1 form;
            form.rbUDP->click();
            form.Ported->setValue(peer.port());
            form.Memo3->setPlainText(QString(300 * 1024, u'x'));
            form.SpeedButton1->click();
            form.SendFileAction->trigger();
            form.Memo3->setPlainText(QStringLiteral("queued"));
            form.SpeedButton1->click();
            QVERIFY(!peer.receiveRunning(PeerWaitMs).isNull());
            QVERIFY(form.session()->isSending());
        }
        QTest::qWait(30);
        QVERIFY2(m_dialogs->shown.isEmpty(), qPrintable(m_dialogs->shown.join('\n')));
    }

    void unreadableFileSaysWhy_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a file that is not there") << "missing.bin"
                                                  << "No such file or directory";
        QTest::newRow("a folder") << "folder"
                                  << "directory";
    }

    void unreadableFileSaysWhy()
    {
        QFETCH(QString, name);
        QFETCH(QString, reason);
        // mkpath also succeeds when the folder exists, as it does for the second row.
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("folder")));
        FileChoice choice(m_dir.filePath(name));
        TForm1 form;
        form.CheckBox3->setChecked(true);
        form.rbUDP->click();
        form.SendFileAction->trigger();
        QCOMPARE(m_dialogs->shown.size(), 1);
        const QString shown = m_dialogs->shown.first();
        QVERIFY2(shown.startsWith(QStringLiteral("Cannot read %1: ").arg(name)) &&
                     shown.contains(reason, Qt::CaseInsensitive),
                 qPrintable(shown));
        QVERIFY(!form.fileSender()->isBusy());
        // The "File ..." line is missing because the file could not be read.
        QCOMPARE(form.Memo1->text(), QString());
    }

    // The endpoint's own checks stop a file as they stop a typed message.
    void udpWithoutHostShowsTheEndpointsMessage()
    {
        const QString path = writeFile(m_dir, QStringLiteral("small.bin"), pattern(100));
        FileChoice choice(path);
        TForm1 form;
        form.rbUDP->click();
        form.Iped->clear();
        form.Ported->setValue(9);
        form.SendFileAction->trigger();
        QVERIFY(QTest::qWaitFor([&] { return !form.fileSender()->isBusy(); }, PeerWaitMs));
        // Comparing the whole list also shows that the message came up just once.
        QCOMPARE(m_dialogs->shown, QStringList{QString::fromUtf8("Укажите хост назначения.")});
        QVERIFY(form.SendFileAction->isEnabled());
    }

    void inputBoxMenuOffersIt()
    {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // The handler has to return with the menu still open; one that ran the menu's own loop
        // would hold the test here.
        emit form.Memo3->customContextMenuRequested(QPoint(5, 5));
        QMenu *menu = nullptr;
        QVERIFY(QTest::qWaitFor(
            [&] { return (menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())); },
            PeerWaitMs));
        // The menu must hold the window's own action object, so that it is greyed out there too
        // during a send.
        QVERIFY(menu->actions().contains(form.SendFileAction));
        QVERIFY(menu->actions().contains(form.ShowSendPreviewAction));
        QCOMPARE(form.SendFileAction->text(), QString::fromUtf8("Send file…"));
        menu->close();
    }

    void pickingNoFileDoesNothing()
    {
        // Braces are needed: with parentheses this line would declare a function. The null path
        // stands for a cancelled picker.
        FileChoice choice{QString()};
        TForm1 form;
        form.SendFileAction->trigger();
        QVERIFY(!form.fileSender()->isBusy());
        QVERIFY(m_dialogs->shown.isEmpty());
    }

    // A peer that does not read stalls the send: the queue stays small, the progress box shows
    // and Cancel ends it.
    void stalledSendShowsProgressAndCancels()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("big.bin"));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Far more than the socket buffers take, so the send can't finish while the peer reads
            // nothing.
            QVERIFY(file.resize(256 * 1024 * 1024)); // sparse: no disk space taken
        }
        FileChoice choice(path);
        quint16 port = 0;
        // A plain descriptor is used because a QTcpSocket would read incoming data by itself in
        // the event loop, and the send would not stall.
        const int listening = rawListener(port);
        QVERIFY(listening >= 0);
        TForm1 form;
        form.Ported->setValue(port);
        form.ActiveCb->click();
        QVERIFY(QTest::qWaitFor([&] { return form.cs->Active(); }, PeerWaitMs));
        // The client is already connected, so this blocking call finds a connection waiting.
        const int peer = ::accept(listening, nullptr, nullptr);
        ::close(listening);
        QVERIFY(peer >= 0);

        form.SendFileAction->trigger();
        QProgressDialog *progress = nullptr;
        qint64 mostQueued = 0;
        QVERIFY(QTest::qWaitFor(
            [&] {
                // Sampled on every poll until the box shows, to catch the highest queue seen
                // rather than the last.
                mostQueued = std::max(mostQueued, form.cs->Socket()->PendingWrite());
                progress = form.findChild<QProgressDialog *>(QStringLiteral("SendFileProgress"));
                return progress && progress->isVisible();
            },
            PeerWaitMs));
        // The bound allows one whole piece on top of a queue that stands at the low-water mark.
        QVERIFY2(mostQueued <= FileSender::QueueLowWater + FileSender::PieceBytes,
                 qPrintable(QString::number(mostQueued)));
        QVERIFY(form.fileSender()->sentBytes() < 256 * 1024 * 1024);
        QPushButton *cancel = progress->findChild<QPushButton *>();
        QVERIFY(cancel);
        cancel->click();
        // There is no wait after the click: cancelling has to free the sender and the action at
        // once. Only the box may go later, hence the wait below.
        QVERIFY(!form.fileSender()->isBusy());
        QVERIFY(form.SendFileAction->isEnabled());
        QVERIFY(QTest::qWaitFor(
            [&] { return !form.findChild<QProgressDialog *>(QStringLiteral("SendFileProgress")); },
            PeerWaitMs));
        // Cancel ends the file, not the connection.
        QVERIFY(form.cs->Active());
        ::close(peer);
        QVERIFY(m_dialogs->shown.isEmpty());
    }
};

QTEST_MAIN(SendFileTest)
#include "test_sendfile.moc"
