#pragma once

// When the sends of a repeat are due: a message sent again and again at a fixed interval. The
// k-th send is due at start + k × interval, so the intervals do not drift with the time each
// send takes; when the program falls behind by more than an interval, the sends it missed are
// skipped and counted, and the one due last goes out: never a bunch of them at once.
//
// The schedule alone, given the time by its caller; repeatrunner.h runs it with a timer. Plain
// data: it belongs to whoever holds it.

#include <chrono>
#include <cstdint>

namespace drelmon {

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

} // namespace drelmon
