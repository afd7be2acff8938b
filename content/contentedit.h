#pragma once

// An edit of the Content area (typing, a paste, the accessible interface's edits), made on the
// store without a widget: the characters [start, end) (absolute, rows joined by one line break)
// give way to text, whose '\n' start rows. The rows the range touches become literal lines of
// what they showed, with text in the range's place; every other row stays as it was. Deleting
// every character leaves no row at all. replaceShownText returns where the caret goes: just
// after the text.

#include "contentlayout.h"
#include "contentstore.h"

#include <cstdint>
#include <string_view>

namespace drelmon {

std::uint64_t replaceShownText(ContentStore &store, const ContentLayout &layout,
                               std::uint64_t start, std::uint64_t end, std::u16string_view text,
                               ContentOrigin origin = {});

} // namespace drelmon
