#include "capabilities.h"
#include "contentsave.h"
#include "contentview.h"
#include "dialogrecorder.h"
#include "filedialog.h"
#include "findbar.h"
#include "loopbackudp.h"
#include "mainwindow.h"
#include "savefile.h"
#include "serversocket.h"
#include "testbytes.h"
#include "windowserver.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QRegularExpression>
#include <QFile>
#include <QLineEdit>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using testpeers::contentsOf;
using testpeers::pattern;
using testpeers::serveClients;

namespace {

// Upper bound in milliseconds for one wait. A wait ends as soon as its condition holds, so the
// size of this costs time only when something fails.
constexpr int PeerWaitMs = 20000;
using Received = drelmon::ContentOrigin::Received;

// Saves through the area's action into path and waits for the save to end.
bool saveInto(ContentView *view, const QString &path, void (ContentView::*save)())
{
    // The lambda keeps its own copy of path, because the sink stays set after this function
    // returns, until another one or cleanup() replaces it.
    drelmon::setSaveFileNameSink(
        [path](QWidget *, const QString &, const QString &) { return path; });
    // The spy has to exist before the save starts, or a finish during the call itself would go
    // uncounted.
    QSignalSpy done(view->saver()->job(), &drelmon::SaveJob::finished);
    (view->*save)();
    // wait() reports only a signal that arrives while it is waiting; the count covers one that
    // came earlier. True means the save ended, not that it succeeded.
    return done.wait(PeerWaitMs) || done.count() > 0;
}

} // namespace

class ContentSaveTest : public QObject
{
    Q_OBJECT

    std::optional<DialogRecorder> m_dialogs;
    QTemporaryDir m_dir;

private slots:
    // Runs before each test and each data row, so indices into the recorded dialogs start at 0
    // every time.
    void init() { m_dialogs.emplace(); }
    void cleanup()
    {
        // Without this the next test could still be given the path of the one that just ended.
        drelmon::setSaveFileNameSink({});
        m_dialogs.reset();
    }

    // A save says where it wrote and how many bytes; the next dialog opens in that folder,
    // offering a name with the peer and the time.
    void aSaveSaysWhereAndTheNextOneStartsThere()
    {
        ContentView view;
        view.resize(478, 300);
        view.show();
        view.appendHex("abcdef", {1, view.peerId("127.0.0.1:777"), Received::Datagram});
        const QString path = m_dir.filePath(QStringLiteral("sub/first.bin"));
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("sub")));
        QVERIFY(saveInto(&view, path, &ContentView::saveReceivedBytes));
        QLabel *status = view.saver()->statusLabel();
        QTRY_VERIFY(status->isVisible());
        QCOMPARE(status->text(), QStringLiteral("Saved 6 bytes to ") + path);
        QCOMPARE(status->accessibleDescription(), status->text());
        QVERIFY(view.viewport()->geometry().bottom() < status->geometry().top());

        QStringList offered;
        drelmon::setSaveFileNameSink([&offered](QWidget *, const QString &, const QString &name) {
            offered << name;
            return QString();
        });
        view.saveBytesFromPeer(view.peerId("127.0.0.1:777"));
        view.saveAsShown();
        QCOMPARE(offered.size(), 2);
        const QRegularExpression stamp(QStringLiteral("-\\d{8}-\\d{6}\\."));
        for (const QString &name : offered) {
            QCOMPARE(QFileInfo(name).absolutePath(), QFileInfo(path).absolutePath());
            QVERIFY2(stamp.match(name).hasMatch(), qPrintable(name));
        }
        QVERIFY2(
            QFileInfo(offered[0]).fileName().startsWith(QLatin1String("received-127.0.0.1_777-")),
            qPrintable(offered[0]));
        QVERIFY2(QFileInfo(offered[1]).fileName().startsWith(QLatin1String("content-")),
                 qPrintable(offered[1]));
        QVERIFY(QFileInfo(offered[1]).fileName().endsWith(QLatin1String(".txt")));
    }

    // The peer's text, which came from the network, cannot name another folder.
    void theSuggestedNameKeepsToItsFolder_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("name");
        QTest::newRow("IPv4") << QStringLiteral("10.0.0.1:80")
                              << QStringLiteral("received-10.0.0.1_80-20270102-134501.bin");
        QTest::newRow("IPv6") << QStringLiteral("[::1]:777")
                              << QStringLiteral("received-___1__777-20270102-134501.bin");
        QTest::newRow("a path") << QStringLiteral("../../x/y")
                                << QStringLiteral("received-.._.._x_y-20270102-134501.bin");
        QTest::newRow("no peer") << QString() << QStringLiteral("received-20270102-134501.bin");
    }

    void theSuggestedNameKeepsToItsFolder()
    {
        QFETCH(QString, peer);
        QFETCH(QString, name);
        const QDateTime at(QDate(2027, 1, 2), QTime(13, 45, 1));
        QCOMPARE(ContentSaver::suggestedName(QStringLiteral("received"), peer, at,
                                             QStringLiteral("bin")),
                 name);
    }

    // The bytes of two clients in arrival order, as they came, and nothing the window added;
    // one peer's alone through "Save bytes from this peer".
    void receivedBytesOverTcpAreSavedExactly()
    {
        TForm1 form;
        form.show();
        form.Rhexrb->click();
        QTcpSocket a, b;
        serveClients(form, {&a, &b});
        // A failed check inside a helper returns from the helper only, so the test has to stop
        // itself here.
        if (QTest::currentTestFailed())
            return;
        // 300 * 1024 + 7 is 307207 bytes, or 19200 hex rows of 16 and 7 bytes over, so the saved
        // data does not end on a row boundary.
        const QByteArray fromA = pattern(300 * 1024 + 7, 1), fromB = pattern(5000, 2);
        a.write(fromA);
        while (a.bytesToWrite() > 0)
            QVERIFY(a.waitForBytesWritten(PeerWaitMs));
        // A rough gate only: the store's total also counts lines the window added. The exact count
        // of received bytes follows below.
        QTRY_COMPARE_WITH_TIMEOUT(form.Memo1->store().bytes() > quint64(fromA.size()), true,
                                  PeerWaitMs);
        // Sums the entries marked as received, leaving out header lines and echoes, which carry
        // Received::No.
        const auto received = [&form] {
            quint64 n = 0;
            const drelmon::ContentStore &s = form.Memo1->store();
            for (auto i = s.firstEntry(); i < s.endEntry(); ++i)
                n += s.entry(i).origin.received != Received::No ? s.entry(i).bytes.size() : 0;
            return n;
        };
        QTRY_COMPARE_WITH_TIMEOUT(received(), quint64(fromA.size()), PeerWaitMs);
        // The second client writes only once everything from the first is in the store. That fixes
        // the arrival order and makes fromA + fromB the one right answer.
        b.write(fromB);
        QVERIFY(b.waitForBytesWritten(PeerWaitMs));
        QTRY_COMPARE_WITH_TIMEOUT(received(), quint64(fromA.size() + fromB.size()), PeerWaitMs);
        // Something the window shows but did not receive.
        form.Memo1->appendLine(QStringLiteral("an echo"), form.sentNow());

        const QString all = m_dir.filePath(QStringLiteral("all.bin"));
        QVERIFY(saveInto(form.Memo1, all, &ContentView::saveReceivedBytes));
        QCOMPARE(contentsOf(all), fromA + fromB);

        const QString onlyB = m_dir.filePath(QStringLiteral("b.bin"));
        const drelmon::ContentStore &s = form.Memo1->store();
        // The echo is the last entry, at endEntry() - 1, so the one before it holds the latest
        // bytes from the second client.
        const std::uint32_t peerB = s.entry(s.endEntry() - 2).origin.peer;
        drelmon::setSaveFileNameSink(
            [onlyB](QWidget *, const QString &, const QString &) { return onlyB; });
        // saveInto() takes a member function without arguments, so this save, which needs a peer,
        // is set up by hand in the same order: sink, spy, save.
        QSignalSpy done(form.Memo1->saver()->job(), &drelmon::SaveJob::finished);
        form.Memo1->saveBytesFromPeer(peerB);
        QVERIFY(done.wait(PeerWaitMs));
        QCOMPARE(contentsOf(onlyB), fromB);
        QVERIFY2(m_dialogs->shown.isEmpty(), qPrintable(m_dialogs->shown.join(u'\n')));
    }

    // Datagrams of 8100 bytes, each whole, without their header lines.
    void datagramsAreSavedExactly()
    {
        testpeers::LoopbackUdp peer;
        QVERIFY(peer.port() != 0);
        TForm1 form;
        form.show();
        form.rbUDP->click();
        form.Rhexrb->click();
        // Port 0 lets the system pick a free port; the real number is read from the socket after
        // listening starts.
        form.Ported->setValue(0);
        form.ActiveCb->click();
        QVERIFY(form.endpoint() && form.endpoint()->IsListening());
        const quint16 port = testpeers::localPort(form.endpoint()->Socket);
        QByteArray sent;
        // Each datagram makes two entries, a header line and its bytes, so after the third one (i
        // = 2) the store must hold 6.
        for (int i = 0; i < 5; ++i) {
            const QByteArray d = pattern(8100, i);
            peer.sendTo(port, d);
            sent += d;
            // One at a time, so that none is dropped by a full receive buffer.
            QTRY_COMPARE_WITH_TIMEOUT(form.Memo1->store().entryCount(), std::size_t(2 * (i + 1)),
                                      PeerWaitMs);
        }
        const QString path = m_dir.filePath(QStringLiteral("udp.bin"));
        QVERIFY(saveInto(form.Memo1, path, &ContentView::saveReceivedBytes));
        // Sizes are compared first, so that a lost or extra datagram shows up as a plain number.
        QCOMPARE(contentsOf(path).size(), sent.size());
        QCOMPARE(contentsOf(path), sent);
    }

    // An edited row is no longer what arrived: the save leaves it out, the rest stays.
    void editedRowsAreLeftOut()
    {
        ContentView view;
        const std::uint32_t p = view.peerId("1.2.3.4:5");
        view.appendText("keep\r\nedit me", false, {1, p, Received::Stream});
        view.appendText("tail", false, {2, view.peerId("1.2.3.4:5"), Received::Stream});
        // In the shown text "keep" is 0 to 3, the line break is 4 and "edit me" is 5 to 11, so the
        // range ends at 12, exclusive. The break counts as one character here although two bytes
        // arrived for it, and both of those must be in the file.
        view.replaceText(5, 12, QStringLiteral("edited"));
        QCOMPARE(view.text(), QStringLiteral("keep\nedited\ntail"));
        const QString path = m_dir.filePath(QStringLiteral("edited.bin"));
        QVERIFY(saveInto(&view, path, &ContentView::saveReceivedBytes));
        QCOMPARE(contentsOf(path), QByteArray("keep\r\ntail"));
    }

    // "Save as shown" writes what Copy of Select All gives, the column included when on.
    void saveAsShownEqualsCopyOfSelectAll_data()
    {
        QTest::addColumn<bool>("column");
        QTest::newRow("without the column") << false;
        QTest::newRow("with the column") << true;
    }
    void saveAsShownEqualsCopyOfSelectAll()
    {
        QFETCH(bool, column);
        ContentView view;
        view.appendLiteral("UDPClient 1.2.3.4:5", {1, view.peerId("1.2.3.4:5")});
        // The length is given because the block starts with a zero byte, which would otherwise end
        // the string at once.
        view.appendHex(QByteArray("\x00\x01 \xC0\xFF", 5),
                       {1, view.peerId("1.2.3.4:5"), Received::Datagram});
        view.appendText("\xCF\xF0\xE8\xE2\xE5\xF2\r\nline", true);
        // The column is switched before the copy, so that the clipboard and the file are both made
        // with the same setting.
        view.setShowTimeAndPeer(column);
        view.selectAll();
        view.copy();
        const QString path = m_dir.filePath(QStringLiteral("shown.txt"));
        QVERIFY(saveInto(&view, path, &ContentView::saveAsShown));
        QCOMPARE(QString::fromUtf8(contentsOf(path)), QApplication::clipboard()->text());
    }

    // Ctrl+S and Ctrl+Shift+S work wherever the focus is in the area, its find field too; the
    // peer of a row is the one its entry came from, none for a header line.
    void keysAndThePeerUnderThePointer()
    {
        ContentView view;
        view.resize(478, 300);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.appendLiteral("UDPClient 1.2.3.4:5", {1, view.peerId("1.2.3.4:5")});
        view.appendHex(QByteArray("abc"), {1, view.peerId("1.2.3.4:5"), Received::Datagram});
        view.flush();
        QCOMPARE(view.receivedPeerAt(view.characterRect(0).center()), 0u);
        // The header has 19 characters and its break is at 19, so the hex row starts at 20.
        const QRect hexRow = view.characterRect(view.textRange(0, 100).indexOf(u'\n') + 1);
        QCOMPARE(view.receivedPeerAt(hexRow.center()), view.peerId("1.2.3.4:5"));

        const QString received = m_dir.filePath(QStringLiteral("keys.bin"));
        drelmon::setSaveFileNameSink(
            [received](QWidget *, const QString &, const QString &) { return received; });
        // One spy serves both saves and keeps its count, which is why the second wait asks for
        // more than 1.
        QSignalSpy done(view.saver()->job(), &drelmon::SaveJob::finished);
        view.openFind();
        QTRY_VERIFY(view.findBar()->field()->hasFocus());
        QTest::keyClick(view.findBar()->field(), Qt::Key_S, Qt::ControlModifier);
        QVERIFY(done.count() > 0 || done.wait(PeerWaitMs));
        QCOMPARE(contentsOf(received), QByteArray("abc"));

        const QString shown = m_dir.filePath(QStringLiteral("keys.txt"));
        drelmon::setSaveFileNameSink(
            [shown](QWidget *, const QString &, const QString &) { return shown; });
        view.setFocus();
        QTRY_VERIFY(view.hasFocus());
        QTest::keyClick(&view, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
        QVERIFY(done.count() > 1 || done.wait(PeerWaitMs));
        QCOMPARE(QString::fromUtf8(contentsOf(shown)), view.text());
    }

    // Failures say so with the path and the reason, and leave nothing behind.
    void failuresAreRefusedWithTheReason()
    {
        ContentView view;
        view.appendText("bytes", false, {1, view.peerId("1.2.3.4:5"), Received::Stream});
        QDir(m_dir.path()).mkdir(QStringLiteral("locked"));
        const QString locked = m_dir.filePath(QStringLiteral("locked"));
        // The directory can be listed and entered, but no file can be created in it.
        QVERIFY(QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        {
            // A process running as root would pass the permission check through these two
            // capabilities, and the save would succeed.
            testpeers::WithoutCapabilities unprivileged((1u << CAP_DAC_OVERRIDE) |
                                                        (1u << CAP_DAC_READ_SEARCH));
            QVERIFY(unprivileged.ok());
            QVERIFY(saveInto(&view, locked + QStringLiteral("/x.bin"),
                             &ContentView::saveReceivedBytes));
        }
        QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner);
        QCOMPARE(m_dialogs->shown.size(), 1);
        QVERIFY2(m_dialogs->shown[0].contains(locked + QStringLiteral("/x.bin")),
                 qPrintable(m_dialogs->shown[0]));
        // The first letter is left out so that either case of it matches.
        QVERIFY2(m_dialogs->shown[0].contains(QLatin1String("ermission")),
                 qPrintable(m_dialogs->shown[0]));
        QVERIFY(QDir(locked).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());

        // On Linux this device can be opened, but every write to it fails for lack of space, so
        // the failure comes after the opening has worked.
        QVERIFY(saveInto(&view, QStringLiteral("/dev/full"), &ContentView::saveReceivedBytes));
        QCOMPARE(m_dialogs->shown.size(), 2);
        QVERIFY2(m_dialogs->shown[1].contains(QLatin1String("/dev/full")) &&
                     m_dialogs->shown[1].contains(QLatin1String("space")),
                 qPrintable(m_dialogs->shown[1]));

        // Here the chosen path is an existing directory, which cannot be written as a file.
        QVERIFY(saveInto(&view, m_dir.path(), &ContentView::saveAsShown));
        QCOMPARE(m_dialogs->shown.size(), 3);
        QVERIFY2(m_dialogs->shown[2].contains(m_dir.path()), qPrintable(m_dialogs->shown[2]));
    }

    // A save reads a snapshot: entries trimmed while it runs are still written as they were.
    void aSaveKeepsItsSnapshotWhileTheStoreTrims()
    {
        ContentView view;
        view.setByteLimit(4 * 1024 * 1024);
        QByteArray sent;
        for (int i = 0; i < 40; ++i) {
            const QByteArray block = pattern(64 * 1024, i);
            view.appendHex(block, {1, view.peerId("1.2.3.4:5"), Received::Stream});
            if (view.store().firstEntry() == 0)
                sent += block;
        }
        sent.clear();
        const drelmon::ContentStore &s = view.store();
        // The expected bytes are read back from the entries held at this moment, so the check does
        // not depend on how many the limit has already trimmed.
        for (auto i = s.firstEntry(); i < s.endEntry(); ++i)
            sent += QByteArray(s.entry(i).bytes.data(), qsizetype(s.entry(i).bytes.size()));
        const QString path = m_dir.filePath(QStringLiteral("snapshot.bin"));
        drelmon::setSaveFileNameSink(
            [path](QWidget *, const QString &, const QString &) { return path; });
        QSignalSpy done(view.saver()->job(), &drelmon::SaveJob::finished);
        // What to write must be settled by the time this returns: the 80 blocks that follow are 5
        // MiB against a limit of 4 MiB.
        view.saveReceivedBytes();
        // A flood that replaces every kept entry, and a clear, while the save may still run.
        for (int i = 0; i < 80; ++i)
            view.appendHex(pattern(64 * 1024, 100 + i),
                           {1, view.peerId("1.2.3.4:5"), Received::Stream});
        view.clearLines();
        QVERIFY(done.count() > 0 || done.wait(PeerWaitMs));
        QCOMPARE(contentsOf(path), sent);
    }
};

// The main function made here creates the QApplication that widgets and the clipboard need.
QTEST_MAIN(ContentSaveTest)

#include "test_contentsave.moc"
