/*
 * Searches a sequence of byte segments for a pattern, in steps small enough to run between other
 * work. Typed text or hex first becomes a BytePattern; starting a job then sets a position and a
 * bound, and step() moves that position through the segments until the job is over or its budget
 * is spent. The position outlives a step, so the next call goes on where the last one stopped.
 * Next and previous searches run in two phases, the second after wrapping around, while counting
 * needs one. Both directions share one segment search, which also joins neighbouring segments of a
 * stream. Letter case is handled by a table built once.
 */
#include "bytesearch.h"

#include "hexinput.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace drelmon {

namespace {

// Capital letter of code page 1251 -> its small letter: Latin, the Cyrillic alphabet
// (0xC0-0xDF -> 0xE0-0xFF) and the letters of the other Cyrillic languages around 0x80-0xBF.
struct CaseTables
{
    std::array<unsigned char, 256> lower{};
    std::array<unsigned char, 256> upper{};
    CaseTables()
    {
        // Every byte starts as its own partner, so digits, signs and unpaired bytes pass through
        // folding unchanged.
        for (int b = 0; b < 256; ++b)
            lower[b] = upper[b] = static_cast<unsigned char>(b);
        const auto pair = [this](int capital, int small) {
            lower[capital] = static_cast<unsigned char>(small);
            upper[small] = static_cast<unsigned char>(capital);
        };
        for (int b = 'A'; b <= 'Z'; ++b)
            pair(b, b + 32);
        for (int b = 0xC0; b <= 0xDF; ++b)
            pair(b, b + 32);
        // These pairs have no common distance (0x80 to 0x90 is 16, 0x81 to 0x83 is 2), so they are
        // listed one by one.
        const int others[][2] = {{0x80, 0x90}, {0x81, 0x83}, {0x8A, 0x9A}, {0x8C, 0x9C},
                                 {0x8D, 0x9D}, {0x8E, 0x9E}, {0x8F, 0x9F}, {0xA1, 0xA2},
                                 {0xA3, 0xBC}, {0xA5, 0xB4}, {0xA8, 0xB8}, {0xAA, 0xBA},
                                 {0xAF, 0xBF}, {0xB2, 0xB3}, {0xBD, 0xBE}};
        for (const auto &p : others)
            pair(p[0], p[1]);
    }
};
const CaseTables Cases;

// Builds a failed pattern: bytes stays empty and the error text makes ok() false. The index is
// 0-based but the message counts from 1, so "0G" fails at index 1 and reads: Not a hex digit: "G"
// at character 2. The index must lie inside the typed text.
BytePattern hexError(std::string_view typed, std::size_t at, const char *what)
{
    BytePattern p;
    p.errorAt = at;
    p.error = what;
    p.error += ": \"";
    p.error += typed[at];
    p.error += "\" at character ";
    p.error += std::to_string(at + 1);
    return p;
}

// Bytes a step is charged for a segment it only passes, so that a run of millions of empty
// segments still ends a step in time.
constexpr std::size_t SegmentCost = 64;

// Sorts after every real position. The forward step cuts it down to the segment count, and the
// backward step turns it into the end of the last segment.
constexpr BytePos EndPos{SIZE_MAX, 0};

} // namespace

unsigned char foldByte(unsigned char byte)
{
    return Cases.lower[byte];
}

// Folds the pattern once here, so that comparing later needs to fold only the searched bytes.
BytePattern textPattern(std::string_view typed, bool matchCase)
{
    BytePattern p;
    p.bytes.assign(typed.data(), typed.size());
    p.ignoreCase = !matchCase;
    if (p.ignoreCase) {
        for (char &c : p.bytes)
            c = static_cast<char>(foldByte(static_cast<unsigned char>(c)));
        // A pattern without letters matches itself only: the exact search is the faster one.
        p.ignoreCase = std::any_of(p.bytes.begin(), p.bytes.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            // After folding, only a small letter has a different upper entry, so "12:" turns
            // ignoreCase off while "a1" keeps it on.
            return Cases.upper[b] != b;
        });
    }
    return p;
}

// Reads digits in pairs, with pending holding the index of a first digit that still waits for its
// partner. "0D 0A" gives the two bytes 13 and 10; text of blanks alone gives an empty pattern
// without an error.
BytePattern hexPattern(std::string_view typed)
{
    BytePattern p;
    std::size_t pending = SIZE_MAX; // where the first digit of an unfinished pair is
    for (std::size_t i = 0; i < typed.size(); ++i) {
        const auto c = static_cast<unsigned char>(typed[i]);
        if (c == ' ' || c == '\t') {
            // A blank may stand between pairs but not inside one: "0 D" is refused at character 1.
            if (pending != SIZE_MAX)
                return hexError(typed, pending, "A lone hex digit");
            continue;
        }
        const int v = hexDigitValue(typed[i]);
        if (v < 0)
            return hexError(typed, i, "Not a hex digit");
        if (pending == SIZE_MAX) {
            pending = i;
        } else {
            p.bytes += static_cast<char>(hexDigitValue(typed[pending]) * 16 + v);
            pending = SIZE_MAX;
        }
    }
    // An odd digit at the end is caught here: "0D0" fails at character 3.
    if (pending != SIZE_MAX)
        return hexError(typed, pending, "A lone hex digit");
    return p;
}

ByteFinder::ByteFinder(BytePattern pattern)
{
    setPattern(std::move(pattern));
}

// Drops any job in progress, so a new one must be started before step() searches again.
void ByteFinder::setPattern(BytePattern pattern)
{
    m_pattern = std::move(pattern);
    m_job = Job::None;
    m_phase = Phase::Done;
    if (!m_pattern.bytes.empty()) {
        const auto first = static_cast<unsigned char>(m_pattern.bytes.front());
        const auto last = static_cast<unsigned char>(m_pattern.bytes.back());
        m_firstAlt[0] = first;
        // The pattern is already folded, so the upper table gives the other case; for a byte that
        // is no letter both entries are the same.
        m_firstAlt[1] = m_pattern.ignoreCase ? Cases.upper[first] : first;
        m_lastAlt[0] = last;
        m_lastAlt[1] = m_pattern.ignoreCase ? Cases.upper[last] : last;
    }
}

void ByteFinder::start(Job job)
{
    m_job = job;
    m_phase = Phase::First;
    m_found = m_wrapped = m_cancelled = false;
    m_match = {};
    m_count = m_countBefore = 0;
    // A cancel() made before this point is forgotten; it counts only against a job already
    // started.
    m_cancel.store(false, std::memory_order_relaxed);
    // An empty or faulty pattern ends the job at once with nothing found, so the search code below
    // can rely on at least one pattern byte.
    if (!m_pattern.ok() || m_pattern.bytes.empty())
        m_phase = Phase::Done;
}

void ByteFinder::findNext(BytePos from, bool includeFrom)
{
    start(Job::Next);
    // From {2,5} the search begins at {2,6}. The same position is the exclusive bound after
    // wrapping, so {2,5} itself is looked at last.
    m_from = includeFrom ? from : BytePos{from.segment, from.offset + 1};
    m_at = m_from;
    m_end = EndPos;
}

// The first phase looks strictly below from; the second comes down from the end and includes from,
// so a sole match there is found again.
void ByteFinder::findPrevious(BytePos from)
{
    start(Job::Previous);
    m_from = from;
    m_at = from;       // looks below this
    m_end = BytePos{}; // down to the first byte
}

void ByteFinder::countAll(BytePos current)
{
    start(Job::Count);
    m_current = current;
    m_at = BytePos{};
    m_end = EndPos;
}

void ByteFinder::finish(bool found)
{
    m_found = found;
    m_phase = Phase::Done;
}

bool ByteFinder::step(const SegmentSource &source, std::size_t budget)
{
    while (m_phase != Phase::Done) {
        if (m_cancel.load(std::memory_order_relaxed)) {
            m_cancelled = true;
            // A partial count would look like a real total, so it is thrown away.
            m_count = m_countBefore = 0;
            finish(false);
            break;
        }
        const bool over =
            m_job == Job::Previous ? backwardStep(source, budget) : forwardStep(source, budget);
        if (!over) {
            // Goes back to the check at the top of the loop, so a cancel during a slice ends the
            // job in this call rather than the next.
            if (m_cancel.load(std::memory_order_relaxed))
                continue;
            return false;
        }
        if (m_found) {
            finish(true);
        } else if (m_phase == Phase::First && m_job != Job::Count) {
            // Around the end: the rest of the sequence, up to where the search began.
            m_phase = Phase::Second;
            // Set as soon as the second phase begins, even if that phase then finds nothing, so
            // read it together with found().
            m_wrapped = true;
            if (m_job == Job::Next) {
                m_at = BytePos{};
                m_end = m_from;
            } else {
                m_at = EndPos;
                m_end = m_from;
            }
        } else {
            // Counting also ends here: found() stays false and the result is in the counts.
            finish(false);
        }
    }
    return true;
}

bool ByteFinder::forwardStep(const SegmentSource &source, std::size_t &budget)
{
    const std::size_t n = source.segmentCount();
    const Mode mode = m_job == Job::Count ? Mode::Count : Mode::First;
    BytePos end = m_end;
    // With the bound cut to {n, 0}, a position below it always names an existing segment.
    if (end.segment >= n)
        end = BytePos{n, 0};
    for (;;) {
        if (!(m_at < end))
            return true;
        const ByteSegment seg = source.segment(m_at.segment);
        std::size_t hi = seg.size;
        if (m_at.segment == end.segment)
            hi = std::min(hi, end.offset);
        const std::size_t lo = m_at.offset;
        std::size_t cost = SegmentCost;
        // Nothing left to start from: the segment is empty, or the position is at or past its end
        // or bound. The fixed cost is still charged.
        if (lo >= hi) {
            m_at = BytePos{m_at.segment + 1, 0};
        } else {
            const std::size_t sliceHi = hi - lo > SliceBytes ? lo + SliceBytes : hi;
            // A slice limits where matches start, not where they end, so one running over the
            // slice edge is found once, by the slice holding its first byte.
            const SegmentResult r = searchSegment(source, m_at.segment, seg, lo, sliceHi, mode);
            cost += sliceHi - lo;
            if (mode == Mode::First && r.found) {
                m_match = BytePos{m_at.segment, r.offset};
                m_found = true;
                return true;
            }
            m_count += r.count;
            m_countBefore += r.before;
            m_at.offset = sliceHi;
        }
        // The budget is checked only after work is done, and stops at zero instead of wrapping
        // round, so even a budget of 0 moves the search forward.
        budget = budget > cost ? budget - cost : 0;
        if (budget == 0 || m_cancel.load(std::memory_order_relaxed))
            return false;
    }
}

// Here m_at is an exclusive upper bound that moves down towards m_end, the lowest start still
// allowed.
bool ByteFinder::backwardStep(const SegmentSource &source, std::size_t &budget)
{
    const std::size_t n = source.segmentCount();
    for (;;) {
        if (!(m_end < m_at))
            return true;
        if (m_at.segment >= n) {
            if (n == 0)
                return true;
            // SIZE_MAX stands for the end of the segment and is cut to its real size once the
            // segment is fetched.
            m_at = BytePos{n - 1, SIZE_MAX};
            continue;
        }
        if (m_at.offset == 0) {
            if (m_at.segment == 0)
                return true;
            m_at = BytePos{m_at.segment - 1, SIZE_MAX};
            continue;
        }
        const ByteSegment seg = source.segment(m_at.segment);
        const std::size_t hi = std::min(m_at.offset, seg.size);
        const std::size_t lo = m_at.segment == m_end.segment ? m_end.offset : 0;
        std::size_t cost = SegmentCost;
        if (lo >= hi) {
            // Offset 0 makes the next round move on to the segment before, or end the phase.
            m_at.offset = 0;
        } else {
            // Slices are taken from the top down, so the first slice with a match holds the last
            // match of the range.
            const std::size_t sliceLo = hi - lo > SliceBytes ? hi - SliceBytes : lo;
            const SegmentResult r =
                searchSegment(source, m_at.segment, seg, sliceLo, hi, Mode::Last);
            cost += hi - sliceLo;
            if (r.found) {
                m_match = BytePos{m_at.segment, r.offset};
                m_found = true;
                return true;
            }
            m_at.offset = sliceLo;
        }
        budget = budget > cost ? budget - cost : 0;
        if (budget == 0 || m_cancel.load(std::memory_order_relaxed))
            return false;
    }
}

ByteFinder::SegmentResult ByteFinder::searchSegment(const SegmentSource &source, std::size_t index,
                                                    ByteSegment seg, std::size_t lo, std::size_t hi,
                                                    Mode mode)
{
    SegmentResult r;
    const std::size_t m = m_pattern.bytes.size();
    // Starts below inside lie wholly in the segment; the others run on into the next one.
    const std::size_t inside = seg.size >= m ? seg.size - m + 1 : 0;
    const auto note = [&](std::size_t offset) {
        r.found = true;
        // Later hits overwrite the offset, which is how mode Last ends up with the last one.
        r.offset = offset;
        ++r.count;
        if (BytePos{index, offset} < m_current)
            ++r.before;
    };
    // Every match in [p, p + len) (starts up to len - m), in order; stop after the first in
    // mode First.
    const auto scan = [&](const char *p, std::size_t len, std::size_t base) {
        const char *q = p;
        // The length is compared first, since len - m would wrap round for a range shorter than
        // the pattern.
        while (len >= m && std::size_t(q - p) <= len - m) {
            const char *hit = findIn(q, len - std::size_t(q - p));
            if (!hit)
                return;
            note(base + std::size_t(hit - p));
            if (mode == Mode::First)
                return;
            // Moving on by one byte keeps overlapping matches: "aa" is found twice in "aaa".
            q = hit + 1;
        }
    };

    const std::size_t a = lo, b = std::min(hi, inside);
    if (a < b) {
        // The extra m - 1 bytes let the last start in the range match in full; they still lie
        // inside the segment.
        scan(seg.data + a, (b - a) + m - 1, a);
        if (r.found && mode == Mode::First)
            return r;
    }

    const std::size_t ja = std::max(lo, inside);
    if (ja >= hi || seg.stream == 0 || index + 1 >= source.segmentCount())
        return r;
    // The tail is copied before the next segments are asked for: a source may reuse the
    // memory of one segment for the next.
    m_join.assign(seg.data + ja, seg.size - ja);
    // Just enough for a match from the last start. With 10 bytes, m = 3 and starts 8 and 9, need
    // is 4: two bytes of tail and two from what follows. The tail is always shorter than need, so
    // the subtraction below cannot wrap.
    const std::size_t need = (hi - ja) + m - 1;
    // Several short segments may be needed to fill one join; a different stream key ends it.
    for (std::size_t j = index + 1; j < source.segmentCount() && m_join.size() < need; ++j) {
        const ByteSegment next = source.segment(j);
        if (next.stream != seg.stream)
            break;
        m_join.append(next.data, std::min(next.size, need - m_join.size()));
    }
    if (mode == Mode::Last) {
        // A match across the join lies after every match inside the segment.
        SegmentResult inner = r;
        r = SegmentResult{};
        scan(m_join.data(), m_join.size(), ja);
        if (!r.found)
            return inner;
        return r;
    }
    scan(m_join.data(), m_join.size(), ja);
    return r;
}

// The caller must make sure that a whole pattern length can be read from p.
bool ByteFinder::equalAt(const char *p) const
{
    const std::string &pat = m_pattern.bytes;
    if (!m_pattern.ignoreCase)
        return std::memcmp(p, pat.data(), pat.size()) == 0;
    for (std::size_t k = 0; k < pat.size(); ++k)
        if (Cases.lower[static_cast<unsigned char>(p[k])] != static_cast<unsigned char>(pat[k]))
            return false;
    return true;
}

const char *ByteFinder::findIn(const char *p, std::size_t n) const
{
    const std::string &pat = m_pattern.bytes;
    const std::size_t m = pat.size();
    if (n < m)
        return nullptr;
    if (!m_pattern.ignoreCase) {
        if (m == 1)
            return static_cast<const char *>(std::memchr(p, pat[0], n));
        return static_cast<const char *>(memmem(p, n, pat.data(), m));
    }
    // Candidates are the places where both the first and the last byte of the pattern are in
    // one of their cases; each is then compared through the case table.
    const std::size_t starts = n - m + 1;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i f0 = _mm_set1_epi8(static_cast<char>(m_firstAlt[0]));
    const __m128i f1 = _mm_set1_epi8(static_cast<char>(m_firstAlt[1]));
    const __m128i l0 = _mm_set1_epi8(static_cast<char>(m_lastAlt[0]));
    const __m128i l1 = _mm_set1_epi8(static_cast<char>(m_lastAlt[1]));
    // Sixteen starts are tested at once. The tail load ends at i + m + 14 at most, which this
    // condition keeps below n.
    for (; i + 16 <= starts; i += 16) {
        const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + m - 1));
        const __m128i h = _mm_or_si128(_mm_cmpeq_epi8(head, f0), _mm_cmpeq_epi8(head, f1));
        const __m128i t = _mm_or_si128(_mm_cmpeq_epi8(tail, l0), _mm_cmpeq_epi8(tail, l1));
        // Bit k is set when start i + k passes both tests.
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(h, t)));
        while (mask) {
            const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
            if (equalAt(p + i + bit))
                return p + i + bit;
            // Clears the lowest bit, so candidates are tried in rising order and the first match
            // is the one returned.
            mask &= mask - 1;
        }
    }
#endif
    // Handles the fewer than 16 starts left over, or all of them where SSE2 is absent.
    for (; i < starts; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if ((c == m_firstAlt[0] || c == m_firstAlt[1]) && equalAt(p + i))
            return p + i;
    }
    return nullptr;
}

} // namespace drelmon
