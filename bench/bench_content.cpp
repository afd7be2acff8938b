// The Content area alone (the view with its store and text layer), without sockets:
//   small  peak RSS at the bound of 256 MiB for the smallest entries: 1-byte text reads,
//          1-byte datagrams each under its header line, and 16-byte hex reads, against the bound
//   jump   scroll-bar jumps to random screen lines, each painted, at 16 M rows of wrapped text,
//          against a repaint of the empty area; and the rebuild of the screen lines after a
//          change of width there
// Figures with the baseline measured in the same run; goals with their verdicts.

#include "benchreport.h"
#include "contentview.h"

#include <QApplication>
#include <QScrollBar>

#include <malloc.h>

#include <fstream>
#include <random>
#include <string>

using bench::fmt;
using bench::resetPeakRss;
using bench::statusKiB;

namespace {

constexpr std::uint64_t Bound = 256ull << 20;
constexpr double GoalPeakOfBound = 1.5;
constexpr double GoalJumpMs = 16;
constexpr std::uint64_t JumpRows = 16'000'000;

ContentView *shownView(int width, int height)
{
    auto *view = new ContentView;
    QFont fixed(QStringLiteral("Courier New"));
    fixed.setStyleHint(QFont::TypeWriter);
    fixed.setPixelSize(12);
    view->setFont(fixed);
    view->resize(width, height);
    view->show();
    QCoreApplication::processEvents();
    return view;
}

int runSmall(bench::Report &rep, const bench::Options &opt, std::vector<std::string> &goals)
{
    struct Shape
    {
        const char *name;
        int kind; // 0 text, 1 datagram, 2 hex
    };
    int status = 0;
    for (const Shape shape :
         {Shape{"1-byte text reads", 0}, Shape{"1-byte datagrams with their header lines", 1},
          Shape{"16-byte hex reads", 2}}) {
        resetPeakRss();
        const double startKiB = statusKiB("VmRSS");
        ContentView *view = shownView(478, 300);
        view->setByteLimit(opt.quick ? Bound / 8 : Bound);
        const std::uint64_t bound = view->store().byteLimit();
        const std::uint32_t peer = view->peerId("127.0.0.1:40000");
        const QByteArray header("UDPClient 127.0.0.1:40000");
        const double t0 = bench::nowSeconds();
        // Fill to the bound, then as many again: the second half must not grow.
        std::uint64_t appends = 0, atBound = 0;
        while (atBound == 0 || appends < 2 * atBound) {
            const char c = char('a' + appends % 26);
            if (shape.kind == 0) {
                view->appendText(QByteArrayView(&c, 1), false);
            } else if (shape.kind == 1) {
                view->appendLiteral(header, {qint64(appends), peer});
                view->appendText(QByteArrayView(&c, 1), false, {qint64(appends), peer});
            } else {
                const QByteArray sixteen(16, c);
                view->appendHex(sixteen);
            }
            ++appends;
            if (appends % 4096 == 0) {
                view->flush(); // as the repaint timer would: the text layer follows
                QCoreApplication::processEvents();
            }
            if (atBound == 0 && view->store().firstRow() > 0)
                atBound = appends;
        }
        view->flush();
        QCoreApplication::processEvents();
        const double seconds = bench::nowSeconds() - t0;
        const double peakKiB = statusKiB("VmHWM");
        const double growth = (peakKiB - startKiB) * 1024;
        const double share = growth / double(bound);
        rep.figure(std::string("peak RSS growth at the bound, ") + shape.name, growth / 1048576,
                   "MiB", "the store's bound", double(bound) / 1048576,
                   fmt("%.0f entries kept, %.0f appends in %.1f s",
                       double(view->store().entryCount()), double(appends), seconds));
        goals.push_back(
            std::string(share <= GoalPeakOfBound ? "goal held:   " : "goal MISSED: ") +
            fmt("peak RSS growth %.2f x the bound (<= %.1f) for ", share, GoalPeakOfBound) +
            shape.name + (opt.quick ? " (quick run: a bound of 32 MiB)" : ""));
        if (share > GoalPeakOfBound)
            status = 1;
        delete view;
    }
    return status;
}

int runJump(bench::Report &rep, const bench::Options &opt, std::vector<std::string> &goals)
{
    // A narrow area, so that rows of 12 characters wrap into two screen lines each; 16 M of
    // them in text reads of 64 KiB, as a TCP connection reads them.
    ContentView *view = shownView(60, 400);
    view->setByteLimit(0);
    std::vector<double> empty;
    for (int i = 0; i < 200; ++i) {
        const double t = bench::nowSeconds();
        view->viewport()->repaint();
        empty.push_back((bench::nowSeconds() - t) * 1000);
    }
    const std::uint64_t rows = opt.quick ? JumpRows / 8 : JumpRows;
    std::string block;
    while (block.size() + 13 <= 64 * 1024) {
        for (int i = 0; i < 12; ++i)
            block += char('A' + (block.size() + i) % 26);
        block += '\n';
    }
    const std::uint64_t perBlock = block.size() / 13;
    const double t0 = bench::nowSeconds();
    for (std::uint64_t r = 0; r < rows; r += perBlock) {
        view->appendText(QByteArrayView(block.data(), qsizetype(block.size())), false);
        if ((r / perBlock) % 64 == 0)
            view->flush();
    }
    view->flush();
    const double fillSeconds = bench::nowSeconds() - t0;
    QScrollBar *bar = view->verticalScrollBar();
    rep.note(fmt("%.0f rows, %.0f screen lines of %.0f columns, filled in %.1f s",
                 double(view->lineCount()), double(view->screenLineCount()),
                 double(view->columns()), fillSeconds));
    std::mt19937 rng(0x5eed);
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
        const int value = std::uniform_int_distribution<int>(0, bar->maximum())(rng);
        const double t = bench::nowSeconds();
        bar->setValue(value);
        view->viewport()->repaint();
        ms.push_back((bench::nowSeconds() - t) * 1000);
        QCoreApplication::processEvents();
    }
    const double med = bench::median(ms), p99 = bench::quantile(ms, 0.99),
                 max = bench::quantile(ms, 1.0);
    rep.figure(fmt("scroll bar to a random screen line and paint, %.0f rows wrapped",
                   double(view->lineCount())),
               med, "ms", "repaint, empty area", bench::median(empty),
               fmt("p99 %.2f ms, max %.2f ms", p99, max));
    const bool full = std::uint64_t(view->lineCount()) >= JumpRows;
    goals.push_back(std::string(p99 <= GoalJumpMs ? "goal held:   " : "goal MISSED: ") +
                    fmt("scroll-bar jump %.2f ms (p99; max %.2f) at %.0f rows of wrapped text "
                        "(<= 16 ms at 16 M rows)",
                        p99, max, double(view->lineCount())) +
                    (full ? "" : ", quick run"));
    // A change of width: the screen lines are counted anew once, at the next look.
    const double r0 = bench::nowSeconds();
    view->resize(80, 400);
    view->viewport()->repaint();
    const double resizeMs = (bench::nowSeconds() - r0) * 1000;
    rep.figure("resize and repaint, screen lines counted anew", resizeMs, "ms",
               "repaint, empty area", bench::median(empty),
               fmt("%.0f screen lines of %.0f columns", double(view->screenLineCount()),
                   double(view->columns())));
    delete view;
    return p99 <= GoalJumpMs ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const bench::Options opt = bench::parseOptions(argc, argv);
    bench::Report rep("content", opt);
    const std::string scenario = opt.rest.empty() ? std::string() : opt.rest.front();
    rep.note("scenario " + scenario + ", platform " +
             QGuiApplication::platformName().toStdString() + (opt.quick ? ", quick run" : ""));
    std::vector<std::string> goals;
    int status = 2;
    if (scenario == "small")
        status = runSmall(rep, opt, goals);
    else if (scenario == "jump")
        status = runJump(rep, opt, goals);
    else
        std::fprintf(stderr, "usage: bench_content small|jump [--quick] [--json FILE]\n");
    for (const std::string &g : goals)
        rep.note(g);
    return status;
}
