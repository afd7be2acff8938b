#pragma once

// Where Find's matches show in the Content area: a match is kept as its entry's absolute
// number and the byte offset in it (so that it stays on its bytes while old entries go), and
// shows as ranges of the layout's positions: one per row of a text entry or a literal, two per
// row of a hex dump (its pairs of digits, and its cells in the character column).

#include "bytesearch.h"
#include "contentlayout.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace drelmon {

struct MatchPlace
{
    std::uint64_t entry = 0;
    std::size_t offset = 0;
    friend bool operator==(MatchPlace a, MatchPlace b)
    {
        return a.entry == b.entry && a.offset == b.offset;
    }
};

struct MatchRange
{
    std::uint64_t start, end; // positions as shown
    bool current;
};

// The ranges of a match of n bytes at place, appended to out; a match that runs on into the
// next entries (the read steps of one stream) has ranges there too.
void matchRanges(const ContentLayout &layout, MatchPlace place, std::size_t n, bool current,
                 std::vector<MatchRange> &out);

// The matches of finder's pattern in the entries of the kept rows [firstRow, endRow), at most
// max of them, with as many bytes before and after the rows as a match may reach; the one at
// current (when given) flagged. The finder's job is its own: it is used up.
void matchesInRows(const ContentLayout &layout, ByteFinder &finder, std::uint64_t firstRow,
                   std::uint64_t endRow, const MatchPlace *current, std::size_t max,
                   std::vector<MatchRange> &out);

} // namespace drelmon
