#pragma once

// Typed hexadecimal pairs to bytes, as Send reads the input box in Hex mode and the translator
// reads its Hex row.
//
// A character's digit value is its 1-based position in "123456789ABCDEF" after upper-casing
// a-z, and 0 for every other character: "0" included, which has no place in that table and
// so counts 0 anyway, as do "x", "g", CR, LF and tab.
//
// Pure functions of their arguments: no state, any thread.

#include <string>
#include <string_view>

namespace drelmon {

// Value 0..255 of a group: 16 * digit(first) + digit(second); a group of one character counts
// as that digit followed by 0 ("A" gives 160). Characters after the second are ignored.
// An empty group gives 0 (callers never pass one).
int HexPairValue(std::string_view group);

// The value 0..15 of a hexadecimal digit of either case, or -1 for every other character: the
// strict reading that the translator and Find take, unlike the loose one above.
int hexDigitValue(char c);

// Every two non-space characters of text form one byte (spaces are skipped wherever they
// stand, nothing else is); an odd last character is dropped. The result holds every pair
// typed, however many: a text of k non-space characters gives k / 2 bytes.
std::string ParseHexInput(std::string_view text);

} // namespace drelmon
