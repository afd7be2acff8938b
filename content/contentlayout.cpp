#include "contentlayout.h"

#include "bytechars.h"
#include "render.h"

#include <algorithm>
#include <cstring>

namespace drelmon {

using RowKind = ContentStore::RowKind;

ContentLayout::ContentLayout(const ContentStore &store) : m_store(store) {}

void ContentLayout::setTimeColumn(bool on)
{
    const std::uint32_t width = on ? TimeColumn::Width : 0;
    if (width == m_column)
        return;
    m_column = width;
    m_valid = false;
}

std::uint64_t ContentLayout::rowLength(std::uint64_t absRow) const
{
    return m_store.rowLength(absRow) + m_column;
}

std::uint64_t ContentLayout::shownOf(std::uint64_t storePosition) const
{
    if (m_store.isEmpty())
        return firstPosition();
    const std::uint64_t row = m_store.rowAt(storePosition);
    const std::uint64_t in = std::max(storePosition, m_store.rowStart(row)) - m_store.rowStart(row);
    return rowStart(row) + m_column + in;
}

std::uint64_t ContentLayout::storeOf(std::uint64_t position) const
{
    if (m_store.isEmpty())
        return m_store.firstChar();
    const std::uint64_t row = rowAt(position);
    const std::uint64_t in = std::max(position, rowStart(row)) - rowStart(row);
    return m_store.rowStart(row) + (in > m_column ? in - m_column : 0);
}

void ContentLayout::setColumns(int columns)
{
    // At least one column keeps the wrapping divisions in linesOf and lineOf from dividing by
    // zero.
    columns = std::max(1, columns);
    if (columns == m_columns)
        return;
    m_columns = columns;
    m_valid = false;
}

// ---- Characters ----

void ContentLayout::appendRow(std::uint64_t absRow, std::u16string &out, bool withColumn) const
{
    const ContentStore::Row r = m_store.row(absRow, m_scratch);
    const bool wide = r.kind == RowKind::WideLiteral;
    const std::size_t n = wide ? r.bytes.size() / 2 : r.bytes.size();
    const std::size_t column = withColumn ? m_column : 0;
    std::size_t at = out.size();
    out.resize(at + column + n + (r.openBracket ? 1 : 0) + (r.closeBracket ? 1 : 0));
    char16_t *dst = &out[at];
    if (column) {
        // The column is always TimeColumn::Width wide when it shows.
        m_timeColumn.write(r, m_store.peerText(r.origin.peer), dst);
        dst += column;
    }
    if (r.openBracket)
        *dst++ = u'[';
    if (wide) {
        std::memcpy(dst, r.bytes.data(), n * 2);
        for (std::size_t i = 0; i < n; ++i)
            dst[i] = shownUnit(dst[i]);
    } else {
        const auto *src = reinterpret_cast<const unsigned char *>(r.bytes.data());
        for (std::size_t i = 0; i < n; ++i)
            dst[i] = shownByte(src[i]);
    }
    if (r.closeBracket)
        dst[n] = u']';
}

std::uint64_t ContentLayout::lastPosition() const
{
    return m_store.isEmpty() ? firstPosition() : endPosition() - 1;
}

std::uint64_t ContentLayout::writeText(std::uint64_t start, std::uint64_t end, char16_t *dst) const
{
    start = std::clamp(start, firstPosition(), lastPosition());
    end = std::clamp(end, start, lastPosition());
    if (start == end)
        return 0;
    std::u16string row;
    char16_t *out = dst;
    for (std::uint64_t r = rowAt(start); r < m_store.endRow(); ++r) {
        const std::uint64_t at = rowStart(r);
        if (at >= end)
            break;
        row.clear();
        appendRow(r, row);
        row += u'\n';
        const std::uint64_t from = std::max(start, at) - at;
        const std::uint64_t to = std::min<std::uint64_t>(end - at, row.size());
        std::memcpy(out, row.data() + from, std::size_t(to - from) * 2);
        out += to - from;
    }
    return std::uint64_t(out - dst);
}

std::u16string ContentLayout::text(std::uint64_t start, std::uint64_t end) const
{
    start = std::clamp(start, firstPosition(), lastPosition());
    end = std::clamp(end, start, lastPosition());
    std::u16string s(std::size_t(end - start), u'\0');
    s.resize(std::size_t(writeText(start, end, s.data())));
    return s;
}

// ---- Screen lines ----

std::uint64_t ContentLayout::wrapIndent() const
{
    const std::uint64_t column = m_column;
    return column && std::uint64_t(m_columns) > column ? column : 0;
}

ContentLayout::Wrap ContentLayout::wrapOf(bool hex) const
{
    // The first screen line of a row holds a full line; the others, with the time-and-peer
    // column on, start under the row's text, past the column's width. A hex row's text starts
    // after the column (when it shows) and its lines hold whole groups.
    const std::uint64_t cols = std::uint64_t(m_columns), indent = wrapIndent();
    std::uint64_t text = cols - indent;
    if (hex && text >= 3)
        text -= text % 3;
    return {hex ? indent + text : cols, text, indent};
}

bool ContentLayout::isHexRow(std::uint64_t absRow) const
{
    return m_store.entry(m_store.entryOfRow(absRow)).kind == RowKind::Hex;
}

std::uint64_t ContentLayout::lineOffset(std::uint64_t line, bool hex) const
{
    const Wrap w = wrapOf(hex);
    return line == 0 ? 0 : w.first + (line - 1) * w.next;
}

std::uint64_t ContentLayout::linesOf(std::size_t length, bool hex) const
{
    if (length <= std::size_t(m_columns))
        return 1;
    const Wrap w = wrapOf(hex);
    return 1 + (length - w.first + w.next - 1) / w.next;
}

std::uint64_t ContentLayout::linesOfRow(std::uint64_t absRow) const
{
    return linesOf(rowLength(absRow), isHexRow(absRow));
}

std::uint64_t ContentLayout::linesBefore(const ContentStore::EntryView &e, std::uint64_t k) const
{
    switch (e.kind) {
    case RowKind::Hex:
        // every row before the last is full
        return k * linesOf(HexFullLineLength + m_column, true);
    case RowKind::Text: {
        const std::uint64_t entry = m_store.entryOfRow(e.firstRow);
        std::uint64_t n = 0;
        for (std::uint64_t j = 0; j < k; ++j)
            n += linesOf(m_store.entryRowLength(entry, j) + m_column);
        return n;
    }
    case RowKind::Literal:
    case RowKind::WideLiteral:
        break;
    }
    return 0;
}

std::uint64_t ContentLayout::linesOfEntry(std::uint64_t absEntry) const
{
    const ContentStore::EntryView e = m_store.entry(absEntry);
    switch (e.kind) {
    case RowKind::Hex: {
        const std::size_t rest = e.bytes.size() % HexBytesPerLine;
        const std::size_t column = m_column;
        return (e.bytes.size() / HexBytesPerLine) * linesOf(HexFullLineLength + column, true) +
               (rest ? linesOf(hexLineLength(rest) + column, true) : 0);
    }
    case RowKind::Text: {
        // Rows that cannot wrap need no look at their lengths.
        if (std::size_t(e.longestRow) + 2 + m_column <= std::size_t(m_columns))
            return e.rows;
        std::uint64_t n = 0;
        for (std::uint64_t j = 0; j < e.rows; ++j)
            n += linesOf(m_store.entryRowLength(absEntry, j) + m_column);
        return n;
    }
    case RowKind::Literal:
    case RowKind::WideLiteral:
        break;
    }
    return linesOf(m_store.entryRowLength(absEntry, 0) + m_column);
}

void ContentLayout::sync() const
{
    if (m_valid && m_store.editCount() != m_editsSeen) {
        // One edit since the last look changes its entries and those after; more: start over.
        const std::uint64_t from = std::max(m_store.editedFrom(), m_base);
        if (m_store.editCount() == m_editsSeen + 1 && from < m_base + m_lineStart.size()) {
            m_end = m_lineStart[std::size_t(from - m_base)];
            m_lineStart.resize(std::size_t(from - m_base));
        } else if (m_store.editCount() != m_editsSeen + 1) {
            m_valid = false;
        }
    }
    if (!m_valid) {
        m_lineStart.clear();
        m_base = m_store.firstEntry();
        m_end = 0;
        m_valid = true;
    }
    m_editsSeen = m_store.editCount();
    // Trimmed and cleared entries leave the front.
    const std::uint64_t first = m_store.firstEntry();
    if (first - m_base >= m_lineStart.size()) // a clear, or a trim of all that was counted
        std::deque<std::uint64_t>().swap(m_lineStart);
    while (m_base < first && !m_lineStart.empty()) {
        m_lineStart.pop_front();
        ++m_base;
    }
    if (m_lineStart.empty())
        m_base = first;
    for (std::uint64_t i = m_base + m_lineStart.size(); i < m_store.endEntry(); ++i) {
        m_lineStart.push_back(m_end);
        m_end += linesOfEntry(i);
    }
}

std::uint64_t ContentLayout::firstLine() const
{
    sync();
    return m_lineStart.empty() ? m_end : m_lineStart.front();
}

std::uint64_t ContentLayout::endLine() const
{
    sync();
    return m_end;
}

std::uint64_t ContentLayout::lineNumber(Line at) const
{
    sync();
    if (m_store.isEmpty())
        return m_end;
    at.row = std::clamp(at.row, m_store.firstRow(), m_store.endRow() - 1);
    const std::uint64_t entry = m_store.entryOfRow(at.row);
    const ContentStore::EntryView e = m_store.entry(entry);
    // A line beyond the row's last, as a Line from before a change of width may hold, counts as
    // the last.
    return m_lineStart[std::size_t(entry - m_base)] + linesBefore(e, at.row - e.firstRow) +
           std::min(at.line, linesOfRow(at.row) - 1);
}

ContentLayout::Line ContentLayout::lineAt(std::uint64_t n) const
{
    sync();
    if (m_store.isEmpty())
        return {m_store.endRow(), 0};
    n = std::clamp(n, m_lineStart.front(), m_end - 1);
    const auto it = std::upper_bound(m_lineStart.begin(), m_lineStart.end(), n);
    const std::size_t i = std::size_t(it - m_lineStart.begin()) - 1;
    const std::uint64_t entry = m_base + i;
    const ContentStore::EntryView e = m_store.entry(entry);
    std::uint64_t within = n - m_lineStart[i];
    switch (e.kind) {
    case RowKind::Hex: {
        const std::uint64_t per = linesOf(HexFullLineLength + m_column, true);
        const std::uint64_t k = std::min<std::uint64_t>(within / per, e.rows - 1);
        return {e.firstRow + k, within - k * per};
    }
    case RowKind::Text:
        for (std::uint64_t j = 0; j + 1 < e.rows; ++j) {
            const std::uint64_t lines = linesOf(m_store.entryRowLength(entry, j) + m_column);
            if (within < lines)
                return {e.firstRow + j, within};
            within -= lines;
        }
        return {e.firstRow + e.rows - 1, within};
    case RowKind::Literal:
    case RowKind::WideLiteral:
        break;
    }
    return {e.firstRow, within};
}

ContentLayout::Line ContentLayout::step(Line at, std::int64_t delta) const
{
    const std::uint64_t n = lineNumber(at);
    // In an empty store last lies before first, which does no harm because lineAt then ignores its
    // argument.
    const std::uint64_t first = firstLine(), last = std::max(first, endLine()) - 1;
    std::uint64_t target;
    if (delta < 0)
        target = n - first < std::uint64_t(-delta) ? first : n - std::uint64_t(-delta);
    else
        target = std::min(last, n + std::uint64_t(delta));
    return lineAt(target);
}

// ---- Characters on screen lines ----

ContentLayout::Line ContentLayout::lineOf(std::uint64_t position) const
{
    if (m_store.isEmpty())
        return {m_store.endRow(), 0};
    const std::uint64_t row = rowAt(position);
    const std::uint64_t col = std::max(position, rowStart(row)) - rowStart(row);
    const Wrap w = wrapOfRow(row);
    const std::uint64_t line = col < w.first ? 0 : 1 + (col - w.first) / w.next;
    return {row, std::min(line, linesOfRow(row) - 1)};
}

std::uint64_t ContentLayout::columnOf(std::uint64_t position) const
{
    if (m_store.isEmpty())
        return 0;
    const Line at = lineOf(position);
    // The result is a cell on screen, so later lines add the indent, which positionAt takes off
    // again.
    return std::max(position, lineStart(at)) - lineStart(at) + (at.line > 0 ? wrapIndent() : 0);
}

std::uint64_t ContentLayout::lineStart(Line at) const
{
    if (m_store.isEmpty())
        return firstPosition();
    return rowStart(at.row) + lineOffset(at.line, isHexRow(at.row));
}

std::uint64_t ContentLayout::lineEnd(Line at) const
{
    if (m_store.isEmpty())
        return firstPosition();
    const std::uint64_t start = rowStart(at.row);
    const std::uint64_t length = rowLength(at.row);
    return start + std::min<std::uint64_t>(length, lineOffset(at.line + 1, isHexRow(at.row)));
}

std::uint64_t ContentLayout::positionAt(Line at, std::uint64_t column, bool caretPlace) const
{
    if (m_store.isEmpty())
        return firstPosition();
    const std::uint64_t start = lineStart(at), end = lineEnd(at);
    const bool wrapped = at.line + 1 < linesOfRow(at.row);
    // Cells of a wrapped line's indent are before its first character.
    if (at.line > 0)
        column = column > wrapIndent() ? column - wrapIndent() : 0;
    const std::uint64_t last = wrapped && !caretPlace ? end - 1 : end;
    return std::min(start + column, last);
}

} // namespace drelmon
