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
#include <string>
#include <string_view>
#include <vector>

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

// The ordered entries of one block, as the Content area receives them.
std::vector<std::string> renderEntries(std::string_view block, ReadMode mode, bool brackets);

} // namespace drelmon
