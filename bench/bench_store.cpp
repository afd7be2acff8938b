// Find and Save through a full Content store as the window keeps it, where bench_find and
// bench_save time the engines over plain buffers:
//   find   256 MiB received as 8 KiB read steps of one connection into the store (hex, then
//          text), the pattern planted across the join of the last two read steps; the first
//          match and the count over the store's own segments, beside memmem over the same kept
//          bytes held in one piece, in the same run.
//   save   "Save received bytes" of a full Content area (the real view, its snapshot of shared
//          chunks, the save unit's worker), timed from the action to the end of the write,
//          beside a plain write() and fsync() of the same bytes into the same folder; the
//          lateness of a 1 ms timer on the GUI thread meanwhile, while the area goes on
//          receiving a read step every millisecond.
//   findarea  Find typed into the bar of a full Content area (the real view): the time until the
//          bar says "1 of 1" for a pattern at the far end, and the lateness of a 1 ms timer on
//          the GUI thread meanwhile, while the area goes on receiving.

#include "benchreport.h"
#include "bytesearch.h"
#include "contentsave.h"
#include "contentstore.h"
#include "contentview.h"
#include "dialogs.h"
#include "filedialog.h"
#include "findbar.h"
#include "savefile.h"
#include "storeharness.h"
#include "storesegments.h"

#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QFileInfo>
#include <QLineEdit>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using bench::fmt;
using bench::memmemCount;
using bench::msOf;
using bench::plainWriteMs;

namespace {

constexpr std::size_t StoreBytes = 256u << 20;
constexpr std::size_t ReadStep = 8192;
constexpr double FindGoalMs = 100;
constexpr double SaveGoalMs = 1000;
using Received = drelmon::ContentOrigin::Received;

volatile std::size_t g_sink;

// Words of ASCII text with line breaks.
std::string textBytes(std::size_t n)
{
    static const char *const words[] = {"GET", "/index.html", "HTTP/1.1", "Host:",     "example",
                                        "OK",  "text/plain",  "status",   "alive\r\n", "value"};
    return bench::wordText(n, words);
}

int runFind(bench::Report &rep, const bench::Options &opt)
{
    const int runs = opt.quick ? 3 : 7;
    const std::uint64_t bound = opt.quick ? StoreBytes / 4 : StoreBytes;
    std::vector<std::string> verdicts;
    struct Case
    {
        const char *name;
        bool hex;
        std::string typed, planted;
    };
    const Case cases[] = {{"hex 4 bytes", true, "DE AD BE EF", "\xde\xad\xbe\xef"},
                          {"text, any case", false, "Content-Length", "cONTENT-lENGTH"}};
    for (const Case &c : cases) {
        // More than the bound arrives, so the store is full and has trimmed.
        std::string data =
            c.hex ? bench::randomBytes(bound + bound / 8, 11) : textBytes(bound + bound / 8);
        data.resize(data.size() / ReadStep * ReadStep);
        const std::size_t at = data.size() - ReadStep - c.planted.size() / 2;
        data.replace(at, c.planted.size(), c.planted);
        drelmon::ContentStore store(bound);
        const drelmon::ContentOrigin origin{1, store.peerId("127.0.0.1:40000"), Received::Stream};
        for (std::size_t i = 0; i < data.size(); i += ReadStep) {
            const std::string_view step(data.data() + i, ReadStep);
            if (c.hex)
                store.appendHex(step, origin);
            else
                store.appendText(step, false, origin);
        }
        // The kept bytes, one piece for the baseline.
        std::size_t kept = 0;
        for (std::uint64_t e = store.firstEntry(); e < store.endEntry(); ++e)
            kept += store.entry(e).bytes.size();
        const char *keptBytes = data.data() + data.size() - kept;
        const drelmon::StoreSegments source(store);
        drelmon::ByteFinder finder(c.hex ? drelmon::hexPattern(c.typed)
                                         : drelmon::textPattern(c.typed, false));
        bool right = true;
        const double firstMs = msOf(runs, [&] {
            finder.findNext(drelmon::BytePos{}, true);
            finder.run(source);
            right = right && finder.found() &&
                    source.base() + finder.match().segment == store.endEntry() - 2;
        });
        const double countMs = msOf(runs, [&] {
            finder.countAll();
            finder.run(source);
            right = right && finder.count() >= 1;
        });
        const double memmemFirst =
            msOf(runs, [&] { g_sink = memmemCount(keptBytes, kept, c.planted, true); });
        const double memmemAll =
            msOf(runs, [&] { g_sink = memmemCount(keptBytes, kept, c.planted, false); });
        const std::string label =
            std::string(c.name) + fmt(", store of %.0f MiB", double(kept >> 20));
        rep.figure("store first match: " + label, firstMs, "ms", "memmem first match", memmemFirst,
                   right ? std::string() : std::string("WRONG RESULT"));
        rep.figure("store count: " + label, countMs, "ms", "memmem count", memmemAll);
        const bool held = right && firstMs <= FindGoalMs && countMs <= FindGoalMs;
        verdicts.push_back(
            std::string(held ? "goal held:   " : "goal MISSED: ") + "find in the store, " + c.name +
            fmt(": first match %.1f ms, count %.1f ms (<= 100 ms each)", firstMs, countMs));
    }
    if (opt.quick)
        rep.note("quick run: a quarter of the store; the goal is for 256 MiB");
    for (const std::string &v : verdicts)
        rep.note(v);
    return 0;
}

int runSave(bench::Report &rep, const bench::Options &opt)
{
    const int runs = opt.quick ? 2 : 4;
    const std::uint64_t bound = opt.quick ? StoreBytes / 4 : StoreBytes;
    QTemporaryDir dir;
    if (!dir.isValid()) {
        rep.note("goal MISSED: save from the store: no temporary folder");
        return 1;
    }
    rep.note(fmt("a full Content area of %.0f MiB in 8 KiB read steps, ", double(bound >> 20)) +
             "into a folder on " + QStorageInfo(dir.path()).fileSystemType().toStdString());
    ContentView view;
    view.resize(478, 300);
    view.show();
    view.setByteLimit(bound);
    const std::string data = bench::randomBytes(bound + bound / 8, 5);
    const drelmon::ContentOrigin origin{1, view.peerId("127.0.0.1:40000"), Received::Stream};
    for (std::size_t i = 0; i + ReadStep <= data.size(); i += ReadStep)
        view.appendHex(QByteArrayView(data.data() + i, ReadStep), origin);
    view.flush();
    std::uint64_t kept = 0;
    for (std::uint64_t e = view.store().firstEntry(); e < view.store().endEntry(); ++e)
        kept += view.store().entry(e).bytes.size();
    const std::string keptCopy(data.data() + (data.size() / ReadStep * ReadStep) - kept, kept);

    const QString saved = dir.filePath(QStringLiteral("saved.bin"));
    drelmon::setSaveFileNameSink(
        [saved](QWidget *, const QString &, const QString &) { return saved; });
    std::vector<double> saveMs, writeMs, lateMs;
    bool right = true;
    std::size_t next = 0;
    for (int i = 0; i < runs + 1; ++i) {
        const QString plain = dir.filePath(QStringLiteral("plain.bin"));
        const double w = plainWriteMs(keptCopy, plain, bench::Sync::Fsync);
        QFile::remove(plain);

        QEventLoop loop;
        drelmon::SaveResult result;
        const auto c = QObject::connect(view.saver()->job(), &drelmon::SaveJob::finished, &loop,
                                        [&](const drelmon::SaveResult &r) {
                                            result = r;
                                            loop.quit();
                                        });
        bench::TickLateness tick([&] {
            // The area keeps receiving while it saves.
            view.appendHex(QByteArrayView(data.data() + next, ReadStep), origin);
            next = (next + ReadStep) % (data.size() - ReadStep);
        });
        tick.start();
        view.saveReceivedBytes();
        loop.exec();
        const double s = tick.elapsedMs();
        tick.stop();
        QObject::disconnect(c);
        right = right && result.saved() && QFileInfo(saved).size() == qint64(kept);
        if (i == 0) {
            QFile f(saved);
            right = right && f.open(QIODevice::ReadOnly) &&
                    f.readAll() == QByteArray(keptCopy.data(), qsizetype(keptCopy.size()));
        }
        QFile::remove(saved);
        if (i == 0)
            continue; // warm-up, and the check of the bytes
        saveMs.push_back(s);
        writeMs.push_back(w);
        lateMs.push_back(tick.worstLateMs());
    }
    drelmon::setSaveFileNameSink({});
    const double s = bench::median(saveMs), w = bench::median(writeMs);
    const double late = *std::max_element(lateMs.begin(), lateMs.end());
    rep.figure("Save received bytes of a full area", s, "ms", "plain write()+fsync() of them", w,
               right ? std::string() : std::string("WRONG RESULT"));
    rep.figure("GUI lateness during the save, receiving (worst)", late, "ms", "no baseline", 0);
    const double goal = opt.quick ? SaveGoalMs / 4 : SaveGoalMs;
    rep.note(std::string(right && s <= goal ? "goal held:   " : "goal MISSED: ") +
             fmt("Save received bytes of a full area %.0f ms (<= %.0f ms)", s, goal));
    rep.note(std::string(late < 16 ? "goal held:   " : "goal MISSED: ") +
             fmt("GUI lateness during Save received bytes %.1f ms (< 16 ms)", late));
    return 0;
}

int runFindInArea(bench::Report &rep, const bench::Options &opt)
{
    const std::uint64_t bound = opt.quick ? StoreBytes / 4 : StoreBytes;
    ContentView view;
    view.resize(478, 300);
    view.show();
    view.setByteLimit(bound);
    std::string data = bench::randomBytes(bound + bound / 8, 9);
    data.resize(data.size() / ReadStep * ReadStep);
    const std::string planted = "\xde\xad\xbe\xef";
    data.replace(data.size() - ReadStep - 2, planted.size(), planted);
    const drelmon::ContentOrigin origin{1, view.peerId("127.0.0.1:40000"), Received::Stream};
    for (std::size_t i = 0; i < data.size(); i += ReadStep)
        view.appendHex(QByteArrayView(data.data() + i, ReadStep), origin);
    view.flush();
    // What keeps arriving meanwhile has no match in it.
    const std::string more(ReadStep, '.');
    std::vector<double> ms, late;
    bool right = true;
    for (int run = 0; run < (opt.quick ? 2 : 4); ++run) {
        view.openFind();
        view.findBar()->hexBox()->setChecked(true);
        view.findBar()->field()->clear();
        QCoreApplication::processEvents();
        bench::TickLateness tick(
            [&] { view.appendHex(QByteArrayView(more.data(), qsizetype(more.size())), origin); });
        // The caret at the start: the match is a whole store away.
        view.setCursorPosition(0);
        tick.start();
        view.findBar()->field()->setText(QStringLiteral("DE AD BE EF"));
        while (view.findBar()->resultText() != QStringLiteral("1 of 1") && tick.elapsedMs() < 20000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        const double t = tick.elapsedMs();
        tick.stop();
        right = right && view.findBar()->resultText() == QStringLiteral("1 of 1");
        view.findBar()->close();
        if (run == 0)
            continue;
        ms.push_back(t);
        late.push_back(tick.worstLateMs());
    }
    const double t = bench::median(ms);
    const double worst = *std::max_element(late.begin(), late.end());
    rep.figure(fmt("Find in a full area: to \"1 of 1\" (%.0f MiB)", double(bound >> 20)), t, "ms",
               "no baseline", 0, right ? std::string() : std::string("WRONG RESULT"));
    rep.figure("GUI lateness during Find, receiving (worst)", worst, "ms", "no baseline", 0);
    rep.note(
        std::string(right && worst < 16 ? "goal held:   " : "goal MISSED: ") +
        fmt("GUI lateness while Find runs over a full area %.1f ms (< 16 ms); result in %.0f ms",
            worst, t));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const bench::Options opt = bench::parseOptions(argc, argv);
    bench::Report rep("store", opt);
    drelmon::setDialogSink([](drelmon::DialogKind, const QString &, const QString &text) {
        std::fprintf(stderr, "bench_store: the area reported: %s\n", qPrintable(text));
    });
    const std::string scenario = opt.rest.empty() ? std::string() : opt.rest.front();
    if (scenario == "find")
        return runFind(rep, opt);
    if (scenario == "save")
        return runSave(rep, opt);
    if (scenario == "findarea")
        return runFindInArea(rep, opt);
    std::fprintf(stderr, "usage: bench_store find|save|findarea [--quick] [--json FILE]\n");
    return 2;
}
