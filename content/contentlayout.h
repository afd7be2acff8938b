#pragma once

// The Content store laid out for a number of columns, without a widget: the characters of each
// row (as bytechars.h decides), how a row wraps into screen lines, where each screen line
// starts, and which character is in a cell. Every screen line is an absolute number in the
// current layout.
//
// The time-and-peer column is a decoration of the layout: while it shows, every row has its
// characters first. A position here is an absolute number of the characters as shown, the
// column's included; the store's own numbers never change with it, and shownOf() and storeOf()
// turn one into the other.
//
// The count of screen lines of every entry is kept for the current width, so that finding the
// row of a screen line is a search over entries, never a walk over the store: it follows new
// entries and trimmed ones as they come and is rebuilt, lazily, after a change of width or an
// edit. A hex row does not wrap at 65 columns or more.

#include "contentstore.h"
#include "timecolumn.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace drelmon {

class ContentLayout
{
public:
    struct Line
    {
        std::uint64_t row = 0;  // absolute row
        std::uint64_t line = 0; // screen line within the row
    };

    // The most characters built into one text at once (Copy, "Save as shown"): more would
    // take the memory and the window for seconds.
    static constexpr std::uint64_t TextLimit = 100'000'000;

    explicit ContentLayout(const ContentStore &store);
    const ContentStore &store() const { return m_store; }

    void setColumns(int columns);
    int columns() const { return m_columns; }

    // "Show time and peer": the column of each entry's time and peer, TimeColumn::Width wide.
    void setTimeColumn(bool on);
    bool showsTimeColumn() const { return m_column != 0; }
    std::uint32_t columnWidth() const { return m_column; }

    // ---- Positions as shown ----
    // The kept characters as shown are [firstPosition(), endPosition()).
    std::uint64_t firstPosition() const { return m_store.firstChar(m_column); }
    std::uint64_t endPosition() const { return m_store.endChar(m_column); }
    std::uint64_t rowStart(std::uint64_t absRow) const
    {
        return m_store.rowStart(absRow, m_column);
    }
    std::uint64_t rowAt(std::uint64_t position) const { return m_store.rowAt(position, m_column); }
    // Characters of a kept row as shown, its line break not counted.
    std::uint64_t rowLength(std::uint64_t absRow) const;
    // The position where a store character shows, and the store character of a position (one
    // in the column: its row's first).
    std::uint64_t shownOf(std::uint64_t storePosition) const;
    std::uint64_t storeOf(std::uint64_t position) const;

    // ---- Characters ----
    // The characters of a kept row, appended to out; with the time-and-peer column first while
    // it shows, unless withColumn is false.
    void appendRow(std::uint64_t absRow, std::u16string &out, bool withColumn = true) const;
    // Writes the characters [start, end) (rows joined by '\n') to dst, which has room for
    // end - start; both clamp to the kept characters. Returns how many were written.
    std::uint64_t writeText(std::uint64_t start, std::uint64_t end, char16_t *dst) const;
    std::u16string text(std::uint64_t start, std::uint64_t end) const;
    // The last caret position: after the last character (firstChar() when empty).
    std::uint64_t lastPosition() const;

    // ---- Screen lines ----
    // Cells before the first character of a row's screen lines after its first: the width of
    // the time-and-peer column while it shows (and fits), else 0.
    std::uint64_t wrapIndent() const;
    // How a row wraps: the characters its first screen line holds, those each further one
    // holds (after wrapIndent() cells). A hex row wraps only between two groups of three
    // characters of its text, so a byte's digits always stay together.
    struct Wrap
    {
        std::uint64_t first, next, indent;
    };
    Wrap wrapOf(bool hex) const;
    Wrap wrapOfRow(std::uint64_t absRow) const { return wrapOf(isHexRow(absRow)); }
    bool isHexRow(std::uint64_t absRow) const;
    // Characters of a row before its screen line.
    std::uint64_t lineOffset(std::uint64_t line, bool hex = false) const;
    // Screen lines of a row of length characters: at least one.
    std::uint64_t linesOf(std::size_t length, bool hex = false) const;
    std::uint64_t linesOfRow(std::uint64_t absRow) const;
    std::uint64_t firstLine() const;
    std::uint64_t endLine() const;
    std::uint64_t lineCount() const { return endLine() - firstLine(); }
    // The absolute screen line of a row's screen line, and back.
    std::uint64_t lineNumber(Line at) const;
    Line lineAt(std::uint64_t lineNumber) const;
    // The screen line delta lines after (before, when negative) at; stops at the ends.
    Line step(Line at, std::int64_t delta) const;

    // ---- Characters on screen lines ----
    // The screen line a character is on; the end of a row that fills its last line exactly
    // stays on that line.
    Line lineOf(std::uint64_t position) const;
    // The column of a character on its screen line.
    std::uint64_t columnOf(std::uint64_t position) const;
    // The first character of a screen line, and the position after its last one (a wrapped
    // line ends where the next begins; a row's last line ends at the row's line break).
    std::uint64_t lineStart(Line at) const;
    std::uint64_t lineEnd(Line at) const;
    // The character in a column of a screen line: the one in that cell; a column past the
    // line's end gives the last character of a wrapped line, or the line break of a row's last
    // line. A caret place (a boundary between cells) may also be the end of a wrapped line.
    std::uint64_t positionAt(Line at, std::uint64_t column, bool caretPlace = false) const;

private:
    void sync() const;
    std::uint64_t linesOfEntry(std::uint64_t absEntry) const;
    // Screen lines of the rows [0, k) of an entry.
    std::uint64_t linesBefore(const ContentStore::EntryView &e, std::uint64_t k) const;

    const ContentStore &m_store;
    mutable std::string m_scratch; // a hex row's dump line while it is read
    int m_columns = 80;
    // Screen lines: m_lineStart[i] is where entry m_base + i begins; m_end where the last ends.
    mutable std::deque<std::uint64_t> m_lineStart;
    mutable std::uint64_t m_base = 0;
    mutable std::uint64_t m_end = 0;
    mutable std::uint64_t m_editsSeen = 0;
    std::uint32_t m_column = 0;
    TimeColumn m_timeColumn;
    mutable bool m_valid = false;
};

} // namespace drelmon
