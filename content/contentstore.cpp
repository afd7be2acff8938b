#include "contentstore.h"

#include "render.h"

#include <algorithm>
#include <cstring>

namespace drelmon {

namespace {

constexpr std::size_t BytesPerHexRow = HexBytesPerLine;
constexpr std::size_t FullHexRow = HexFullLineLength;
// Entry sizes are 32-bit; a larger block is kept in pieces (of whole hex rows for a dump).
constexpr std::size_t MaxEntryBytes = std::size_t(1) << 31;
// Rows of one text entry; a block of more goes on in another entry. The bound keeps the list of
// rows found before their bytes are copied small.
constexpr std::size_t MaxEntryRows = std::size_t(1) << 14;

// A row table slot: where the row begins in bytes, and the characters before it.
void putRow(char *table, std::uint64_t k, std::uint32_t byte, std::uint32_t chars)
{
    // The table follows the text bytes at any offset, so slots are copied rather than accessed as
    // integers. The 8 bytes must agree with RowTableBytes, by which rowByte and rowChars find a
    // slot.
    std::memcpy(table + k * 8, &byte, 4);
    std::memcpy(table + k * 8 + 4, &chars, 4);
}

} // namespace

ContentStore::ContentStore(std::uint64_t byteLimit) : m_limit(byteLimit) {}

std::uint8_t ContentStore::receivedFlags(Origin origin)
{
    switch (origin.received) {
    case Origin::Received::Stream:
        return StreamBytes;
    case Origin::Received::Datagram:
        return DatagramBytes;
    case Origin::Received::No:
        break;
    }
    return 0;
}

ContentStore::Origin ContentStore::originOf(const Entry &e)
{
    // Reads back what receivedFlags stored; with neither bit set the origin counts as not
    // received.
    const Origin::Received received = (e.flags & StreamBytes)     ? Origin::Received::Stream
                                      : (e.flags & DatagramBytes) ? Origin::Received::Datagram
                                                                  : Origin::Received::No;
    return Origin{e.timeMs, e.peer, received};
}

ContentStore::~ContentStore() = default;

void ContentStore::setByteLimit(std::uint64_t limit)
{
    m_limit = limit;
    trim();
}

std::uint32_t ContentStore::tailBreak(const Entry &e)
{
    return (e.flags & TailBreak2) ? 2 : (e.flags & TailBreak1) ? 1 : 0;
}

std::uint32_t ContentStore::rowByte(const Entry &e, std::uint64_t k)
{
    if (k == 0)
        return 0;
    // Row 0 has no slot because both its values are zero, so row k is in slot k - 1. Asking for
    // the row after the last gives the end of the bytes, which lets callers treat it as a
    // boundary.
    if (k >= e.rows)
        return e.size;
    std::uint32_t v;
    std::memcpy(&v, e.data + e.size + (k - 1) * RowTableBytes, 4);
    return v;
}

std::uint32_t ContentStore::rowChars(const Entry &e, std::uint64_t k)
{
    if (k == 0)
        return 0;
    // Take "ab", a two-byte break and "cde": 7 bytes, with row 1 at byte 4 after 2 characters. The
    // total is 2 + (7 - 0 - 4) = 5, breaks left out.
    if (k >= e.rows) // the last row runs to the end, but for the break the entry ends with
        return rowChars(e, e.rows - 1) + (e.size - tailBreak(e) - rowByte(e, e.rows - 1));
    std::uint32_t v;
    std::memcpy(&v, e.data + e.size + (k - 1) * RowTableBytes + 4, 4);
    return v;
}

std::uint64_t ContentStore::keptOf(const Entry &e) const
{
    // Must give the same value when an entry is added and when it is removed, or m_bytes drifts.
    // The table has one slot fewer than there are rows.
    std::uint64_t kept = e.size + RecordBytes;
    if (e.kind == RowKind::Text)
        kept += (e.rows - 1) * RowTableBytes;
    return kept;
}

std::uint64_t ContentStore::charsBefore(const Entry &e, std::uint64_t k)
{
    switch (e.kind) {
    case RowKind::Hex:
        return k * (FullHexRow + 1);
    case RowKind::Text:
        // Each earlier row adds one character for its break, whatever its length in bytes. The
        // opening bracket belongs to row 0, so it shifts later rows only: with "[ab" as the first
        // row, row 1 begins at 2 + 1 + 1 = 4.
        return k == 0 ? 0 : rowChars(e, k) + k + ((e.flags & OpenBracket) ? 1 : 0);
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
        // The last row of a dump may be short, and it too counts a break.
        return full * (FullHexRow + 1) + (rest ? hexLineLength(rest) + 1 : 0);
    }
    case RowKind::Text:
        return std::uint64_t(rowChars(e, e.rows)) + e.rows + ((e.flags & OpenBracket) ? 1 : 0) +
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
        // The difference of two character counts leaves out the break; brackets are not in the
        // bytes, so the first and last rows add them here.
        return rowChars(e, rowInEntry + 1) - rowChars(e, rowInEntry) +
               ((rowInEntry == 0 && (e.flags & OpenBracket)) ? 1 : 0) +
               ((rowInEntry + 1 == e.rows && (e.flags & CloseBracket)) ? 1 : 0);
    case RowKind::Literal:
    case RowKind::WideLiteral:
        break;
    }
    return std::size_t(charsOf(e) - 1);
}

void ContentStore::release(const Entry &e)
{
    // An entry gives back both its piece of the arena and its use of the peer, which place had
    // counted.
    m_arena.release({const_cast<char *>(e.data), e.chunk});
    m_peers.release(e.peer);
}

ContentStore::Entry ContentStore::record(const ChunkArena::Piece &piece, std::size_t size,
                                         RowKind kind, std::uint8_t flags, Origin origin)
{
    Entry e{};
    e.kind = kind;
    e.flags = std::uint8_t(flags | receivedFlags(origin));
    e.size = std::uint32_t(size);
    e.rows = kind == RowKind::Hex ? std::uint32_t(hexLineCount(size)) : 1;
    e.timeMs = origin.timeMs;
    e.peer = origin.peer;
    e.data = piece.data;
    e.chunk = piece.chunk;
    return e;
}

ContentStore::Entry ContentStore::make(std::string_view bytes, RowKind kind, std::uint8_t flags,
                                       Origin origin)
{
    const ChunkArena::Piece piece = m_arena.reserve(bytes.size());
    if (!bytes.empty())
        std::memcpy(piece.data, bytes.data(), bytes.size());
    return record(piece, bytes.size(), kind, flags, origin);
}

ContentStore::Entry ContentStore::slice(const Entry &e, std::uint64_t from, std::uint64_t to,
                                        std::uint8_t flags)
{
    const Origin origin = originOf(e);
    if (e.kind == RowKind::Hex) {
        const std::size_t a = std::size_t(from) * BytesPerHexRow;
        // The last row may be short, so the end is held to the entry's size.
        const std::size_t b = std::min<std::size_t>(std::size_t(to) * BytesPerHexRow, e.size);
        return make(std::string_view(e.data + a, b - a), RowKind::Hex, flags, origin);
    }
    // A text entry: its rows' bytes with the breaks between them, then their table moved to
    // the new start.
    const std::uint32_t a = rowByte(e, from), chars0 = rowChars(e, from);
    const std::uint32_t b = rowByte(e, to);
    // The break after the slice's last row, which its bytes end with.
    const std::uint32_t lastEnd = rowByte(e, to - 1) + (rowChars(e, to) - rowChars(e, to - 1));
    // A slice that stops before the entry's end measures its final break as the gap to the next
    // row. A row at byte 0 with 2 characters, followed by a row at byte 4, has a break of 2; a row
    // that was cut for its size has 0.
    const std::uint32_t tail = to >= e.rows ? tailBreak(e) : b - lastEnd;
    Entry s{};
    s.kind = RowKind::Text;
    s.flags = std::uint8_t(flags |
                           (tail == 2   ? TailBreak2
                            : tail == 1 ? TailBreak1
                                        : 0) |
                           (e.flags & (StreamBytes | DatagramBytes)));
    s.size = b - a;
    s.rows = std::uint32_t(to - from);
    s.timeMs = e.timeMs;
    s.peer = e.peer;
    const ChunkArena::Piece piece = m_arena.reserve(s.size + (s.rows - 1) * RowTableBytes);
    if (s.size)
        std::memcpy(piece.data, e.data + a, s.size);
    // Slots count from the start of their entry, so the bytes and characters before the slice are
    // taken off.
    for (std::uint64_t k = 1; k < s.rows; ++k)
        putRow(piece.data + s.size, k - 1, rowByte(e, from + k) - a,
               rowChars(e, from + k) - chars0);
    // The longest row of the whole entry may lie outside the slice, so it is found anew.
    for (std::uint64_t k = from; k < to; ++k)
        s.longest = std::max(s.longest, rowChars(e, k + 1) - rowChars(e, k));
    s.data = piece.data;
    s.chunk = piece.chunk;
    return s;
}

std::uint64_t ContentStore::place(Entry &e, std::uint64_t &row, std::uint64_t &chr)
{
    // row and chr are running totals that the caller passes on from entry to entry. chr leaves out
    // the time-and-peer column, whose width is added on lookup.
    e.row = row;
    e.chr = chr;
    row += e.rows;
    chr += charsOf(e);
    m_peers.use(e.peer);
    return keptOf(e);
}

void ContentStore::push(Entry e)
{
    m_bytes += place(e, m_endRow, m_endChar);
    // The first entry of an empty store also sets where the kept range begins.
    if (m_entries.empty()) {
        m_firstRow = e.row;
        m_firstChar = e.chr;
    }
    m_entries.push_back(e);
}

void ContentStore::appendHex(std::string_view bytes, Origin origin)
{
    // Pieces are whole hex rows, so a short row can only come at the end of the block. An empty
    // block adds nothing.
    constexpr std::size_t piece = MaxEntryBytes / BytesPerHexRow * BytesPerHexRow;
    std::uint8_t flags = 0;
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), piece);
        push(make(bytes.substr(0, n), RowKind::Hex, flags, origin));
        bytes.remove_prefix(n);
        // Marks the pieces of one block, so that trim removes them together.
        flags = Continues;
    }
    trim();
}

char *ContentStore::reserveHex(std::size_t size)
{
    if (m_hasReserved)
        m_arena.release(m_reserved);
    // One entry's worth at most, as appendHex keeps a larger block in pieces.
    m_reservedSize = std::min(size, MaxEntryBytes / BytesPerHexRow * BytesPerHexRow);
    m_reserved = m_arena.reserve(m_reservedSize);
    m_hasReserved = true;
    return m_reserved.data;
}

void ContentStore::commitHex(std::size_t count, Origin origin)
{
    if (!m_hasReserved)
        return;
    m_hasReserved = false;
    count = std::min(count, m_reservedSize);
    if (count == 0) {
        m_arena.release(m_reserved);
    } else {
        m_arena.shrink(m_reserved, m_reservedSize, count);
        push(record(m_reserved, count, RowKind::Hex, 0, origin));
    }
    trim();
}

ContentStore::TextScan ContentStore::scanTextEntry(std::size_t from, LineBreakFinder &breaks)
{
    // One entry takes the rows that fit; the first always does. Its row table is written as
    // the rows are found. A row longer than an entry can hold is cut into rows of that size.
    m_rowTable.clear();
    TextScan s;
    std::size_t pos = from;
    std::uint32_t chars = 0;
    while (s.rows < MaxEntryRows) {
        const LineBreak br = breaks.next(pos);
        std::size_t length = br.at - pos, breakLength = br.length;
        const bool cut = length > MaxEntryBytes / 2;
        if (cut) {
            length = MaxEntryBytes / 2;
            breakLength = 0;
        }
        if (pos - from + length + breakLength > MaxEntryBytes)
            break;
        if (s.rows > 0) {
            // Field by field: a slot built beside and copied in stalls on every row.
            RowSlot &slot = m_rowTable.emplace_back();
            slot.byte = std::uint32_t(pos - from);
            slot.chars = chars;
        }
        chars += std::uint32_t(length);
        s.longest = std::max(s.longest, std::uint32_t(length));
        ++s.rows;
        s.tail = breakLength;
        pos += length + breakLength;
        if (!cut && breakLength == 0) {
            s.done = true;
            break;
        }
    }
    s.size = pos - from;
    return s;
}

ContentStore::Entry ContentStore::textRecord(const TextScan &s, const ChunkArena::Piece &piece,
                                             std::uint8_t flags, Origin origin)
{
    Entry e{};
    e.kind = RowKind::Text;
    e.size = std::uint32_t(s.size);
    e.rows = std::uint32_t(s.rows);
    e.longest = s.longest;
    e.timeMs = origin.timeMs;
    e.peer = origin.peer;
    e.data = piece.data;
    e.chunk = piece.chunk;
    flags |= s.tail == 2 ? TailBreak2 : s.tail == 1 ? TailBreak1 : 0;
    e.flags = std::uint8_t(flags | receivedFlags(origin));
    return e;
}

void ContentStore::appendText(std::string_view bytes, bool brackets, Origin origin)
{
    std::size_t pos = 0;
    std::uint8_t flags = brackets ? OpenBracket : 0;
    LineBreakFinder breaks(bytes);
    for (;;) {
        // The bytes and the table go to the arena in one copy each.
        const TextScan s = scanTextEntry(pos, breaks);
        const std::size_t table = (s.rows - 1) * RowTableBytes;
        const ChunkArena::Piece piece = m_arena.reserve(s.size + table);
        if (s.size)
            std::memcpy(piece.data, bytes.data() + pos, s.size);
        if (table)
            std::memcpy(piece.data + s.size, m_rowTable.data(), table);
        pos += s.size;
        if (s.done && brackets)
            flags |= CloseBracket;
        push(textRecord(s, piece, flags, origin));
        if (s.done)
            break;
        flags = Continues;
    }
    trim();
}

bool ContentStore::scanInPlace(std::string_view bytes, std::size_t tableRoom, TextScan &s)
{
    // As scanTextEntry finds the rows, but over the line breaks of 64 bytes at a time, the
    // table written straight behind the bytes; false where the block is not one entry or its
    // table does not fit, and nothing is kept of this walk.
    const char *const p = bytes.data();
    const std::size_t n = bytes.size();
    if (n > MaxEntryBytes / 2)
        return false;
    const std::size_t slots = std::min(tableRoom / RowTableBytes, MaxEntryRows - 1);
    char *const table = m_reserved.data + n;
    std::size_t rows = 1, rowStart = 0;
    std::uint32_t chars = 0, longest = 0;
    bool lfOfCrLf = false; // the block before ended in the CR of a CR LF
    for (std::size_t base = 0; base < n; base += 64) {
        std::uint64_t m = lineBreakMask(p + base, n - base);
        if (lfOfCrLf)
            m &= ~std::uint64_t(1);
        lfOfCrLf = false;
        while (m) {
            const std::size_t at = base + std::size_t(__builtin_ctzll(m));
            m &= m - 1;
            std::size_t length = 1;
            if (p[at] == '\r' && at + 1 < n && p[at + 1] == '\n') {
                length = 2;
                if (at + 1 - base < 64)
                    m &= ~(std::uint64_t(1) << (at + 1 - base));
                else
                    lfOfCrLf = true;
            }
            const std::uint32_t row = std::uint32_t(at - rowStart);
            chars += row;
            longest = std::max(longest, row);
            if (rows > slots)
                return false;
            rowStart = at + length;
            putRow(table, rows - 1, std::uint32_t(rowStart), chars);
            ++rows;
        }
    }
    const std::uint32_t last = std::uint32_t(n - rowStart);
    longest = std::max(longest, last);
    s.size = n;
    s.rows = rows;
    s.tail = 0;
    s.longest = longest;
    s.done = true;
    return true;
}

char *ContentStore::reserveText(std::size_t size, std::size_t &room)
{
    if (m_hasReserved)
        m_arena.release(m_reserved);
    // Room for the bytes and, behind them, for the row table of rows of 16 bytes or more on
    // average; a block of shorter rows is kept as appendText keeps it. What is left of the
    // current chunk is taken when it holds a quarter of that, so no chunk ends in a gap.
    size = std::min(size, MaxEntryBytes / 2);
    const std::size_t wanted = size + (size + 1) / 2;
    m_reserved = m_arena.reserveUpTo(wanted, wanted / 4, m_reservedSize);
    m_hasReserved = true;
    room = std::min(size, m_reservedSize * 2 / 3);
    return m_reserved.data;
}

void ContentStore::commitText(std::size_t count, bool brackets, Origin origin)
{
    if (!m_hasReserved)
        return;
    m_hasReserved = false;
    count = std::min(count, m_reservedSize * 2 / 3);
    if (count == 0) {
        m_arena.release(m_reserved); // a read step that received nothing adds nothing
        return;
    }
    const std::string_view bytes(m_reserved.data, count);
    TextScan s;
    if (scanInPlace(bytes, m_reservedSize - count, s)) {
        // The common case: the bytes stay where they were received, the table goes behind.
        const std::size_t table = (s.rows - 1) * RowTableBytes;
        m_arena.shrink(m_reserved, m_reservedSize, count + table);
        push(textRecord(s, m_reserved, brackets ? OpenBracket | CloseBracket : 0, origin));
        trim();
        return;
    }
    // Rows too short for the table's room: the bytes move, as appendText keeps them.
    m_scratch.assign(bytes);
    m_arena.release(m_reserved);
    appendText(m_scratch, brackets, origin);
}

template <typename Char>
void ContentStore::appendLines(std::basic_string_view<Char> text, RowKind kind, Origin origin)
{
    // Splits at '\n' alone, one entry per line. Empty text still gives one empty row, and a final
    // '\n' adds an empty row after it.
    std::uint8_t flags = 0;
    for (;;) {
        const std::size_t at = text.find(Char('\n'));
        const std::basic_string_view<Char> line =
            text.substr(0, std::min(at, MaxEntryBytes / sizeof(Char)));
        push(make(std::string_view(reinterpret_cast<const char *>(line.data()),
                                   line.size() * sizeof(Char)),
                  kind, flags, origin));
        flags = Continues;
        if (at == std::basic_string_view<Char>::npos)
            break;
        text.remove_prefix(at + 1);
    }
    trim();
}

void ContentStore::appendLiteral(std::string_view bytes, Origin origin)
{
    appendLines(bytes, RowKind::Literal, origin);
}

void ContentStore::appendWideLiteral(std::u16string_view text, Origin origin)
{
    appendLines(text, RowKind::WideLiteral, origin);
}

void ContentStore::trim()
{
    if (m_limit == 0)
        return;
    while (bytes() > m_limit && !m_entries.empty()) {
        // The last group (an entry and the entries that continue it) always stays.
        std::size_t groupEnd = 1;
        // A block leaves as a whole, since an entry with Continues at the front would have lost
        // its beginning.
        while (groupEnd < m_entries.size() && (m_entries[groupEnd].flags & Continues))
            ++groupEnd;
        // The last block stays even when it alone exceeds the limit. It also means that something
        // is left for the front() calls below.
        if (groupEnd == m_entries.size())
            break;
        for (std::size_t i = 0; i < groupEnd; ++i) {
            m_bytes -= keptOf(m_entries.front());
            release(m_entries.front());
            m_entries.pop_front();
            // Absolute entry numbers move on with each removal, so those of the remaining entries
            // stay as they were.
            ++m_firstEntry;
        }
        m_firstRow = m_entries.front().row;
        m_firstChar = m_entries.front().chr;
    }
}

void ContentStore::clear()
{
    m_firstEntry += m_entries.size();
    std::deque<Entry>().swap(m_entries);
    m_hasReserved = false;
    m_arena.clear();
    m_peers.clear();
    m_bytes = 0;
    m_firstRow = m_endRow;
    m_firstChar = m_endChar;
}

std::size_t ContentStore::entryForRow(std::uint64_t absRow) const
{
    // Finds the first entry that begins after the row and steps back one. The row must not lie
    // before the first kept one, or the index would wrap; a row past the end gives the last entry.
    const auto it = std::upper_bound(m_entries.begin(), m_entries.end(), absRow,
                                     [](std::uint64_t r, const Entry &e) { return r < e.row; });
    return std::size_t(it - m_entries.begin()) - 1;
}

std::size_t ContentStore::entryForChar(std::uint64_t c, std::uint32_t column) const
{
    const auto it = std::upper_bound(
        m_entries.begin(), m_entries.end(), c,
        [column](std::uint64_t x, const Entry &e) { return x < charOf(e, column); });
    return std::size_t(it - m_entries.begin()) - 1;
}

std::uint64_t ContentStore::entryOfRow(std::uint64_t absRow) const
{
    return m_firstEntry + entryForRow(absRow);
}

std::size_t ContentStore::entryRowLength(std::uint64_t absEntry, std::uint64_t k) const
{
    return rowLengthIn(m_entries[std::size_t(absEntry - m_firstEntry)], k);
}

ContentStore::EntryView ContentStore::entry(std::uint64_t absEntry) const
{
    const Entry &e = m_entries[std::size_t(absEntry - m_firstEntry)];
    return {e.kind,      std::string_view(e.data, e.size), e.row,    e.rows,
            originOf(e), (e.flags & Continues) != 0,       e.longest};
}

ContentStore::Row ContentStore::row(std::uint64_t absRow, std::string &scratch) const
{
    const Entry &e = m_entries[entryForRow(absRow)];
    Row r;
    r.kind = e.kind;
    // A continuation's first row is not the start of a block.
    r.entryStart = absRow == e.row && !(e.flags & Continues);
    r.origin = originOf(e);
    if (e.kind == RowKind::Text) {
        const std::uint64_t k = absRow - e.row;
        // The bytes point into the entry itself, while a hex row's point into scratch and last
        // only until scratch changes.
        r.bytes = std::string_view(e.data + rowByte(e, k), rowChars(e, k + 1) - rowChars(e, k));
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

std::uint64_t ContentStore::rowStart(std::uint64_t absRow, std::uint32_t column) const
{
    if (absRow >= m_endRow)
        return endChar(column);
    const Entry &e = m_entries[entryForRow(absRow)];
    return e.chr + charsBefore(e, absRow - e.row) + column * absRow;
}

std::uint64_t ContentStore::rowAt(std::uint64_t c, std::uint32_t column) const
{
    c = std::clamp(c, firstChar(column), endChar(column) - 1);
    const Entry &e = m_entries[entryForChar(c, column)];
    const std::uint64_t in = c - charOf(e, column);
    switch (e.kind) {
    case RowKind::Hex:
        return e.row + in / (FullHexRow + 1 + column);
    case RowKind::Text: {
        // The last row that begins at or before the character.
        std::uint64_t lo = 0, hi = e.rows;
        while (hi - lo > 1) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            if (charsBefore(e, mid) + column * mid <= in)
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

void ContentStore::replaceRows(std::uint64_t first, std::uint64_t end, std::u16string_view text,
                               Origin origin)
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
    // The part before the range keeps the opening bracket and the link to an earlier entry; the
    // closing bracket goes with the part behind.
    constexpr std::uint8_t KeepOnSlice = OpenBracket | Continues;
    if (lo < hi) {
        const Entry &a = m_entries[lo];
        // If the replaced rows start their entry, the first new row inherits whether it continues
        // a block.
        flags = a.flags & Continues;
        if (first > a.row) {
            rebuilt.push_back(slice(a, 0, first - a.row, std::uint8_t(a.flags & KeepOnSlice)));
            flags = Continues;
        }
    }
    // Runs at least once, so even empty text leaves one empty row in place of the range.
    for (;;) {
        const std::size_t at = text.find(u'\n');
        const std::u16string_view line = text.substr(0, std::min(at, MaxEntryBytes / 2));
        rebuilt.push_back(
            make(std::string_view(reinterpret_cast<const char *>(line.data()), line.size() * 2),
                 RowKind::WideLiteral, flags, origin));
        flags = Continues;
        if (at == std::u16string_view::npos)
            break;
        text.remove_prefix(at + 1);
    }
    if (lo < hi) {
        const Entry &b = m_entries[hi - 1];
        // The range may start and end inside the same entry, which then gives a slice on both
        // sides of the new rows.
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
    // New entries are placed before the old ones are released, so a peer that both use has its new
    // use counted before the old one is given back.
    for (Entry &e : rebuilt)
        addedBytes += place(e, row, chr);
    for (std::size_t i = lo; i < hi; ++i)
        release(m_entries[i]);
    m_entries.erase(m_entries.begin() + std::ptrdiff_t(lo), m_entries.begin() + std::ptrdiff_t(hi));
    m_entries.insert(m_entries.begin() + std::ptrdiff_t(lo), rebuilt.begin(), rebuilt.end());
    for (std::size_t i = lo + rebuilt.size(); i < m_entries.size(); ++i) {
        // An entry at row 10, where the old range ended at row 6 and the new one ends at 8, moves
        // to 12. Unsigned arithmetic gives the right result when the rows shrink too.
        m_entries[i].row = m_entries[i].row - oldRowEnd + row;
        m_entries[i].chr = m_entries[i].chr - oldCharEnd + chr;
    }
    m_endRow = m_endRow - oldRowEnd + row;
    m_endChar = m_endChar - oldCharEnd + chr;
    m_bytes = m_bytes - removedBytes + addedBytes;
    m_firstRow = m_entries.front().row;
    m_firstChar = m_entries.front().chr;
    ++m_editCount;
    // The layout's sync reads this with the edit count to keep its line counts for the entries in
    // front.
    m_editedFrom = m_firstEntry + lo;
}

std::uint64_t ContentStore::charOfByte(std::uint64_t absEntry, std::size_t offset,
                                       bool charColumn) const
{
    const Entry &e = m_entries[std::size_t(absEntry - m_firstEntry)];
    offset = std::min<std::size_t>(offset, e.size);
    const std::uint64_t base = e.chr;
    switch (e.kind) {
    case RowKind::Hex: {
        const std::uint64_t k = offset / BytesPerHexRow, b = offset % BytesPerHexRow;
        if (offset == e.size && b == 0 && k > 0) // the end: after the last row's last byte
            return base + charsBefore(e, k - 1) +
                   (charColumn ? HexCharColumn + BytesPerHexRow : BytesPerHexRow * 3 - 1);
        return base + charsBefore(e, k) + (charColumn ? HexCharColumn + b : b * 3);
    }
    case RowKind::Text: {
        std::uint64_t lo = 0, hi = e.rows;
        while (hi - lo > 1) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            if (rowByte(e, mid) <= offset)
                lo = mid;
            else
                hi = mid;
        }
        const std::uint64_t length = rowChars(e, lo + 1) - rowChars(e, lo);
        return base + charsBefore(e, lo) + ((lo == 0 && (e.flags & OpenBracket)) ? 1 : 0) +
               std::min<std::uint64_t>(offset - rowByte(e, lo), length);
    }
    case RowKind::Literal:
        return base + offset;
    case RowKind::WideLiteral:
        return base + offset / 2;
    }
    return base;
}

std::size_t ContentStore::byteOfRow(std::uint64_t absRow) const
{
    const Entry &e = m_entries[entryForRow(absRow)];
    switch (e.kind) {
    case RowKind::Hex:
        return std::size_t(absRow - e.row) * BytesPerHexRow;
    case RowKind::Text:
        // Gives an offset from the start of the entry's bytes, the kind charOfByte takes.
        return rowByte(e, absRow - e.row);
    case RowKind::Literal:
    case RowKind::WideLiteral:
        break;
    }
    return 0;
}

std::shared_ptr<const char[]> ContentStore::shareReserved()
{
    return m_hasReserved ? m_arena.share(m_reserved.chunk) : nullptr;
}

std::shared_ptr<const char[]> ContentStore::shareBytes(std::uint64_t absEntry)
{
    // Sharing goes by chunk, not by entry, so entries in the same chunk ask for the same one.
    return m_arena.share(m_entries[std::size_t(absEntry - m_firstEntry)].chunk);
}

} // namespace drelmon
