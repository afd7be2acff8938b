#include "matchranges.h"

#include "render.h"
#include "storesegments.h"

#include <algorithm>
#include <string>

namespace drelmon {

using RowKind = ContentStore::RowKind;

void matchRanges(const ContentLayout &layout, MatchPlace place, std::size_t n, bool current,
                 std::vector<MatchRange> &out)
{
    const ContentStore &store = layout.store();
    std::uint64_t entry = place.entry;
    std::size_t offset = place.offset;
    const auto shown = [&](std::size_t at, bool charColumn = false) {
        return layout.shownOf(store.charOfByte(entry, at, charColumn));
    };
    while (n > 0 && entry >= store.firstEntry() && entry < store.endEntry()) {
        const ContentStore::EntryView e = store.entry(entry);
        const std::size_t unit = e.kind == RowKind::WideLiteral ? 2 : 1;
        const std::size_t size = e.bytes.size() / unit;
        const std::size_t take = std::min(n, size > offset ? size - offset : 0);
        const std::size_t a = offset, b = offset + take;
        if (take > 0 && e.kind == RowKind::Hex) {
            constexpr std::size_t Row = HexBytesPerLine;
            for (std::size_t k = a / Row; k <= (b - 1) / Row; ++k) {
                const std::size_t ra = std::max(a, k * Row), rb = std::min(b, (k + 1) * Row);
                out.push_back({shown(ra), shown(rb - 1) + 2, current});
                out.push_back({shown(ra, true), shown(rb - 1, true) + 1, current});
            }
        } else if (take > 0) {
            out.push_back({shown(a * unit), shown((b - 1) * unit) + 1, current});
        }
        n -= take;
        ++entry;
        offset = 0;
    }
}

void matchesInRows(const ContentLayout &layout, ByteFinder &finder, std::uint64_t firstRow,
                   std::uint64_t endRow, const MatchPlace *current, std::size_t max,
                   std::vector<MatchRange> &out)
{
    const ContentStore &store = layout.store();
    const BytePattern &pattern = finder.pattern();
    if (pattern.isEmpty() || !pattern.ok() || store.isEmpty() || firstRow >= endRow)
        return;
    const std::size_t margin = pattern.bytes.size() - 1;
    const std::uint64_t e0 = store.entryOfRow(firstRow), e1 = store.entryOfRow(endRow - 1);
    // The bytes of the rows, and as many before and after as a match may reach.
    std::vector<MatchPlace> starts;
    std::vector<std::string> narrowed(std::size_t(e1 - e0 + 1));
    SegmentList segments;
    for (std::uint64_t entry = e0; entry <= e1; ++entry) {
        const ContentStore::EntryView e = store.entry(entry);
        std::string_view bytes = e.bytes;
        std::size_t a = 0, b = bytes.size();
        if (e.kind == RowKind::WideLiteral) {
            StoreSegments::narrow(bytes, narrowed[std::size_t(entry - e0)]);
            bytes = narrowed[std::size_t(entry - e0)];
            b = bytes.size();
        } else if (e.kind != RowKind::Literal) {
            if (entry == e0 && firstRow > e.firstRow)
                a = store.byteOfRow(firstRow) > margin ? store.byteOfRow(firstRow) - margin : 0;
            if (entry == e1 && endRow < e.firstRow + e.rows)
                b = std::min(bytes.size(), store.byteOfRow(endRow) + margin);
        }
        starts.push_back({entry, a});
        segments.append({bytes.data() + a, b - a, StoreSegments::streamOf(e)});
    }
    finder.findNext(BytePos{}, true);
    std::size_t found = 0;
    while (finder.run(segments), finder.found() && !finder.wrapped() && found < max) {
        const BytePos m = finder.match();
        const MatchPlace place{starts[m.segment].entry, starts[m.segment].offset + m.offset};
        matchRanges(layout, place, pattern.bytes.size(), current && place == *current, out);
        ++found;
        finder.findNext(m, false);
    }
}

} // namespace drelmon
