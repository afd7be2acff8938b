#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// What the Content area holds: every entry in arrival order, kept as the bytes that arrived
// together with how they are shown, never as rendered text.
//
// A hex entry of n bytes is ceil(n / 16) rows, written by the renderer of formats/ only when a
// row is asked for; a text entry is one row per line of it; a literal line (a header, echoed or
// edited text) is one row. The bytes live in a chunked arena, so a kept hex row costs its 16
// bytes plus a share of one entry record per read step. A text entry is one record as well (a
// few for a block of more than 16 384 rows): its line breaks are not kept, and after its bytes
// the arena holds a table of where each of its rows after the first begins, 4 bytes a row. The
// limit counts those 4 bytes with the row's bytes (a line break of received text counts four
// bytes), so that a flood of short or empty lines is bounded like any other. Rows and
// characters carry absolute numbers that never change when old entries are trimmed: the
// oldest kept row simply has a higher number, and a view that remembers the row at its top
// stays where it is while a flood trims below it. Once more bytes are kept than the limit
// allows, the oldest whole entries go.
//
// Characters are counted as the area shows them: a byte is one character, a literal's UTF-16
// code unit is one, and each row is followed by one line break (the last row too, so that a
// row's characters end where the next row's begin; text() leaves the last one out).

namespace drelmon {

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
    };

    static constexpr std::uint64_t DefaultByteLimit = 256ull * 1024 * 1024;

    explicit ContentStore(std::uint64_t byteLimit = DefaultByteLimit);
    ~ContentStore();
    ContentStore(const ContentStore &) = delete;
    ContentStore &operator=(const ContentStore &) = delete;

    // Bytes kept before the oldest entries go (0: no limit). The newest entry always stays.
    // bytes() counts what the limit counts: the bytes of every row, and 4 more for each row of a
    // text block after its first.
    void setByteLimit(std::uint64_t limit);
    std::uint64_t byteLimit() const { return m_limit; }
    std::uint64_t bytes() const { return m_bytes; }

    // Each append starts on a row of its own. An empty hex block adds nothing; an empty text
    // block adds one empty row (or "[]").
    void appendHex(std::string_view bytes);
    void appendText(std::string_view bytes, bool brackets);
    // A literal line; every '\n' in it starts another row.
    void appendLiteral(std::string_view bytes);
    void appendWideLiteral(std::u16string_view text);

    // Removes everything; row and character numbers go on from where they were.
    void clear();

    // Rows [firstRow(), endRow()) are kept.
    std::uint64_t firstRow() const { return m_firstRow; }
    std::uint64_t endRow() const { return m_endRow; }
    std::uint64_t rowCount() const { return m_endRow - m_firstRow; }
    bool isEmpty() const { return m_entries.empty(); }

    // Characters [firstChar(), endChar()) are kept, each row followed by its line break.
    std::uint64_t firstChar() const { return m_firstChar; }
    std::uint64_t endChar() const { return m_endChar; }

    // A kept row; scratch holds a hex row's rendered line and must outlive the result.
    Row row(std::uint64_t absRow, std::string &scratch) const;
    // Characters of a kept row, its line break not counted.
    std::size_t rowLength(std::uint64_t absRow) const;
    // Absolute character number of a kept row's first character; endRow() gives endChar().
    std::uint64_t rowStart(std::uint64_t absRow) const;
    // The kept row that holds absolute character c (a row's line break belongs to it);
    // c is clamped to the kept range. Needs a non-empty store.
    std::uint64_t rowAt(std::uint64_t c) const;

    // Replaces the kept rows [first, end) by literal rows of text (split at '\n'); an empty
    // range appends them. Only the rows in the range change: a hex entry that reaches into it
    // keeps its other rows, exactly as they were shown, as hex rows of their own.
    void replaceRows(std::uint64_t first, std::uint64_t end, std::u16string_view text);

    // Entry records held, for memory figures.
    std::size_t entryCount() const { return m_entries.size(); }

private:
    struct Entry
    {
        std::uint64_t row; // absolute number of its first row
        std::uint64_t chr; // absolute number of its first character
        const char *data;
        std::uint32_t size; // bytes of its rows; a text entry's row table follows them
        std::uint32_t chunk;
        std::uint32_t rows;
        RowKind kind;
        std::uint8_t flags;
    };
    struct Chunk
    {
        std::unique_ptr<char[]> data;
        std::size_t capacity = 0;
        std::size_t used = 0;
        std::size_t refs = 0;
    };
    enum Flag : std::uint8_t { OpenBracket = 1, CloseBracket = 2, Continues = 4 };

    static std::uint64_t charsOf(const Entry &e);
    static std::uint64_t keptOf(const Entry &e);
    // Where row k of a text entry begins in its bytes; k == rows gives the end.
    static std::uint32_t rowBegin(const Entry &e, std::uint64_t k);
    // Characters before row k of the entry, counting each row's line break.
    static std::uint64_t charsBefore(const Entry &e, std::uint64_t k);
    static std::size_t rowLengthIn(const Entry &e, std::uint64_t rowInEntry);

    std::size_t entryForRow(std::uint64_t absRow) const;
    std::size_t entryForChar(std::uint64_t c) const;
    // Room for size bytes in the arena; returns where, and the chunk it is in.
    char *reserve(std::size_t size, std::uint32_t &chunk);
    void release(const Entry &e);
    void push(Entry e);
    // A literal in rows split at '\n', each row one entry of the group.
    template <typename Char> void appendLines(std::basic_string_view<Char> text, RowKind kind);
    Entry make(std::string_view bytes, RowKind kind, std::uint8_t flags);
    // A new entry of the rows [from, to) of a hex or text entry.
    Entry slice(const Entry &e, std::uint64_t from, std::uint64_t to, std::uint8_t flags);
    void trim();

    struct TextRow
    {
        std::size_t start, length; // in the block being appended
    };

    std::deque<Entry> m_entries;
    std::vector<TextRow> m_textRows; // the rows of a text block, found before they are copied
    std::deque<Chunk> m_chunks;
    std::uint64_t m_chunkBase = 0;        // absolute number of m_chunks.front()
    std::uint64_t m_currentChunk = ~0ull; // the chunk small entries go to
    std::uint64_t m_limit;
    std::uint64_t m_bytes = 0;
    std::uint64_t m_firstRow = 0, m_endRow = 0;
    std::uint64_t m_firstChar = 0, m_endChar = 0;
};

} // namespace drelmon
