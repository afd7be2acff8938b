// Saving the received bytes of a full Content store: 256 MiB as 8 KiB read steps, written
// through the save unit (QSaveFile: a new file beside the old one, flushed to disk and renamed
// over it) on its worker thread, beside a plain write() of the same bytes to a new file in the
// same folder, in the same run. While the save runs, the lateness of a 1 ms timer on the
// thread that started it is measured: the window's event loop during a save.

#include "benchreport.h"
#include "savefile.h"
#include "storeharness.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using bench::fmt;
using bench::plainWriteMs;

namespace {

constexpr std::size_t StoreBytes = 256u << 20;
constexpr std::size_t ReadStep = 8192;

// The pieces of the store, one read step each.
std::unique_ptr<drelmon::SavePieces> piecesOf(const std::string &data)
{
    auto at = std::make_shared<std::size_t>(0);
    return std::make_unique<drelmon::FunctionPieces>(data.size(), [&data, at]() {
        const std::size_t n = std::min(ReadStep, data.size() - *at);
        const std::string_view piece(data.data() + *at, n);
        *at += n;
        return piece;
    });
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bench::Options opt = bench::parseOptions(argc, argv);
    bench::Report rep("save", opt);
    const int runs = opt.quick ? 2 : 5;
    const std::size_t bytes = opt.quick ? StoreBytes / 4 : StoreBytes;
    const std::string data = bench::randomBytes(bytes, 5);

    QTemporaryDir dir;
    if (!dir.isValid()) {
        rep.note("goal MISSED: save: no temporary folder");
        return 1;
    }
    const QStorageInfo storage(dir.path());
    rep.note(fmt("%.0f MiB in 8 KiB read steps, ", double(bytes >> 20)) + "into a folder on " +
             storage.fileSystemType().toStdString());

    std::vector<double> saveMs, writeMs, lateMs;
    bool right = true;
    for (int i = 0; i < runs + 1; ++i) {
        const QString plain = dir.filePath(QStringLiteral("plain.bin"));
        const QString saved = dir.filePath(QStringLiteral("saved.bin"));
        const double w = plainWriteMs(data, plain, bench::Sync::No);
        QFile::remove(plain);

        drelmon::SaveJob job;
        QEventLoop loop;
        drelmon::SaveResult result;
        QObject::connect(&job, &drelmon::SaveJob::finished, &loop,
                         [&](const drelmon::SaveResult &r) {
                             result = r;
                             loop.quit();
                         });
        bench::TickLateness tick;
        tick.start();
        job.start(saved, piecesOf(data));
        loop.exec();
        const double s = tick.elapsedMs();
        tick.stop();
        right = right && result.saved() && QFileInfo(saved).size() == qint64(bytes);
        QFile::remove(saved);
        if (i == 0)
            continue; // warm-up
        saveMs.push_back(s);
        writeMs.push_back(w);
        lateMs.push_back(tick.worstLateMs());
    }
    const double s = bench::median(saveMs), w = bench::median(writeMs);
    const double late = *std::max_element(lateMs.begin(), lateMs.end());
    rep.figure("save received bytes", s, "ms", "plain write() of the same bytes", w,
               right ? std::string() : std::string("WRONG RESULT"));
    rep.figure("event-loop lateness during the save (worst)", late, "ms", "no baseline", 0);
    const double goal = opt.quick ? 250 : 1000;
    rep.note(std::string(right && s <= goal ? "goal held:   " : "goal MISSED: ") +
             fmt("save of the store %.0f ms (<= %.0f ms)", s, goal));
    rep.note(std::string(late < 16 ? "goal held:   " : "goal MISSED: ") +
             fmt("event-loop lateness during a save %.1f ms (< 16 ms)", late));
    return 0;
}
