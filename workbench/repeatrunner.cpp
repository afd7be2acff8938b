#include "repeatrunner.h"

#include <exception>

namespace drelmon {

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
