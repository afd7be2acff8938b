#include "windowsends.h"
#include "codepage.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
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

// The controls a scenario needs, found by objectName; missing() names the first one absent.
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
          CheckBox3(control<QCheckBox>(w, "CheckBox3")),
          Memo3(control<QPlainTextEdit>(w, "Memo3")),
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

// Runs the event loop as the program's own runs, asleep while nothing happens (spinUntil keeps
// the thread busy, which would answer a peer faster than the program can), until done() or the
// time-out; returns whether done() became true.
bool waitUntil(const std::function<bool()> &done, double timeoutSeconds)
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
    c.SpeedButton1->click();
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
    const bool exact = sink.data() == std::string(expected.constData(), std::size_t(expected.size()));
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
                what + fmt(": lateness max %.1f ms (< %.0f ms); idle window max %.1f ms",
                           late.max, GoalLateMaxMs, idle.max));
    goals.judge(sink.count() == datagrams && exact,
                what + fmt(": %.0f of %.0f datagrams, %.0f of %.0f bytes received", double(sink.count()),
                           double(datagrams), double(sink.bytes()), double(expected.size())) +
                    (exact ? ", every byte in order" : ", not the bytes sent"));
    // A pacer's timer may fire a little early; a gap well under the pause is a pause lost.
    goals.judge(!gaps.empty() && minGap >= PauseMs * 0.95,
                what + fmt(": every pause kept, gaps min %.2f ms, median %.2f ms (>= %.1f ms)",
                           minGap, g.median, PauseMs * 0.95));
    c.ActiveCb->setChecked(false);
    return sink.count() > 0 ? 0 : 1;
}

} // namespace bench
