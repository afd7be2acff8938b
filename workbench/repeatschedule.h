#pragma once

#include "clock.h"
#include "precisewake.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>

// A message sent again and again at a fixed interval. The k-th send is due at start + k ×
// interval, so the intervals do not drift with the time each send takes; when the program
// falls behind by more than an interval, the sends it missed are skipped and counted, and the
// one due last goes out: never a bunch of them at once.

namespace drelmon {

// The schedule alone: when sends are due, given the time.
class RepeatSchedule
{
public:
    using Duration = std::chrono::nanoseconds;

    // count 0: until stopped.
    void start(Duration now, Duration interval, std::uint64_t count);

    // At time now: whether a send is due; the sends missed since the last one are counted as
    // skipped.
    bool due(Duration now);

    // The send just due did not go out (the one before it was still going): it counts as
    // skipped.
    void markSkipped();

    bool finished() const { return m_count != 0 && m_next >= m_count; }
    Duration nextDue() const { return m_start + m_interval * std::int64_t(m_next); }
    std::uint64_t sent() const { return m_sent; }
    std::uint64_t skipped() const { return m_skipped; }

private:
    Duration m_start{0};
    Duration m_interval{1};
    std::uint64_t m_count = 0;
    std::uint64_t m_next = 0; // index of the next send due
    std::uint64_t m_sent = 0;
    std::uint64_t m_skipped = 0;
};

// The schedule run by a timer: calls send at every send due, until the count is reached,
// stop() is called or send raises. send returns false when it could not send now because what
// it sent before has not gone out yet: that send is skipped, so that a route slower than the
// interval gets one send at a time instead of a growing queue.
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
