#include "precisewake.h"

#include <QSocketNotifier>

#include <algorithm>
#include <cstdint>
#include <limits>

#include <sys/timerfd.h>
#include <unistd.h>

namespace drelmon {

PreciseWake::PreciseWake(QObject *parent)
    : QObject(parent), m_fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC))
{
    m_fallback.setSingleShot(true);
    m_fallback.setTimerType(Qt::PreciseTimer);
    connect(&m_fallback, &QTimer::timeout, this, &PreciseWake::woke);
    if (!m_fd.valid())
        return;
    m_notifier = new QSocketNotifier(m_fd.get(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        std::uint64_t expirations = 0;
        if (::read(m_fd.get(), &expirations, sizeof expirations) == sizeof expirations)
            emit woke();
    });
}

PreciseWake::~PreciseWake()
{
    delete m_notifier;
}

void PreciseWake::wakeAt(std::chrono::nanoseconds time)
{
    using namespace std::chrono;
    if (!m_fd.valid()) {
        // steady_clock is the monotonic clock the timerfd would have used.
        const nanoseconds wait = time - steady_clock::now().time_since_epoch();
        const auto ms = wait <= nanoseconds(0) ? 0 : ceil<milliseconds>(wait).count();
        m_fallback.start(int(std::min<std::int64_t>(ms, std::numeric_limits<int>::max())));
        return;
    }
    // A zero it_value would disarm the timer: a time at or before the epoch is one nanosecond.
    const nanoseconds at = std::max(time, nanoseconds(1));
    itimerspec when{};
    when.it_value.tv_sec = time_t(duration_cast<seconds>(at).count());
    when.it_value.tv_nsec = long((at % seconds(1)).count());
    ::timerfd_settime(m_fd.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void PreciseWake::cancel()
{
    m_fallback.stop();
    if (m_fd.valid()) {
        const itimerspec off{};
        ::timerfd_settime(m_fd.get(), 0, &off, nullptr);
    }
}

} // namespace drelmon
