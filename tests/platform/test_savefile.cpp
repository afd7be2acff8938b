/*
 * Tests saving both directly, with saveToFile() on the calling thread, and through SaveJob, which
 * reads and writes on another thread and reports by signals. The data comes from SavePieces
 * objects, which hand out one view after another until an empty one marks the end. Tests that
 * write to a temporary folder compare the result, the bytes at the target path and, in most cases,
 * the folder's entries, so that a leftover temporary file is noticed. The rule behind them is that
 * a failed or cancelled save keeps the old file and adds nothing beside it.
 */
#include "savefile.h"

#include "capabilities.h"
#include "testbytes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using drelmon::SaveResult;
using testpeers::contentsOf;

namespace {

// Without the capabilities that let a privileged process write where permissions forbid it, so
// that a test run as root meets the refusal everybody else gets.
class WithoutFilePrivilege : public testpeers::WithoutCapabilities
{
public:
    // The mask has one bit for each capability number: CAP_DAC_OVERRIDE is 1 and
    // CAP_DAC_READ_SEARCH is 2, which gives 0x6.
    WithoutFilePrivilege()
        : WithoutCapabilities((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH))
    {}
};

// A failed check in here leaves just this function: the calling test is marked as failed but runs
// on. The file is closed on return, so the bytes are in place before a save begins.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Hidden and system entries are listed too, since a temporary file may have a name that starts
// with a dot.
QStringList entriesOf(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                               QDir::NoDotAndDotDot);
}

// The pieces of a list, one after another, as a snapshot of the store would give them.
class ListPieces final : public drelmon::SavePieces
{
public:
    explicit ListPieces(std::vector<std::string> pieces) : m_pieces(std::move(pieces)) {}
    std::uint64_t totalBytes() const override
    {
        std::uint64_t n = 0;
        for (const auto &p : m_pieces)
            n += p.size();
        return n;
    }
    // An empty view means the end, so empty strings in the list are skipped: "a", "", "b" gives
    // "a", then "b", then the end. The views point into m_pieces and stay valid as long as this
    // object lives.
    std::string_view next() override
    {
        while (m_at < m_pieces.size() && m_pieces[m_at].empty())
            ++m_at;
        return m_at < m_pieces.size() ? std::string_view(m_pieces[m_at++]) : std::string_view();
    }

private:
    std::vector<std::string> m_pieces;
    std::size_t m_at = 0;
};

// Endless pieces: a save of them ends only by cancel.
class EndlessPieces final : public drelmon::SavePieces
{
public:
    std::uint64_t totalBytes() const override { return 0; }
    std::string_view next() override
    {
        readOn = std::this_thread::get_id();
        return m_piece;
    }
    std::thread::id readOn;

private:
    std::string m_piece = std::string(64 * 1024, 'e');
};

// The last piece takes what is left: 10 bytes with a piece size of 4 become 4, 4 and 2, and no
// bytes become no pieces. The size must be above zero, or the loop would not advance.
std::vector<std::string> piecesOf(const QByteArray &bytes, int pieceSize)
{
    std::vector<std::string> pieces;
    for (qsizetype at = 0; at < bytes.size(); at += pieceSize)
        pieces.emplace_back(bytes.constData() + at,
                            std::size_t(qMin<qsizetype>(pieceSize, bytes.size() - at)));
    return pieces;
}

} // namespace

class TestSaveFile : public QObject
{
    Q_OBJECT
private slots:
    void savesByteExact_data();
    void savesByteExact();
    void replacesTheOldFileWhole();
    void failuresSayWhyAndLeaveNothing_data();
    void failuresSayWhyAndLeaveNothing();
    void readOnlyFolderRefusesAndKeepsTheOldFile();
    void fullDiskIsReportedAndTheDeviceStays();
    void cancelLeavesTheOldFile();
    void jobSavesOffTheGuiThread();
    void jobCancelLeavesTheOldFile();
    void jobReportsProgressWhileItRuns();
    void destroyingARunningJobKeepsTheOldFile();
};

void TestSaveFile::savesByteExact_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("pieceSize");

    // The first call of next() already reports the end, and still an empty file has to appear.
    QTest::newRow("nothing") << QByteArray() << 1;
    QTest::newRow("one byte") << QByteArray("x") << 1;
    // 7 is odd, so any 256 steps in a row run through all byte values. Pieces of 3 bytes leave a
    // last one of a single byte, as 4096 is 3 * 1365 + 1.
    QTest::newRow("every byte value, zero bytes included") << [] {
        QByteArray b;
        for (int i = 0; i < 4096; ++i)
            b += char(i * 7);
        return b;
    }() << 3;
    QTest::newRow("an 8100-byte datagram") << QByteArray(8100, '\xab') << 8100;
    // More than one write of the gathering buffer, in small pieces and in large ones.
    QByteArray big(9 * 1024 * 1024 + 17, '\0');
    // Takes bits 24 to 31 of the product, so i = 1 gives 0x9E from 0x9E3779B1. Neighbouring bytes
    // differ irregularly, and a lost, doubled or swapped stretch shows in the comparison, which a
    // buffer of equal bytes would hide.
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char((i * 2654435761u) >> 24);
    // The 17 extra bytes leave a piece of one byte at the end, after 589825 full rows.
    QTest::newRow("9 MiB in 16-byte rows") << big << 16;
    // This gives two pieces, one of 5 MiB and 3 bytes and one of 4 MiB and 14 bytes.
    QTest::newRow("9 MiB in pieces larger than a write") << big << 5 * 1024 * 1024 + 3;
}

void TestSaveFile::savesByteExact()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, pieceSize);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("saved.bin"));
    ListPieces pieces(piecesOf(bytes, pieceSize));
    std::uint64_t lastProgress = 0;
    const SaveResult r = drelmon::saveToFile(path, pieces, nullptr,
                                             [&](std::uint64_t done) { lastProgress = done; });
    QVERIFY2(r.saved(), qPrintable(r.error));
    QCOMPARE(r.bytes, std::uint64_t(bytes.size()));
    // The last progress call must name the full size, so a progress display does not stop short of
    // the end.
    QCOMPARE(lastProgress, std::uint64_t(bytes.size()));
    QVERIFY(contentsOf(path) == bytes);
    QCOMPARE(entriesOf(dir.path()), QStringList{QStringLiteral("saved.bin")});
}

void TestSaveFile::replacesTheOldFileWhole()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.txt"));
    // The old file is far longer than the 8 new bytes, so writing over it without cutting it off
    // would leave a tail of "o".
    writeFile(path, QByteArray(100000, 'o'));
    ListPieces pieces({"new", " text"});
    const SaveResult r = drelmon::saveToFile(path, pieces);
    QVERIFY2(r.saved(), qPrintable(r.error));
    QCOMPARE(contentsOf(path), QByteArray("new text"));
    QCOMPARE(entriesOf(dir.path()), QStringList{QStringLiteral("log.txt")});
}

void TestSaveFile::failuresSayWhyAndLeaveNothing_data()
{
    QTest::addColumn<QString>("target"); // relative to a fresh temporary folder
    QTest::addColumn<QString>("reason");

    QTest::newRow("a folder") << QStringLiteral("sub") << QStringLiteral("Is a directory");
    QTest::newRow("a folder that vanished")
        << QStringLiteral("gone/file.bin") << QStringLiteral("No such file or directory");
}

void TestSaveFile::failuresSayWhyAndLeaveNothing()
{
    QFETCH(QString, target);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("gone")));
    const QString path = dir.filePath(target);
    // The folder is removed only after the path was built, as when it vanishes between choosing a
    // name and saving.
    QVERIFY(QDir(dir.filePath(QStringLiteral("gone"))).removeRecursively());
    // Taken after the removal, so the list holds "sub" alone.
    const QStringList before = entriesOf(dir.path());

    ListPieces pieces({"some bytes"});
    const SaveResult r = drelmon::saveToFile(path, pieces);
    QCOMPARE(r.status, SaveResult::Status::Failed);
    // The two-argument arg() fills both places in one pass, so a percent sign and digit in the
    // path would not be taken for a place.
    QCOMPARE(r.error, QStringLiteral("Cannot save \"%1\": %2").arg(path, reason));
    QCOMPARE(entriesOf(dir.path()), before);
    // With a folder as the target, nothing may be left inside that folder either.
    QVERIFY(entriesOf(dir.filePath(QStringLiteral("sub"))).isEmpty());
}

void TestSaveFile::readOnlyFolderRefusesAndKeepsTheOldFile()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("readonly"));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("readonly")));
    const QString path = folder + QStringLiteral("/kept.bin");
    writeFile(path, "old contents");
    const QByteArray folderName = QFile::encodeName(folder);
    // Write permission is taken from the folder, not from the file. The file itself could still be
    // opened for writing by its owner, so this also shows that the save does not fall back to
    // overwriting it in place.
    QCOMPARE(::chmod(folderName.constData(), 0555), 0);

    SaveResult r;
    {
        // The block ends this object's life before the folder's permissions are put back.
        WithoutFilePrivilege unprivileged;
        if (!unprivileged.ok()) {
            ::chmod(folderName.constData(), 0755);
            // QSKIP leaves the function at once, so the permissions are restored first; otherwise
            // the temporary folder could not be emptied.
            QSKIP("the file capabilities could not be dropped; a read-only folder cannot be "
                  "tested here");
        }
        ListPieces pieces({"new contents"});
        r = drelmon::saveToFile(path, pieces);
    }
    ::chmod(folderName.constData(), 0755);
    // The checks wait until the folder is writable again, because a failed one returns at once and
    // would leave a folder that cannot be removed.
    QCOMPARE(r.status, SaveResult::Status::Failed);
    QCOMPARE(r.error, QStringLiteral("Cannot save \"%1\": Permission denied").arg(path));
    QCOMPARE(contentsOf(path), QByteArray("old contents"));
    QCOMPARE(entriesOf(folder), QStringList{QStringLiteral("kept.bin")});
}

void TestSaveFile::fullDiskIsReportedAndTheDeviceStays()
{
    if (!QFileInfo::exists(QStringLiteral("/dev/full")))
        QSKIP("this system has no /dev/full");
    // The word struct is needed, as stat is also the name of the function called below.
    struct stat before
    {
    };
    QCOMPARE(::stat("/dev/full", &before), 0);
    // /dev/full accepts being opened and refuses writes with "No space left on device", so the
    // error arises while writing, not while opening.
    ListPieces pieces({std::string(10 * 1024 * 1024, 'f')});
    const SaveResult r = drelmon::saveToFile(QStringLiteral("/dev/full"), pieces);
    QCOMPARE(r.status, SaveResult::Status::Failed);
    QCOMPARE(r.error, QStringLiteral("Cannot save \"/dev/full\": No space left on device"));
    // Still the device: nothing was put in its place.
    struct stat after
    {
    };
    QCOMPARE(::stat("/dev/full", &after), 0);
    QVERIFY(S_ISCHR(after.st_mode));
    // The device number shows which device the node stands for, and the inode that it is the same
    // node; a file or new node renamed over the path would change the inode.
    QCOMPARE(after.st_rdev, before.st_rdev);
    QCOMPARE(after.st_ino, before.st_ino);
}

void TestSaveFile::cancelLeavesTheOldFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kept.bin"));
    writeFile(path, "old contents");
    std::atomic<bool> cancel{false};
    const std::string piece(3 * 1024 * 1024, 'n');
    int given = 0;
    // The source never reports an end, so only the flag can stop this save. The third call sets it
    // and still returns its piece, after 6 MiB were handed out by the first two.
    drelmon::FunctionPieces pieces(0, [&]() -> std::string_view {
        if (++given == 3)
            cancel.store(true); // after more than one write went out
        return piece;
    });
    const SaveResult r = drelmon::saveToFile(path, pieces, &cancel);
    QCOMPARE(r.status, SaveResult::Status::Cancelled);
    QCOMPARE(contentsOf(path), QByteArray("old contents"));
    QCOMPARE(entriesOf(dir.path()), QStringList{QStringLiteral("kept.bin")});
}

void TestSaveFile::jobSavesOffTheGuiThread()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("received.bin"));
    const QByteArray bytes(6 * 1024 * 1024 + 5, 'r');
    // A second source for the start() that must be refused while the first save runs.
    auto pieces = std::make_unique<ListPieces>(piecesOf(bytes, 8192));
    std::thread::id readOn;
    drelmon::SaveJob job;
    QSignalSpy finished(&job, &drelmon::SaveJob::finished);
    std::vector<std::string> list = piecesOf(bytes, 8192);
    std::size_t at = 0;
    QVERIFY(job.start(path, std::make_unique<drelmon::FunctionPieces>(
                                std::uint64_t(bytes.size()), [&]() -> std::string_view {
                                    // Set on the saving thread and compared here only after
                                    // finished has arrived, so the two threads do not use it at
                                    // the same time.
                                    readOn = std::this_thread::get_id();
                                    return at < list.size() ? std::string_view(list[at++])
                                                            : std::string_view();
                                })));
    QVERIFY(job.isRunning());
    QVERIFY(!job.start(path, std::move(pieces))); // one save at a time
    // wait() runs this thread's event loop, which a signal sent over from another thread needs to
    // be delivered.
    QVERIFY(finished.wait(10000));
    QVERIFY(!job.isRunning());
    // The spy stores signal arguments as QVariant, so the result is unpacked from the first
    // argument of the first signal.
    const auto r = finished.at(0).at(0).value<SaveResult>();
    QVERIFY2(r.saved(), qPrintable(r.error));
    QCOMPARE(r.bytes, std::uint64_t(bytes.size()));
    QVERIFY(readOn != std::this_thread::get_id());
    QVERIFY(contentsOf(path) == bytes);
}

void TestSaveFile::jobCancelLeavesTheOldFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kept.bin"));
    writeFile(path, "old contents");
    drelmon::SaveJob job;
    QSignalSpy finished(&job, &drelmon::SaveJob::finished);
    QVERIFY(job.start(path, std::make_unique<EndlessPieces>()));
    // Cancelling straight after start() may come before the first piece or between two later ones.
    // Both must end as Cancelled, and as the source is endless the save cannot finish first.
    job.cancel();
    QVERIFY(finished.wait(10000));
    const auto r = finished.at(0).at(0).value<SaveResult>();
    QCOMPARE(r.status, SaveResult::Status::Cancelled);
    QCOMPARE(contentsOf(path), QByteArray("old contents"));
    QCOMPARE(entriesOf(dir.path()), QStringList{QStringLiteral("kept.bin")});
}

void TestSaveFile::jobReportsProgressWhileItRuns()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("slow.bin"));
    // Slow enough that the save takes several progress intervals: 40 pieces of 1 MiB, each
    // after a pause.
    constexpr int Pieces = 40;
    const std::string piece(1024 * 1024, 's');
    int given = 0;
    drelmon::SaveJob job;
    QSignalSpy progress(&job, &drelmon::SaveJob::progress);
    QSignalSpy finished(&job, &drelmon::SaveJob::finished);
    QVERIFY(job.start(path, std::make_unique<drelmon::FunctionPieces>(
                                std::uint64_t(Pieces) * piece.size(), [&]() -> std::string_view {
                                    // After 40 pieces the empty view ends the save. The counter is
                                    // used by the saving thread alone.
                                    if (given == Pieces)
                                        return {};
                                    ++given;
                                    // 40 pauses of 5 ms stretch the save to at least 200 ms.
                                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                    return piece;
                                })));
    QVERIFY(finished.wait(20000));
    QVERIFY(finished.at(0).at(0).value<SaveResult>().saved());
    // How many signals arrive depends on timing, so the test asks for at least one and then checks
    // their order and range.
    QVERIFY(!progress.isEmpty());
    qint64 last = 0;
    // as_const keeps the loop from detaching, and so copying, the spy's list.
    for (const QList<QVariant> &p : std::as_const(progress)) {
        const qint64 done = p.at(0).toLongLong(), total = p.at(1).toLongLong();
        QCOMPARE(total, qint64(Pieces) * qint64(piece.size()));
        // Equal values in a row are allowed; a step back or a value above the 41943040 bytes is
        // not.
        QVERIFY(done >= last && done <= total);
        last = done;
    }
    QCOMPARE(QFileInfo(path).size(), qint64(Pieces) * qint64(piece.size()));
}

void TestSaveFile::destroyingARunningJobKeepsTheOldFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kept.bin"));
    writeFile(path, "old contents");
    {
        drelmon::SaveJob job;
        QVERIFY(job.start(path, std::make_unique<EndlessPieces>()));
        // Gives the saving thread time to begin, so the job is destroyed in the middle of its
        // work. Nobody calls cancel() here: the destructor has to end an endless save by itself.
        QTest::qWait(20);
    }
    QCoreApplication::processEvents(); // a notice still queued must find no job
    QCOMPARE(contentsOf(path), QByteArray("old contents"));
    QCOMPARE(entriesOf(dir.path()), QStringList{QStringLiteral("kept.bin")});
}

// A core application is enough, as the signals need an event loop but no window.
QTEST_GUILESS_MAIN(TestSaveFile)
#include "test_savefile.moc"
