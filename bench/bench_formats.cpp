// Byte-notation throughput: the hex dump and text rendering of received blocks, typed hex
// input, and the three translator rows, each against a plain table-driven loop written here
// that produces exactly the same output (checked before timing), and the hex dump also against
// a naive per-byte-append version for contrast.

#include "benchreport.h"
#include "hexinput.h"
#include "render.h"
#include "translator.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Received blocks are at most one TCP read step (8192 bytes) in hex mode.
constexpr std::size_t HexBlock = 8192;
// A text-mode entry is one TCP read step of the connection's read-ahead (64 KiB).
constexpr std::size_t TextBlock = 64 * 1024;

volatile std::size_t g_sink; // keeps the optimiser from dropping the work

// Median MB/s of input over runs of fn, which processes `bytes` bytes per call.
double mbPerSecond(std::size_t bytes, int runs, const std::function<void()> &fn)
{
    std::vector<double> rates;
    // The first call is not timed, so no measured run pays for first touches of memory.
    fn(); // warm caches and allocators
    for (int i = 0; i < runs; ++i) {
        const double t0 = bench::nowSeconds();
        fn();
        const double t = bench::nowSeconds() - t0;
        // MB here means 10^6 bytes, while the inputs are sized in powers of two: a pass over 64
        // MiB is 67.1 MB, so 0.1 s gives 671 MB/s.
        rates.push_back(double(bytes) / 1e6 / t);
    }
    return bench::median(rates);
}

// ---- Baselines: plain table-driven loops of the same output ----

struct Tables
{
    // The dump and the hex row read just the two digits of a group and write the space themselves.
    std::array<std::array<char, 3>, 256> group{}; // "HH "
    std::array<char, 256> shown{};                // character column
    std::array<std::string, 256> dec;             // "123 "
    std::array<std::string, 256> hexNoZeros;      // "7B "
    // A character that is no hex digit keeps the value 0, the same as '0', so lookups need no
    // range check and cannot report bad input.
    std::array<unsigned char, 256> digit{};       // typed hex digit value
    Tables()
    {
        const char *hex = "0123456789ABCDEF";
        for (int b = 0; b < 256; ++b) {
            group[b] = {hex[b >> 4], hex[b & 15], ' '};
            // Only codes below 0x20 become dots; 0x7F and everything above it stay as the raw
            // byte.
            shown[b] = b < 0x20 ? '.' : char(b);
            dec[b] = std::to_string(b) + ' ';
            // The high digit is left out when it is zero: 0x7B gives "7B ", 0x0B gives "B " and 0
            // gives "0 ".
            hexNoZeros[b] =
                (b >= 16 ? std::string(1, hex[b >> 4]) : std::string()) + hex[b & 15] + ' ';
        }
        // The list starts at '1' so that a position plus one is the digit's value: 'A' stands at
        // index 9 and gets 10, as does 'a'. '0' needs no entry because the table starts zeroed.
        const char *digits = "123456789ABCDEF";
        for (int i = 0; digits[i]; ++i) {
            digit[static_cast<unsigned char>(digits[i])] = static_cast<unsigned char>(i + 1);
            if (digits[i] >= 'A')
                digit[static_cast<unsigned char>(digits[i] - 'A' + 'a')] =
                    static_cast<unsigned char>(i + 1);
        }
    }
};
// Filled during start-up, before main, and constant afterwards, so no timed pass includes building
// the tables.
const Tables Lookup;

// Appends to out, keeping what it already holds. The final size is worked out first and the
// characters are then written by pointer, so the size formula and the steps of d must agree
// exactly.
void baselineHexDump(std::string_view block, std::string &out)
{
    const std::size_t full = block.size() / 16, rest = block.size() % 16;
    const std::size_t start = out.size();
    // A full line takes 48 characters of hex, a space, 16 characters and a line break, 66 in all;
    // a short one takes 50 plus its bytes. For 17 bytes that is 66 + 51 = 117.
    out.resize(start + full * 66 + (rest ? 50 + rest : 0));
    char *d = out.data() + start;
    // Read as unsigned so that bytes from 0x80 up index the tables at 128..255 and not at negative
    // positions.
    const auto *s = reinterpret_cast<const unsigned char *>(block.data());
    // One turn more than there are full lines, for the short last line. When the block divides
    // evenly, or is empty, that turn has n == 0 and leaves before anything is written.
    for (std::size_t line = 0; line <= full; ++line) {
        const std::size_t n = line < full ? 16 : rest;
        if (n == 0)
            break;
        for (std::size_t i = 0; i < 16; ++i) {
            if (i < n) {
                d[3 * i] = Lookup.group[s[i]][0];
                d[3 * i + 1] = Lookup.group[s[i]][1];
            } else {
                // Missing bytes are padded with spaces so that the character column starts at
                // offset 49 on a short line too.
                d[3 * i] = d[3 * i + 1] = ' ';
            }
            d[3 * i + 2] = ' ';
        }
        d[48] = ' ';
        for (std::size_t i = 0; i < n; ++i)
            d[49 + i] = Lookup.shown[s[i]];
        d[49 + n] = '\n';
        d += 50 + n;
        s += n;
    }
}

// What a first attempt looks like: appends one character at a time, nothing reserved,
// temporaries per line.
void naiveHexDump(std::string_view block, std::string &out)
{
    std::string dump;
    // The same layout as the table-driven loop, but built from two fresh strings per line that are
    // joined through further temporaries; the finished dump is then copied once more into the
    // caller's buffer.
    for (std::size_t pos = 0; pos < block.size(); pos += 16) {
        std::string hexPart, charPart;
        for (std::size_t i = 0; i < 16; ++i) {
            if (pos + i < block.size()) {
                const auto b = static_cast<unsigned char>(block[pos + i]);
                hexPart += "0123456789ABCDEF"[b >> 4];
                hexPart += "0123456789ABCDEF"[b & 15];
                hexPart += ' ';
                charPart += b < 0x20 ? '.' : char(b);
            } else {
                hexPart += "   ";
            }
        }
        dump += hexPart + " " + charPart + "\n";
    }
    out += dump;
}

// Dumps the whole block and cuts it at the line breaks, which are not kept in the entries. Cutting
// there is sound because a received 0x0A is shown as a dot, so a line break in the dump can only
// be the end of a line.
std::vector<std::string> baselineHexEntries(std::string_view block)
{
    std::vector<std::string> lines;
    // Rounded up to count a short last line: 17 bytes give (17 + 15) / 16 = 2 lines.
    lines.reserve((block.size() + 15) / 16);
    std::string dump;
    baselineHexDump(block, dump);
    std::size_t start = 0;
    for (std::size_t i = 0; i < dump.size(); ++i) {
        if (dump[i] == '\n') {
            lines.emplace_back(dump, start, i - start);
            start = i + 1;
        }
    }
    return lines;
}

// The block is copied unchanged between brackets, zero bytes and line breaks included; an empty
// block gives "[]".
std::string baselineTextEntry(std::string_view block)
{
    std::string entry;
    entry.reserve(block.size() + 2);
    entry += '[';
    entry += block;
    entry += ']';
    return entry;
}

std::string baselineParseHex(std::string_view text)
{
    // Each byte uses up two characters, so half the text's length is the most that can be written;
    // spaces only make the result shorter, and the resize at the end trims it.
    std::string bytes(text.size() / 2, '\0');
    std::size_t count = 0;
    // The first digit of a pair waits here, and -1 means none is waiting. Spaces do not clear it,
    // so "4 1" is still 0x41. A digit left waiting at the end is dropped: "4A 5" gives the single
    // byte 0x4A.
    int high = -1;
    for (const char c : text) {
        if (c == ' ')
            continue;
        const int v = Lookup.digit[static_cast<unsigned char>(c)];
        if (high < 0) {
            high = v;
        } else {
            bytes[count++] = char(16 * high + v);
            high = -1;
        }
    }
    bytes.resize(count);
    return bytes;
}

// Shows a value by its low byte. Values below 32 become a dot, and from 32 up a zero low byte adds
// nothing: 65 and 16705 (0x4141) both give 'A', while 256 gives no character.
void appendShown(std::string &out, std::int32_t v)
{
    if (v < 32)
        out += '.';
    else if ((v & 0xFF) != 0)
        out += char(v & 0xFF);
}

drelmon::Translation baselineText(std::string_view text)
{
    drelmon::Translation t;
    // Upper bounds per byte, "7B " and "255 ", so neither string has to grow during the loop.
    t.first.reserve(text.size() * 3);
    t.second.reserve(text.size() * 4);
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        t.first += Lookup.hexNoZeros[b];
        t.second += Lookup.dec[b];
    }
    return t;
}

// Plain decimal groups only (what the timed input holds), each within 0..65535.
drelmon::Translation baselineDec(std::string_view dec)
{
    drelmon::Translation t;
    std::int32_t v = 0;
    bool inGroup = false;
    // Ends one group: writes its value in hex with a space, adds its shown character and clears
    // the state for the next group. The digits come out lowest first and are copied backwards: 300
    // fills the buffer with C, 2, 1 and appends "12C ".
    auto close = [&] {
        char buf[12];
        std::uint32_t u = static_cast<std::uint32_t>(v);
        int n = 0;
        // Runs at least once so that the value 0 still yields a digit. A 32-bit value has at most
        // eight hex digits, which fit the buffer.
        do {
            buf[n++] = "0123456789ABCDEF"[u & 15];
            u >>= 4;
        } while (u);
        while (n)
            t.first += buf[--n];
        t.first += ' ';
        appendShown(t.second, v);
        v = 0;
        inGroup = false;
    };
    for (const char c : dec) {
        // Each space closes a group, so the groups must be separated by exactly one space.
        if (c == ' ') {
            close();
        } else {
            v = v * 10 + (c - '0');
            inGroup = true;
        }
    }
    // The last group has no space after it and is closed here; the flag keeps an empty row, or one
    // ending in a space, from gaining an extra group.
    if (inGroup)
        close();
    return t;
}

// Takes each run of non-space characters as one byte, using its first two digits and skipping the
// rest. "41" gives "65 " and 'A'; a lone digit counts as the high one, so "4" is 64. The value
// stays within 0..255, the range of the decimal table.
drelmon::Translation baselineHex(std::string_view hex)
{
    drelmon::Translation t;
    std::size_t i = 0;
    while (i < hex.size()) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < hex.size() && hex[end] != ' ')
            ++end;
        const int v = 16 * Lookup.digit[static_cast<unsigned char>(hex[i])] +
                      (end - i > 1 ? Lookup.digit[static_cast<unsigned char>(hex[i + 1])] : 0);
        t.first += Lookup.dec[v];
        appendShown(t.second, v);
        i = end;
    }
    return t;
}

// The baselines leave failed at its default, so a translation that sets it counts as different
// even when both strings match.
bool same(const drelmon::Translation &a, const drelmon::Translation &b)
{
    return a.first == b.first && a.second == b.second && a.failed == b.failed;
}

// A mismatch does not stop the run: the remaining checks and timings still go ahead, and the count
// decides the exit status at the end.
int failures = 0;
void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "bench_formats: %s: the baseline's output differs, figures void\n",
                     what);
        ++failures;
    }
}

} // namespace

int main(int argc, char **argv)
{
    const bench::Options opt = bench::parseOptions(argc, argv);
    bench::Report report("formats", opt);
    // A quick run keeps the number of timed passes and shrinks only the inputs.
    const int runs = 5;
    const std::size_t inputBytes = (opt.quick ? 8u : 64u) << 20;
    // The source of every input below: the blocks directly, and the typed text and translator rows
    // by derivation from its first bytes.
    const std::string data = bench::randomBytes(inputBytes, 0x2545F491u);

    // Output equality of every pair, on blocks with and without a short last line.
    for (const std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(15), std::size_t(16),
                                std::size_t(17), std::size_t(8100), HexBlock}) {
        // The lengths cover no line at all, a short line alone, one exact line, one line plus a
        // byte, many lines with a short end (8100 = 506 * 16 + 4) and a full read step.
        const std::string_view block(data.data(), n);
        std::string a, b, c;
        drelmon::appendHexDump(block, a);
        baselineHexDump(block, b);
        naiveHexDump(block, c);
        check(a == b && a == c, "hex dump");
        check(drelmon::renderEntries(block, drelmon::ReadMode::Hex, false) ==
                  baselineHexEntries(block),
              "hex entries");
        // Taking the front needs an entry to exist, so an empty block must also render as one
        // entry.
        check(drelmon::renderEntries(block, drelmon::ReadMode::Text, true).front() ==
                  baselineTextEntry(block),
              "text entry");
    }

    // ---- Hex dump of received blocks, one 8 KiB read step at a time into a reused buffer ----
    auto overHexBlocks = [&](auto &&dumpOne) {
        // Wraps a dump function in a full pass over the data, so that both dumps are timed by the
        // same loop. The string is cleared and not recreated, which lets later blocks reuse its
        // memory.
        return [&data, dumpOne] {
            std::string out;
            std::size_t total = 0;
            for (std::size_t pos = 0; pos < data.size(); pos += HexBlock) {
                out.clear();
                dumpOne(std::string_view(data).substr(pos, HexBlock), out);
                total += out.size();
            }
            g_sink = total;
        };
    };
    const double dumpRate = mbPerSecond(data.size(), runs, overHexBlocks(drelmon::appendHexDump));
    const double dumpBase = mbPerSecond(data.size(), runs, overHexBlocks(baselineHexDump));
    // The slow version gets only a quarter of the data to keep the run short. The byte count
    // passed in is cut to match, so the rate remains comparable with the full passes.
    const double dumpNaive = mbPerSecond(data.size() / 4, runs, [&] {
        std::string out;
        std::size_t total = 0;
        for (std::size_t pos = 0; pos < data.size() / 4; pos += HexBlock) {
            out.clear();
            naiveHexDump(std::string_view(data).substr(pos, HexBlock), out);
            total += out.size();
        }
        g_sink = total;
    });
    report.figure("appendHexDump, 8 KiB blocks", dumpRate, "MB/s", "table-driven loop", dumpBase);
    report.figure("appendHexDump vs naive per-byte appends", dumpRate, "MB/s",
                  "naive per-byte appends", dumpNaive);

    // A block yields 512 strings of 65 characters, so creating strings is part of the cost here,
    // on both sides. The total counts lines, not characters.
    const double entriesRate = mbPerSecond(data.size(), runs, [&] {
        std::size_t total = 0;
        for (std::size_t pos = 0; pos < data.size(); pos += HexBlock)
            total += drelmon::renderEntries(std::string_view(data).substr(pos, HexBlock),
                                            drelmon::ReadMode::Hex, false)
                         .size();
        g_sink = total;
    });
    const double entriesBase = mbPerSecond(data.size(), runs, [&] {
        std::size_t total = 0;
        for (std::size_t pos = 0; pos < data.size(); pos += HexBlock)
            total += baselineHexEntries(std::string_view(data).substr(pos, HexBlock)).size();
        g_sink = total;
    });
    report.figure("renderEntries hex (one string per line)", entriesRate, "MB/s",
                  "table-driven loop + split", entriesBase);

    // Each block is rendered into a new string of 65538 characters, brackets included, so this
    // rate covers allocation as well as copying.
    const double textRate = mbPerSecond(data.size(), runs, [&] {
        std::size_t total = 0;
        for (std::size_t pos = 0; pos < data.size(); pos += TextBlock)
            total += drelmon::renderEntries(std::string_view(data).substr(pos, TextBlock),
                                            drelmon::ReadMode::Text, true)
                         .front()
                         .size();
        g_sink = total;
    });
    const double textBase = mbPerSecond(data.size(), runs, [&] {
        std::size_t total = 0;
        for (std::size_t pos = 0; pos < data.size(); pos += TextBlock)
            total += baselineTextEntry(std::string_view(data).substr(pos, TextBlock)).size();
        g_sink = total;
    });
    report.figure("renderEntries text [], 64 KiB blocks", textRate, "MB/s", "plain copy loop",
                  textBase);

    // ---- Typed hex input: "HH " groups, some lower case, some without the space ----
    std::string typed;
    {
        const std::size_t pairs = (opt.quick ? 1u : 8u) << 20;
        typed.reserve(pairs * 3);
        const char *digits = "0123456789ABCDEFabcdef";
        for (std::size_t i = 0; i < pairs; ++i) {
            const auto b = static_cast<unsigned char>(data[i]);
            // There are 22 digit characters, as A to F appear in both cases. Byte 200 gives 200 %
            // 22 = 2 and 200 / 22 = 9, hence "29". The second index never exceeds 11, so lower
            // case turns up only in first place.
            typed += digits[b % 22];
            typed += digits[(b / 22) % 22];
            // One pair in seven runs straight into the next, so the parser has to pair digits by
            // counting them and not by the spaces.
            if (i % 7 != 3)
                typed += ' ';
        }
        typed += '4'; // an odd last character is dropped
    }
    check(drelmon::ParseHexInput(typed) == baselineParseHex(typed), "ParseHexInput");
    // The rate is over the characters typed, spaces included, not over the bytes they produce.
    const double parseRate =
        mbPerSecond(typed.size(), runs, [&] { g_sink = drelmon::ParseHexInput(typed).size(); });
    const double parseBase =
        mbPerSecond(typed.size(), runs, [&] { g_sink = baselineParseHex(typed).size(); });
    report.figure("ParseHexInput (MB of typed text)", parseRate, "MB/s", "table-driven loop",
                  parseBase);

    // ---- Translator rows ----
    const std::size_t rowBytes = (opt.quick ? 256u : 2048u) << 10;
    const std::string textRow = data.substr(0, rowBytes);
    std::string decRow, hexRow;
    for (std::size_t i = 0; i < rowBytes / 4; ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        // Every fifth value is multiplied by 257, which repeats the byte in both halves of a
        // 16-bit number: 65 becomes 16705. The largest, 255 * 257 = 65535, is just within the
        // range the baseline takes.
        decRow += std::to_string(b * (i % 5 == 0 ? 257 : 1));
        decRow += ' ';
        hexRow.append(Lookup.group[b].data(), 2);
        hexRow += ' ';
    }
    decRow.pop_back(); // the row adds the closing space itself
    check(same(drelmon::translateText(textRow), baselineText(textRow)), "translateText");
    check(same(drelmon::translateDec(decRow), baselineDec(decRow)), "translateDec");
    check(same(drelmon::translateHex(hexRow), baselineHex(hexRow)), "translateHex");

    // Both functions share one signature, so a single loop can time any row against its baseline.
    struct Row
    {
        const char *name;
        const std::string *input;
        drelmon::Translation (*real)(std::string_view);
        drelmon::Translation (*base)(std::string_view);
    };
    const Row rows[] = {
        {"translateText (Text row)", &textRow, drelmon::translateText, baselineText},
        {"translateDec (Dec row)", &decRow, drelmon::translateDec, baselineDec},
        {"translateHex (Hex row)", &hexRow, drelmon::translateHex, baselineHex}};
    for (const Row &row : rows) {
        // Each row is rated over its own length, because the same bytes take a different number of
        // characters in each notation.
        const double rate = mbPerSecond(row.input->size(), runs,
                                        [&] { g_sink = row.real(*row.input).first.size(); });
        const double base = mbPerSecond(row.input->size(), runs,
                                        [&] { g_sink = row.base(*row.input).first.size(); });
        report.figure(row.name, rate, "MB/s", "table-driven loop", base);
    }
    // Only differing output makes the run fail; a slow result does not.
    return failures == 0 ? 0 : 1;
}
