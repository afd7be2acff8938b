#pragma once

// The translator panel's three conversions between byte lists in text, decimal and hex.
// Every value written is followed by exactly one space; hex is uppercase without leading
// zeros (negative values as 8-digit 32-bit two's complement), decimal without leading zeros.
// Text output: "." for a value below 32 (signed comparison on the whole value), otherwise the
// character whose code is the low 8 bits. A zero character is never written: the text field
// cannot hold one (the Dec row 256 adds nothing to the Text row).
//
// Pure functions of their arguments: no state, any thread. Translation is the result of each.

#include <string>
#include <string_view>

namespace drelmon {

struct Translation
{
    std::string first;  // the first field written (Hex for the Text and Dec rows, Dec for Hex)
    std::string second; // the second field written (Dec for the Text row, Text for the others)
    bool failed = false;
    std::string error; // when failed: "'<group>' is not a valid integer value"
};

// Text row: every byte, spaces included, into first = hex and second = dec.
Translation translateText(std::string_view text);

// Dec row: groups cut at every space (a space is added at the end unless present) into
// first = hex and second = text. Stops at the first group that is not a strict 32-bit integer
// (optional sign, decimal digits, or a "$" / "x" / "X" / "0x" / "0X" prefix with 1..8
// significant hex digits read as 32-bit two's complement; the empty group fails); what the
// earlier groups wrote is kept.
Translation translateDec(std::string_view dec);

// Hex row: groups cut like the Dec row, each valued by HexPairValue, into first = dec and
// second = text. An empty group (leading space or two spaces in a row) is skipped.
Translation translateHex(std::string_view hex);

} // namespace drelmon
