#pragma once

// The notations in which the Content area shows a received block of bytes. The Content store
// keeps the bytes themselves and draws each visible row with writeHexLine and findLineBreak;
// renderEntries and appendHexDump give a whole block in the same notation at once.
//
// Text mode: exactly one entry, the block's bytes unchanged (between "[" and "]" when the
// bracket flag is set); an empty block gives an empty entry ("[]" with brackets).
// Hex mode: 16 bytes per line, "HH " groups (48 characters), one space, then one character
// per byte ("." below 0x20, the byte itself otherwise). A full line has 65 characters; the
// last line of a block is padded with "   " groups so its character column starts at the
// 50th character. An empty block gives no line.
//
// The geometry of a hex line is defined here and nowhere else. Pure functions of their
// arguments: no state, any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace drelmon {

enum class ReadMode { Text, Hex };

// The geometry of a hex dump line: 16 bytes, their "HH " groups, one space, the characters.
constexpr std::size_t HexBytesPerLine = 16;
constexpr std::size_t HexCharColumn = HexBytesPerLine * 3 + 1; // where the characters start
constexpr std::size_t HexFullLineLength = HexCharColumn + HexBytesPerLine; // 65

// Number of hex dump lines for a block of n bytes: ceil(n / 16).
constexpr std::size_t hexLineCount(std::size_t n)
{
    return (n + HexBytesPerLine - 1) / HexBytesPerLine;
}

// The two uppercase hex digits of byte ("0A"): how every hex notation of the program writes a
// byte, the dump lines, the send preview and the saved messages alike.
std::string_view hexPair(unsigned char byte);

// Exact number of characters appendHexDump() adds for n bytes (line breaks included).
std::size_t hexDumpSize(std::size_t n);

// Appends the hex dump lines of block to out, each line followed by '\n'.
// Grows out once and writes every line in place: nothing is allocated per byte or per line.
void appendHexDump(std::string_view block, std::string &out);

// Length of the dump line of 1 to 16 bytes.
constexpr std::size_t hexLineLength(std::size_t bytesOnLine)
{
    return HexCharColumn + bytesOnLine;
}

// Writes the dump line of the 1 to 16 bytes of line to dst, which has room for
// hexLineLength(line.size()) characters. The Content area draws its rows with it, one visible
// row at a time.
void writeHexLine(std::string_view line, char *dst);

// Where a text entry's row ends: CR LF, LF and a lone CR each end a row, and the break itself
// belongs to no row. The Content area shows a text entry row by row this way; the entry's
// bytes themselves stay unchanged.
struct LineBreak
{
    std::size_t at;     // end of the row (text.size() when no break follows)
    std::size_t length; // 0 (no break), 1 (CR or LF) or 2 (CR LF)
};
LineBreak findLineBreak(std::string_view text, std::size_t from);

// The row ends of one text in turn, as findLineBreak finds them, for a walk over all of its
// rows: the text is looked at once, 64 bytes at a time, rather than once per row. from must not
// go back between calls; the text must outlive the finder.
class LineBreakFinder
{
public:
    explicit LineBreakFinder(std::string_view text) : m_text(text) {}
    LineBreak next(std::size_t from);

private:
    // Which of the 64 bytes from m_base are CR or LF (fewer at the text's end).
    void load(std::size_t base);

    std::string_view m_text;
    std::size_t m_base = std::size_t(-1);
    std::uint64_t m_breaks = 0;
};

// The ordered entries of one block, as the Content area receives them.
std::vector<std::string> renderEntries(std::string_view block, ReadMode mode, bool brackets);

// Which of the bytes p[0..min(n, 64)) are CR or LF, one bit each from the lowest.
inline std::uint64_t lineBreakMask(const char *p, std::size_t n)
{
    std::uint64_t m = 0;
#ifdef __SSE2__
    if (n >= 64) {
        const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
            m |= std::uint64_t(unsigned(
                     _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)))))
                 << (16 * k);
        }
        return m;
    }
#endif
    const std::size_t count = n < 64 ? n : 64;
    for (std::size_t i = 0; i < count; ++i)
        if (p[i] == '\n' || p[i] == '\r')
            m |= std::uint64_t(1) << i;
    return m;
}

inline void LineBreakFinder::load(std::size_t base)
{
    m_base = base;
    m_breaks = lineBreakMask(m_text.data() + base, m_text.size() - base);
}

inline LineBreak LineBreakFinder::next(std::size_t from)
{
    const std::size_t n = m_text.size();
    while (from < n) {
        const std::size_t base = from & ~std::size_t(63);
        if (base != m_base)
            load(base);
        const std::uint64_t ahead = m_breaks & (~std::uint64_t(0) << (from - base));
        if (ahead) {
            const std::size_t at = base + std::size_t(__builtin_ctzll(ahead));
            const char *p = m_text.data();
            return {at, p[at] == '\r' && at + 1 < n && p[at + 1] == '\n' ? std::size_t(2)
                                                                         : std::size_t(1)};
        }
        from = base + 64;
    }
    return {n, 0};
}

} // namespace drelmon
