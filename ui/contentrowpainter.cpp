#include "contentrowpainter.h"

#include "bytechars.h"
#include "byteglyph.h"

#include <QFont>
#include <QGlyphRun>
#include <QPainter>
#include <QPalette>
#include <QtMath>

#include <algorithm>

namespace {

// The byte a character of the area stands for when it is drawn as a byte's box, or -1: the
// Control Pictures, and control characters that pasted text may still hold.
int controlByte(char16_t c)
{
    const int picture = drelmon::pictureByte(c);
    if (picture >= 0)
        return picture;
    // The remaining control characters, 0x00 to 0x1F, 0x7F and 0x80 to 0x9F, stand for themselves.
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0))
        return c;
    return -1;
}

} // namespace

void ContentRowPainter::setMetrics(const QFont &font, qreal cellWidth, int lineHeight, int ascent,
                                   int sideMargin)
{
    m_rawFont = QRawFont::fromFont(font);
    m_cellWidth = cellWidth;
    m_lineHeight = lineHeight;
    m_ascent = ascent;
    m_sideMargin = sideMargin;
    m_specials.clear();
}

void ContentRowPainter::setColours(const QPalette &palette)
{
    m_text = palette.color(QPalette::Text);
    m_base = palette.color(QPalette::Base);
    m_highlight = palette.color(QPalette::Highlight);
    m_highlightedText = palette.color(QPalette::HighlightedText);
    m_mark = m_highlight;
    // Marks use the highlight colour at 80 of 255 opacity, about a third, which sets them apart
    // from the current match.
    m_mark.setAlpha(80);
    m_specials.clear();
}

void ContentRowPainter::paint(QPainter &p, const QString &s, qint64 top, qint64 lines, Wrap wrap,
                              int height, qint64 a, qint64 b, const std::vector<Mark> &marks)
{
    const qsizetype len = s.size();

    QList<quint32> glyphs(qsizetype(std::max(wrap.first, wrap.next)));
    QList<QPointF> plainPos, selectedPos;
    QList<quint32> plainGlyphs, selectedGlyphs;
    // Only the screen lines of the row that are on screen.
    const qint64 firstOnScreen = top < 0 ? -top / m_lineHeight : 0;
    for (qint64 line = firstOnScreen; line < lines; ++line) {
        const int y = int(top + line * m_lineHeight);
        if (y + m_lineHeight <= 0)
            continue;
        if (y >= height)
            break;
        const qint64 shift = line > 0 ? wrap.indent : 0;
        const qsizetype from = line == 0 ? 0 : wrap.first + (line - 1) * wrap.next;
        const qsizetype to = std::min<qsizetype>(len, from + (line > 0 ? wrap.next : wrap.first));
        const qsizetype lineEnd = line == lines - 1 ? len + 1 : to; // + the break cell
        const qreal left = m_sideMargin + shift * m_cellWidth;
        if (a < b && a < lineEnd && b > from) {
            const qreal x0 = left + (std::max<qint64>(a, from) - from) * m_cellWidth;
            const qreal x1 = left + (std::min<qint64>(b, lineEnd) - from) * m_cellWidth;
            p.fillRect(QRectF(x0, y, x1 - x0, m_lineHeight), m_highlight);
        }
        for (const Mark &m : marks) {
            if (m.start >= lineEnd || m.end <= from)
                continue;
            const qreal x0 = left + (std::max<qint64>(m.start, from) - from) * m_cellWidth;
            const qreal x1 = left + (std::min<qint64>(m.end, lineEnd) - from) * m_cellWidth;
            p.fillRect(QRectF(x0, y, x1 - x0, m_lineHeight), m.current ? m_highlight : m_mark);
        }
        int n = int(to - from);
        if (n <= 0)
            continue;
        int found = n;
        if (!m_rawFont.glyphIndexesForChars(s.constData() + from, n, glyphs.data(), &found) ||
            found != n) {
            // A surrogate pair made fewer glyphs: take every character on its own.
            for (int i = 0; i < n; ++i) {
                int one = 1;
                quint32 g = 0;
                m_rawFont.glyphIndexesForChars(s.constData() + from + i, 1, &g, &one);
                glyphs[i] = g;
            }
        }
        plainGlyphs.clear();
        plainPos.clear();
        selectedGlyphs.clear();
        selectedPos.clear();
        for (int i = 0; i < n; ++i) {
            const qsizetype at = from + i;
            const char16_t c = s.at(at).unicode();
            const QRectF cell(left + i * m_cellWidth, y, m_cellWidth, m_lineHeight);
            bool selected = at >= a && at < b;
            for (const Mark &m : marks)
                selected = selected || (m.current && at >= m.start && at < m.end);
            if (c == u' ' || c == 0xA0)
                continue;
            if (controlByte(c) >= 0 || c == 0xFFFD || QChar::isSurrogate(c) || glyphs[i] == 0) {
                drawSpecial(p, cell, c);
                continue;
            }
            (selected ? selectedGlyphs : plainGlyphs).append(glyphs[i]);
            (selected ? selectedPos : plainPos).append(QPointF(cell.left(), y + m_ascent));
        }
        QGlyphRun run;
        run.setRawFont(m_rawFont);
        if (!plainGlyphs.isEmpty()) {
            run.setGlyphIndexes(plainGlyphs);
            run.setPositions(plainPos);
            p.setPen(m_text);
            p.drawGlyphRun(QPointF(0, 0), run);
        }
        if (!selectedGlyphs.isEmpty()) {
            run.setGlyphIndexes(selectedGlyphs);
            run.setPositions(selectedPos);
            p.setPen(m_highlightedText);
            p.drawGlyphRun(QPointF(0, 0), run);
        }
    }
}

void ContentRowPainter::drawSpecial(QPainter &p, const QRectF &cell, char16_t c)
{
    if (controlByte(c) < 0 && c != 0xFFFD && !QChar::isSurrogate(c)) {
        // A character the font lacks: the nearest font that has it, kept within its cell.
        p.save();
        // The substitute font may have wider or taller glyphs, which the clip keeps out of
        // neighbouring cells.
        p.setClipRect(cell);
        p.setPen(m_text);
        p.drawText(cell, Qt::AlignCenter, QString(QChar(c)));
        p.restore();
        return;
    }
    p.drawPixmap(cell.topLeft(), specialGlyph(c));
}

// The returned reference points into the cache and holds only until the cache next changes, so it
// is drawn at once.
const QPixmap &ContentRowPainter::specialGlyph(char16_t c)
{
    const int byte = controlByte(c);
    // A control character and its picture share one pixmap under the byte's value. Surrogates and
    // U+FFFD share another, under a key no control byte can have.
    const char16_t key = byte >= 0 ? char16_t(byte) : char16_t(0xFFFD);
    auto it = m_specials.find(key);
    if (it != m_specials.end())
        return *it;
    // The width is rounded down so a box stays within its cell, 7.8 becoming 7, but is at least 4
    // pixels.
    const QSize cell(std::max(4, qFloor(m_cellWidth)), m_lineHeight);
    return *m_specials.insert(key, drelmon::byteGlyph(byte, cell, m_text, m_base));
}
