// The real window, shown, under load; every figure beside a baseline measured in the same
// process. The Content area (Memo1) is reached only as a QAbstractScrollArea (its viewport and
// scroll bar), through key events and through its appendLine/text/lineCount/clearLines/flush,
// so the scenarios measure whatever widget the window puts there.
//   hex          TCP client in hex read mode receiving a flood past the Content area's bound of
//                256 MiB (512 MiB; 64 MiB with --quick), three times, each into a fresh window,
//                against bare loopback TCP read before the first flood and after each: input
//                rate of each flood against the median baseline, event-loop lateness below and
//                at the bound, memory per kept line, and a repaint and scroll-bar drags at the
//                fill reached, against an empty area. The window's threads and the
//                baseline's reader run on the least busy core, the senders on the next;
//                "--cpus A,B" puts the window and the reader on core A and the senders on
//                core B (A,A: all on one core)
//   text         the same flood in text read mode, a line break every 64 bytes
//   textnobreak  text read mode without any line break (64 MiB; 16 MiB)
//   udp          UDP listening in hex read mode: 8100 B at 5 000/s, 1400 B at 20 000/s and
//                64 B at 100 000/s for 5 s each (1 s), against a bare receiver at the same rate
//   paint        repaint of the empty area; 1 000 000 hex lines through the window's receive
//                path; repaint, drags, and Select All then Copy there
//   fanout       TCP server sending 64 KiB to 200 clients, against a bare QTcpServer
//   udpsend, repeat, autoreply   the sending scenarios of windowsends.h
// Everything runs on 127.0.0.1 and is bounded in size and time.

#include "benchreport.h"
#include "windowharness.h"
#include "windowsends.h"
#include "codepage.h"
#include "dialogs.h"
#include "mainwindow.h"
#include "render.h"
#if __has_include("contentview.h")
#include "contentview.h"
#endif
#if __has_include("outputmemo.h")
#include "outputmemo.h"
#endif

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QEvent>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bench;

// Received bytes the Content area keeps before its oldest entries go.
constexpr std::size_t StoreBound = std::size_t(256) << 20;
// What can sit between the flood's sender and the window (the sender's and receiver's socket
// buffers, which loopback autotuning grows to tens of MiB, and the connection's read buffer):
// once this much more than the bound has been sent, the window has received the bound.
constexpr std::size_t InFlightMargin = std::size_t(40) << 20;

// The goals the figures are held against.
constexpr double GoalTcpMBps = 200;
constexpr double GoalLoopbackShare = 0.6;
// Floods per scenario, each into a fresh window, with a loopback baseline before and after each.
constexpr int FloodsPerScenario = 3;
constexpr double GoalLateP99Ms = 16;
constexpr double GoalLateMaxMs = 16;
constexpr double GoalBytesPerLine = 24;
constexpr double GoalPeakOfBound = 1.5;
constexpr double GoalRepaintMs = 2;
constexpr double GoalDragMs = 16;
constexpr double GoalCopyMs = 1000;
constexpr qint64 DragLines = 16'000'000;

// ---- The real window ----

// The floods come from ::1 instead of 127.0.0.1.
bool g_fromIpv6 = false;

void useTcpClient(TForm1 &f, uint16_t port, bool hex)
{
    f.rbTCP->setChecked(true);
    f.Crb->setChecked(true);
    (hex ? f.Rhexrb : f.Rtextrb)->setChecked(true);
    f.CheckBox4->setChecked(false);
    f.Iped->setText(g_fromIpv6 ? QStringLiteral("::1") : QStringLiteral("127.0.0.1"));
    f.Ported->setValue(port);
    f.ActiveCb->setChecked(true);
}

struct Flood
{
    std::size_t bytes = 0; // all of them reached the window: it saw the end after them
    double seconds = 0;    // connect to the first paint after the end
    bool cut = false;
    bool ended = false;
    LatenessProbe::Stats all, below, atBound;
    double startKiB = 0, endKiB = 0, peakKiB = 0;
    qint64 keptLines = 0;
};

// The window as TCP client receiving a flood of total bytes (or what goes out in sendSeconds).
Flood windowFlood(Window &w, const std::string &pattern, std::size_t total, bool hex,
                  double sendSeconds)
{
    Flood r;
    TForm1 &f = w.form;
    f.Memo1->clearLines();
    spinFor(0.2);
    resetPeakRss();
    r.startKiB = statusKiB("VmRSS");
    FloodServer server(pattern, total, sendSeconds, g_fromIpv6);
    LatenessProbe probe([&server] {
        const std::size_t sent = server.sent();
        return sent < StoreBound                     ? LatenessProbe::Below
               : sent >= StoreBound + InFlightMargin ? LatenessProbe::AtBound
                                                     : LatenessProbe::Between;
    });
    PaintWatch paints(w.area());
    probe.start();
    perfControl("enable");
    const double t0 = nowSeconds();
    useTcpClient(f, server.port(), hex);
    r.ended =
        waitUntil([&] { return server.finished() && !f.ActiveCb->isChecked(); }, sendSeconds + 60);
    const double drained = nowSeconds();
    perfControl("disable");
    f.Memo1->flush();
    const double shown = paints.shownAfter(drained, 2);
    probe.stop();
    r.seconds = shown - t0;
    r.bytes = server.sent();
    r.cut = server.cut();
    r.all = probe.stats();
    r.below = probe.stats(LatenessProbe::Below);
    r.atBound = probe.stats(LatenessProbe::AtBound);
    r.endKiB = statusKiB("VmRSS");
    r.peakKiB = statusKiB("VmHWM");
    r.keptLines = f.Memo1->lineCount();
    if (f.ActiveCb->isChecked())
        f.ActiveCb->setChecked(false);
    return r;
}

bool lateOk(const LatenessProbe::Stats &s)
{
    return s.samples > 0 && s.p99 < GoalLateP99Ms && s.max < GoalLateMaxMs;
}

void floodLateness(bench::Report &rep, Goals &goals, const std::string &what, const Flood &r,
                   const LatenessProbe::Stats &idle, bool reachesBound, bool quick)
{
    const double idleP99 = std::max(idle.p99, 0.001), idleMax = std::max(idle.max, 0.001);
    rep.figure(what + ": lateness p99", r.all.p99, "ms", "idle window p99", idleP99);
    rep.figure(what + ": lateness max", r.all.max, "ms", "idle window max", idleMax);
    const std::string goal = fmt(" (p99 < %.0f ms, max < %.0f ms)", GoalLateP99Ms, GoalLateMaxMs);
    goals.judge(lateOk(r.all), what + ": lateness " + lateText(r.all) + goal);
    // A flood sized to pass the bound, seen in its two parts.
    if (!reachesBound)
        return;
    rep.figure(what + ": lateness p99 below the bound", r.below.p99, "ms", "idle window p99",
               idleP99, fmt("max %.1f ms, %.0f samples", r.below.max, double(r.below.samples)));
    goals.judge(lateOk(r.below), what + ": lateness below the bound " + lateText(r.below) + goal);
    if (r.atBound.samples > 0)
        rep.figure(what + ": lateness p99 at the bound", r.atBound.p99, "ms", "idle window p99",
                   idleP99,
                   fmt("max %.1f ms, %.0f samples", r.atBound.max, double(r.atBound.samples)));
    if (quick)
        goals.skip(what + ": lateness at the bound (the quick flood stays below 256 MiB)");
    else if (r.atBound.samples == 0)
        goals.judge(
            false,
            what + fmt(": lateness at the bound: the bound was never reached (%.0f MiB received)",
                       double(r.bytes >> 20)));
    else
        goals.judge(lateOk(r.atBound),
                    what + ": lateness at the bound, trimming, " + lateText(r.atBound) + goal);
}

void floodFacts(bench::Report &rep, const std::string &what, const Flood &r, std::size_t total)
{
    rep.note(what +
             fmt(": %.0f MiB of %.0f received in %.2f s", double(r.bytes >> 20),
                 double(total >> 20), r.seconds) +
             (r.cut ? " (time limit)" : "") + (r.ended ? "" : "; the window never saw the end") +
             fmt("; %.0f lines kept", double(r.keptLines)));
}

// ---- Scenarios ----

enum class FloodKind { Hex, Text, TextNoBreak };

// The Content area's "Show time and peer" on for the floods ("hex+column", "text+column").
bool g_timeAndPeer = false;

// A flood's rate against loopback: each flood runs into a window of its own, and a plain
// socket reads the same bytes from the same sender before the first flood and after each one,
// on the same cores, so that every flood is held against a baseline of the same minutes.
struct FloodSeries
{
    std::vector<double> baselines; // MB/s, in the order measured
    std::vector<double> rates;     // MB/s of each flood
    double baseline = 0;           // their median
    std::vector<double> ratios() const
    {
        std::vector<double> r;
        for (const double mbps : rates)
            r.push_back(mbps / baseline);
        return r;
    }
};

std::string listText(const std::vector<double> &v, const char *format)
{
    std::string s;
    for (const double x : v)
        s += (s.empty() ? "" : ", ") + fmt(format, x);
    return s;
}

int runFlood(bench::Report &rep, const bench::Options &opt, Goals &goals, FloodKind kind)
{
    const bool hex = kind == FloodKind::Hex;
    const bool small = kind == FloodKind::TextNoBreak;
    const std::size_t total = std::size_t(small ? (opt.quick ? 16 : 64) : (opt.quick ? 64 : 512))
                              << 20;
    const double sendSeconds = small ? (opt.quick ? 8 : 20) : (opt.quick ? 12 : 45);
    const std::string pattern = hex ? randomPattern(1 << 20) : textPattern(1 << 20, small ? 0 : 64);
    const std::string what = std::string(hex     ? "TCP hex flood"
                                         : small ? "TCP text flood, no breaks"
                                                 : "TCP text flood, break every 64 B") +
                             (g_timeAndPeer ? ", time and peer on" : "");

    // The event loop's share: a QTcpSocket reading the same flood on the GUI thread.
    const double qt = loopbackQtMBps(pattern, total, 10);

    FloodSeries series;
    const auto baseline = [&] {
        series.baselines.push_back(loopbackPlainMBps(pattern, total, 10));
    };
    std::vector<Flood> floods;
    LatenessProbe::Stats idle;
    Spread empty;
    std::unique_ptr<Window> w;
    // The first plain read of a run is its slowest in most runs, by up to a tenth: a warm-up,
    // not counted.
    loopbackPlainMBps(pattern, total, 10);
    baseline();
    for (int i = 0; i < FloodsPerScenario; ++i) {
        w = std::make_unique<Window>();
        w->form.Memo1->setShowTimeAndPeer(g_timeAndPeer);
        if (i == 0) {
            idle = idleLateness(opt.quick ? 0.5 : 1.0);
            if (hex)
                empty = repaintTimes(w->area(), 200);
        }
        floods.push_back(windowFlood(*w, pattern, total, hex, sendSeconds));
        series.rates.push_back(double(floods.back().bytes) / 1e6 / floods.back().seconds);
        if (i + 1 < FloodsPerScenario)
            w.reset();
        baseline();
    }
    series.baseline = bench::median(series.baselines);
    const std::vector<double> ratios = series.ratios();
    const std::string baselineName =
        fmt("loopback TCP, plain socket, median of %.0f", double(series.baselines.size()));
    rep.figure("loopback TCP, QTcpSocket in the event loop", qt, "MB/s", baselineName,
               series.baseline);
    rep.note(what + ": loopback baselines " + listText(series.baselines, "%.0f") +
             fmt(" MB/s, measured before the first flood and after each; window and reader on "
                 "core %.0f, sender on core %.0f",
                 double(sched_getcpu()), double(g_senderCpu)));
    // Other work on the core (or, with two cores, where the host runs them) moves the baseline;
    // a spread beyond a tenth says the ratios of this run are less certain than that.
    const double low = *std::min_element(series.baselines.begin(), series.baselines.end());
    const double high = *std::max_element(series.baselines.begin(), series.baselines.end());
    rep.note(what +
             fmt(": loopback baseline spread %.0f %% below to %.0f %% above its median",
                 (1 - low / series.baseline) * 100, (high / series.baseline - 1) * 100) +
             (high > 1.1 * series.baseline || low < 0.9 * series.baseline
                  ? " (beyond 10 %: the ratios of this run are less certain)"
                  : ""));
    for (std::size_t i = 0; i < floods.size(); ++i) {
        floodFacts(rep, what + fmt(", flood %.0f", double(i + 1)), floods[i], total);
        rep.figure(what + fmt(": input, flood %.0f", double(i + 1)), series.rates[i], "MB/s",
                   baselineName, series.baseline,
                   fmt("%.3f x the QTcpSocket reader", series.rates[i] / qt));
    }
    const double mbps = bench::median(series.rates), ratio = bench::median(ratios);
    bool ended = true;
    for (const Flood &f : floods)
        ended = ended && f.ended;
    if (!small) {
        goals.judge(ended && mbps >= GoalTcpMBps && ratio >= GoalLoopbackShare,
                    what +
                        fmt(": %.1f MB/s, %.3f x loopback (%.0f MB/s), the median of %.0f "
                            "floods (ratios ",
                            mbps, ratio, series.baseline, double(floods.size())) +
                        listText(ratios, "%.3f") +
                        fmt(") (>= %.0f MB/s and >= %.1f x)", GoalTcpMBps, GoalLoopbackShare));
    }
    // Lateness: the flood that was worst; memory: the first, whose window filled fresh pages.
    const Flood &worst =
        *std::max_element(floods.begin(), floods.end(),
                          [](const Flood &a, const Flood &b) { return a.all.max < b.all.max; });
    const Flood &r = floods.front();
    floodLateness(rep, goals, what, worst, idle, !small, opt.quick);
    const bool atBound = r.ended && r.bytes >= StoreBound;
    rep.figure(what + ": peak RSS growth", (r.peakKiB - r.startKiB) / 1024, "MiB",
               "the store's bound", double(StoreBound >> 20),
               fmt("process peak %.0f MiB", r.peakKiB / 1024));
    if (!hex)
        return ended ? 0 : 1;

    // Memory at the fill reached: what each kept line costs, against its 16 raw bytes.
    const double perLine =
        (r.endKiB - r.startKiB) * 1024 / double(std::max<qint64>(1, r.keptLines));
    rep.figure(what + ": RSS growth per kept line", perLine, "bytes", "raw bytes per line", 16,
               fmt("%.0f lines kept, RSS grew %.0f MiB", double(r.keptLines),
                   (r.endKiB - r.startKiB) / 1024));
    const double peakShare = (r.peakKiB - r.startKiB) * 1024 / double(StoreBound);
    const std::string memGoal =
        fmt("memory %.1f bytes per kept hex line (<= %.0f), peak growth %.2f x the bound (<= %.1f; "
            "process peak %.0f MiB)",
            perLine, GoalBytesPerLine, peakShare, GoalPeakOfBound, r.peakKiB / 1024);
    if (atBound)
        goals.judge(perLine <= GoalBytesPerLine && peakShare <= GoalPeakOfBound,
                    memGoal + ", at the bound");
    else if (opt.quick)
        goals.skip(memGoal + ", below the bound (quick run)");
    else
        goals.judge(false, memGoal + fmt(", the bound never reached (%.0f MiB received)",
                                         double(r.bytes >> 20)));

    // Painting at that fill, against the empty area.
    const Flood &last = floods.back();
    const Spread full = repaintTimes(w->area(), 200);
    const Spread drag = dragTimes(w->area(), 100);
    rep.figure("repaint of the visible rows, empty area", empty.median, "ms",
               "(the baseline of the repaints)", 0,
               fmt("p99 %.2f ms, max %.2f ms", empty.p99, empty.max));
    rep.figure(fmt("repaint of the visible rows, %.0f lines", double(last.keptLines)), full.median,
               "ms", "repaint, empty area", empty.median,
               fmt("p99 %.2f ms, max %.2f ms", full.p99, full.max));
    rep.figure(fmt("scroll bar to a random row and paint, %.0f lines", double(last.keptLines)),
               drag.median, "ms", "repaint, empty area", empty.median,
               fmt("p99 %.2f ms, max %.2f ms", drag.p99, drag.max));
    const std::string fill =
        last.ended && last.bytes >= StoreBound ? "at the bound" : "below the bound";
    goals.judge(full.median <= GoalRepaintMs,
                fmt("repaint %.2f ms (median; p99 %.2f) at %.0f lines, ", full.median, full.p99,
                    double(last.keptLines)) +
                    fill + fmt(" (<= %.0f ms)", GoalRepaintMs));
    const std::string dragGoal =
        fmt("scroll-bar drag %.2f ms (p99; max %.2f) at %.0f lines (<= %.0f ms at 16 M lines)",
            drag.p99, drag.max, double(last.keptLines), GoalDragMs);
    if (last.keptLines >= DragLines)
        goals.judge(drag.p99 <= GoalDragMs, dragGoal);
    else if (opt.quick)
        goals.skip(dragGoal + ", quick run");
    else
        goals.judge(false, dragGoal + ", 16 M lines never kept");
    return ended ? 0 : 1;
}

// Sends datagrams of size bytes to port from a plain socket, rate a second for seconds: as
// many as are due, then a short sleep. Returns how many went out.
long sendAtRate(uint16_t port, int size, int rate, double seconds)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = loopbackAddress(port);
    std::string payload = randomPattern(std::size_t(size));
    const long count = long(rate * seconds);
    long sent = 0, tried = 0;
    const double t0 = nowSeconds();
    while (tried < count) {
        const long due = std::min(count, long((nowSeconds() - t0) * rate) + 1);
        for (; tried < due; ++tried) {
            std::memcpy(payload.data(), &tried,
                        std::min<std::size_t>(sizeof tried, payload.size()));
            if (sendto(fd, payload.data(), payload.size(), 0,
                       reinterpret_cast<const sockaddr *>(&to),
                       sizeof to) == ssize_t(payload.size()))
                ++sent;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    close(fd);
    return sent;
}

struct UdpRun
{
    long sent = 0, received = 0;
    int receiveBuffer = 0; // SO_RCVBUF of the bare receiver
    LatenessProbe::Stats late;
};

// Runs the event loop until received() reaches sent or stays put for half a second.
void drain(const std::function<long()> &received, long sent)
{
    long last = -1;
    double changed = nowSeconds();
    spinUntil(
        [&] {
            const long now = received();
            if (now != last) {
                last = now;
                changed = nowSeconds();
            }
            return now >= sent || nowSeconds() - changed > 0.5;
        },
        15);
}

// A plain receiver: a blocking recv loop on a thread of its own, default socket buffer.
UdpRun bareReceiver(int size, int rate, double seconds)
{
    uint16_t port = 0;
    const int fd = bindLoopback(SOCK_DGRAM, port);
    setTimeout(fd, SO_RCVTIMEO, 50);
    std::atomic<bool> stop{false};
    std::atomic<long> received{0};
    std::thread reader([&] {
        std::vector<char> buf(65536);
        while (!stop) {
            if (recv(fd, buf.data(), buf.size(), 0) >= 0)
                received.fetch_add(1, std::memory_order_relaxed);
        }
    });
    UdpRun r;
    socklen_t len = sizeof r.receiveBuffer;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &r.receiveBuffer, &len);
    std::thread sender([&] { r.sent = sendAtRate(port, size, rate, seconds); });
    sender.join();
    drain([&] { return received.load(); }, r.sent);
    stop = true;
    reader.join();
    close(fd);
    r.received = received;
    return r;
}

int boundUdpPort(TForm1 &f)
{
    TUDP *udp = f.endpoint();
    if (!udp || !udp->Listener)
        return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(udp->Listener->Socket, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

int runUdp(bench::Report &rep, const bench::Options &opt, Goals &goals)
{
    Window w;
    TForm1 &f = w.form;
    TUDP *udp = f.endpoint();
    if (!udp) {
        rep.note("the window has no UDP endpoint; no UDP figures");
        return 1;
    }
    // Every datagram the window's own handler gets, counted on the way in; the endpoint hands
    // its handlers to the listener when listening starts.
    std::atomic<long> handled{0};
    TUdpReceiveEvent windowHandler = udp->OnReceive;
    udp->OnReceive = [&handled, windowHandler](const drelmon::PeerAddress &from, const char *buf,
                                               int32_t len, TArrivalTime arrived) {
        handled.fetch_add(1, std::memory_order_relaxed);
        windowHandler(from, buf, len, arrived);
    };
    f.rbUDP->setChecked(true);
    f.Rhexrb->setChecked(true);
    f.Ported->setValue(0);
    f.ActiveCb->setChecked(true);
    const int port = boundUdpPort(f);
    if (!udp->IsListening() || port == 0) {
        rep.note("UDP listening did not start; no UDP figures");
        return 1;
    }
    const LatenessProbe::Stats idle = idleLateness(opt.quick ? 0.5 : 1.0);
    const double seconds = opt.quick ? 1.0 : 5.0;

    struct Case
    {
        int size, rate;
        double maxLostShare;
    };
    int status = 0;
    for (const Case c : {Case{8100, 5000, 0.0}, Case{1400, 20000, 0.0}, Case{64, 100000, 0.01}}) {
        const std::string what = fmt("UDP %.0f B at %.0f/s", c.size, c.rate);
        const UdpRun bare = bareReceiver(c.size, c.rate, seconds);

        f.Memo1->clearLines();
        spinFor(0.2);
        handled = 0;
        LatenessProbe probe;
        UdpRun win;
        std::atomic<bool> sending{true};
        probe.start();
        std::thread sender([&] {
            win.sent = sendAtRate(uint16_t(port), c.size, c.rate, seconds);
            sending = false;
        });
        spinUntil([&] { return !sending.load(); }, seconds + 30);
        sender.join();
        drain([&] { return handled.load(); }, win.sent);
        probe.stop();
        win.received = handled;
        win.late = probe.stats();
        const qint64 rows = f.Memo1->lineCount();
        const qint64 rowsExpected =
            win.received * qint64(1 + drelmon::hexLineCount(std::size_t(c.size)));

        const long lost = win.sent - win.received, bareLost = bare.sent - bare.received;
        rep.figure(what + ": received by the window", double(win.received), "dgram",
                   "bare receiver, same rate", double(std::max(bare.received, 1L)),
                   fmt("window sent %.0f, lost %.0f; bare sent %.0f, lost %.0f, SO_RCVBUF %.0f",
                       double(win.sent), double(lost), double(bare.sent), double(bareLost),
                       double(bare.receiveBuffer)));
        rep.figure(what + ": lateness p99", win.late.p99, "ms", "idle window p99",
                   std::max(idle.p99, 0.001), fmt("max %.1f ms", win.late.max));
        rep.note(what + fmt(": %.0f rows shown for %.0f expected from the datagrams handled",
                            double(rows), double(rowsExpected)));
        const double allowed = c.maxLostShare * double(win.sent);
        goals.judge(win.sent > 0 && double(lost) <= allowed,
                    what + fmt(": %.0f of %.0f lost (<= %.0f); the bare receiver lost %.0f",
                               double(lost), double(win.sent), allowed, double(bareLost)));
        goals.judge(win.late.p99 < GoalLateP99Ms,
                    what + fmt(": lateness p99 %.1f ms (< %.0f), max %.1f ms", win.late.p99,
                               GoalLateP99Ms, win.late.max));
        if (win.received == 0)
            status = 1;
    }
    if (opt.quick)
        rep.note("quick run: 1 s per rate, the goals ask for 5 s");
    f.ActiveCb->setChecked(false);
    return status;
}

// Ctrl+A then Ctrl+C to the area, until the clipboard holds the copied text.
struct Copied
{
    double keysMs = 0, totalMs = 0;
    qsizetype length = -1;
};

Copied selectAllCopy(QAbstractScrollArea *area)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setText(QStringLiteral("-"));
    spinFor(0.2);
    bool changed = false;
    const QMetaObject::Connection c = QObject::connect(clipboard, &QClipboard::dataChanged,
                                                       clipboard, [&changed] { changed = true; });
    area->setFocus();
    Copied r;
    const double t0 = nowSeconds();
    QTest::keyClick(area, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(area, Qt::Key_C, Qt::ControlModifier);
    spinUntil([&] { return changed; }, 30);
    r.keysMs = (nowSeconds() - t0) * 1000;
    const QString text = clipboard->text();
    r.totalMs = (nowSeconds() - t0) * 1000;
    QObject::disconnect(c);
    r.length = changed ? text.size() : -1;
    clipboard->clear();
    return r;
}

int runPaint(bench::Report &rep, const bench::Options &, Goals &goals)
{
    Window w;
    TForm1 &f = w.form;
    QAbstractScrollArea *area = w.area();
    f.Rhexrb->setChecked(true);
    rep.note(fmt("Content area viewport %.0f x %.0f px", area->viewport()->width(),
                 area->viewport()->height()));
    const Spread empty = repaintTimes(area, 300);

    // 1 000 000 hex lines through the window's receive path, one TCP read step at a time, the
    // event loop running now and then as between read notices.
    constexpr qint64 Lines = 1'000'000;
    const std::string bytes = randomPattern(std::size_t(Lines) * 16);
    PaintWatch paints(area);
    const double t0 = nowSeconds();
    bool complete = true;
    for (std::size_t at = 0, step = 0; at < bytes.size(); at += 8192, ++step) {
        f.RenderReceived(bytes.data() + at, int(std::min<std::size_t>(8192, bytes.size() - at)));
        if (step % 16 == 15) {
            QCoreApplication::processEvents();
            if (nowSeconds() - t0 > 60) {
                complete = false;
                break;
            }
        }
    }
    const double filled = nowSeconds();
    f.Memo1->flush();
    const double fillSeconds = paints.shownAfter(filled, 2) - t0;
    const qint64 lines = f.Memo1->lineCount();
    rep.note(fmt("filled %.0f lines in %.2f s (%.1f MB/s of input)", double(lines), fillSeconds,
                 double(bytes.size()) / 1e6 / fillSeconds) +
             (complete ? "" : "; stopped at the time limit"));

    const Spread full = repaintTimes(area, 300);
    const Spread drag = dragTimes(area, 200);
    rep.figure("repaint of the visible rows, empty area", empty.median, "ms",
               "(the baseline of the repaints)", 0,
               fmt("p99 %.2f ms, max %.2f ms", empty.p99, empty.max));
    rep.figure(fmt("repaint of the visible rows, %.0f lines", double(lines)), full.median, "ms",
               "repaint, empty area", empty.median,
               fmt("p99 %.2f ms, max %.2f ms", full.p99, full.max));
    rep.figure(fmt("scroll bar to a random row and paint, %.0f lines", double(lines)), drag.median,
               "ms", "repaint, empty area", empty.median,
               fmt("p99 %.2f ms, max %.2f ms", drag.p99, drag.max));
    goals.judge(empty.median <= GoalRepaintMs,
                fmt("repaint %.2f ms (median; p99 %.2f), empty area (<= %.0f ms)", empty.median,
                    empty.p99, GoalRepaintMs));
    goals.judge(full.median <= GoalRepaintMs,
                fmt("repaint %.2f ms (median; p99 %.2f) at %.0f lines (<= %.0f ms)", full.median,
                    full.p99, double(lines), GoalRepaintMs));

    // Select All then Copy, against building the same text from the bytes.
    const Copied copied = selectAllCopy(area);
    const double b0 = nowSeconds();
    std::string dump;
    drelmon::appendHexDump(bytes, dump);
    dump.pop_back();
    const QString built = drelmon::toScreen(QByteArrayView(dump.data(), qsizetype(dump.size())));
    const double builtMs = (nowSeconds() - b0) * 1000;
    rep.figure(fmt("Select All, Copy of %.0f hex lines", double(lines)), copied.totalMs, "ms",
               "appendHexDump + code page conversion", builtMs,
               fmt("clipboard changed after %.0f ms; %.0f characters copied, %.0f built",
                   copied.keysMs, double(copied.length), double(built.size())));
    goals.judge(copied.length == built.size() && copied.totalMs <= GoalCopyMs,
                fmt("Select All then Copy of %.0f hex lines in %.0f ms (<= %.0f ms), ",
                    double(lines), copied.totalMs, GoalCopyMs) +
                    (copied.length == built.size()
                         ? std::string("every character copied")
                         : fmt("%.0f characters copied of %.0f", double(copied.length),
                               double(built.size()))));
    return complete && copied.length >= 0 ? 0 : 1;
}

// A reader of n loopback sockets on its own thread: returns when each has `bytes` bytes.
double readAll(std::vector<int> &fds, std::size_t bytes, double t0, double timeout)
{
    std::vector<std::size_t> got(fds.size(), 0);
    std::vector<char> buf(256 * 1024);
    std::size_t complete = 0;
    while (complete < fds.size() && nowSeconds() - t0 < timeout) {
        std::vector<pollfd> p;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (got[i] < bytes)
                p.push_back({fds[i], POLLIN, 0});
        }
        if (poll(p.data(), p.size(), 100) <= 0)
            continue;
        for (const pollfd &q : p) {
            if (!(q.revents & POLLIN))
                continue;
            const std::size_t i =
                std::size_t(std::find(fds.begin(), fds.end(), q.fd) - fds.begin());
            const ssize_t n = recv(q.fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n > 0 && (got[i] += std::size_t(n)) >= bytes)
                ++complete;
        }
    }
    return complete == fds.size() ? nowSeconds() - t0 : -1;
}

// Connects n clients one at a time, letting the event loop accept each before the next.
std::vector<int> connectClients(uint16_t port, int n, const std::function<int()> &accepted)
{
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        const int fd = connectTcp(port);
        if (fd < 0)
            break;
        fds.push_back(fd);
        spinUntil([&] { return accepted() > i; }, 5);
    }
    return fds;
}

int runFanout(bench::Report &rep, const bench::Options &, Goals &)
{
    constexpr int Clients = 200;
    constexpr std::size_t Bytes = 64 * 1024;
    const std::string payload = textPattern(Bytes, 0);

    Window w;
    TForm1 &f = w.form;
    f.rbTCP->setChecked(true);
    f.Srb->setChecked(true);
    f.Ported->setValue(0);
    f.ActiveCb->setChecked(true);
    if (!f.ss->Active()) {
        rep.note("the server did not start; no fan-out figures");
        return 1;
    }
    std::vector<int> fds =
        connectClients(f.ss->LocalPort(), Clients, [] { return int(ConnectedClients); });
    if (int(fds.size()) != Clients || ConnectedClients != uint32_t(Clients)) {
        rep.note(fmt("only %.0f of 200 clients were accepted", double(ConnectedClients)));
        return 1;
    }
    f.WTextRb->setChecked(true);
    f.CheckBox1->setChecked(false);
    f.CheckBox2->setChecked(false);
    f.CheckBox3->setChecked(false);
    f.Memo3->setPlainText(QString::fromLatin1(payload.data(), qsizetype(payload.size())));

    double t0 = nowSeconds();
    std::atomic<double> windowDone{0};
    std::atomic<bool> finished{false};
    std::thread reader([&] {
        windowDone = readAll(fds, Bytes, t0, 30);
        finished = true;
    });
    f.SpeedButton1Click(nullptr);
    const double sendCall = nowSeconds() - t0;
    spinUntil([&] { return finished.load(); }, 40);
    reader.join();
    f.ActiveCb->setChecked(false);
    for (int fd : fds)
        close(fd);
    spinFor(0.2);

    // The same with a bare server.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    std::vector<QTcpSocket *> accepted;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        while (QTcpSocket *s = server.nextPendingConnection())
            accepted.push_back(s);
    });
    fds = connectClients(server.serverPort(), Clients, [&] { return int(accepted.size()); });
    const QByteArray bytes(payload.data(), qsizetype(payload.size()));
    t0 = nowSeconds();
    std::atomic<double> bareDone{0};
    finished = false;
    reader = std::thread([&] {
        bareDone = readAll(fds, Bytes, t0, 30);
        finished = true;
    });
    for (QTcpSocket *s : accepted)
        s->write(bytes);
    const double bareCall = nowSeconds() - t0;
    spinUntil([&] { return finished.load(); }, 40);
    reader.join();
    for (int fd : fds)
        close(fd);

    if (windowDone < 0 || bareDone < 0) {
        rep.note("fan-out: not every client got every byte within 30 s");
        return 1;
    }
    rep.figure("fan-out 64 KiB to 200 clients: all bytes in", windowDone * 1000, "ms",
               "bare QTcpServer", bareDone * 1000);
    rep.figure("fan-out 64 KiB to 200 clients: send call", sendCall * 1000, "ms",
               "bare QTcpSocket writes", bareCall * 1000);
    return 0;
}

// The cores of the floods: "--cpus A,B" (the window on A, the sender on B; A,A for one core),
// otherwise the least busy core for the window and the next for the sender (one core for both
// where only one can be used). The GUI thread is pinned before the application starts, so that
// the threads Qt starts for the window share its core.
void pinFloodCores(const bench::Options &opt)
{
    std::vector<int> cpus;
    for (std::size_t i = 0; i + 1 < opt.rest.size(); ++i) {
        int a = -1, b = -1;
        if (opt.rest[i] == "--cpus" && std::sscanf(opt.rest[i + 1].c_str(), "%d,%d", &a, &b) == 2)
            cpus = {a, b};
    }
    if (cpus.empty()) {
        cpus = idlestCpus(2);
        if (cpus.size() == 1)
            cpus.push_back(cpus.front());
    }
    if (cpus.size() < 2 || !pinThisThread(cpus[0])) {
        std::fprintf(stderr, "bench_window: floods not pinned (no usable core)\n");
        return;
    }
    g_senderCpu = cpus[1];
}

// The hex flood from ::1 beside the same flood from 127.0.0.1, interleaved (4, 6, 4, 6, ...)
// so that both see the same machine; the goal compares their medians.
int runFamilies(bench::Report &rep, const bench::Options &opt, Goals &goals)
{
    constexpr double GoalIpv6Share = 0.9;
    uint16_t probePort = 0;
    const int probe = bindLoopback6(SOCK_STREAM, probePort);
    if (probe < 0) {
        goals.skip("TCP hex flood from ::1: ::1 cannot be bound on this machine");
        return 0;
    }
    close(probe);
    const std::size_t total = std::size_t(opt.quick ? 64 : 512) << 20;
    const double sendSeconds = opt.quick ? 12 : 45;
    const std::string pattern = randomPattern(1 << 20);
    std::vector<double> v4, v6;
    bool ended = true;
    for (int i = 0; i < FloodsPerScenario; ++i) {
        for (const bool ipv6 : {false, true}) {
            g_fromIpv6 = ipv6;
            Window w;
            const Flood r = windowFlood(w, pattern, total, true, sendSeconds);
            ended = ended && r.ended && r.bytes == total;
            (ipv6 ? v6 : v4).push_back(double(r.bytes) / 1e6 / r.seconds);
        }
    }
    g_fromIpv6 = false;
    const double m4 = bench::median(v4), m6 = bench::median(v6);
    rep.figure("TCP hex flood from ::1, median of " + std::to_string(v6.size()), m6, "MB/s",
               "the same flood from 127.0.0.1, median", m4,
               "from ::1 " + listText(v6, "%.0f") + " MB/s, from 127.0.0.1 " +
                   listText(v4, "%.0f") + " MB/s, interleaved");
    goals.judge(ended && m6 >= GoalIpv6Share * m4,
                fmt("TCP hex flood from ::1: %.1f MB/s, %.3f x the same flood from 127.0.0.1 "
                    "(%.1f MB/s), medians of %.0f interleaved floods (>= %.1f x)",
                    m6, m6 / m4, m4, double(v6.size()), GoalIpv6Share) +
                    (ended ? "" : "; a flood did not arrive whole"));
    return ended ? 0 : 1;
}

bool isFlood(const std::string &scenario)
{
    return scenario.rfind("hex", 0) == 0 || scenario.rfind("text", 0) == 0 ||
           scenario == "families";
}

} // namespace

int main(int argc, char **argv)
{
    const bench::Options opt = bench::parseOptions(argc, argv);
    if (!opt.rest.empty() && isFlood(opt.rest.front()))
        pinFloodCores(opt);
    // The work bench keeps what a scenario adds (a reply rule) in the user's configuration:
    // the bench gives it folders of its own.
    QTemporaryDir home;
    if (home.isValid()) {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("data"))));
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Drelmon"));
    bench::Report rep("window", opt);
    // A dialog would stop the run: show its text instead.
    drelmon::setDialogSink([](drelmon::DialogKind, const QString &, const QString &text) {
        std::fprintf(stderr, "bench_window: the window reported: %s\n", qPrintable(text));
    });
    std::string scenario = opt.rest.empty() ? std::string() : opt.rest.front();
    if (scenario.size() > 7 && scenario.compare(scenario.size() - 7, 7, "+column") == 0) {
        g_timeAndPeer = true;
        scenario.resize(scenario.size() - 7);
    }
    const QString platform = QGuiApplication::platformName();
    rep.note("scenario " + scenario + ", display: " +
             (platform == QLatin1String("xcb")
                  ? "X11 " + qEnvironmentVariable("DISPLAY").toStdString()
                  : platform.toStdString() + " (no X server)") +
             (opt.quick ? ", quick run" : ""));
    Goals goals;
    int status = 2;
    if (scenario == "hex")
        status = runFlood(rep, opt, goals, FloodKind::Hex);
    else if (scenario == "text")
        status = runFlood(rep, opt, goals, FloodKind::Text);
    else if (scenario == "textnobreak")
        status = runFlood(rep, opt, goals, FloodKind::TextNoBreak);
    else if (scenario == "udp")
        status = runUdp(rep, opt, goals);
    else if (scenario == "paint")
        status = runPaint(rep, opt, goals);
    else if (scenario == "fanout")
        status = runFanout(rep, opt, goals);
    else if (scenario == "udpsend")
        status = runUdpSend(rep, opt, goals);
    else if (scenario == "repeat")
        status = runRepeat(rep, opt, goals);
    else if (scenario == "autoreply")
        status = runAutoReply(rep, opt, goals);
    else if (scenario == "families")
        status = runFamilies(rep, opt, goals);
    else
        std::fprintf(
            stderr,
            "usage: bench_window hex|text|textnobreak|udp|paint|fanout|udpsend|repeat|autoreply|\n"
            "                    families\n"
            "                    [--quick] [--json FILE]\n"
            "       (hex+column, text+column: the floods with \"Show time and peer\" on;\n"
            "        the floods take --cpus A,B: window on core A, sender on core B)\n");
    goals.report(rep);
    return status;
}
