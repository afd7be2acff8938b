/*
 * Fills a row's fixed-width time and peer column, leaving it blank on rows that don't start an
 * entry. The hour and minute text is cached, so local time is worked out only when the minute
 * changes.
 */
#include "timecolumn.h"

#include <algorithm>
#include <ctime>

namespace drelmon {

namespace {

void put2(char16_t *dst, int v)
{
    dst[0] = char16_t(u'0' + v / 10 % 10);
    dst[1] = char16_t(u'0' + v % 10);
}

} // namespace

void TimeColumn::writeClock(std::int64_t timeMs, char16_t *dst) const
{
    // Rounds down for times before the epoch too: -1 ms gives minute -1 and 59999 ms within it, so
    // the seconds never turn negative.
    const std::int64_t minute = timeMs >= 0 ? timeMs / 60000 : (timeMs - 59999) / 60000;
    if (minute != m_minute) {
        const std::time_t t = std::time_t(minute * 60);
        std::tm tm{};
        localtime_r(&t, &tm);
        put2(m_hhmm, tm.tm_hour);
        m_hhmm[2] = u':';
        put2(m_hhmm + 3, tm.tm_min);
        m_hhmm[5] = u':';
        m_minute = minute;
    }
    const int inMinute = int(timeMs - minute * 60000);
    std::copy(m_hhmm, m_hhmm + 6, dst);
    put2(dst + 6, inMinute / 1000);
    dst[8] = u'.';
    const int ms = inMinute % 1000;
    dst[9] = char16_t(u'0' + ms / 100);
    put2(dst + 10, ms % 100);
}

void TimeColumn::write(const ContentStore::Row &row, std::string_view peer, char16_t *dst) const
{
    std::fill(dst, dst + Width, u' ');
    if (!row.entryStart)
        return;
    // An unknown time leaves blanks, but the peer still shows in its place.
    if (row.origin.timeMs != 0)
        writeClock(row.origin.timeMs, dst);
    const std::size_t n = std::min<std::size_t>(peer.size(), PeerChars);
    for (std::size_t i = 0; i < n; ++i)
        dst[ClockChars + 2 + i] = char16_t(static_cast<unsigned char>(peer[i]));
}

} // namespace drelmon
