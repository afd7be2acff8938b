#include "windowsends.h"
#include "codepage.h"
#include "mainwindow.h"
#if __has_include("workbenchpanel.h")
#include "workbench.h"
#include "workbenchpanel.h"
#endif

#include <QAbstractButton>
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QStringList>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {
namespace {

constexpr double GoalLateMaxMs = 16;

// A control of the window by its objectName and type; null when there is none.
template <class T> T *control(QWidget &window, const char *name)
{
    return window.findChild<T *>(QLatin1String(name));
}

// The controls every sending scenario needs, found by objectName; complete() when all are there.
struct Controls
{
    QRadioButton *rbUDP, *rbTCP, *Crb, *WTextRb;
    QLineEdit *Iped;
    QSpinBox *Ported;
    QCheckBox *ActiveCb, *CheckBox1, *CheckBox2, *CheckBox3;
    QPlainTextEdit *Memo3;
    QAbstractButton *SpeedButton1;

    explicit Controls(QWidget &w)
        : rbUDP(control<QRadioButton>(w, "rbUDP")), rbTCP(control<QRadioButton>(w, "rbTCP")),
          Crb(control<QRadioButton>(w, "Crb")), WTextRb(control<QRadioButton>(w, "WTextRb")),
          Iped(control<QLineEdit>(w, "Iped")), Ported(control<QSpinBox>(w, "Ported")),
          ActiveCb(control<QCheckBox>(w, "ActiveCb")),
          CheckBox1(control<QCheckBox>(w, "CheckBox1")),
          CheckBox2(control<QCheckBox>(w, "CheckBox2")),
          CheckBox3(control<QCheckBox>(w, "CheckBox3")), Memo3(control<QPlainTextEdit>(w, "Memo3")),
          SpeedButton1(control<QAbstractButton>(w, "SpeedButton1"))
    {}
    bool complete() const
    {
        return rbUDP && rbTCP && Crb && WTextRb && Iped && Ported && ActiveCb && CheckBox1 &&
               CheckBox2 && CheckBox3 && Memo3 && SpeedButton1;
    }
    // The message as typed text, sent as it is: no #13, no #10, no echo into the Content area.
    void plainText(const QString &text)
    {
        WTextRb->setChecked(true);
        CheckBox1->setChecked(false);
        CheckBox2->setChecked(false);
        CheckBox3->setChecked(false);
        Memo3->setPlainText(text);
    }
    void tcpClientOf(uint16_t port)
    {
        rbTCP->setChecked(true);
        Crb->setChecked(true);
        Iped->setText(QStringLiteral("127.0.0.1"));
        Ported->setValue(port);
        ActiveCb->setChecked(true);
    }
};

// The lateness of the same loop left idle for seconds.
LatenessProbe::Stats idleAsleep(double seconds)
{
    LatenessProbe probe;
    probe.start();
    waitUntil([] { return false; }, seconds);
    probe.stop();
    return probe.stats();
}

double realSeconds(const timespec &t)
{
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// ---- udpsend ----

// Receives datagrams on 127.0.0.1 on a thread of its own, each with the kernel's arrival time.
class DatagramSink
{
public:
    DatagramSink()
    {
        m_fd = bindLoopback(SOCK_DGRAM, m_port);
        const int on = 1, size = 8 << 20;
        setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        setTimeout(m_fd, SO_RCVTIMEO, 50);
        m_thread = std::thread([this] { run(); });
    }
    ~DatagramSink()
    {
        stop();
        close(m_fd);
    }
    uint16_t port() const { return m_port; }
    long count() const { return m_count.load(); }
    std::size_t bytes() const { return m_bytes.load(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // After stop(): the bytes in arrival order and each datagram's arrival.
    const std::string &data() const { return m_data; }
    const std::vector<double> &arrivals() const { return m_arrivals; }

private:
    void run()
    {
        std::vector<char> buf(65536);
        char control[CMSG_SPACE(sizeof(timespec))];
        while (!m_stop) {
            iovec iov{buf.data(), buf.size()};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(m_fd, &msg, 0);
            if (n < 0)
                continue;
            double at = 0;
            for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec t;
                    std::memcpy(&t, CMSG_DATA(c), sizeof t);
                    at = realSeconds(t);
                }
            }
            if (at == 0) {
                timespec t;
                clock_gettime(CLOCK_REALTIME, &t);
                at = realSeconds(t);
            }
            m_data.append(buf.data(), std::size_t(n));
            m_arrivals.push_back(at);
            m_bytes += std::size_t(n);
            ++m_count;
        }
    }

    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_count{0};
    std::atomic<std::size_t> m_bytes{0};
    std::string m_data;
    std::vector<double> m_arrivals;
    std::thread m_thread;
};

// Gaps between consecutive arrivals, in ms.
std::vector<double> gapsMs(const std::vector<double> &arrivals)
{
    std::vector<double> gaps;
    for (std::size_t i = 1; i < arrivals.size(); ++i)
        gaps.push_back((arrivals[i] - arrivals[i - 1]) * 1000);
    return gaps;
}

} // namespace

int runUdpSend(Report &rep, const Options &opt, Goals &goals)
{
    constexpr std::size_t Datagram = 8100;
    constexpr double PauseMs = 10;
    Window w;
    Controls c(w.form);
    if (!c.complete()) {
        rep.note("skipped: udpsend: the window lacks one of the send controls by objectName");
        return 0;
    }
    // Lines of 1022 characters: each line break goes out as CR LF, so a line is 1 KiB.
    const std::size_t lines = opt.quick ? 1024 : 10240;
    QString text;
    text.reserve(qsizetype(lines * 1023));
    for (std::size_t i = 0; i < lines; ++i) {
        if (i > 0)
            text += QLatin1Char('\n');
        for (int j = 0; j < 1022; ++j)
            text += QLatin1Char(char('!' + (i * 31 + std::size_t(j)) % 94));
    }
    const QByteArray expected = drelmon::fromTypedText(text);
    const long datagrams = long((std::size_t(expected.size()) + Datagram - 1) / Datagram);
    const std::string what =
        fmt("UDP send of %.1f MiB typed", double(expected.size()) / double(1 << 20));

    DatagramSink sink;
    c.rbUDP->setChecked(true);
    c.Iped->setText(QStringLiteral("127.0.0.1"));
    c.Ported->setValue(sink.port());
    c.plainText(text);
    spinFor(0.5);
    const LatenessProbe::Stats idle = idleAsleep(1.0);

    LatenessProbe probe;
    probe.start();
    const double t0 = nowSeconds();
    perfControl("enable");
    c.SpeedButton1->click();
    perfControl("disable");
    const double returned = nowSeconds();
    // The series takes a pause per datagram; a stall of a second after it means it is over.
    long last = -1;
    double changed = nowSeconds();
    waitUntil(
        [&] {
            const long now = sink.count();
            if (now != last) {
                last = now;
                changed = nowSeconds();
            }
            return now >= datagrams || nowSeconds() - changed > 1.0;
        },
        double(datagrams) * PauseMs / 1000 * 3 + 10);
    const double done = nowSeconds();
    // The event loop a little past the last datagram: the series may end with work of its own.
    spinFor(0.2);
    probe.stop();
    sink.stop();
    const LatenessProbe::Stats late = probe.stats();

    const std::vector<double> gaps = gapsMs(sink.arrivals());
    const Spread g = spread(gaps);
    const double minGap = gaps.empty() ? 0 : *std::min_element(gaps.begin(), gaps.end());
    const bool exact =
        sink.data() == std::string(expected.constData(), std::size_t(expected.size()));
    rep.figure(what + ": lateness max", late.max, "ms", "same window idle, max",
               std::max(idle.max, 0.001), fmt("p99 %.1f ms, idle p99 %.2f ms", late.p99, idle.p99));
    rep.figure(what + ": datagrams received", double(sink.count()), "dgram", "datagrams sent",
               double(datagrams),
               fmt("%.0f of %.0f bytes, ", double(sink.bytes()), double(expected.size())) +
                   (exact ? "every byte in order" : "the bytes differ"));
    const std::vector<double> &at = sink.arrivals();
    rep.figure(what + ": Send returned after", (returned - t0) * 1000, "ms", "no baseline", 0,
               fmt("the datagrams arrived over %.2f s; the wait ended after %.2f s",
                   at.empty() ? 0.0 : at.back() - at.front(), done - t0));
    rep.figure(what + ": gap between datagrams", g.median, "ms", "the pause", PauseMs,
               fmt("min %.2f ms, p99 %.2f ms, max %.2f ms", minGap, g.p99, g.max));
    goals.judge(late.samples > 0 && late.max < GoalLateMaxMs,
                what + fmt(": lateness max %.1f ms (< %.0f ms); idle window max %.1f ms", late.max,
                           GoalLateMaxMs, idle.max));
    goals.judge(sink.count() == datagrams && exact,
                what +
                    fmt(": %.0f of %.0f datagrams, %.0f of %.0f bytes received",
                        double(sink.count()), double(datagrams), double(sink.bytes()),
                        double(expected.size())) +
                    (exact ? ", every byte in order" : ", not the bytes sent"));
    // A pacer's timer may fire a little early; a gap well under the pause is a pause lost.
    goals.judge(!gaps.empty() && minGap >= PauseMs * 0.95,
                what + fmt(": every pause kept, gaps min %.2f ms, median %.2f ms (>= %.1f ms)",
                           minGap, g.median, PauseMs * 0.95));
    c.ActiveCb->setChecked(false);
    return sink.count() > 0 ? 0 : 1;
}

namespace {

// ---- repeat ----

// A TCP server on 127.0.0.1 on a thread of its own: accepts one client and notes when each
// byte arrives, a byte being one message of a repeat. It acknowledges at once, so that the
// sender's small segments never wait for a delayed acknowledgement.
class ArrivalServer
{
public:
    ArrivalServer()
    {
        m_listen = bindLoopback(SOCK_STREAM, m_port);
        m_thread = std::thread([this] { run(); });
    }
    ~ArrivalServer()
    {
        m_stop = true;
        shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        close(m_listen);
    }
    uint16_t port() const { return m_port; }
    bool connected() const { return m_connected.load(); }
    std::size_t count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_arrivals.size();
    }
    // The arrivals so far (seconds), which start over.
    std::vector<double> take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<double> out;
        out.swap(m_arrivals);
        return out;
    }

private:
    void run()
    {
        pollfd p{m_listen, POLLIN, 0};
        const int fd = poll(&p, 1, 10000) > 0 ? accept(m_listen, nullptr, nullptr) : -1;
        if (fd < 0)
            return;
        m_connected = true;
        setTimeout(fd, SO_RCVTIMEO, 50);
        const int one = 1;
        char buf[4096];
        while (!m_stop) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n == 0)
                break;
            if (n < 0)
                continue;
            const double t = nowSeconds();
            setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_arrivals.insert(m_arrivals.end(), std::size_t(n), t);
        }
        close(fd);
    }

    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_connected{false};
    mutable std::mutex m_mutex;
    std::vector<double> m_arrivals;
    std::thread m_thread;
};

// A plain thread sending one byte to port at start + k x interval, count times.
void bareRepeat(uint16_t port, double intervalMs, long count)
{
    const int fd = connectTcp(port);
    if (fd < 0)
        return;
    using clock = std::chrono::steady_clock;
    const auto start = clock::now() + std::chrono::milliseconds(20);
    const auto interval = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double, std::milli>(intervalMs));
    for (long k = 0; k < count; ++k) {
        std::this_thread::sleep_until(start + k * interval);
        if (send(fd, "R", 1, MSG_NOSIGNAL) != 1)
            break;
    }
    close(fd);
}

struct Schedule
{
    std::size_t sends = 0;
    double meanMs = 0, p99DeviationMs = 0, perSecond = 0;
};

Schedule scheduleOf(const std::vector<double> &arrivals, double intervalMs)
{
    Schedule s;
    s.sends = arrivals.size();
    if (arrivals.size() < 2)
        return s;
    const double span = arrivals.back() - arrivals.front();
    s.meanMs = span * 1000 / double(arrivals.size() - 1);
    s.perSecond = double(arrivals.size() - 1) / span;
    std::vector<double> deviations;
    for (const double gap : gapsMs(arrivals))
        deviations.push_back(std::fabs(gap - intervalMs));
    s.p99DeviationMs = quantile(deviations, 0.99);
    return s;
}

// Spins until the server has count arrivals or they stop coming for half a second.
void awaitArrivals(const ArrivalServer &server, std::size_t count, double timeoutSeconds)
{
    std::size_t last = 0;
    double changed = nowSeconds();
    waitUntil(
        [&] {
            const std::size_t now = server.count();
            if (now != last) {
                last = now;
                changed = nowSeconds();
            }
            return now >= count || nowSeconds() - changed > 0.5;
        },
        timeoutSeconds);
}

// The Log's last line that holds needle; empty when there is none.
std::string lastLogLine(QWidget &window, const QString &needle)
{
    auto *log = control<QPlainTextEdit>(window, "Memo2");
    if (!log)
        return {};
    const QStringList lines = log->toPlainText().split(QLatin1Char('\n'));
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        if (line->contains(needle))
            return line->toStdString();
    }
    return {};
}

std::string scheduleText(const Schedule &s)
{
    return fmt("%.0f sends, mean interval %.3f ms, p99 deviation %.2f ms, %.1f sends/s",
               double(s.sends), s.meanMs, s.p99DeviationMs, s.perSecond);
}

} // namespace

int runRepeat(Report &rep, const Options &opt, Goals &goals)
{
    Window w;
    Controls c(w.form);
    auto *every = control<QSpinBox>(w.form, "RepeatEvery");
    auto *count = control<QSpinBox>(w.form, "RepeatCount");
    auto *button = control<QAbstractButton>(w.form, "RepeatButton");
    if (!c.complete()) {
        rep.note("skipped: repeat: the window lacks one of the send controls by objectName");
        return 0;
    }
    if (!every || !count || !button) {
        rep.note("skipped: repeat: the window has no RepeatEvery and RepeatCount spin boxes and "
                 "RepeatButton button (repeated sends are not built yet)");
        return 0;
    }
    ArrivalServer server;
    c.plainText(QStringLiteral("R"));
    c.tcpClientOf(server.port());
    if (!spinUntil([&] { return server.connected(); }, 5)) {
        rep.note("repeat: the window did not connect to the loopback server");
        return 1;
    }
    spinFor(0.3);
    const LatenessProbe::Stats idle = idleAsleep(1.0);

    struct Case
    {
        int intervalMs;
        double seconds;
    };
    int status = 0;
    for (const Case k : {Case{10, opt.quick ? 2.0 : 10.0}, Case{1, opt.quick ? 1.0 : 5.0}}) {
        const long n = long(k.seconds * 1000 / k.intervalMs);
        const std::string what = fmt("repeat every %.0f ms, %.0f sends", k.intervalMs, double(n));
        server.take();
        every->setValue(k.intervalMs);
        count->setValue(int(n));
        LatenessProbe probe;
        probe.start();
        button->click();
        awaitArrivals(server, std::size_t(n), k.seconds + 5);
        probe.stop();
        const Schedule window = scheduleOf(server.take(), k.intervalMs);
        const LatenessProbe::Stats late = probe.stats();
        // A repeat that is still sending is stopped, so that the next case starts alone.
        spinFor(0.3);
        const std::string logged = lastLogLine(w.form, QStringLiteral("Repeat "));
        if (!logged.empty())
            rep.note(what + ": the Log: " + logged);
        if (!server.take().empty()) {
            button->click();
            spinFor(0.3);
            server.take();
            rep.note(what + ": the repeat was still sending after its count; stopped");
        }

        ArrivalServer bareServer;
        std::thread bare([&] { bareRepeat(bareServer.port(), k.intervalMs, n); });
        spinUntil([&] { return bareServer.connected(); }, 5);
        awaitArrivals(bareServer, std::size_t(n), k.seconds + 5);
        bare.join();
        const Schedule plain = scheduleOf(bareServer.take(), k.intervalMs);

        rep.figure(what + ": mean interval", window.meanMs, "ms", "plain thread, same schedule",
                   plain.meanMs, scheduleText(window) + "; plain thread: " + scheduleText(plain));
        rep.figure(what + ": p99 deviation", window.p99DeviationMs, "ms",
                   "plain thread, same schedule", std::max(plain.p99DeviationMs, 0.001));
        rep.figure(what + ": lateness max", late.max, "ms", "same window idle, max",
                   std::max(idle.max, 0.001), fmt("p99 %.2f ms", late.p99));
        const std::string arrived = fmt("%.0f of %.0f arrived", double(window.sends), double(n));
        if (k.intervalMs == 10) {
            const bool mean = std::fabs(window.meanMs - k.intervalMs) <= 0.01 * k.intervalMs;
            goals.judge(window.sends == std::size_t(n) && mean && window.p99DeviationMs < 2,
                        what +
                            fmt(": mean interval %.3f ms (within 1 %% of %.0f), p99 deviation "
                                "%.2f ms (< 2 ms), ",
                                window.meanMs, k.intervalMs, window.p99DeviationMs) +
                            arrived);
        } else {
            goals.judge(window.perSecond >= 990 && late.max < GoalLateMaxMs,
                        what +
                            fmt(": %.1f sends/s (>= 990), lateness max %.1f ms (< %.0f ms), ",
                                window.perSecond, late.max, GoalLateMaxMs) +
                            arrived);
        }
        if (window.sends == 0)
            status = 1;
    }
    c.ActiveCb->setChecked(false);
    return status;
}

namespace {

// ---- autoreply ----

// A TCP server on 127.0.0.1 on a thread of its own: accepts one client, and once told to go
// sends a request line, waits up to 200 ms for any reply, notes the round trip and goes on
// after a pause, count times.
class RequestServer
{
public:
    RequestServer(long count, double pauseMs) : m_count(count), m_pauseMs(pauseMs)
    {
        m_listen = bindLoopback(SOCK_STREAM, m_port);
        m_thread = std::thread([this] { run(); });
    }
    ~RequestServer()
    {
        m_stop = true;
        shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        close(m_listen);
    }
    uint16_t port() const { return m_port; }
    bool connected() const { return m_connected.load(); }
    void go() { m_go = true; }
    bool finished() const { return m_finished.load(); }
    // After finished(): each answered request's round trip in ms, and the unanswered ones.
    const std::vector<double> &roundTrips() const { return m_roundTrips; }
    long unanswered() const { return m_unanswered; }

private:
    void run()
    {
        pollfd p{m_listen, POLLIN, 0};
        const int fd = poll(&p, 1, 10000) > 0 ? accept(m_listen, nullptr, nullptr) : -1;
        if (fd < 0) {
            m_finished = true;
            return;
        }
        m_connected = true;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        while (!m_go && !m_stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        char buf[4096];
        for (long k = 0; k < m_count && !m_stop; ++k) {
            while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
            const double t0 = nowSeconds();
            if (send(fd, "PING\n", 5, MSG_NOSIGNAL) != 5)
                break;
            pollfd q{fd, POLLIN, 0};
            if (poll(&q, 1, 200) > 0 && recv(fd, buf, sizeof buf, 0) > 0) {
                m_roundTrips.push_back((nowSeconds() - t0) * 1000);
                setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            } else {
                ++m_unanswered;
            }
            std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(m_pauseMs));
        }
        close(fd);
        m_finished = true;
    }

    long m_count;
    double m_pauseMs;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false}, m_go{false}, m_connected{false}, m_finished{false};
    std::vector<double> m_roundTrips;
    long m_unanswered = 0;
    std::thread m_thread;
};

// A plain client of port that writes back whatever it reads, until the server closes.
void bareEcho(uint16_t port)
{
    const int fd = connectTcp(port);
    if (fd < 0)
        return;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setTimeout(fd, SO_RCVTIMEO, 15000);
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
        if (send(fd, buf, std::size_t(n), MSG_NOSIGNAL) != n)
            break;
    }
    close(fd);
}

// Adds the rule "PING" -> "PONG" through the work bench's own interface (the panel's rule
// editor is a dialog); an empty text when it could, else why not.
std::string addRule(TForm1 &form)
{
#if __has_include("workbenchpanel.h")
    WorkbenchPanel *panel = form.workbench();
    if (!panel)
        return "the window has no work bench panel";
    drelmon::ReplyRule rule;
    rule.match = drelmon::ReplyRule::Match::Contains;
    rule.pattern = QStringLiteral("PING");
    rule.reply = drelmon::ReplyRule::Reply::Text;
    rule.replyText = QStringLiteral("PONG");
    const QString problem = panel->workbench().addRule(rule);
    return problem.toStdString();
#else
    (void)form;
    return "the window has no work bench to add a reply rule to";
#endif
}

} // namespace

int runAutoReply(Report &rep, const Options &opt, Goals &goals)
{
    const long requests = opt.quick ? 200 : 1000;
    constexpr double PauseMs = 2; // well below a rule's 1 000 replies a second
    Window w;
    Controls c(w.form);
    auto *replyAuto = control<QCheckBox>(w.form, "ReplyAutoCb");
    if (!c.complete()) {
        rep.note("skipped: autoreply: the window lacks one of the send controls by objectName");
        return 0;
    }
    if (!replyAuto) {
        rep.note("skipped: autoreply: the window has no ReplyAutoCb check box (automatic replies "
                 "are not built yet)");
        return 0;
    }
    const std::string why = addRule(w.form);
    if (!why.empty()) {
        rep.note("skipped: autoreply: " + why);
        return 0;
    }
    replyAuto->setChecked(true);
    c.plainText(QString());

    RequestServer server(requests, PauseMs);
    c.tcpClientOf(server.port());
    if (!spinUntil([&] { return server.connected(); }, 5)) {
        rep.note("autoreply: the window did not connect to the loopback server");
        return 1;
    }
    spinFor(0.3);
    server.go();
    waitUntil([&] { return server.finished(); }, double(requests) * (PauseMs + 200) / 1000 + 5);
    const bool ended = server.finished();
    c.ActiveCb->setChecked(false);

    RequestServer bareServer(requests, PauseMs);
    std::thread echo([&] { bareEcho(bareServer.port()); });
    spinUntil([&] { return bareServer.connected(); }, 5);
    bareServer.go();
    waitUntil([&] { return bareServer.finished(); }, double(requests) * (PauseMs + 200) / 1000 + 5);
    echo.join();
    if (!ended || !bareServer.finished()) {
        rep.note("autoreply: the requests did not finish in time");
        return 1;
    }

    const Spread window = spread(server.roundTrips()), bare = spread(bareServer.roundTrips());
    const std::string what = fmt("automatic reply over TCP, %.0f requests", double(requests));
    rep.figure(what + ": round trip p99", window.p99, "ms", "bare echo client p99",
               std::max(bare.p99, 0.001),
               fmt("median %.3f ms, max %.2f ms, %.0f unanswered; bare median %.3f ms",
                   window.median, window.max, double(server.unanswered()), bare.median));
    goals.judge(server.unanswered() == 0 && !server.roundTrips().empty() && window.p99 < 2,
                what + fmt(": request to reply p99 %.2f ms (< 2 ms), %.0f unanswered; bare echo "
                           "p99 %.3f ms",
                           window.p99, double(server.unanswered()), bare.p99));
    return 0;
}

} // namespace bench
