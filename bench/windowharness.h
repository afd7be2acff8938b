#pragma once

// What the window benchmarks are built from: process memory, spinning the event loop, the
// event loop's lateness, paints, loopback peers on threads of their own that flood a client,
// the figures of bare loopback TCP to hold the window against, the cores a flood and its
// baseline run on, the shown window itself, repaint and scroll-bar timings, and the list of goal
// verdicts.

#include "benchreport.h"
#include "loopback.h"
#include "mainwindow.h"
#if __has_include("contentview.h")
#include "contentview.h"
#endif

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QEventLoop>
#include <QEvent>
#include <QHostAddress>
#include <QObject>
#include <QScrollBar>
#include <QTcpSocket>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// ---- Event loop ----

// Runs the event loop until done() or the time-out; returns whether done() became true.
inline bool spinUntil(const std::function<bool()> &done, double timeoutSeconds)
{
    const double end = nowSeconds() + timeoutSeconds;
    while (!done()) {
        if (nowSeconds() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Runs the event loop as the program's own runs, asleep while nothing happens, until done() or
// the time-out; returns whether done() became true. spinUntil keeps the thread busy, which
// answers a peer faster than the program can and takes the cycles of a sender on the same core.
inline bool waitUntil(const std::function<bool()> &done, double timeoutSeconds)
{
    const double end = nowSeconds() + timeoutSeconds;
    QEventLoop loop;
    QTimer check;
    check.setInterval(5);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done() || nowSeconds() > end)
            loop.quit();
    });
    check.start();
    if (!done())
        loop.exec();
    return done();
}

inline void spinFor(double seconds)
{
    spinUntil([] { return false; }, seconds);
}

inline bool waitExposed(QWidget &w)
{
    w.show();
    return spinUntil([&w] { return w.windowHandle() && w.windowHandle()->isExposed(); }, 5);
}

// How late a 1 ms timer fires on the GUI thread: the event loop's responsiveness. Each sample
// is tagged with the phase a flood is in when it is taken (0 when nobody asks).
class LatenessProbe : public QObject
{
public:
    static constexpr int IntervalMs = 1;
    // With DRELMON_BENCH_TRACE set, stop() lists the samples later than this.
    static constexpr double TraceAboveMs = 16;
    enum Phase { Below = 0, Between = 1, AtBound = 2, AnyPhase = -1 };

    struct Stats
    {
        std::size_t samples = 0;
        double p99 = 0, max = 0;
    };

    explicit LatenessProbe(std::function<int()> phase = {}) : m_phase(std::move(phase))
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(IntervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
    }
    void start()
    {
        m_late.clear();
        m_phases.clear();
        m_last = nowSeconds();
        m_timer.start();
    }
    // The last sample covers a stall that was still going on when the caller stopped.
    void stop()
    {
        tick();
        m_timer.stop();
        if (qEnvironmentVariableIsSet("DRELMON_BENCH_TRACE")) {
            std::fprintf(stderr, "lateness: %zu samples;", m_late.size());
            for (std::size_t i = 0; i < m_late.size(); ++i)
                if (m_late[i] > TraceAboveMs)
                    std::fprintf(stderr, " [%zu/%d] %.1f", i, m_phases[i], m_late[i]);
            std::fprintf(stderr, "\n");
        }
    }
    Stats stats(int phase = AnyPhase) const
    {
        std::vector<double> v;
        for (std::size_t i = 0; i < m_late.size(); ++i)
            if (phase == AnyPhase || m_phases[i] == phase)
                v.push_back(m_late[i]);
        return {v.size(), bench::quantile(v, 0.99), bench::quantile(v, 1.0)};
    }

private:
    void tick()
    {
        const double t = nowSeconds();
        m_late.push_back(std::max(0.0, (t - m_last) * 1000 - IntervalMs));
        m_phases.push_back(m_phase ? m_phase() : Below);
        m_last = t;
    }

    QTimer m_timer;
    std::function<int()> m_phase;
    std::vector<double> m_late; // ms
    std::vector<int> m_phases;
    double m_last = 0;
};

inline LatenessProbe::Stats idleLateness(double seconds)
{
    LatenessProbe probe;
    probe.start();
    spinFor(seconds);
    probe.stop();
    return probe.stats();
}

// With DRELMON_BENCH_PERF_CTL naming the control FIFO of a `perf record -D -1 --control
// fifo:...`, a scenario switches the profile on and off around what it times (each flood, the
// Send of udpsend), so that the profile holds the window's work alone.
inline void perfControl(const char *command)
{
    const char *fifo = std::getenv("DRELMON_BENCH_PERF_CTL");
    if (!fifo || !*fifo)
        return;
    if (FILE *f = std::fopen(fifo, "w")) {
        std::fprintf(f, "%s\n", command);
        std::fclose(f);
    }
}

// When the Content area's viewport last painted.
class PaintWatch : public QObject
{
public:
    explicit PaintWatch(QAbstractScrollArea *area) : m_area(area)
    {
        area->viewport()->installEventFilter(this);
    }
    double lastPaint = 0;

    // Time of the first paint after `since` (asked for now), or now when none came in time.
    double shownAfter(double since, double timeoutSeconds)
    {
        m_area->viewport()->update();
        spinUntil([&] { return lastPaint > since; }, timeoutSeconds);
        return lastPaint > since ? lastPaint : nowSeconds();
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            lastPaint = nowSeconds();
        return false;
    }

private:
    QAbstractScrollArea *m_area;
};

// ---- Cores ----

// A flood and its baseline run pinned: the window's threads (and the baseline's reader, on the
// GUI thread) on one core, every flood sender on a core of its own, as a peer runs beside the
// window; or all of them on one core ("--cpus A,A"), where the window and the plain reader each
// share their cycles with the sender and the ratio is their cost per byte, the sender's and the
// kernel's work included. Between two cores loopback TCP may run at very different rates
// depending on where the host puts them (on a virtual machine from one minute to the next): the
// baselines are measured between the floods, and their spread is reported with the ratios.

// The core each FloodServer's thread pins itself to; -1 leaves it to the scheduler.
inline int g_senderCpu = -1;

// Pins the calling thread (threads it starts later inherit the mask).
inline bool pinThisThread(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Up to n cores this process may use, the least busy over a quarter of a second first.
inline std::vector<int> idlestCpus(int n)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    // Idle and I/O-wait ticks of each core, from /proc/stat.
    const auto idleTicks = [] {
        std::vector<std::pair<int, unsigned long long>> ticks;
        std::ifstream in("/proc/stat");
        std::string name;
        while (in >> name) {
            unsigned long long v[5] = {};
            if (name.size() > 3 && name.compare(0, 3, "cpu") == 0) {
                for (auto &x : v)
                    in >> x;
                ticks.emplace_back(std::atoi(name.c_str() + 3), v[3] + v[4]);
            }
            in.ignore(1 << 16, '\n');
        }
        return ticks;
    };
    const auto before = idleTicks();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const auto after = idleTicks();
    std::vector<std::pair<unsigned long long, int>> idle; // idle ticks, core
    for (const auto &[cpu, ticks] : after) {
        if (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed))
            continue;
        for (const auto &[cpu0, ticks0] : before)
            if (cpu0 == cpu)
                idle.emplace_back(ticks - ticks0, cpu);
    }
    std::stable_sort(idle.begin(), idle.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    std::vector<int> cpus;
    for (std::size_t i = 0; i < idle.size() && int(cpus.size()) < n; ++i)
        cpus.push_back(idle[i].second);
    return cpus;
}

// ---- Loopback peers on their own threads (POSIX sockets, no event loop) ----

using testpeers::loopbackAddress;

// A socket of the type bound to 127.0.0.1 and an ephemeral port, which goes to port.
inline int bindLoopback(int type, uint16_t &port)
{
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in a = loopbackAddress(0);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && listen(fd, 1) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        std::perror("bench_window: loopback socket");
        std::exit(2);
    }
    port = ntohs(a.sin_port);
    return fd;
}

// The same on ::1; -1 where the machine cannot bind ::1.
inline int bindLoopback6(int type, uint16_t &port)
{
    const int fd = socket(AF_INET6, type, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && listen(fd, 1) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    port = ntohs(a.sin6_port);
    return fd;
}

inline void setTimeout(int fd, int option, int ms)
{
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

inline int connectTcp(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = loopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Accepts one client and writes total bytes of the repeated pattern in 64 KiB writes, or as
// many as go out in sendSeconds; then closes, so that the client sees the end after the data.
class FloodServer
{
public:
    // ipv6: listen on ::1 instead of 127.0.0.1 (the caller has checked that ::1 can be bound).
    FloodServer(const std::string &pattern, std::size_t total, double sendSeconds,
                bool ipv6 = false)
        : m_pattern(pattern), m_total(total), m_sendSeconds(sendSeconds)
    {
        m_listen = ipv6 ? bindLoopback6(SOCK_STREAM, m_port) : bindLoopback(SOCK_STREAM, m_port);
        m_thread = std::thread([this] { run(); });
    }
    ~FloodServer()
    {
        m_stop = true;
        shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        close(m_listen);
    }
    uint16_t port() const { return m_port; }
    std::size_t sent() const { return m_sent.load(std::memory_order_relaxed); }
    bool finished() const { return m_finished.load(); }
    // The time limit ended the flood before all of it went out.
    bool cut() const { return m_cut.load(); }

private:
    void run()
    {
        if (g_senderCpu >= 0)
            pinThisThread(g_senderCpu);
        pollfd p{m_listen, POLLIN, 0};
        const int fd = poll(&p, 1, 10000) > 0 ? accept(m_listen, nullptr, nullptr) : -1;
        if (fd < 0) { // nobody came: the bench reports the time-out
            m_finished = true;
            return;
        }
        // A client that stops reading must not keep the flood past its time.
        setTimeout(fd, SO_SNDTIMEO, 100);
        const double end = nowSeconds() + m_sendSeconds;
        std::size_t sent = 0, at = 0;
        while (sent < m_total && !m_stop) {
            if (nowSeconds() > end) {
                m_cut = true;
                break;
            }
            const std::size_t n =
                std::min<std::size_t>({64 * 1024, m_total - sent, m_pattern.size() - at});
            const ssize_t w = send(fd, m_pattern.data() + at, n, MSG_NOSIGNAL);
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            if (w <= 0)
                break;
            sent += std::size_t(w);
            m_sent.store(sent, std::memory_order_relaxed);
            at = (at + std::size_t(w)) % m_pattern.size();
        }
        close(fd);
        m_finished = true;
    }

    const std::string &m_pattern;
    std::size_t m_total;
    double m_sendSeconds;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<std::size_t> m_sent{0};
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_cut{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

inline std::string randomPattern(std::size_t n)
{
    return bench::randomBytes(n, 0x9E3779B9u);
}

// Printable text, with '\n' ending every lineLength bytes when lineLength > 0.
inline std::string textPattern(std::size_t n, std::size_t lineLength)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = (lineLength && i % lineLength == lineLength - 1)
                   ? '\n'
                   : char(' ' + 1 + (i * 7 + i / 97) % 94);
    return s;
}

// MB/s of a plain socket reading and discarding a flood: what loopback TCP carries here.
inline double loopbackPlainMBps(const std::string &pattern, std::size_t total, double seconds)
{
    FloodServer server(pattern, total, seconds);
    const int fd = connectTcp(server.port());
    if (fd < 0)
        return 0;
    setTimeout(fd, SO_RCVTIMEO, 2000);
    std::vector<char> buf(256 * 1024);
    std::size_t got = 0;
    const double t0 = nowSeconds();
    for (ssize_t n; (n = recv(fd, buf.data(), buf.size(), 0)) > 0;)
        got += std::size_t(n);
    const double t = nowSeconds() - t0;
    close(fd);
    return double(got) / 1e6 / t;
}

// MB/s of a QTcpSocket on the GUI thread reading and discarding, with the read-ahead of the
// window's connections: the event loop's share of the cost.
inline double loopbackQtMBps(const std::string &pattern, std::size_t total, double seconds)
{
    FloodServer server(pattern, total, seconds);
    QTcpSocket socket;
    socket.setReadBufferSize(64 * 1024);
    std::vector<char> buf(64 * 1024);
    std::size_t got = 0;
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] {
        for (qint64 n; (n = socket.read(buf.data(), qint64(buf.size()))) > 0;)
            got += std::size_t(n);
    });
    const double t0 = nowSeconds();
    socket.connectToHost(QHostAddress::LocalHost, server.port());
    waitUntil([&] { return server.finished() && got >= server.sent(); }, seconds + 10);
    return double(got) / 1e6 / (nowSeconds() - t0);
}

struct Window
{
    TForm1 form;
    Window()
    {
        form.resize(1000, 720);
        if (!waitExposed(form))
            std::fprintf(stderr, "bench_window: the window was never exposed\n");
        form.activateWindow();
    }
    QAbstractScrollArea *area() const { return form.Memo1; }
};

struct Spread
{
    double median = 0, p99 = 0, max = 0;
};

inline Spread spread(const std::vector<double> &v)
{
    return {bench::median(v), bench::quantile(v, 0.99), bench::quantile(v, 1.0)};
}

// Milliseconds of n synchronous repaints of the viewport, the event loop settled between them.
inline Spread repaintTimes(QAbstractScrollArea *area, int n)
{
    std::vector<double> ms;
    QCoreApplication::processEvents();
    for (int i = 0; i < n; ++i) {
        const double t = nowSeconds();
        area->viewport()->repaint();
        ms.push_back((nowSeconds() - t) * 1000);
        QCoreApplication::processEvents();
    }
    return spread(ms);
}

// Milliseconds of n jumps of the scroll bar to random rows, each painted at once; ends back at
// the bottom.
inline Spread dragTimes(QAbstractScrollArea *area, int n)
{
    QScrollBar *bar = area->verticalScrollBar();
    std::mt19937 rng(0x5eed);
    std::vector<double> ms;
    QCoreApplication::processEvents();
    for (int i = 0; i < n; ++i) {
        const int value = std::uniform_int_distribution<int>(bar->minimum(), bar->maximum())(rng);
        const double t = nowSeconds();
        bar->setValue(value);
        area->viewport()->repaint();
        ms.push_back((nowSeconds() - t) * 1000);
        QCoreApplication::processEvents();
    }
    bar->setValue(bar->maximum());
    QCoreApplication::processEvents();
    return spread(ms);
}

class Goals
{
public:
    void judge(bool ok, const std::string &text)
    {
        m_lines.push_back((ok ? "goal held:   " : "goal MISSED: ") + text);
    }
    // A goal this run cannot measure (a quick run stays below the bound).
    void skip(const std::string &text) { m_lines.push_back("goal not measured: " + text); }
    void report(bench::Report &rep) const
    {
        for (const auto &line : m_lines)
            rep.note(line);
    }

private:
    std::vector<std::string> m_lines;
};

inline std::string lateText(const LatenessProbe::Stats &s)
{
    return fmt("p99 %.1f ms, max %.1f ms, %.0f samples", s.p99, s.max, double(s.samples));
}

} // namespace bench
