#pragma once

// The one place that decides which character a byte shows as in the Content area: the screen,
// Copy and the accessible text all take it from here, so they never disagree.
//
// A byte of received text, of a hex row (its digits, spaces and character column) or of a
// header line shows as its code page 1251 character, except:
//   - a control byte 0x00-0x1F (TAB too) shows as its Control Picture, U+2400 + byte;
//     CR and LF of received text end rows instead and show no character;
//   - DEL (0x7F) shows as U+2421, the picture of delete;
//   - 0x98, which the code page leaves undefined, shows as U+FFFD.
// A literal line typed or edited in the area keeps its characters, but for the same control
// characters, which show as their pictures too. The view draws every picture as a small box
// with the byte's two hex digits, since no installed font has them.

#include <cstdint>

namespace drelmon {

// Code page 1251 itself, the program's one table of it: the character of every byte, control
// bytes as the controls they are, 0x98 (which the code page leaves undefined) as U+FFFD. The
// screen conversions of platform/codepage.h are built from it.
char16_t codePageChar(unsigned char byte);

// The character of a code page byte as the Content area shows it.
char16_t shownByte(unsigned char byte);
// The character a literal's UTF-16 code unit shows as.
inline char16_t shownUnit(char16_t unit)
{
    if (unit < 0x20)
        return char16_t(0x2400 + unit);
    return unit == 0x7F ? char16_t(0x2421) : unit;
}
// The code page byte of a literal's UTF-16 code unit, as Find searches literal rows; a unit the
// code page has no byte for gives '?'.
unsigned char codePageByte(char16_t unit);
// The byte a shown character stands for when it is one of the pictures above, or -1.
int pictureByte(char16_t shown);

} // namespace drelmon
