#pragma once

// A repeat's schedule (repeatschedule.h) run by a timer: calls send at every send due, until
// the count is reached, stop() is called or send raises. send returns false when it could not
// send now because what it sent before has not gone out yet: that send is skipped, so that a
// route slower than the interval gets one send at a time instead of a growing queue.
//
// Woken at the absolute time each send is due (precisewake.h), so the schedule does not drift.
// GUI thread only; the clock is the caller's and outlives the runner.

#include "clock.h"
#include "precisewake.h"
#include "repeatschedule.h"
#include "steadyclock.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>

namespace drelmon {

class RepeatRunner : public QObject
{
    Q_OBJECT
public:
    // With a clock other than the steady one nothing wakes the runner: the test ticks it.
    explicit RepeatRunner(const Clock &clock = SteadyClock::instance(), QObject *parent = nullptr);

    // Starts anew (a running repeat is stopped first, silently). The first send goes out at
    // once, within this call. send may raise std::exception: the repeat then ends with its
    // message as the reason.
    void start(int intervalMs, std::uint64_t count, std::function<bool()> send);
    // Ends a running repeat with reason; nothing when none runs.
    void stop(const QString &reason);
    bool isRunning() const { return m_running; }
    const RepeatSchedule &schedule() const { return m_schedule; }

    // Sends what is due now and waits for the next; the timer calls it, a test with a clock of
    // its own calls it after moving the clock.
    void tick();

signals:
    // reason: empty when the count was reached.
    void ended(quint64 sent, quint64 skipped, const QString &reason);

private:
    void arm();

    const Clock &m_clock;
    RepeatSchedule m_schedule;
    std::function<bool()> m_send;
    PreciseWake m_wake;
    bool m_woken; // the clock is the steady one: m_wake drives the schedule
    bool m_running = false;
};

} // namespace drelmon
