#pragma once

// What the Content store and save benchmarks share: a 1 ms timer on the event loop that tells
// how late its ticks came while the work under test runs, and the plain write() of the same
// bytes they hold the save against.

#include "benchreport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace bench {

// A precise 1 ms timer; onTick, when given, runs at every tick (what keeps arriving
// meanwhile). The clock starts with the timer, so elapsedMs() times the work as well.
class TickLateness
{
public:
    explicit TickLateness(std::function<void()> onTick = {}) : m_onTick(std::move(onTick))
    {
        m_tick.setTimerType(Qt::PreciseTimer);
        m_tick.setInterval(1);
        QObject::connect(&m_tick, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_worstLateMs = std::max(m_worstLateMs, double(now - m_lastTick) / 1e6 - 1);
            m_lastTick = now;
            if (m_onTick)
                m_onTick();
        });
    }
    TickLateness(const TickLateness &) = delete;
    TickLateness &operator=(const TickLateness &) = delete;

    void start()
    {
        m_clock.start();
        m_tick.start();
    }
    void stop() { m_tick.stop(); }
    double elapsedMs() const { return double(m_clock.nsecsElapsed()) / 1e6; }
    // The worst tick: how much later than 1 ms after the one before it came.
    double worstLateMs() const { return m_worstLateMs; }

private:
    std::function<void()> m_onTick;
    QTimer m_tick;
    QElapsedTimer m_clock;
    double m_worstLateMs = 0;
    qint64 m_lastTick = 0;
};

enum class Sync { No, Fsync };

// The baseline of a save: write() of the bytes in 4 MiB calls into a new file at path, and
// fsync() when asked; the time in ms, -1 when the file cannot be made.
inline double plainWriteMs(const std::string &data, const QString &path, Sync sync)
{
    const QByteArray name = QFile::encodeName(path);
    const double t0 = nowSeconds();
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    for (std::size_t at = 0; at < data.size();) {
        const ssize_t n =
            ::write(fd, data.data() + at, std::min<std::size_t>(4u << 20, data.size() - at));
        if (n <= 0)
            break;
        at += std::size_t(n);
    }
    if (sync == Sync::Fsync)
        ::fsync(fd);
    ::close(fd);
    return (nowSeconds() - t0) * 1000;
}

} // namespace bench
