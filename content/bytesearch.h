#pragma once

// Find over received bytes: a pattern read from what the user typed, and a search over a
// sequence of byte segments in bounded steps, so that the window can run it between events (or
// on a thread) and stay responsive over a quarter of a gigabyte.
//
// Segments are what arrived together: the read steps of a TCP connection, datagrams, literal
// rows. Consecutive segments with the same non-zero stream key are one byte stream, so a match
// may run from one into the next (a sequence split between two read steps is found); stream 0
// marks a segment of its own, and a match never runs into or out of it. A match is named by the
// segment its first byte is in and that byte's offset there. Every place where the pattern
// occurs is a match, overlapping ones included, so that "next" and "how many" agree.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace drelmon {

struct ByteSegment
{
    const char *data = nullptr;
    std::size_t size = 0;
    std::uint64_t stream = 0; // 0: a segment of its own
};

// Where the segments come from. segment(i) is asked for one index at a time: the data it
// returns need stay valid only until the next call, so a source may render a segment into a
// scratch buffer of its own.
class SegmentSource
{
public:
    virtual ~SegmentSource() = default;
    virtual std::size_t segmentCount() const = 0;
    virtual ByteSegment segment(std::size_t index) const = 0;
};

// A source over a list of segments held elsewhere.
class SegmentList final : public SegmentSource
{
public:
    SegmentList() = default;
    explicit SegmentList(std::vector<ByteSegment> segments) : m_segments(std::move(segments)) {}
    void append(ByteSegment s) { m_segments.push_back(s); }
    std::size_t segmentCount() const override { return m_segments.size(); }
    ByteSegment segment(std::size_t index) const override { return m_segments[index]; }

private:
    std::vector<ByteSegment> m_segments;
};

struct BytePos
{
    std::size_t segment = 0;
    std::size_t offset = 0;
    friend bool operator==(BytePos a, BytePos b)
    {
        return a.segment == b.segment && a.offset == b.offset;
    }
    friend bool operator!=(BytePos a, BytePos b) { return !(a == b); }
    friend bool operator<(BytePos a, BytePos b)
    {
        return a.segment < b.segment || (a.segment == b.segment && a.offset < b.offset);
    }
};

// What to look for. An empty pattern with no error finds nothing.
struct BytePattern
{
    std::string bytes; // the bytes to find; lower-cased when ignoreCase
    bool ignoreCase = false;
    std::string error; // why the typed text is not a pattern (code page 1251), empty when it is
    std::size_t errorAt = 0; // 0-based index of the offending character in the typed text

    bool ok() const { return error.empty(); }
    bool isEmpty() const { return bytes.empty(); }
};

// Text as the code page 1251 bytes the user typed; unless matchCase, Latin and Cyrillic letters
// match either case.
BytePattern textPattern(std::string_view typed, bool matchCase);
// Hex as whole pairs of digits ("0D 0A", "0d0a"), spaces and tabs between pairs allowed. A
// character that is no hex digit, or a digit without its partner, is an error naming the
// character and its place (1-based in the message), never guessed around. typed is the code
// page 1251 text of the field.
BytePattern hexPattern(std::string_view typed);

// The lower-case byte of a code page 1251 byte (the byte itself when it is no capital letter).
unsigned char foldByte(unsigned char byte);

// One search over a source, worked through in steps.
//
// Start a job with findNext, findPrevious or countAll, then call step() until it returns true
// (or run() once, on a thread). The source must show the same segments for the whole job; a
// caller whose segments change starts the job again. cancel() may be called from any thread;
// the step in progress then returns true soon, with cancelled() set and no result. Everything
// else belongs to the thread that runs the steps: a job run on a worker is read once the
// worker has finished it.
class ByteFinder
{
public:
    // Bytes a step looks at between two checks of cancel() and of its budget.
    static constexpr std::size_t SliceBytes = 1u << 20;

    explicit ByteFinder(BytePattern pattern = {});
    const BytePattern &pattern() const { return m_pattern; }
    void setPattern(BytePattern pattern);

    // The first match after from (at from as well when includeFrom); past the end the search
    // wraps to the first segment and goes up to from, so the only match is found again from
    // itself.
    void findNext(BytePos from, bool includeFrom = false);
    // The last match before from; past the start it wraps to the end and comes back to from.
    void findPrevious(BytePos from);
    // Counts every match, and those that start before current (the ordinal of a match at current
    // is then countBefore() + 1).
    void countAll(BytePos current = {});

    // Works through about budget bytes (at least one slice); true when the job is over.
    bool step(const SegmentSource &source, std::size_t budget);
    bool run(const SegmentSource &source) { return step(source, SIZE_MAX); }
    void cancel() { m_cancel.store(true, std::memory_order_relaxed); }

    bool done() const { return m_phase == Phase::Done; }
    bool cancelled() const { return m_cancelled; }
    bool found() const { return m_found; }
    BytePos match() const { return m_match; }
    bool wrapped() const { return m_wrapped; } // the match was found after wrapping around
    std::uint64_t count() const { return m_count; }
    std::uint64_t countBefore() const { return m_countBefore; }

private:
    enum class Job { None, Next, Previous, Count };
    enum class Phase { Done, First, Second };
    enum class Mode { First, Last, Count };

    struct SegmentResult
    {
        bool found = false;
        std::size_t offset = 0;  // First/Last
        std::uint64_t count = 0; // Count: all; countBefore: those before m_current
        std::uint64_t before = 0;
    };

    void start(Job job);
    bool forwardStep(const SegmentSource &source, std::size_t &budget);
    bool backwardStep(const SegmentSource &source, std::size_t &budget);
    // Matches whose first byte is in [lo, hi) of segment index (already fetched as seg).
    SegmentResult searchSegment(const SegmentSource &source, std::size_t index, ByteSegment seg,
                                std::size_t lo, std::size_t hi, Mode mode);
    // First match in [p, p + n), or nullptr.
    const char *findIn(const char *p, std::size_t n) const;
    bool equalAt(const char *p) const;
    void finish(bool found);

    BytePattern m_pattern;
    Job m_job = Job::None;
    Phase m_phase = Phase::Done;
    BytePos m_from, m_current;
    BytePos m_at;  // forward: next start looked at; backward: the bound below which it looks
    BytePos m_end; // forward: bound of this phase (exclusive); backward: lowest start
    bool m_found = false, m_wrapped = false, m_cancelled = false;
    BytePos m_match;
    std::uint64_t m_count = 0, m_countBefore = 0;
    std::atomic<bool> m_cancel{false};
    std::string m_join; // bytes across a join of two segments of one stream
    // Case-insensitive candidates: every case of the pattern's first and last byte.
    unsigned char m_firstAlt[2] = {0, 0}, m_lastAlt[2] = {0, 0};
};

} // namespace drelmon
