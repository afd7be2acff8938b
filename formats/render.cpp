#include "render.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace drelmon {

namespace {

constexpr std::size_t BytesPerLine = HexBytesPerLine;
constexpr std::size_t HexColumn = BytesPerLine * 3; // "HH " per byte
constexpr std::size_t CharColumnStart = HexCharColumn;
constexpr std::size_t FullLine = HexFullLineLength;

// Two uppercase hex digits for every byte value, so a dump line is written with plain copies.
struct HexPairs
{
    std::array<char, 512> digits{};
    constexpr HexPairs()
    {
        constexpr char hex[] = "0123456789ABCDEF";
        for (int b = 0; b < 256; ++b) {
            digits[2 * b] = hex[b >> 4];
            digits[2 * b + 1] = hex[b & 0x0F];
        }
    }
};
constexpr HexPairs HexDigitPairs;

constexpr std::size_t lineLength(std::size_t bytesOnLine)
{
    return CharColumnStart + bytesOnLine;
}

// Writes the full dump line of the 16 bytes at src to dst, which has room for FullLine.
void writeFullLine(const unsigned char *src, char *dst)
{
    // A constant trip count lets the compiler unroll the common case completely.
    for (std::size_t i = 0; i < BytesPerLine; ++i) {
        const unsigned char b = src[i];
        dst[3 * i] = HexDigitPairs.digits[2 * b];
        dst[3 * i + 1] = HexDigitPairs.digits[2 * b + 1];
        dst[3 * i + 2] = ' ';
    }
    dst[HexColumn] = ' ';
    for (std::size_t i = 0; i < BytesPerLine; ++i) {
        const unsigned char b = src[i];
        dst[CharColumnStart + i] = b < 0x20 ? '.' : static_cast<char>(b);
    }
}

// Writes one dump line of the 1..16 bytes at src to dst, which has room for lineLength(count).
void writeLine(const unsigned char *src, std::size_t count, char *dst)
{
    if (count == BytesPerLine) {
        writeFullLine(src, dst);
        return;
    }
    char *hex = dst;
    char *chars = dst + CharColumnStart;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char b = src[i];
        hex[0] = HexDigitPairs.digits[2 * b];
        hex[1] = HexDigitPairs.digits[2 * b + 1];
        hex[2] = ' ';
        hex += 3;
        chars[i] = b < 0x20 ? '.' : static_cast<char>(b);
    }
    // Padding groups of a short last line plus the separator keep the character column at
    // the same place on every line.
    std::memset(hex, ' ', CharColumnStart - 3 * count);
}

} // namespace

std::string_view hexPair(unsigned char byte)
{
    return std::string_view(HexDigitPairs.digits.data() + 2 * std::size_t(byte), 2);
}

void writeHexLine(std::string_view line, char *dst)
{
    const std::size_t count = line.size() < BytesPerLine ? line.size() : BytesPerLine;
    if (count > 0)
        writeLine(reinterpret_cast<const unsigned char *>(line.data()), count, dst);
}

LineBreak findLineBreak(std::string_view text, std::size_t from)
{
    const char *p = text.data();
    const std::size_t n = text.size();
    if (from >= n)
        return {n, 0};
    std::size_t i = from;
    // A short row, as a flood of lines has them: the next 64 bytes in one look for either
    // break byte, rather than two library calls per row.
    if (i + 64 <= n) {
        if (const std::uint64_t m = lineBreakMask(p + i, 64)) {
            i += std::size_t(__builtin_ctzll(m));
            return {i, p[i] == '\r' && i + 1 < n && p[i + 1] == '\n' ? std::size_t(2)
                                                                     : std::size_t(1)};
        }
        i += 64;
    }
    // A long row: the library's vectorised search, for the line feed and then for a carriage
    // return before it, at memory speed.
    const void *lf = std::memchr(p + i, '\n', n - i);
    const std::size_t end = lf ? std::size_t(static_cast<const char *>(lf) - p) : n;
    if (const void *cr = std::memchr(p + i, '\r', end - i)) {
        const std::size_t at = std::size_t(static_cast<const char *>(cr) - p);
        return {at, at + 1 < n && p[at + 1] == '\n' ? std::size_t(2) : std::size_t(1)};
    }
    return {end, lf ? std::size_t(1) : std::size_t(0)};
}

std::size_t hexDumpSize(std::size_t n)
{
    const std::size_t rest = n % BytesPerLine;
    return (n / BytesPerLine) * (FullLine + 1) + (rest ? lineLength(rest) + 1 : 0);
}

void appendHexDump(std::string_view block, std::string &out)
{
    const std::size_t start = out.size();
    out.resize(start + hexDumpSize(block.size()));
    char *dst = out.data() + start;
    const auto *src = reinterpret_cast<const unsigned char *>(block.data());
    std::size_t left = block.size();
    while (left > 0) {
        const std::size_t count = left < BytesPerLine ? left : BytesPerLine;
        writeLine(src, count, dst);
        dst += lineLength(count);
        *dst++ = '\n';
        src += count;
        left -= count;
    }
}

std::vector<std::string> renderEntries(std::string_view block, ReadMode mode, bool brackets)
{
    std::vector<std::string> entries;
    if (mode == ReadMode::Text) {
        std::string entry;
        if (brackets) {
            entry.reserve(block.size() + 2);
            entry += '[';
            entry += block;
            entry += ']';
        } else {
            entry.assign(block);
        }
        entries.push_back(std::move(entry));
        return entries;
    }

    entries.reserve(hexLineCount(block.size()));
    const auto *src = reinterpret_cast<const unsigned char *>(block.data());
    for (std::size_t pos = 0; pos < block.size(); pos += BytesPerLine) {
        const std::size_t left = block.size() - pos;
        const std::size_t count = left < BytesPerLine ? left : BytesPerLine;
        std::string line(lineLength(count), ' ');
        writeLine(src + pos, count, line.data());
        entries.push_back(std::move(line));
    }
    return entries;
}

} // namespace drelmon
