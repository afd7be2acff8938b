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

} // namespace drelmon
