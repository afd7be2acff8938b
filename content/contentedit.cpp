#include "contentedit.h"

#include <algorithm>
#include <string>

namespace drelmon {

namespace {

// The caret after caret characters of the rows that start at row first.
std::uint64_t caretIn(const ContentLayout &layout, std::uint64_t first, std::u16string_view rows,
                      std::size_t caret)
{
    const std::u16string_view before = rows.substr(0, caret);
    const std::size_t lastBreak = before.rfind(u'\n');
    const std::uint64_t breaks = std::uint64_t(std::count(before.begin(), before.end(), u'\n'));
    const std::size_t column =
        lastBreak == std::u16string_view::npos ? caret : caret - lastBreak - 1;
    return layout.rowStart(first + breaks) + layout.columnWidth() + column;
}

} // namespace

std::uint64_t replaceShownText(ContentStore &store, const ContentLayout &layout,
                               std::uint64_t start, std::uint64_t end, std::u16string_view text,
                               ContentOrigin origin)
{
    if (store.isEmpty()) {
        store.replaceRows(store.endRow(), store.endRow(), text, origin);
        return caretIn(layout, store.firstRow(), text, text.size());
    }
    start = std::clamp(start, layout.firstPosition(), layout.lastPosition());
    end = std::clamp(end, start, layout.lastPosition());
    const std::uint64_t r0 = layout.rowAt(start), r1 = layout.rowAt(end);
    // The time-and-peer column is no part of a row's text: an edit inside it edits from the
    // row's first character, and the rows it makes get a column of their own.
    const std::uint64_t column = layout.columnWidth();
    const std::uint64_t rowStart = layout.rowStart(r0) + column;
    const std::uint64_t tailStart = layout.rowStart(r1) + column;
    start = std::max(start, rowStart);
    end = std::max(end, tailStart);
    if (text.empty() && r0 == store.firstRow() && start == rowStart &&
        end >= layout.lastPosition()) {
        // Everything deleted: no row is left, not even an empty one.
        store.clear();
        return layout.firstPosition();
    }
    std::u16string first, last;
    layout.appendRow(r0, first, false);
    if (r1 != r0)
        layout.appendRow(r1, last, false);
    const std::u16string &tailRow = r1 == r0 ? first : last;
    std::u16string joined = first.substr(0, std::size_t(start - rowStart));
    const std::size_t caret = joined.size() + text.size();
    joined += text;
    joined += tailRow.substr(std::min<std::size_t>(tailRow.size(), end - tailStart));
    store.replaceRows(r0, r1 + 1, joined, origin);
    return caretIn(layout, r0, joined, caret);
}

} // namespace drelmon
