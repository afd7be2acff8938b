#include "contentstore.h"
#include "fuzzcheck.h"
#include "render.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <type_traits>

// The Content store against a plain model: a deque of the rows as shown, each with the bytes
// it keeps and whether it belongs to the entry before it (such rows are trimmed together). A
// row of a text block after its first also counts the 4 bytes of its place in the row table.

using drelmon::ContentStore;

namespace {

struct ModelRow
{
    std::u16string shown;
    std::uint64_t bytes;
    bool continues;
};

struct Model
{
    std::deque<ModelRow> rows;
    std::uint64_t firstRow = 0;
    std::uint64_t limit = ContentStore::DefaultByteLimit;

    std::uint64_t bytes() const
    {
        std::uint64_t n = 0;
        for (const ModelRow &r : rows)
            n += r.bytes;
        return n;
    }
    void trim()
    {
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

std::u16string widen(std::string_view bytes)
{
    std::u16string s;
    for (char c : bytes)
        s += char16_t(static_cast<unsigned char>(c));
    return s;
}

std::u16string shownRow(const ContentStore &store, std::uint64_t row)
{
    std::string scratch;
    const ContentStore::Row r = store.row(row, scratch);
    std::u16string s;
    if (r.openBracket)
        s += u'[';
    if (r.kind == ContentStore::RowKind::WideLiteral) {
        for (std::size_t i = 0; i + 1 < r.bytes.size(); i += 2) {
            char16_t c;
            std::memcpy(&c, r.bytes.data() + i, 2);
            s += c;
        }
    } else {
        s += widen(r.bytes);
    }
    if (r.closeBracket)
        s += u']';
    return s;
}

// Rows of a literal: each '\n' starts another.
template <class Str>
void splitAtLineFeeds(const Str &text, std::deque<ModelRow> &out, std::size_t unit, bool first)
{
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find('\n', from);
        const auto line = text.substr(from, at == Str::npos ? Str::npos : at - from);
        std::u16string shown;
        for (auto c : line)
            shown += char16_t(static_cast<std::make_unsigned_t<decltype(c)>>(c));
        out.push_back({shown, line.size() * unit, !first});
        first = false;
        if (at == Str::npos)
            return;
        from = at + 1;
    }
}

void modelText(Model &m, std::string_view bytes, bool brackets)
{
    std::u16string row = brackets ? u"[" : u"";
    std::uint64_t kept = 0;
    bool first = true;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
                ++i;
            m.rows.push_back({row, kept + (first ? 0 : 4), !first});
            row.clear();
            kept = 0;
            first = false;
            continue;
        }
        row += char16_t(static_cast<unsigned char>(c));
        ++kept;
    }
    if (brackets)
        row += u']';
    m.rows.push_back({row, kept + (first ? 0 : 4), !first});
}

void compare(const ContentStore &store, const Model &m)
{
    FUZZ_CHECK(store.rowCount() == m.rows.size());
    FUZZ_CHECK(store.firstRow() == m.firstRow);
    FUZZ_CHECK(store.bytes() == m.bytes());
    FUZZ_CHECK(store.isEmpty() == m.rows.empty());
    std::uint64_t c = store.firstChar();
    for (std::size_t i = 0; i < m.rows.size(); ++i) {
        const std::uint64_t row = m.firstRow + i;
        FUZZ_CHECK(shownRow(store, row) == m.rows[i].shown);
        FUZZ_CHECK(store.rowLength(row) == m.rows[i].shown.size());
        FUZZ_CHECK(store.rowStart(row) == c);
        FUZZ_CHECK(store.rowAt(c) == row);
        FUZZ_CHECK(store.rowAt(c + m.rows[i].shown.size()) == row);
        c += m.rows[i].shown.size() + 1;
    }
    FUZZ_CHECK(store.endChar() == c);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    ContentStore store;
    Model model;
    std::size_t pos = 0;
    auto next = [&]() -> unsigned { return pos < size ? data[pos++] : 0u; };
    auto take = [&](std::size_t n) {
        n = std::min(n, size - pos);
        const std::string_view s(reinterpret_cast<const char *>(data) + pos, n);
        pos += n;
        return s;
    };
    while (pos < size) {
        const unsigned op = next();
        switch (op % 8) {
        case 0:
        case 1: {
            const std::string_view block = take(next());
            store.appendHex(block);
            bool first = true;
            std::size_t at = 0;
            for (const std::string &line :
                 drelmon::renderEntries(block, drelmon::ReadMode::Hex, false)) {
                const std::size_t n = std::min<std::size_t>(16, block.size() - at);
                model.rows.push_back({widen(line), n, !first});
                first = false;
                at += n;
            }
            model.trim();
            break;
        }
        case 2: {
            const bool brackets = op & 0x80;
            const std::string_view block = take(next() % 64);
            store.appendText(block, brackets);
            modelText(model, block, brackets);
            model.trim();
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
                model.limit = (op >> 3) * 7u;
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
            model.rows.erase(model.rows.begin() + std::ptrdiff_t(first),
                             model.rows.begin() + std::ptrdiff_t(end));
            model.rows.insert(model.rows.begin() + std::ptrdiff_t(first), fresh.begin(),
                              fresh.end());
            break;
        }
        }
        compare(store, model);
    }
    return 0;
}
