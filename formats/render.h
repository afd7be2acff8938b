#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// How a received block of bytes becomes entries of the Content area.
//
// Text mode: exactly one entry, the block's bytes unchanged (between "[" and "]" when the
// bracket flag is set); an empty block gives an empty entry ("[]" with brackets).
// Hex mode: 16 bytes per line, "HH " groups (48 characters), one space, then one character
// per byte ("." below 0x20, the byte itself otherwise). A full line has 65 characters; the
// last line of a block is padded with "   " groups so its character column starts at the
// 50th character. An empty block gives no line.

namespace drelmon {

enum class ReadMode { Text, Hex };

// Number of hex dump lines for a block of n bytes: ceil(n / 16).
constexpr std::size_t hexLineCount(std::size_t n) { return (n + 15) / 16; }

// Exact number of characters appendHexDump() adds for n bytes (line breaks included).
std::size_t hexDumpSize(std::size_t n);

// Appends the hex dump lines of block to out, each line followed by '\n'.
// Grows out once and writes every line in place: nothing is allocated per byte or per line.
void appendHexDump(std::string_view block, std::string &out);

// The ordered entries of one block, as the Content area receives them.
std::vector<std::string> renderEntries(std::string_view block, ReadMode mode, bool brackets);

} // namespace drelmon
