#include "contentstore.h"

#include "render.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace drelmon {

namespace {

constexpr std::size_t BytesPerHexRow = 16;
constexpr std::size_t FullHexRow = 65;
// Small entries share chunks of this size; a larger one gets a chunk of its own, so every
// entry's bytes are contiguous and a chunk wastes at most a small entry's worth at its end.
constexpr std::size_t ChunkSize = 1 << 20;
constexpr std::size_t OwnChunkFrom = ChunkSize / 8;
// Entry sizes are 32-bit; a larger block is kept in pieces (of whole hex rows for a dump).
constexpr std::size_t MaxEntryBytes = std::size_t(1) << 31;
// Rows of one text entry; a block of more goes on in another entry. The bound keeps the list of
// rows found before their bytes are copied small.
constexpr std::size_t MaxEntryRows = std::size_t(1) << 14;
constexpr std::size_t RowTableEntry = sizeof(std::uint32_t);

// The rows of a text block in order, its line breaks left out; a row longer than an entry can
// hold is cut into rows of that size.
struct TextRows
{
    std::string_view bytes;
    std::size_t pos = 0;
    bool done = false;

    // The next row is bytes[start, start + length); false once the last row was given.
    bool next(std::size_t &start, std::size_t &length)
    {
        if (done)
            return false;
        const LineBreak br = findLineBreak(bytes, pos);
        start = pos;
        if (br.at - pos > MaxEntryBytes) {
            length = MaxEntryBytes;
            pos += MaxEntryBytes;
            return true;
        }
        length = br.at - pos;
        pos = br.at + br.length;
        done = br.length == 0;
        return true;
    }
};

void putOffset(char *table, std::uint64_t k, std::uint32_t offset)
{
    std::memcpy(table + k * RowTableEntry, &offset, RowTableEntry);
}

} // namespace

ContentStore::ContentStore(std::uint64_t byteLimit) : m_limit(byteLimit) {}

ContentStore::~ContentStore() = default;

void ContentStore::setByteLimit(std::uint64_t limit)
{
    m_limit = limit;
    trim();
}

std::uint32_t ContentStore::rowBegin(const Entry &e, std::uint64_t k)
{
    if (k == 0)
        return 0;
    if (k >= e.rows)
        return e.size;
    std::uint32_t offset;
    std::memcpy(&offset, e.data + e.size + (k - 1) * RowTableEntry, RowTableEntry);
    return offset;
}

std::uint64_t ContentStore::keptOf(const Entry &e)
{
    if (e.kind != RowKind::Text)
        return e.size;
    // Every row after the first of the appended block, also the first of an entry that goes on
    // with it, so that the count stays what it was however the block is kept or edited.
    const std::uint64_t counted = e.rows - ((e.flags & Continues) ? 0 : 1);
    return e.size + counted * RowTableEntry;
}

std::uint64_t ContentStore::charsBefore(const Entry &e, std::uint64_t k)
{
    switch (e.kind) {
    case RowKind::Hex:
        return k * (FullHexRow + 1);
    case RowKind::Text:
        return k == 0 ? 0 : rowBegin(e, k) + k + ((e.flags & OpenBracket) ? 1 : 0);
    case RowKind::Literal:
    case RowKind::WideLiteral:
        break;
    }
    return 0;
}

std::uint64_t ContentStore::charsOf(const Entry &e)
{
    switch (e.kind) {
    case RowKind::Hex: {
        const std::uint64_t full = e.size / BytesPerHexRow;
        const std::uint64_t rest = e.size % BytesPerHexRow;
        return full * (FullHexRow + 1) + (rest ? hexLineLength(rest) + 1 : 0);
    }
    case RowKind::Text:
        return std::uint64_t(e.size) + e.rows + ((e.flags & OpenBracket) ? 1 : 0) +
               ((e.flags & CloseBracket) ? 1 : 0);
    case RowKind::Literal:
        return e.size + 1;
    case RowKind::WideLiteral:
        return e.size / 2 + 1;
    }
    return 1;
}

std::size_t ContentStore::rowLengthIn(const Entry &e, std::uint64_t rowInEntry)
{
    switch (e.kind) {
    case RowKind::Hex: {
        const std::size_t left = e.size - std::size_t(rowInEntry) * BytesPerHexRow;
        return hexLineLength(std::min(left, BytesPerHexRow));
    }
    case RowKind::Text:
        return rowBegin(e, rowInEntry + 1) - rowBegin(e, rowInEntry) +
               ((rowInEntry == 0 && (e.flags & OpenBracket)) ? 1 : 0) +
               ((rowInEntry + 1 == e.rows && (e.flags & CloseBracket)) ? 1 : 0);
    case RowKind::Literal:
    case RowKind::WideLiteral:
        break;
    }
    return std::size_t(charsOf(e) - 1);
}

char *ContentStore::reserve(std::size_t bytes, std::uint32_t &chunk)
{
    const std::size_t size = (bytes + 1) & ~std::size_t(1); // wide text stays aligned
    Chunk *target = nullptr;
    std::uint64_t index = 0;
    if (size >= OwnChunkFrom) {
        index = m_chunkBase + m_chunks.size();
        m_chunks.emplace_back();
        target = &m_chunks.back();
        target->data.reset(new char[size ? size : 1]);
        target->capacity = size;
    } else {
        const bool haveCurrent = m_currentChunk >= m_chunkBase &&
                                 m_currentChunk < m_chunkBase + m_chunks.size() &&
                                 m_chunks[m_currentChunk - m_chunkBase].data;
        if (haveCurrent) {
            Chunk &c = m_chunks[m_currentChunk - m_chunkBase];
            if (c.capacity - c.used >= size) {
                target = &c;
                index = m_currentChunk;
            }
        }
        if (!target) {
            index = m_chunkBase + m_chunks.size();
            m_chunks.emplace_back();
            target = &m_chunks.back();
            target->data.reset(new char[ChunkSize]);
            target->capacity = ChunkSize;
            m_currentChunk = index;
        }
    }
    char *at = target->data.get() + target->used;
    target->used += size;
    ++target->refs;
    chunk = std::uint32_t(index);
    return at;
}

void ContentStore::release(const Entry &e)
{
    // Chunk numbers are kept in 32 bits; they are compared within the span of kept chunks.
    const std::uint64_t index =
        m_chunkBase + std::uint32_t(std::uint32_t(e.chunk) - std::uint32_t(m_chunkBase));
    Chunk &c = m_chunks[index - m_chunkBase];
    if (--c.refs == 0) {
        if (index == m_currentChunk) {
            c.used = 0; // reused for the next small entries
        } else {
            c.data.reset();
            c.capacity = c.used = 0;
        }
    }
    while (!m_chunks.empty() && !m_chunks.front().data) {
        m_chunks.pop_front();
        ++m_chunkBase;
    }
}

ContentStore::Entry ContentStore::make(std::string_view bytes, RowKind kind, std::uint8_t flags)
{
    Entry e{};
    e.kind = kind;
    e.flags = flags;
    e.size = std::uint32_t(bytes.size());
    e.rows = kind == RowKind::Hex
                 ? std::uint32_t((bytes.size() + BytesPerHexRow - 1) / BytesPerHexRow)
                 : 1;
    char *at = reserve(bytes.size(), e.chunk);
    if (!bytes.empty())
        std::memcpy(at, bytes.data(), bytes.size());
    e.data = at;
    return e;
}

ContentStore::Entry ContentStore::slice(const Entry &e, std::uint64_t from, std::uint64_t to,
                                        std::uint8_t flags)
{
    if (e.kind == RowKind::Hex) {
        const std::size_t a = std::size_t(from) * BytesPerHexRow;
        const std::size_t b = std::min<std::size_t>(std::size_t(to) * BytesPerHexRow, e.size);
        return make(std::string_view(e.data + a, b - a), RowKind::Hex, flags);
    }
    // A text entry: its rows' bytes, then the table of their beginnings moved to the new start.
    const std::uint32_t a = rowBegin(e, from);
    Entry s{};
    s.kind = RowKind::Text;
    s.flags = flags;
    s.size = rowBegin(e, to) - a;
    s.rows = std::uint32_t(to - from);
    char *at = reserve(s.size + (s.rows - 1) * RowTableEntry, s.chunk);
    if (s.size)
        std::memcpy(at, e.data + a, s.size);
    for (std::uint64_t k = 1; k < s.rows; ++k)
        putOffset(at + s.size, k - 1, rowBegin(e, from + k) - a);
    s.data = at;
    return s;
}

void ContentStore::push(Entry e)
{
    e.row = m_endRow;
    e.chr = m_endChar;
    m_endRow += e.rows;
    m_endChar += charsOf(e);
    m_bytes += keptOf(e);
    if (m_entries.empty()) {
        m_firstRow = e.row;
        m_firstChar = e.chr;
    }
    m_entries.push_back(e);
}

void ContentStore::appendHex(std::string_view bytes)
{
    constexpr std::size_t piece = MaxEntryBytes / BytesPerHexRow * BytesPerHexRow;
    std::uint8_t flags = 0;
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), piece);
        push(make(bytes.substr(0, n), RowKind::Hex, flags));
        bytes.remove_prefix(n);
        flags = Continues;
    }
    trim();
}

void ContentStore::appendText(std::string_view bytes, bool brackets)
{
    TextRows rows{bytes};
    std::uint8_t flags = brackets ? OpenBracket : 0;
    for (;;) {
        // One entry takes the rows that fit; the first always does. Finding them first lets the
        // bytes and the row table go straight to their place in the arena.
        m_textRows.clear();
        TextRows taken = rows;
        std::size_t size = 0;
        std::size_t start = 0, length = 0;
        while (m_textRows.size() < MaxEntryRows && rows.next(start, length) &&
               size + length <= MaxEntryBytes) {
            size += length;
            m_textRows.push_back({start, length});
            taken = rows;
        }
        rows = taken;
        const std::size_t count = m_textRows.size();
        Entry e{};
        e.kind = RowKind::Text;
        e.size = std::uint32_t(size);
        e.rows = std::uint32_t(count);
        char *at = reserve(size + (count - 1) * RowTableEntry, e.chunk);
        e.data = at;
        std::uint32_t offset = 0;
        for (std::size_t k = 0; k < count; ++k) {
            const TextRow &r = m_textRows[k];
            if (k > 0)
                putOffset(at + size, k - 1, offset);
            if (r.length)
                std::memcpy(at + offset, bytes.data() + r.start, r.length);
            offset += std::uint32_t(r.length);
        }
        if (taken.done && brackets)
            flags |= CloseBracket;
        e.flags = flags;
        push(e);
        flags = Continues;
        if (taken.done)
            break;
    }
    trim();
}

template <typename Char>
void ContentStore::appendLines(std::basic_string_view<Char> text, RowKind kind)
{
    std::uint8_t flags = 0;
    for (;;) {
        const std::size_t at = text.find(Char('\n'));
        const std::basic_string_view<Char> line =
            text.substr(0, std::min(at, MaxEntryBytes / sizeof(Char)));
        push(make(std::string_view(reinterpret_cast<const char *>(line.data()),
                                   line.size() * sizeof(Char)),
                  kind, flags));
        flags = Continues;
        if (at == std::basic_string_view<Char>::npos)
            break;
        text.remove_prefix(at + 1);
    }
    trim();
}

void ContentStore::appendLiteral(std::string_view bytes)
{
    appendLines(bytes, RowKind::Literal);
}

void ContentStore::appendWideLiteral(std::u16string_view text)
{
    appendLines(text, RowKind::WideLiteral);
}

void ContentStore::trim()
{
    if (m_limit == 0)
        return;
    while (m_bytes > m_limit && !m_entries.empty()) {
        // The last group (an entry and the entries that continue it) always stays.
        std::size_t groupEnd = 1;
        while (groupEnd < m_entries.size() && (m_entries[groupEnd].flags & Continues))
            ++groupEnd;
        if (groupEnd == m_entries.size())
            break;
        for (std::size_t i = 0; i < groupEnd; ++i) {
            m_bytes -= keptOf(m_entries.front());
            release(m_entries.front());
            m_entries.pop_front();
        }
        m_firstRow = m_entries.front().row;
        m_firstChar = m_entries.front().chr;
    }
}

void ContentStore::clear()
{
    std::deque<Entry>().swap(m_entries);
    std::deque<Chunk>().swap(m_chunks);
    m_chunkBase = 0;
    m_currentChunk = ~0ull;
    m_bytes = 0;
    m_firstRow = m_endRow;
    m_firstChar = m_endChar;
}

std::size_t ContentStore::entryForRow(std::uint64_t absRow) const
{
    const auto it = std::upper_bound(m_entries.begin(), m_entries.end(), absRow,
                                     [](std::uint64_t r, const Entry &e) { return r < e.row; });
    return std::size_t(it - m_entries.begin()) - 1;
}

std::size_t ContentStore::entryForChar(std::uint64_t c) const
{
    const auto it = std::upper_bound(m_entries.begin(), m_entries.end(), c,
                                     [](std::uint64_t x, const Entry &e) { return x < e.chr; });
    return std::size_t(it - m_entries.begin()) - 1;
}

ContentStore::Row ContentStore::row(std::uint64_t absRow, std::string &scratch) const
{
    const Entry &e = m_entries[entryForRow(absRow)];
    Row r;
    r.kind = e.kind;
    if (e.kind == RowKind::Text) {
        const std::uint64_t k = absRow - e.row;
        const std::uint32_t a = rowBegin(e, k);
        r.bytes = std::string_view(e.data + a, rowBegin(e, k + 1) - a);
        r.openBracket = k == 0 && (e.flags & OpenBracket);
        r.closeBracket = k + 1 == e.rows && (e.flags & CloseBracket);
        return r;
    }
    if (e.kind != RowKind::Hex) {
        r.bytes = std::string_view(e.data, e.size);
        return r;
    }
    const std::size_t first = std::size_t(absRow - e.row) * BytesPerHexRow;
    const std::string_view bytes(e.data + first,
                                 std::min<std::size_t>(BytesPerHexRow, e.size - first));
    scratch.resize(hexLineLength(bytes.size()));
    writeHexLine(bytes, scratch.data());
    r.bytes = scratch;
    return r;
}

std::size_t ContentStore::rowLength(std::uint64_t absRow) const
{
    const Entry &e = m_entries[entryForRow(absRow)];
    return rowLengthIn(e, absRow - e.row);
}

std::uint64_t ContentStore::rowStart(std::uint64_t absRow) const
{
    if (absRow >= m_endRow)
        return m_endChar;
    const Entry &e = m_entries[entryForRow(absRow)];
    return e.chr + charsBefore(e, absRow - e.row);
}

std::uint64_t ContentStore::rowAt(std::uint64_t c) const
{
    c = std::clamp(c, m_firstChar, m_endChar - 1);
    const Entry &e = m_entries[entryForChar(c)];
    const std::uint64_t in = c - e.chr;
    switch (e.kind) {
    case RowKind::Hex:
        return e.row + in / (FullHexRow + 1);
    case RowKind::Text: {
        // The last row that begins at or before the character.
        std::uint64_t lo = 0, hi = e.rows;
        while (hi - lo > 1) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            if (charsBefore(e, mid) <= in)
                lo = mid;
            else
                hi = mid;
        }
        return e.row + lo;
    }
    case RowKind::Literal:
    case RowKind::WideLiteral:
        break;
    }
    return e.row;
}

void ContentStore::replaceRows(std::uint64_t first, std::uint64_t end, std::u16string_view text)
{
    first = std::clamp(first, m_firstRow, m_endRow);
    end = std::clamp(end, first, m_endRow);
    if (first == end)
        first = end = m_endRow; // nothing to replace: the rows are appended

    // The entries that the range touches are [lo, hi); of a hex or text entry, the rows outside
    // the range stay as rows of their own kind, the brackets with the rows that show them.
    const std::size_t lo = first < m_endRow ? entryForRow(first) : m_entries.size();
    const std::size_t hi = first < m_endRow ? entryForRow(end - 1) + 1 : lo;
    std::vector<Entry> rebuilt;
    std::uint8_t flags = 0;
    if (lo < hi) {
        const Entry &a = m_entries[lo];
        flags = a.flags & Continues;
        if (first > a.row) {
            rebuilt.push_back(slice(a, 0, first - a.row, std::uint8_t(a.flags & ~CloseBracket)));
            flags = Continues;
        }
    }
    for (;;) {
        const std::size_t at = text.find(u'\n');
        const std::u16string_view line = text.substr(0, std::min(at, MaxEntryBytes / 2));
        rebuilt.push_back(
            make(std::string_view(reinterpret_cast<const char *>(line.data()), line.size() * 2),
                 RowKind::WideLiteral, flags));
        flags = Continues;
        if (at == std::u16string_view::npos)
            break;
        text.remove_prefix(at + 1);
    }
    if (lo < hi) {
        const Entry &b = m_entries[hi - 1];
        if (end < b.row + b.rows)
            rebuilt.push_back(
                slice(b, end - b.row, b.rows, std::uint8_t(Continues | (b.flags & CloseBracket))));
    }

    // The rebuilt entries take the place of [lo, hi); everything after them moves by the
    // difference in rows and characters.
    std::uint64_t removedBytes = 0;
    for (std::size_t i = lo; i < hi; ++i)
        removedBytes += keptOf(m_entries[i]);
    std::uint64_t row = lo < m_entries.size() ? m_entries[lo].row : m_endRow;
    std::uint64_t chr = lo < m_entries.size() ? m_entries[lo].chr : m_endChar;
    const std::uint64_t oldRowEnd = hi < m_entries.size() ? m_entries[hi].row : m_endRow;
    const std::uint64_t oldCharEnd = hi < m_entries.size() ? m_entries[hi].chr : m_endChar;
    std::uint64_t addedBytes = 0;
    for (Entry &e : rebuilt) {
        e.row = row;
        e.chr = chr;
        row += e.rows;
        chr += charsOf(e);
        addedBytes += keptOf(e);
    }
    for (std::size_t i = lo; i < hi; ++i)
        release(m_entries[i]);
    m_entries.erase(m_entries.begin() + std::ptrdiff_t(lo), m_entries.begin() + std::ptrdiff_t(hi));
    m_entries.insert(m_entries.begin() + std::ptrdiff_t(lo), rebuilt.begin(), rebuilt.end());
    for (std::size_t i = lo + rebuilt.size(); i < m_entries.size(); ++i) {
        m_entries[i].row = m_entries[i].row - oldRowEnd + row;
        m_entries[i].chr = m_entries[i].chr - oldCharEnd + chr;
    }
    m_endRow = m_endRow - oldRowEnd + row;
    m_endChar = m_endChar - oldCharEnd + chr;
    m_bytes = m_bytes - removedBytes + addedBytes;
    m_firstRow = m_entries.front().row;
    m_firstChar = m_entries.front().chr;
}

} // namespace drelmon
