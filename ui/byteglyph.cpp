/*
 * Draws a byte as two stacked hex digits in a filled box, or an empty outline for a negative
 * value, on a transparent pixmap.
 */
#include "byteglyph.h"

#include <QPainter>

#include <algorithm>

namespace drelmon {

QPixmap byteGlyph(int byte, QSize cell, const QColor &ink, const QColor &paper)
{
    // Rows of each digit, top to bottom; bit 2 is the left pixel.
    static const unsigned char digits[16][5] = {
        {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7},
        {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 2, 2, 2},
        {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}, {2, 5, 7, 5, 5}, {6, 5, 6, 5, 6},
        {3, 4, 4, 4, 3}, {6, 5, 5, 5, 6}, {7, 4, 6, 4, 7}, {7, 4, 6, 4, 4},
    };
    const int w = cell.width();
    const int h = cell.height();
    // Two digits of five rows and a gap make 11 rows, plus a margin of one pixel above and below.
    // An 8 by 16 cell gives scale 1, a box 13 high and top 1.
    const int scale = std::max(1, std::min((w - 2) / 4, (h - 2) / 12));
    QPixmap pm(w, h);
    pm.fill(Qt::transparent);
    QPainter g(&pm);
    const int boxWidth = w - 1;
    const int boxHeight = std::min(h - 2, 11 * scale + 2);
    const int top = (h - boxHeight) / 2;
    if (byte >= 0) {
        QColor fill = ink;
        fill.setAlpha(190);
        g.fillRect(0, top, boxWidth, boxHeight, fill);
        const int left = (boxWidth - 3 * scale) / 2;
        for (int d = 0; d < 2; ++d) {
            // The high digit comes first: 0x1B picks 1, then 11. A byte above 255 would index past
            // the table.
            const unsigned char *rows = digits[d == 0 ? byte >> 4 : byte & 15];
            const int y0 = top + 1 + d * 6 * scale;
            for (int r = 0; r < 5; ++r)
                for (int x = 0; x < 3; ++x)
                    if (rows[r] & (4 >> x))
                        g.fillRect(left + x * scale, y0 + r * scale, scale, scale, paper);
        }
    } else {
        g.setPen(ink);
        // A one-pixel outline covers one pixel more than the size given, hence the - 1.
        g.drawRect(0, top, boxWidth - 1, boxHeight - 1);
    }
    g.end();
    return pm;
}

} // namespace drelmon
