#pragma once

// The picture of a byte that no text font draws legibly in one cell: a control byte (0 to 255)
// as a small filled box with its two hex digits one above the other, in a pixel font of its own
// (3 by 5), since no text font stays legible at that size; byte -1 (an undefined byte, or a
// character that cannot be drawn) as an outlined box. The picture is cell-sized.

#include <QColor>
#include <QPixmap>
#include <QSize>

namespace drelmon {

QPixmap byteGlyph(int byte, QSize cell, const QColor &ink, const QColor &paper);

} // namespace drelmon
