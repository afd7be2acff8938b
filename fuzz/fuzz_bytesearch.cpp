/*
 * Checks the byte finder against a brute-force model on arbitrary input. The input is cut into a
 * pattern, up to 64 segments and a current position; the model then tries every byte as a start
 * and lists the matches in order. Counting, next and previous run in turn on one finder, each
 * stepped until it reports completion, and their answers are compared with that list.
 */
#include "bytesearch.h"
#include "fuzzcheck.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The finder against a plain statement of what a match is: the pattern's bytes, compared
// through the case table, starting at a byte and running on only into following segments of
// the same non-zero stream. Input: a flags byte, the pattern's length and bytes, then segments
// as a length, a stream key and the bytes.

namespace {

struct Seg
{
    std::string bytes;
    std::uint64_t stream;
};

bool hexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whole pairs between spaces: every word of digits of even length.
bool hexModel(std::string_view typed, std::string &bytes)
{
    // Pairs may not straddle a space: "4142 43" gives three bytes, while "4 1" fails at the odd
    // word "4". An empty word passes, so repeated spaces are harmless. After a failure bytes may
    // hold earlier pairs and must not be used.
    std::string word;
    const auto flushWord = [&]() {
        if (word.size() % 2)
            return false;
        for (std::size_t i = 0; i < word.size(); i += 2)
            bytes += static_cast<char>(std::stoi(word.substr(i, 2), nullptr, 16));
        word.clear();
        return true;
    };
    for (const char c : typed) {
        if (c == ' ' || c == '\t') {
            if (!flushWord())
                return false;
        } else if (!hexDigit(c)) {
            return false;
        } else {
            word += c;
        }
    }
    return flushWord();
}

bool matchAt(const std::vector<Seg> &segs, std::size_t s, std::size_t o,
             const drelmon::BytePattern &p)
{
    std::size_t k = 0;
    const std::uint64_t stream = segs[s].stream;
    while (k < p.bytes.size()) {
        // Tested only while pattern bytes remain, so a match may end exactly at a segment's end
        // without a follower. Empty segments of the same stream are passed through; one of another
        // stream breaks the run.
        if (o == segs[s].bytes.size()) {
            if (stream == 0 || s + 1 >= segs.size() || segs[s + 1].stream != stream)
                return false;
            ++s;
            o = 0;
            continue;
        }
        auto c = static_cast<unsigned char>(segs[s].bytes[o]);
        // Only the segment's byte is folded, so an ignoreCase pattern must already hold folded
        // bytes.
        if (p.ignoreCase)
            c = drelmon::foldByte(c);
        if (c != static_cast<unsigned char>(p.bytes[k]))
            return false;
        ++k;
        ++o;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::uint8_t flags = data[0];
    std::size_t at = 2;
    const std::size_t patLen = std::min<std::size_t>(data[1] % 8, size - at);
    const std::string_view typed(reinterpret_cast<const char *>(data + at), patLen);
    at += patLen;

    drelmon::BytePattern pattern;
    if (flags & 1) {
        pattern = drelmon::hexPattern(typed);
        std::string expected;
        const bool ok = hexModel(typed, expected);
        FUZZ_CHECK(pattern.ok() == ok);
        if (ok)
            FUZZ_CHECK(pattern.bytes == expected);
        else
            FUZZ_CHECK(pattern.errorAt < typed.size() && !pattern.error.empty());
        // A refused pattern leaves nothing to search for; the refusal itself has been checked by
        // now.
        if (!ok)
            return 0;
    } else {
        pattern = drelmon::textPattern(typed, flags & 2);
    }

    std::vector<Seg> segs;
    while (at < size && segs.size() < 64) {
        // One byte gives both fields: 0x53 means length 3 and stream 5 % 3 = 2. The last segment
        // may come out shorter than its stated length.
        const std::size_t len = data[at] % 16;
        const std::uint64_t stream = (data[at] >> 4) % 3;
        ++at;
        const std::size_t n = std::min(len, size - at);
        segs.push_back({std::string(reinterpret_cast<const char *>(data + at), n), stream});
        at += n;
    }
    drelmon::SegmentList source;
    for (const Seg &s : segs)
        source.append({s.bytes.data(), s.bytes.size(), s.stream});

    // Filled by rising segment and offset, an order the checks below rely on. Overlapping matches
    // all count: "aa" occurs twice in "aaa".
    std::vector<drelmon::BytePos> model;
    if (!pattern.bytes.empty())
        for (std::size_t s = 0; s < segs.size(); ++s)
            for (std::size_t o = 0; o < segs[s].bytes.size(); ++o)
                if (matchAt(segs, s, o, pattern))
                    model.push_back({s, o});

    // The same checks hold for both budgets, so the results must not depend on how the work is
    // divided into steps.
    const std::size_t budget = (flags & 4) ? 1 : SIZE_MAX;
    drelmon::ByteFinder finder(pattern);
    // With four segments, flags 0xA8 give segment 21 % 4 = 1 and offset 5. The offset may lie past
    // the segment's end, so current need not be a real byte.
    const drelmon::BytePos current =
        segs.empty() ? drelmon::BytePos{}
                     : drelmon::BytePos{(flags >> 3) % segs.size(), std::size_t(flags >> 5)};
    finder.countAll(current);
    while (!finder.step(source, budget)) {
    }
    FUZZ_CHECK(finder.count() == model.size());
    std::uint64_t before = 0;
    for (const auto &m : model)
        before += m < current;
    FUZZ_CHECK(finder.countBefore() == before);

    // Next and previous from the current place, with wrapping, agree with the model.
    finder.findNext(current);
    while (!finder.step(source, budget)) {
    }
    FUZZ_CHECK(finder.found() == !model.empty());
    if (!model.empty()) {
        // A match exactly at current is not a next one. If no match lies after current, the first
        // in the list is expected and counts as wrapped.
        drelmon::BytePos expected = model.front();
        bool wraps = true;
        for (const auto &m : model)
            if (current < m) {
                expected = m;
                wraps = false;
                break;
            }
        FUZZ_CHECK(finder.match() == expected);
        FUZZ_CHECK(finder.wrapped() == wraps);
    }
    finder.findPrevious(current);
    while (!finder.step(source, budget)) {
    }
    FUZZ_CHECK(finder.found() == !model.empty());
    if (!model.empty()) {
        // The mirror case: the nearest match strictly before current, or else the last one,
        // reached by wrapping.
        drelmon::BytePos expected = model.back();
        bool wraps = true;
        for (auto it = model.rbegin(); it != model.rend(); ++it)
            if (*it < current) {
                expected = *it;
                wraps = false;
                break;
            }
        FUZZ_CHECK(finder.match() == expected);
        FUZZ_CHECK(finder.wrapped() == wraps);
    }
    return 0;
}
