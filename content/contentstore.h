#pragma once

// What the Content area holds: every entry in arrival order, kept as the bytes that arrived
// together with how they are shown, never as rendered text.
//
// A hex entry of n bytes is ceil(n / 16) rows, written by the renderer of formats/ only when a
// row is asked for; a text entry is one row per line of it; a literal line (a header, echoed or
// edited text) is one row. The bytes live in a chunk arena, line breaks of received text
// included, so that the bytes of a received entry are exactly those that came. After a text
// entry's bytes the arena holds a table of where each of its rows after the first begins, in
// bytes and in characters (8 bytes a row).
//
// The bound counts everything the store holds for an entry: its bytes, its row table and its
// record (RecordBytes, which covers the text layer's count of screen lines as well), and the
// peers' address texts; so a flood of one-byte entries is bounded like a flood of large ones.
// Rows, characters and entries carry absolute numbers that never change when old entries are
// trimmed: the oldest kept row simply has a higher number, and a view that remembers the row
// at its top stays where it is while a flood trims below it. Once more is kept than the bound
// allows, the oldest whole entries go.
//
// Characters are counted as the area shows them: a byte is one character, a literal's UTF-16
// code unit is one, and each row is followed by one line break (the last row too, so that a
// row's characters end where the next row's begin).

#include "chunkarena.h"
#include "render.h"
#include "peertable.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace drelmon {

// When and from whom an entry came. Peer 0 is none (literal lines).
struct ContentOrigin
{
    // What an entry's bytes are: received ones are saved as "received bytes" and searched as
    // they came (the read steps of one connection as one stream, a datagram on its own).
    enum class Received : std::uint8_t { No, Stream, Datagram };

    std::int64_t timeMs = 0; // wall clock, ms since the epoch; 0: not known
    std::uint32_t peer = 0;
    Received received = Received::No;
};

class ContentStore
{
public:
    enum class RowKind : std::uint8_t {
        Hex,         // bytes: the dump line of the row
        Text,        // bytes: the row's bytes, control bytes included, line breaks not
        Literal,     // bytes: characters of the code page
        WideLiteral, // bytes: UTF-16 code units in native order (bytes.size() / 2 of them)
    };
    struct Row
    {
        RowKind kind = RowKind::Literal;
        std::string_view bytes;
        bool openBracket = false;  // a "[" shows before the bytes
        bool closeBracket = false; // a "]" shows after them
        bool entryStart = false;   // the first row of an entry (not one that continues another)
        ContentOrigin origin;      // of the row's entry
    };

    using Origin = ContentOrigin;

    // One entry as it came: for a hex or text entry the received bytes themselves (line breaks
    // included, brackets not), for a literal its code page bytes or UTF-16 code units. A block
    // too large for one record is kept in several; those after the first continue it.
    struct EntryView
    {
        RowKind kind;
        std::string_view bytes;
        std::uint64_t firstRow;
        std::uint32_t rows;
        Origin origin;
        bool continues;
        // A text entry's longest row in characters, brackets not counted (0 for other kinds),
        // so that a layout can tell without a walk that none of its rows wraps.
        std::uint32_t longestRow = 0;
    };

    static constexpr std::uint64_t DefaultByteLimit = 256ull * 1024 * 1024;
    // What one entry's record costs in the bound, beside its bytes and row table.
    static constexpr std::uint64_t RecordBytes = 64;
    // What one row of a text entry after its first costs in the bound: its place in the table.
    static constexpr std::uint64_t RowTableBytes = 8;

    explicit ContentStore(std::uint64_t byteLimit = DefaultByteLimit);
    ~ContentStore();
    ContentStore(const ContentStore &) = delete;
    ContentStore &operator=(const ContentStore &) = delete;

    // Bytes kept before the oldest entries go (0: no limit). The newest entry always stays.
    void setByteLimit(std::uint64_t limit);
    std::uint64_t byteLimit() const { return m_limit; }
    // What the bound counts: bytes, row tables, records and peer texts.
    std::uint64_t bytes() const { return m_bytes + m_peers.bytes(); }

    // Each append starts on a row of its own. An empty hex block adds nothing; an empty text
    // block adds one empty row (or "[]").
    void appendHex(std::string_view bytes, Origin origin = {});
    void appendText(std::string_view bytes, bool brackets, Origin origin = {});
    // A hex block written in place, as a read step receives it: room for up to size bytes,
    // which stays the caller's until commitHex or clear(); commitHex appends the first count
    // bytes written there as appendHex would and gives the rest back.
    char *reserveHex(std::size_t size);
    void commitHex(std::size_t count, Origin origin = {});
    // A text block written in place, likewise: room for up to room bytes (room, at most size,
    // is set by the call), which commitText appends as appendText would; a count of 0 adds
    // nothing (a read step that received nothing).
    char *reserveText(std::size_t size, std::size_t &room);
    void commitText(std::size_t count, bool brackets, Origin origin = {});
    // The chunk of the room given by reserveHex or reserveText, kept alive by the result: the
    // bytes written there stay readable while it is held, whatever the commit does with them.
    std::shared_ptr<const char[]> shareReserved();
    // A literal line; every '\n' in it starts another row.
    void appendLiteral(std::string_view bytes, Origin origin = {});
    void appendWideLiteral(std::u16string_view text, Origin origin = {});

    // The id of a peer by its "address:port" text, added when new; valid while an entry uses
    // it or until the next append. 0 for an empty text.
    std::uint32_t peerId(std::string_view addressPort) { return m_peers.id(addressPort); }
    // The text of a peer id; empty for 0 or an unknown id.
    std::string_view peerText(std::uint32_t peer) const { return m_peers.text(peer); }

    // Removes everything; row, character and entry numbers go on from where they were.
    void clear();

    // Rows [firstRow(), endRow()) are kept.
    std::uint64_t firstRow() const { return m_firstRow; }
    std::uint64_t endRow() const { return m_endRow; }
    std::uint64_t rowCount() const { return m_endRow - m_firstRow; }
    bool isEmpty() const { return m_entries.empty(); }

    // Characters [firstChar(), endChar()) are kept, each row followed by its line break.
    //
    // A layout may put column characters before every row's own (the time-and-peer column):
    // the functions that take a column number the characters as if every row had that many
    // more, at its start. The store's own numbers (column 0) never change with it.
    std::uint64_t firstChar(std::uint32_t column = 0) const
    {
        return m_firstChar + column * m_firstRow;
    }
    std::uint64_t endChar(std::uint32_t column = 0) const { return m_endChar + column * m_endRow; }

    // A kept row; scratch holds a hex row's rendered line and must outlive the result.
    Row row(std::uint64_t absRow, std::string &scratch) const;
    // Characters of a kept row, its line break not counted.
    std::size_t rowLength(std::uint64_t absRow) const;
    // Absolute character number of a kept row's first character; endRow() gives endChar().
    std::uint64_t rowStart(std::uint64_t absRow, std::uint32_t column = 0) const;
    // The kept row that holds absolute character c (a row's line break belongs to it);
    // c is clamped to the kept range. Needs a non-empty store.
    std::uint64_t rowAt(std::uint64_t c, std::uint32_t column = 0) const;

    // Entries [firstEntry(), endEntry()) are kept, in arrival order.
    std::uint64_t firstEntry() const { return m_firstEntry; }
    std::uint64_t endEntry() const { return m_firstEntry + m_entries.size(); }
    EntryView entry(std::uint64_t absEntry) const;
    // The kept entry that holds a kept row.
    std::uint64_t entryOfRow(std::uint64_t absRow) const;
    // Characters of row k of a kept entry, its line break not counted.
    std::size_t entryRowLength(std::uint64_t absEntry, std::uint64_t k) const;
    // Counts the edits; entries from editedFrom() on changed with the last one.
    std::uint64_t editCount() const { return m_editCount; }
    std::uint64_t editedFrom() const { return m_editedFrom; }

    // Replaces the kept rows [first, end) by literal rows of text (split at '\n'); an empty
    // range appends them. Only the rows in the range change: a hex entry that reaches into it
    // keeps its other rows, exactly as they were shown, as hex rows of their own.
    // The new rows carry origin (typed text: the time of the edit and the "typed" peer).
    void replaceRows(std::uint64_t first, std::uint64_t end, std::u16string_view text,
                     Origin origin = {});

    // The absolute character where byte offset of a kept entry shows: in a hex entry its first
    // hex digit (or, with charColumn, its cell in the character column), in a text entry its
    // character (a byte of a line break: the row's break), in a literal its character.
    std::uint64_t charOfByte(std::uint64_t absEntry, std::size_t offset,
                             bool charColumn = false) const;

    // Where a kept row's bytes begin in its entry's bytes.
    std::size_t byteOfRow(std::uint64_t absRow) const;

    // The chunk of the arena that holds a kept entry's bytes, shared so that a copy of the bytes'
    // place outlives a trim of the entry (a save's snapshot).
    std::shared_ptr<const char[]> shareBytes(std::uint64_t absEntry);

    // Entry records held, for memory figures.
    std::size_t entryCount() const { return m_entries.size(); }

private:
    struct Entry
    {
        std::uint64_t row; // absolute number of its first row
        std::uint64_t chr; // absolute number of its first character
        const char *data;
        std::int64_t timeMs;
        std::uint32_t size; // bytes of the entry; a text entry's row table follows them
        std::uint32_t chunk;
        std::uint32_t rows;
        std::uint32_t peer;
        std::uint32_t longest; // a text entry's longest row, brackets not counted
        RowKind kind;
        std::uint8_t flags;
    };
    // The record and the text layer's screen-line count of the entry fit what the bound counts.
    static_assert(sizeof(Entry) + sizeof(std::uint64_t) <= RecordBytes);
    enum Flag : std::uint8_t {
        OpenBracket = 1,
        CloseBracket = 2,
        Continues = 4,
        TailBreak1 = 8,  // a text entry's bytes end with a line break of one byte
        TailBreak2 = 16, // ... of two (CR LF)
        StreamBytes = 32,
        DatagramBytes = 64,
    };
    static std::uint8_t receivedFlags(Origin origin);
    static Origin originOf(const Entry &e);

    static std::uint64_t charsOf(const Entry &e);
    std::uint64_t keptOf(const Entry &e) const;
    // The first character of an entry, with a column.
    static std::uint64_t charOf(const Entry &e, std::uint32_t column)
    {
        return e.chr + column * e.row;
    }
    static std::uint32_t tailBreak(const Entry &e);
    // Where row k of a text entry begins in its bytes, and how many characters come before it
    // (its rows' characters, no breaks or brackets); k == rows gives the ends.
    static std::uint32_t rowByte(const Entry &e, std::uint64_t k);
    static std::uint32_t rowChars(const Entry &e, std::uint64_t k);
    // Characters before row k of the entry, counting each row's line break.
    static std::uint64_t charsBefore(const Entry &e, std::uint64_t k);
    static std::size_t rowLengthIn(const Entry &e, std::uint64_t rowInEntry);

    std::size_t entryForRow(std::uint64_t absRow) const;
    std::size_t entryForChar(std::uint64_t c, std::uint32_t column) const;
    void release(const Entry &e);
    // Gives e its absolute numbers at row and chr, moves both past it, takes its peer and
    // returns what it counts in the bound.
    std::uint64_t place(Entry &e, std::uint64_t &row, std::uint64_t &chr);
    void push(Entry e);
    template <typename Char>
    void appendLines(std::basic_string_view<Char> text, RowKind kind, Origin origin);
    Entry make(std::string_view bytes, RowKind kind, std::uint8_t flags, Origin origin);
    // The rows of one text entry from from on, its row table in m_rowTable.
    struct TextScan
    {
        std::size_t size = 0; // bytes of the entry, its last break included
        std::size_t rows = 0;
        std::size_t tail = 0; // bytes of the break that ends it
        std::uint32_t longest = 0;
        bool done = false; // the entry takes the rest of the block
    };
    TextScan scanTextEntry(std::size_t from, LineBreakFinder &breaks);
    // The rows of bytes received at m_reserved as one entry, its table written behind them in
    // at most tableRoom bytes; false when they do not make one entry or the table does not fit.
    bool scanInPlace(std::string_view bytes, std::size_t tableRoom, TextScan &s);
    static Entry textRecord(const TextScan &s, const ChunkArena::Piece &piece, std::uint8_t flags,
                            Origin origin);
    // The record of an entry whose bytes are already in their piece.
    static Entry record(const ChunkArena::Piece &piece, std::size_t size, RowKind kind,
                        std::uint8_t flags, Origin origin);
    // A new entry of the rows [from, to) of a hex or text entry.
    Entry slice(const Entry &e, std::uint64_t from, std::uint64_t to, std::uint8_t flags);
    void trim();

    // A row of a text entry's table, as the arena keeps it after the entry's bytes.
    struct RowSlot
    {
        std::uint32_t byte, chars;
    };
    static_assert(sizeof(RowSlot) == RowTableBytes);

    std::deque<Entry> m_entries;
    std::vector<RowSlot> m_rowTable; // of the text entry being appended
    std::string m_scratch;           // a text block whose rows are too short to stay in place
    ChunkArena::Piece m_reserved;    // room given by reserveHex or reserveText, of m_reservedSize
    std::size_t m_reservedSize = 0;
    bool m_hasReserved = false;
    ChunkArena m_arena;
    PeerTable m_peers;
    std::uint64_t m_limit;
    std::uint64_t m_bytes = 0; // entries' bytes, row tables and records
    std::uint64_t m_firstRow = 0, m_endRow = 0;
    std::uint64_t m_firstChar = 0, m_endChar = 0;
    std::uint64_t m_firstEntry = 0;
    std::uint64_t m_editCount = 0, m_editedFrom = 0;
};

} // namespace drelmon
