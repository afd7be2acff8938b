#pragma once

// Draws the screen lines of one row of the Content area on its fixed grid: one cell a
// character, glyphs straight from the font in runs, a Control Picture (and any character the
// font cannot draw) as a cell-sized box of its own, and the selection behind them.

#include <QColor>
#include <QHash>
#include <QPixmap>
#include <QRawFont>
#include <QString>

#include <vector>

class QFont;
class QPainter;
class QPalette;
class QRectF;

class ContentRowPainter
{
public:
    void setMetrics(const QFont &font, qreal cellWidth, int lineHeight, int ascent, int sideMargin);
    void setColours(const QPalette &palette);

    // Paints the lines of row s that fall within [0, height): its first line's top is at top
    // (negative when it begins above the area), lines of cols cells each; the characters
    // [a, b) are selected, where len + 1 stands for the row's line break.
    // marks are Find's matches in the row, [start, end) each; a current one is drawn as the
    // selection is, the others behind a paler highlight.
    struct Mark
    {
        qint64 start, end;
        bool current;
    };
    // The first line holds first characters; the lines after it start indent cells in (under
    // the row's text, past the time-and-peer column) and hold next characters each.
    struct Wrap
    {
        qint64 first, next, indent;
    };
    void paint(QPainter &p, const QString &s, qint64 top, qint64 lines, Wrap wrap, int height,
               qint64 a, qint64 b, const std::vector<Mark> &marks = {});

private:
    void drawSpecial(QPainter &p, const QRectF &cell, char16_t c);
    const QPixmap &specialGlyph(char16_t c);

    QRawFont m_rawFont;
    qreal m_cellWidth = 7;
    int m_lineHeight = 14;
    int m_ascent = 11;
    int m_sideMargin = 3;
    QColor m_text, m_base, m_highlight, m_highlightedText, m_mark;
    QHash<char16_t, QPixmap> m_specials;
};
