#include "contentedit.h"

#include <algorithm>
#include <string>

namespace drelmon {

std::uint64_t replaceShownText(ContentStore &store, const ContentLayout &layout,
                               std::uint64_t start, std::uint64_t end, std::u16string_view text)
{
    if (store.isEmpty()) {
        store.replaceRows(store.endRow(), store.endRow(), text);
        return store.firstChar() + text.size();
    }
    start = std::clamp(start, store.firstChar(), layout.lastPosition());
    end = std::clamp(end, start, layout.lastPosition());
    const std::uint64_t r0 = store.rowAt(start), r1 = store.rowAt(end);
    const std::uint64_t rowStart = store.rowStart(r0);
    std::u16string first, last;
    layout.appendRow(r0, first);
    if (r1 != r0)
        layout.appendRow(r1, last);
    const std::u16string &tailRow = r1 == r0 ? first : last;
    std::u16string joined = first.substr(0, std::size_t(start - rowStart));
    const std::size_t caret = joined.size() + text.size();
    joined += text;
    joined += tailRow.substr(std::min<std::size_t>(tailRow.size(), end - store.rowStart(r1)));
    store.replaceRows(r0, r1 + 1, joined);
    return rowStart + caret;
}

} // namespace drelmon
