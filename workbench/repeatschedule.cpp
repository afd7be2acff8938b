#include "repeatschedule.h"

#include <algorithm>
#include <exception>

namespace drelmon {

void RepeatSchedule::start(Duration now, Duration interval, std::uint64_t count)
{
    m_start = now;
    m_interval = std::max(interval, Duration(1));
    m_count = count;
    m_next = 0;
    m_sent = 0;
    m_skipped = 0;
}

bool RepeatSchedule::due(Duration now)
{
    if (finished() || now < nextDue())
        return false;
    // The last send whose time has come; the ones between it and the next due are missed.
    std::uint64_t latest = std::uint64_t((now - m_start) / m_interval);
    if (m_count != 0)
        latest = std::min(latest, m_count - 1);
    m_skipped += latest - m_next;
    m_next = latest + 1;
    ++m_sent;
    return true;
}

void RepeatSchedule::markSkipped()
{
    if (m_sent == 0)
        return;
    --m_sent;
    ++m_skipped;
}

RepeatRunner::RepeatRunner(const Clock &clock, QObject *parent)
    : QObject(parent), m_clock(clock), m_woken(&clock == &SteadyClock::instance())
{
    connect(&m_wake, &PreciseWake::woke, this, &RepeatRunner::tick);
}

void RepeatRunner::start(int intervalMs, std::uint64_t count, std::function<bool()> send)
{
    m_wake.cancel();
    m_send = std::move(send);
    m_running = true;
    m_schedule.start(m_clock.now(), std::chrono::milliseconds(std::max(intervalMs, 1)), count);
    tick();
}

void RepeatRunner::stop(const QString &reason)
{
    if (!m_running)
        return;
    m_running = false;
    m_wake.cancel();
    emit ended(m_schedule.sent(), m_schedule.skipped(), reason);
}

void RepeatRunner::tick()
{
    if (!m_running)
        return;
    if (m_schedule.due(m_clock.now())) {
        try {
            if (!m_send())
                m_schedule.markSkipped();
        } catch (const std::exception &e) {
            stop(QStringLiteral("the send failed: ") + QString::fromUtf8(e.what()));
            return;
        }
        // The send may have stopped the repeat (a handler run inside it ended the connection).
        if (!m_running)
            return;
    }
    if (m_schedule.finished()) {
        stop(QString());
        return;
    }
    arm();
}

void RepeatRunner::arm()
{
    if (m_woken)
        m_wake.wakeAt(m_schedule.nextDue());
}

} // namespace drelmon
