#include "bytechars.h"
#include "contentcursor.h"
#include "contentlayout.h"
#include "contentwindow.h"
#include "contentstore.h"
#include "fuzzcheck.h"
#include "render.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

// The Content store and its text layer against a plain model: a deque of the rows as shown,
// each with the bytes it keeps (its own and the line break after it within its entry), whether
// it begins an entry record, whether it belongs to the group before it (such rows are trimmed
// together), whether it is a row of received text (a row after the first of such an entry
// costs a place in the row table) and its peer. The layer is checked for a column count the
// input picks: screen lines of every row, the line of every screen line, the joined text, and
// the caret going down by one screen line.

using drelmon::ContentLayout;
using drelmon::ContentStore;

namespace {

struct ModelRow
{
    std::u16string shown;
    std::uint64_t payload;
    bool entryStart;
    bool continues;
    bool text;
    std::uint32_t peer;
    bool hex = false;
};

const char *const PeerTexts[] = {"127.0.0.1:1", "10.1.2.3:65535", "192.168.0.1:80"};

struct Model
{
    std::deque<ModelRow> rows;
    std::uint64_t firstRow = 0;
    // Zero means no limit; see trim().
    std::uint64_t limit = ContentStore::DefaultByteLimit;

    // Recounts everything from the rows. With peer 1, the text "a\r\nb" costs 3 + 1 bytes of
    // payload, one RecordBytes, one RowTableBytes for the second row, and 11 + 64 for the peer
    // text, which is charged once however many rows name it.
    std::uint64_t bytes() const
    {
        std::uint64_t n = 0;
        std::set<std::uint32_t> peers;
        for (const ModelRow &r : rows) {
            n += r.payload;
            if (r.entryStart)
                n += ContentStore::RecordBytes;
            else if (r.text)
                n += ContentStore::RowTableBytes;
            if (r.peer)
                peers.insert(r.peer);
        }
        for (std::uint32_t p : peers)
            n += std::string_view(PeerTexts[p - 1]).size() + 64;
        return n;
    }
    // Drops whole groups from the front until the rest fits. The last group stays even when it
    // alone exceeds the limit. Dropped rows move firstRow on, so the remaining rows keep their
    // numbers.
    void trim()
    {
        // The sum is taken again on each pass because dropping the last row of a peer also frees
        // the cost of its text.
        while (limit && bytes() > limit) {
            std::size_t end = 1;
            while (end < rows.size() && rows[end].continues)
                ++end;
            if (end == rows.size())
                return;
            rows.erase(rows.begin(), rows.begin() + std::ptrdiff_t(end));
            firstRow += end;
        }
    }
};

// What a code page byte shows as: control bytes as their pictures, the rest by the table.
char16_t modelByte(unsigned char b)
{
    if (b < 0x20)
        return char16_t(0x2400 + b);
    if (b == 0x7F)
        return 0x2421;
    return b < 0x80 ? char16_t(b) : drelmon::shownByte(b);
}

// Unlike modelByte, units from 0x80 up stay as they are; no code page applies to wide text.
char16_t modelUnit(char16_t c)
{
    if (c < 0x20)
        return char16_t(0x2400 + c);
    return c == 0x7F ? char16_t(0x2421) : c;
}

std::u16string shownBytes(std::string_view bytes)
{
    std::u16string s;
    for (char c : bytes)
        s += modelByte(static_cast<unsigned char>(c));
    return s;
}

std::u16string widen(std::string_view bytes)
{
    std::u16string s;
    // Going through unsigned char keeps byte 0xE0 as U+00E0 instead of a sign-extended 0xFFE0.
    for (char c : bytes)
        s += char16_t(static_cast<unsigned char>(c));
    return s;
}

// Rows of a literal: each '\n' starts another, each its own entry.
template <class Str>
void splitAtLineFeeds(const Str &text, std::deque<ModelRow> &out, std::size_t unit, bool first)
{
    // unit is the bytes per character, 1 or 2, and also picks the byte or wide mapping. The line
    // feed itself is not counted in the payload. Empty text still gives one empty row, and "ab\n"
    // gives "ab" and an empty row.
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find('\n', from);
        const auto line = text.substr(from, at == Str::npos ? Str::npos : at - from);
        std::u16string shown;
        for (auto c : line) {
            using U = std::make_unsigned_t<decltype(c)>;
            shown += unit == 1 ? modelByte(U(c)) : modelUnit(char16_t(U(c)));
        }
        // Each row has its own record, but all after the first continue the group; first tells
        // whether this text opens a new group or carries on the one before it.
        out.push_back({shown, line.size() * unit, true, !first, false, 0});
        first = false;
        if (at == Str::npos)
            return;
        from = at + 1;
    }
}

// CR, LF and CR LF each end a row, the pair counting as one break of two bytes. In brackets,
// "a\r\nb" becomes "[a" with payload 3 and "b]" with payload 1. An empty block still gives one
// row, and a break at the end leaves an empty last row.
void modelText(Model &m, std::string_view bytes, bool brackets, std::uint32_t peer)
{
    std::u16string row = brackets ? u"[" : u"";
    std::uint64_t kept = 0;
    bool first = true;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r' || c == '\n') {
            std::uint64_t breakLength = 1;
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
                ++i;
                breakLength = 2;
            }
            m.rows.push_back({row, kept + breakLength, first, !first, true, peer});
            row.clear();
            kept = 0;
            first = false;
            continue;
        }
        row += modelByte(static_cast<unsigned char>(c));
        ++kept;
    }
    if (brackets)
        row += u']';
    m.rows.push_back({row, kept, first, !first, true, peer});
}

void compare(const ContentStore &store, const Model &m)
{
    FUZZ_CHECK(store.rowCount() == m.rows.size());
    FUZZ_CHECK(store.firstRow() == m.firstRow);
    FUZZ_CHECK(store.bytes() == m.bytes());
    FUZZ_CHECK(store.isEmpty() == m.rows.empty());
    std::size_t records = 0;
    for (const ModelRow &r : m.rows)
        records += r.entryStart ? 1 : 0;
    FUZZ_CHECK(store.entryCount() == records);
    const ContentLayout plain(store);
    // Character positions run on through all rows, each taking its shown length plus one for the
    // break. Rows "ab" and "" starting at 0 begin at 0 and 3, and the end is 4.
    std::uint64_t c = store.firstChar();
    for (std::size_t i = 0; i < m.rows.size(); ++i) {
        const std::uint64_t row = m.firstRow + i;
        std::u16string shown;
        plain.appendRow(row, shown);
        FUZZ_CHECK(shown == m.rows[i].shown);
        FUZZ_CHECK(store.rowLength(row) == m.rows[i].shown.size());
        FUZZ_CHECK(store.rowStart(row) == c);
        FUZZ_CHECK(store.rowAt(c) == row);
        // The position just after the last character, where the break stands, still belongs to the
        // row.
        FUZZ_CHECK(store.rowAt(c + m.rows[i].shown.size()) == row);
        c += m.rows[i].shown.size() + 1;
    }
    FUZZ_CHECK(store.endChar() == c);
}

void compareLayout(const ContentStore &store, const Model &m, int columns)
{
    ContentLayout layout(store);
    layout.setColumns(columns);
    std::u16string joined;
    std::uint64_t line = layout.firstLine();
    for (std::size_t i = 0; i < m.rows.size(); ++i) {
        const std::uint64_t row = m.firstRow + i;
        const std::size_t length = m.rows[i].shown.size();
        // A hex row that wraps breaks only between its groups of three characters.
        const std::size_t per = m.rows[i].hex && int(length) > columns && columns >= 3
                                    ? std::size_t(columns - columns % 3)
                                    : std::size_t(columns);
        const std::uint64_t lines = length == 0 ? 1 : (length + per - 1) / per;
        FUZZ_CHECK(layout.linesOfRow(row) == lines);
        FUZZ_CHECK(layout.lineNumber({row, 0}) == line);
        for (std::uint64_t k = 0; k < lines; ++k) {
            const ContentLayout::Line at = layout.lineAt(line + k);
            FUZZ_CHECK(at.row == row && at.line == k);
            FUZZ_CHECK(layout.lineStart(at) == store.rowStart(row) + k * per);
        }
        line += lines;
        if (i > 0)
            joined += u'\n';
        joined += m.rows[i].shown;
    }
    FUZZ_CHECK(layout.endLine() == line);
    FUZZ_CHECK(layout.text(store.firstChar(), store.endChar()) == joined);
    if (m.rows.empty())
        return;
    // Down from the start of every screen line lands on the start of the next one.
    drelmon::ContentCursor cursor(store, layout);
    const std::uint64_t first = layout.firstLine();
    for (std::uint64_t n = first; n < layout.endLine() && n < first + 64; ++n) {
        cursor.moveTo(layout.lineStart(layout.lineAt(n)));
        const std::uint64_t down = cursor.vertical(1);
        if (n + 1 < layout.endLine())
            FUZZ_CHECK(down == layout.lineStart(layout.lineAt(n + 1)));
        else
            FUZZ_CHECK(down == cursor.documentEnd());
    }
}

// The window onto the layer: a caret key puts the caret on a kept character and on screen; the
// top line stays among the kept lines; the time-and-peer column renumbers nothing in the store
// and leaves the caret on its character.
void windowStep(const ContentStore &store, ContentLayout &layout, drelmon::ContentWindow &window,
                unsigned op, unsigned arg)
{
    using Key = drelmon::ContentWindow::CaretKey;
    window.setPageLines(1 + int(arg % 8));
    switch (op % 4) {
    case 0:
    case 1: {
        window.press(Key((arg >> 3) % 10), op & 0x10);
        const std::uint64_t caret = window.cursor().caret();
        FUZZ_CHECK(caret >= layout.firstPosition() && caret <= layout.lastPosition());
        if (!store.isEmpty()) {
            const std::uint64_t line = layout.lineNumber(layout.lineOf(caret));
            FUZZ_CHECK(line >= window.topLine() &&
                       line < window.topLine() + std::uint64_t(window.pageLines()));
        }
        break;
    }
    case 2:
        window.setTopLine(layout.firstLine() + arg);
        break;
    case 3: {
        const std::uint64_t first = store.firstChar(), end = store.endChar();
        const std::uint64_t caret = layout.storeOf(window.cursor().caret());
        window.setTimeColumn(!layout.showsTimeColumn());
        FUZZ_CHECK(store.firstChar() == first && store.endChar() == end);
        FUZZ_CHECK(layout.storeOf(window.cursor().caret()) == caret);
        break;
    }
    }
    if (!store.isEmpty()) {
        FUZZ_CHECK(window.topLine() >= layout.firstLine());
        FUZZ_CHECK(window.topLine() <= window.lastTopLine());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    ContentStore store;
    ContentLayout windowLayout(store);
    drelmon::ContentWindow window(store, windowLayout);
    Model model;
    std::size_t pos = 0;
    auto next = [&]() -> unsigned { return pos < size ? data[pos++] : 0u; };
    auto take = [&](std::size_t n) {
        n = std::min(n, size - pos);
        const std::string_view s(reinterpret_cast<const char *>(data) + pos, n);
        pos += n;
        return s;
    };
    int columns = 1 + int(next() % 80);
    while (pos < size) {
        const unsigned op = next();
        switch (op % 10) {
        case 0:
        case 1: {
            const std::string_view block = take(next());
            if (op & 0x20) {
                // Received in place, as a read step does: into room for more than came.
                char *const room = store.reserveHex(block.size() + (op >> 6) * 7);
                if (!block.empty())
                    std::memcpy(room, block.data(), block.size());
                store.commitHex(block.size());
            } else {
                store.appendHex(block);
            }
            bool first = true;
            std::size_t at = 0;
            for (const std::string &line :
                 drelmon::renderEntries(block, drelmon::ReadMode::Hex, false)) {
                const std::size_t n = std::min<std::size_t>(16, block.size() - at);
                model.rows.push_back({shownBytes(line), n, first, !first, false, 0, true});
                first = false;
                at += n;
            }
            model.trim();
            break;
        }
        case 2: {
            const bool brackets = op & 0x80;
            const std::uint32_t peer = (op >> 4) & 3;
            std::string_view block = take(next() % 64);
            ContentStore::Origin origin;
            if (peer) {
                origin.peer = store.peerId(PeerTexts[peer - 1]);
                origin.timeMs = std::int64_t(pos);
            }
            if ((op & 0x08) && !block.empty()) {
                // Received in place, as a read step does.
                std::size_t room = 0;
                char *const into = store.reserveText(block.size(), room);
                FUZZ_CHECK(room > 0 && room <= block.size());
                block = block.substr(0, room); // where the store's chunk ends, what fits
                std::memcpy(into, block.data(), block.size());
                store.commitText(block.size(), brackets, origin);
            } else {
                store.appendText(block, brackets, origin);
            }
            modelText(model, block, brackets, peer);
            model.trim();
            // Store ids and the model's may differ; the texts must not.
            if (peer)
                FUZZ_CHECK(store.peerText(origin.peer) == PeerTexts[peer - 1]);
            break;
        }
        case 3: {
            const std::string_view line = take(next() % 32);
            store.appendLiteral(line);
            splitAtLineFeeds(line, model.rows, 1, true);
            model.trim();
            break;
        }
        case 4: {
            const std::u16string text = widen(take(next() % 32));
            store.appendWideLiteral(text);
            splitAtLineFeeds(text, model.rows, 2, true);
            model.trim();
            break;
        }
        case 5:
            if (op & 0x40) {
                store.clear();
                model.firstRow += model.rows.size();
                model.rows.clear();
            } else {
                model.limit = (op >> 3) * 40u;
                store.setByteLimit(model.limit);
                model.trim();
            }
            break;
        case 6:
        case 7: {
            const std::size_t n = model.rows.size();
            std::size_t first = next() % (n + 1);
            std::size_t end = first + next() % (n - first + 1);
            const std::u16string text = widen(take(next() % 16));
            store.replaceRows(model.firstRow + first, model.firstRow + end, text);
            std::deque<ModelRow> fresh;
            const bool append = first == end;
            if (append)
                first = end = n;
            splitAtLineFeeds(text, fresh, 2, append ? true : !model.rows[first].continues);
            // The rows after the range that were inside an entry begin one of their own.
            if (end < n)
                model.rows[end].entryStart = true;
            model.rows.erase(model.rows.begin() + std::ptrdiff_t(first),
                             model.rows.begin() + std::ptrdiff_t(end));
            model.rows.insert(model.rows.begin() + std::ptrdiff_t(first), fresh.begin(),
                              fresh.end());
            break;
        }
        case 8:
            columns = 1 + int(next() % 80);
            windowLayout.setColumns(columns);
            break;
        case 9:
            window.cursor().keepInStore();
            windowStep(store, windowLayout, window, op >> 4, next());
            break;
        }
        window.cursor().keepInStore();
        compare(store, model);
        compareLayout(store, model, columns);
    }
    return 0;
}
