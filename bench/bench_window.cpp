// The real window under load, each scenario against a baseline measured in the same process:
//   hex          TCP client in hex read mode receiving a flood, vs a bare QPlainTextEdit fed
//                the same lines in 512-line blocks
//   text         TCP client in text read mode, a line break every 64 bytes, same baseline
//   textnobreak  TCP client in text read mode, no line break at all, same baseline
//   udp          UDP listening in hex read mode, datagrams of 64, 1400 and 8100 bytes at fixed
//                rates, vs the bare blocking hand-off rate of a trivial handler
//   fanout       TCP server sending 64 KiB to 200 clients, vs a bare QTcpServer doing the same
// Everything runs on 127.0.0.1 and is bounded in size and time.

#include "contentview.h"
#include "benchreport.h"
#include "codepage.h"
#include "dialogs.h"
#include "mainwindow.h"
#include "outputmemo.h"
#include "render.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextDocument>
#include <QTimer>
#include <QWindow>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::nowSeconds;

// ---- Process memory ----

double statusKiB(const char *key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::stod(line.substr(prefix.size()));
    }
    return 0;
}

// Starts a new peak: VmHWM falls back to the current RSS.
void resetPeakRss()
{
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

// ---- Event loop ----

// Runs the event loop until done() or the time-out; returns whether done() became true.
bool spinUntil(const std::function<bool()> &done, double timeoutSeconds)
{
    const double end = nowSeconds() + timeoutSeconds;
    while (!done()) {
        if (nowSeconds() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void spinFor(double seconds)
{
    spinUntil([] { return false; }, seconds);
}

bool waitExposed(QWidget &w)
{
    w.show();
    return spinUntil([&w] { return w.windowHandle() && w.windowHandle()->isExposed(); }, 5);
}

// How late a 10 ms timer fires on the GUI thread: the event loop's responsiveness.
class LatenessProbe : public QObject
{
public:
    LatenessProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            const double t = nowSeconds();
            m_late.push_back(std::max(0.0, (t - m_last) * 1000 - 10));
            m_last = t;
        });
    }
    void start()
    {
        m_late.clear();
        m_last = nowSeconds();
        m_timer.start();
    }
    void stop()
    {
        m_timer.stop();
        if (qEnvironmentVariableIsSet("DRELMON_BENCH_TRACE")) {
            std::fprintf(stderr, "lateness: %zu samples;", m_late.size());
            for (std::size_t i = 0; i < m_late.size(); ++i)
                if (m_late[i] > 20)
                    std::fprintf(stderr, " [%zu] %.1f", i, m_late[i]);
            std::fprintf(stderr, "\n");
        }
    }
    double p99() const { return bench::quantile(m_late, 0.99); }
    double max() const { return bench::quantile(m_late, 1.0); }

private:
    QTimer m_timer;
    std::vector<double> m_late; // ms
    double m_last = 0;
};

// What reaches the Content area: lines and characters as the widget receives them (trimming
// of old lines does not count against them) and the last paint of its viewport.
class AreaWatch : public QObject
{
public:
    explicit AreaWatch(ContentView *area)
        : m_area(area), m_startRow(area->store().endRow()), m_startChar(area->store().endChar())
    {
        area->viewport()->installEventFilter(this);
    }
    qint64 lines = 0; // line breaks added: a block of k lines appended to a non-empty area adds k
    qint64 chars = 0;
    double lastChange = 0;
    double lastPaint = 0;

    // Waits for the first paint after the last change, so that the last line is on screen.
    double waitShown(double timeoutSeconds)
    {
        m_area->flush();
        const double changed = nowSeconds();
        m_area->viewport()->update();
        spinUntil([&] { return lastPaint >= changed; }, timeoutSeconds);
        return lastPaint >= changed ? lastPaint : nowSeconds();
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            lastPaint = nowSeconds();
            // What the area holds is counted when it is painted, trimmed rows included.
            const qint64 n = qint64(m_area->store().endRow() - m_startRow);
            if (n != lines)
                lastChange = lastPaint;
            lines = n;
            chars = qint64(m_area->store().endChar() - m_startChar);
        }
        return false;
    }

private:
    ContentView *m_area;
    std::uint64_t m_startRow, m_startChar;
};

// ---- Loopback peers on their own threads (POSIX sockets, no event loop) ----

int listenLoopbackTcp(uint16_t &port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        std::perror("bench server");
        std::exit(2);
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Accepts one client and writes total bytes of the repeated pattern in 64 KiB writes.
class FloodServer
{
public:
    FloodServer(std::string pattern, std::size_t total) : m_pattern(std::move(pattern)), m_total(total)
    {
        m_listen = listenLoopbackTcp(m_port);
        m_thread = std::thread([this] { run(); });
    }
    ~FloodServer()
    {
        shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        close(m_listen);
    }
    uint16_t port() const { return m_port; }

private:
    void run()
    {
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            return; // nobody came: the bench reports the time-out
        const int fd = accept(m_listen, nullptr, nullptr);
        if (fd < 0)
            return;
        std::size_t sent = 0, at = 0;
        while (sent < m_total) {
            const std::size_t n = std::min<std::size_t>({64 * 1024, m_total - sent, m_pattern.size() - at});
            const ssize_t w = send(fd, m_pattern.data() + at, n, MSG_NOSIGNAL);
            if (w <= 0)
                break;
            sent += std::size_t(w);
            at = (at + std::size_t(w)) % m_pattern.size();
        }
        close(fd);
    }

    std::string m_pattern;
    std::size_t m_total;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

std::string randomPattern(std::size_t n)
{
    return bench::randomBytes(n, 0x9E3779B9u);
}

// Printable text, with '\n' ending every lineLength bytes when lineLength > 0.
std::string textPattern(std::size_t n, std::size_t lineLength)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = (lineLength && i % lineLength == lineLength - 1) ? '\n' : char(' ' + 1 + (i * 7 + i / 97) % 94);
    return s;
}

// ---- Setup of the real window ----

struct Window
{
    TForm1 form;
    Window()
    {
        form.resize(1000, 720);
        if (!waitExposed(form))
            std::fprintf(stderr, "bench_window: the window was never exposed\n");
    }
};

void useTcpClient(TForm1 &f, uint16_t port, bool hex)
{
    f.rbTCP->setChecked(true);
    f.Crb->setChecked(true);
    (hex ? f.Rhexrb : f.Rtextrb)->setChecked(true);
    f.CheckBox4->setChecked(false);
    f.Iped->setText(QStringLiteral("127.0.0.1"));
    f.Ported->setValue(port);
    f.ActiveCb->setChecked(true);
}

// A bare text widget looking like the Content area, for the baselines.
struct BareArea
{
    QPlainTextEdit edit;
    explicit BareArea(const QWidget &like)
    {
        edit.setFont(like.font());
        edit.setUndoRedoEnabled(false);
        edit.resize(like.size());
        waitExposed(edit);
    }
};

struct FloodFigures
{
    double seconds = 0;
    qint64 lines = 0;
    double peakKiB = 0;
    double startKiB = 0;
    qint64 keptLines = 0;
    double lateP99 = 0, lateMax = 0;
    bool complete = false;
};

// Appends blocks to a bare widget in one go each, letting the event loop paint whenever 40 ms
// have passed, as a window that coalesces its appends would.
FloodFigures bareFlood(const QWidget &like, const std::function<bool(QString &)> &nextBlock)
{
    FloodFigures r;
    resetPeakRss();
    r.startKiB = statusKiB("VmRSS");
    BareArea bare(like);
    const double t0 = nowSeconds();
    double lastPaint = t0;
    QString block;
    qint64 blocks = 0;
    while (nextBlock(block)) {
        bare.edit.appendPlainText(block);
        ++blocks;
        if (nowSeconds() - lastPaint >= 0.040) {
            QCoreApplication::processEvents();
            lastPaint = nowSeconds();
        }
    }
    QCoreApplication::processEvents();
    r.seconds = nowSeconds() - t0;
    r.lines = bare.edit.document()->blockCount();
    r.keptLines = r.lines;
    r.peakKiB = statusKiB("VmHWM");
    r.complete = true;
    (void)blocks;
    return r;
}

// The real window as TCP client receiving total bytes; done when doneWhen(watch) holds.
FloodFigures windowFlood(Window &w, const std::string &pattern, std::size_t total, bool hex,
                         const std::function<bool(const AreaWatch &)> &doneWhen, double timeout)
{
    FloodFigures r;
    w.form.Memo1->clearLines();
    QCoreApplication::processEvents();
    resetPeakRss();
    r.startKiB = statusKiB("VmRSS");
    AreaWatch watch(w.form.Memo1);
    LatenessProbe probe;
    FloodServer server(pattern, total);
    probe.start();
    const double t0 = nowSeconds();
    useTcpClient(w.form, server.port(), hex);
    r.complete = spinUntil([&] { return doneWhen(watch); }, timeout);
    const double shown = watch.waitShown(2);
    probe.stop();
    r.seconds = shown - t0;
    r.lines = watch.lines;
    r.peakKiB = statusKiB("VmHWM");
    r.keptLines = w.form.Memo1->lineCount();
    r.lateP99 = probe.p99();
    r.lateMax = probe.max();
    spinUntil([&] { return !w.form.ActiveCb->isChecked(); }, 5);
    w.form.ActiveCb->setChecked(false);
    return r;
}

struct Goals
{
    std::vector<std::string> held, missed;
    void judge(bool ok, const std::string &text) { (ok ? held : missed).push_back(text); }
    void report(bench::Report &rep) const
    {
        for (const auto &g : held)
            rep.note("goal held:   " + g);
        for (const auto &g : missed)
            rep.note("goal MISSED: " + g);
    }
};

std::string fmt(const char *f, double a, double b = 0)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, f, a, b);
    return buf;
}

void floodLateness(bench::Report &rep, Goals &goals, const std::string &what, const FloodFigures &r,
                   const LatenessProbe &idle)
{
    rep.figure(what + ": event-loop lateness p99", r.lateP99, "ms", "idle window p99", std::max(idle.p99(), 0.001));
    rep.figure(what + ": event-loop lateness max", r.lateMax, "ms", "idle window max", std::max(idle.max(), 0.001));
    goals.judge(r.lateP99 < 50 && r.lateMax < 150,
                what + fmt(": lateness p99 %.1f ms < 50, max %.1f ms < 150", r.lateP99, r.lateMax));
}

double idleLateness(LatenessProbe &probe)
{
    probe.start();
    spinFor(1.0);
    probe.stop();
    return probe.p99();
}

// ---- Scenarios ----

int runHex(bench::Report &rep, const bench::Options &opt, Goals &goals)
{
    const std::size_t total = (opt.quick ? 8u : 64u) << 20;
    const std::string pattern = randomPattern(1 << 20);
    const qint64 expectLines = qint64(drelmon::hexLineCount(total));

    Window w;
    LatenessProbe idle;
    idleLateness(idle);
    const FloodFigures win = windowFlood(w, pattern, total, true,
        [&](const AreaWatch &a) { return a.lines + 1 >= expectLines; }, opt.quick ? 60 : 240);
    if (!win.complete)
        rep.note(fmt("window hex flood timed out with %.0f of %.0f lines shown", double(win.lines + 1), double(expectLines)));

    // The same lines, 512 to a block, into a bare widget.
    std::size_t at = 0;
    std::string dump;
    const FloodFigures bare = bareFlood(*w.form.Memo1, [&](QString &block) {
        if (at >= total)
            return false;
        const std::size_t n = std::min<std::size_t>(8192, total - at);
        const std::size_t off = at % pattern.size();
        dump.clear();
        drelmon::appendHexDump(std::string_view(pattern).substr(off, n), dump);
        dump.pop_back();
        block = codepage::toScreen(QByteArrayView(dump.data(), qsizetype(dump.size())));
        at += n;
        return true;
    });

    // Where a stall comes from: one insertion into the widget costs time that grows with its
    // size, and the event loop waits for all of it.
    double small = 0;
    for (const int lines : {512, 8192, 65536}) {
        BareArea area(*w.form.Memo1);
        dump.clear();
        drelmon::appendHexDump(std::string_view(pattern).substr(0, std::size_t(lines) * 16), dump);
        dump.pop_back();
        const QString block = codepage::toScreen(QByteArrayView(dump.data(), qsizetype(dump.size())));
        std::vector<double> ms;
        for (int i = 0; i < 5; ++i) {
            const double t = nowSeconds();
            area.edit.appendPlainText(block);
            QCoreApplication::processEvents();
            ms.push_back((nowSeconds() - t) * 1000);
        }
        if (lines == 512)
            small = bench::median(ms);
        rep.figure(fmt("one insertion of %.0f hex lines, painted", lines), bench::median(ms), "ms",
                   "one insertion of 512 lines", small);
    }

    const double mb = double(total) / 1e6;
    rep.figure("TCP hex flood: input", mb / win.seconds, "MB/s", "bare widget, 512-line blocks", mb / bare.seconds);
    const double winLines = double(expectLines) / win.seconds, bareLines = double(bare.lines) / bare.seconds;
    rep.figure("TCP hex flood: lines shown", winLines, "lines/s", "bare widget, 512-line blocks", bareLines);
    floodLateness(rep, goals, "TCP hex flood", win, idle);
    const double winPerLine = (win.peakKiB - win.startKiB) * 1024 / double(std::max<qint64>(1, win.keptLines));
    const double barePerLine = (bare.peakKiB - bare.startKiB) * 1024 / double(std::max<qint64>(1, bare.keptLines));
    rep.figure("TCP hex flood: peak RSS (VmHWM)", win.peakKiB / 1024, "MiB", "bare widget peak", bare.peakKiB / 1024,
               fmt("window kept %.0f lines, bare %.0f", double(win.keptLines), double(bare.keptLines)));
    rep.figure("TCP hex flood: peak growth per kept line", winPerLine, "bytes", "bare widget per line", barePerLine);
    goals.judge(winLines >= 0.8 * bareLines,
                fmt("TCP hex flood at %.2f x the bare widget ceiling (>= 0.8)", winLines / bareLines));
    goals.judge(winPerLine <= 300, fmt("memory %.0f bytes per kept hex line (<= 300)", winPerLine));
    return win.complete ? 0 : 1;
}

int runText(bench::Report &rep, const bench::Options &opt, Goals &goals, bool breaks)
{
    const std::size_t total = breaks ? (opt.quick ? 8u : 64u) << 20 : (opt.quick ? 4u : 16u) << 20;
    const std::size_t lineLength = breaks ? 64 : 0;
    const std::string pattern = textPattern(1 << 20, lineLength);
    const std::string what = breaks ? "TCP text flood, break every 64 B" : "TCP text flood, no breaks";

    Window w;
    LatenessProbe idle;
    idleLateness(idle);
    // Every byte becomes one character; separators between entries only add to that.
    const FloodFigures win = windowFlood(w, pattern, total, false,
        [&](const AreaWatch &a) { return a.chars >= qint64(total); }, opt.quick ? 60 : 240);
    if (!win.complete)
        rep.note(what + ": window timed out before every byte was shown");

    // Breaks: 512 lines (32 KiB) to a block. None: blocks of one read step (64 KiB), each
    // starting a line of its own as the window's entries do.
    const std::size_t step = breaks ? 512 * 64 : 64 * 1024;
    std::size_t at = 0;
    const FloodFigures bare = bareFlood(*w.form.Memo1, [&](QString &block) {
        if (at >= total)
            return false;
        const std::size_t n = std::min(step, total - at);
        QByteArrayView bytes(pattern.data() + at % pattern.size(), qsizetype(n));
        if (breaks && bytes.endsWith('\n'))
            bytes.chop(1);
        block = codepage::toScreenVisible(bytes);
        at += n;
        return true;
    });
    const double mb = double(total) / 1e6;
    rep.figure(what + ": input", mb / win.seconds, "MB/s", "bare widget, same blocks", mb / bare.seconds);
    if (breaks) {
        const double lines = double(total / 64);
        rep.figure(what + ": lines shown", lines / win.seconds, "lines/s", "bare widget, 512-line blocks",
                   lines / bare.seconds);
    }
    floodLateness(rep, goals, what, win, idle);
    rep.figure(what + ": peak RSS (VmHWM)", win.peakKiB / 1024, "MiB", "bare widget peak", bare.peakKiB / 1024);
    const double ratio = bare.seconds / win.seconds;
    goals.judge(ratio >= 0.8, what + fmt(" at %.2f x the bare widget ceiling (>= 0.8)", ratio));
    return win.complete ? 0 : 1;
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

// Sends count datagrams of size bytes to port at a fixed rate; returns how many went out.
long sendAtRate(uint16_t port, int size, int rate, double seconds)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    std::string payload = randomPattern(std::size_t(size));
    const long count = long(rate * seconds);
    long sent = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        std::this_thread::sleep_until(t0 + std::chrono::nanoseconds(i * 1'000'000'000LL / rate));
        payload[0] = char(i);
        if (sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
            ssize_t(payload.size()))
            ++sent;
    }
    close(fd);
    return sent;
}

// Datagrams a second that a worker thread can hand to the GUI thread and wait for, with a
// handler that does nothing.
double handOffRate(double seconds)
{
    QObject target;
    std::atomic<bool> done{false};
    long handled = 0;
    double elapsed = 0;
    std::thread worker([&] {
        const double t0 = nowSeconds();
        while (nowSeconds() - t0 < seconds)
            QMetaObject::invokeMethod(&target, [&handled] { ++handled; }, Qt::BlockingQueuedConnection);
        elapsed = nowSeconds() - t0;
        done = true;
    });
    spinUntil([&] { return done.load(); }, seconds + 10);
    worker.join();
    return double(handled) / elapsed;
}

int runUdp(bench::Report &rep, const bench::Options &opt, Goals &goals)
{
    const double handOff = handOffRate(opt.quick ? 0.5 : 2);
    rep.figure("blocking hand-off, trivial handler", handOff, "dgram/s", "(the baseline of the UDP figures)", 0);

    Window w;
    TForm1 &f = w.form;
    f.rbUDP->setChecked(true);
    f.Rhexrb->setChecked(true);
    f.Ported->setValue(0);
    f.ActiveCb->setChecked(true);
    const int port = boundUdpPort(f);
    if (!f.endpoint() || !f.endpoint()->IsListening() || port == 0) {
        rep.note("UDP listening did not start; no UDP figures");
        return 1;
    }
    int status = 0;
    for (const int size : {64, 1400, 8100}) {
        for (const int rate : {1000, 5000, 20000}) {
            const double seconds = opt.quick ? 1.0 : (size == 64 && rate == 5000 ? 5.0 : 3.0);
            f.Memo1->clearLines();
            spinFor(0.1);
            AreaWatch watch(f.Memo1);
            LatenessProbe probe;
            const qint64 perDatagram = 1 + qint64(drelmon::hexLineCount(std::size_t(size)));
            std::atomic<long> sent{-1};
            probe.start();
            const double t0 = nowSeconds();
            std::thread sender([&] { sent = sendAtRate(uint16_t(port), size, rate, seconds); });
            spinUntil([&] { return sent.load() >= 0; }, seconds + 30);
            sender.join();
            probe.stop();
            // Drain: until everything sent is shown or nothing has changed for half a second.
            spinUntil([&] {
                return (watch.lines + 1) / perDatagram >= sent || nowSeconds() - watch.lastChange > 0.5;
            }, 20);
            const double end = std::max(watch.lastChange, t0 + 1e-3);
            const long shown = long((watch.lines + 1) / perDatagram);
            const double shownRate = double(shown) / (end - t0);
            const std::string what = fmt("UDP %.0f B at %.0f/s", size, rate);
            rep.figure(what + ": datagrams shown", shownRate, "dgram/s", "blocking hand-off", handOff,
                       fmt("offered %.0f/s, sent %.0f", rate, double(sent.load())));
            rep.figure(what + ": lost", double(sent - shown), "dgram", fmt("of %.0f sent", double(sent.load())), 0);
            rep.figure(what + ": lateness p99 / max", probe.p99(), "ms", fmt("max %.1f ms", probe.max()), 0);
            if (size == 64 && rate == 5000) {
                goals.judge(shown == sent && probe.p99() < 50,
                            fmt("UDP 64 B at 5000/s: %.0f lost, lateness p99 %.1f ms (no loss, < 50)",
                                double(sent - shown), probe.p99()));
                if (opt.quick)
                    rep.note("quick run: the 64 B at 5000/s goal wants 5 s, this run offered 1 s");
            }
            if (shown == 0)
                status = 1;
        }
    }
    f.ActiveCb->setChecked(false);
    return status;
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
            const std::size_t i = std::size_t(std::find(fds.begin(), fds.end(), q.fd) - fds.begin());
            const ssize_t n = recv(q.fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n > 0 && (got[i] += std::size_t(n)) >= bytes)
                ++complete;
        }
    }
    return complete == fds.size() ? nowSeconds() - t0 : -1;
}

int connectTcp(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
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
    constexpr int kClients = 200;
    constexpr std::size_t kBytes = 64 * 1024;
    const std::string payload = textPattern(kBytes, 0);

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
    std::vector<int> fds = connectClients(f.ss->LocalPort(), kClients, [] { return int(ConnectedClients); });
    if (int(fds.size()) != kClients || ConnectedClients != uint32_t(kClients)) {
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
        windowDone = readAll(fds, kBytes, t0, 30);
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
    fds = connectClients(server.serverPort(), kClients, [&] { return int(accepted.size()); });
    const QByteArray bytes(payload.data(), qsizetype(payload.size()));
    t0 = nowSeconds();
    std::atomic<double> bareDone{0};
    finished = false;
    reader = std::thread([&] {
        bareDone = readAll(fds, kBytes, t0, 30);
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
    rep.figure("fan-out 64 KiB to 200 clients: all bytes in", windowDone * 1000, "ms", "bare QTcpServer",
               bareDone * 1000);
    rep.figure("fan-out 64 KiB to 200 clients: send call", sendCall * 1000, "ms", "bare QTcpSocket writes",
               bareCall * 1000);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Drelmon"));
    const bench::Options opt = bench::parseOptions(argc, argv);
    bench::Report rep("window", opt);
    // A dialog would stop the run: show its text instead.
    dialogs::setSink([](dialogs::Kind, const QString &, const QString &text) {
        std::fprintf(stderr, "bench_window: the window reported: %s\n", qPrintable(text));
    });
    const std::string scenario = opt.rest.empty() ? std::string() : opt.rest.front();
    const QString platform = QGuiApplication::platformName();
    rep.note("scenario " + scenario + ", display: " +
             (platform == QLatin1String("xcb") ? "X11 " + qEnvironmentVariable("DISPLAY").toStdString()
                                               : platform.toStdString() + " (no X server)"));
    Goals goals;
    int status = 2;
    if (scenario == "hex")
        status = runHex(rep, opt, goals);
    else if (scenario == "text")
        status = runText(rep, opt, goals, true);
    else if (scenario == "textnobreak")
        status = runText(rep, opt, goals, false);
    else if (scenario == "udp")
        status = runUdp(rep, opt, goals);
    else if (scenario == "fanout")
        status = runFanout(rep, opt, goals);
    else
        std::fprintf(stderr, "usage: bench_window hex|text|textnobreak|udp|fanout [--quick] [--json FILE]\n");
    goals.report(rep);
    return status;
}
