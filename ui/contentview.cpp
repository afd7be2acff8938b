#include "contentview.h"

#include "byteglyph.h"
#include "codepage.h"
#include "contentaccessible.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QtMath>

#include <algorithm>
#include <cstring>

namespace {

constexpr int SideMargin = 3;
constexpr int TopMargin = 1;
// Assistive technology is told the text of one repaint batch up to this many characters, the
// newest ones, so that a flood does not turn into one huge string per batch.
constexpr qsizetype AnnouncedChars = 64 * 1024;

std::u16string_view utf16(const QString &s)
{
    return {reinterpret_cast<const char16_t *>(s.utf16()), size_t(s.size())};
}

// The byte a control character of the area stands for, or -1.
int controlByte(char16_t c)
{
    if (c < 0x20 || c == 0x7F)
        return c;
    if (c >= 0x2400 && c < 0x2420)
        return c - 0x2400;
    if (c == 0x2421)
        return 0x7F;
    if (c >= 0x80 && c < 0xA0)
        return c;
    return -1;
}

// Line breaks of pasted or typed text, as the rows of an edit take them.
QString normalisedBreaks(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return text;
}

} // namespace

ContentView::ContentView(QWidget *parent) : QAbstractScrollArea(parent)
{
    ContentAccessible::install();
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::IBeamCursor);

    // The code page tables, built once from the conversions the rest of the window uses.
    for (int b = 0; b < 256; ++b) {
        const char byte = char(b);
        m_plain[size_t(b)] = drelmon::toScreen(QByteArrayView(&byte, 1)).at(0).unicode();
        m_visible[size_t(b)] = drelmon::visibleChar(static_cast<unsigned char>(b));
    }

    m_repaintTimer.setSingleShot(true);
    m_repaintTimer.setInterval(RepaintIntervalMs);
    connect(&m_repaintTimer, &QTimer::timeout, this, &ContentView::flush);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (m_syncing)
            return;
        m_follow = value >= verticalScrollBar()->maximum();
        m_topRow = m_store.firstRow() + std::uint64_t(value);
        viewport()->update();
    });
    updateMetrics();
}

ContentView::~ContentView() = default;

void ContentView::setByteLimit(std::uint64_t bytes)
{
    m_store.setByteLimit(bytes);
    appended();
}

// ---- Appending ----

void ContentView::appendLine(const QString &entry)
{
    m_store.appendWideLiteral(utf16(entry));
    appended();
}

void ContentView::appendLiteral(QByteArrayView bytes)
{
    m_store.appendLiteral(std::string_view(bytes.data(), size_t(bytes.size())));
    appended();
}

void ContentView::appendHex(QByteArrayView bytes)
{
    m_store.appendHex(std::string_view(bytes.data(), size_t(bytes.size())));
    appended();
}

void ContentView::appendText(QByteArrayView bytes, bool brackets)
{
    m_store.appendText(std::string_view(bytes.data(), size_t(bytes.size())), brackets);
    appended();
}

void ContentView::appended()
{
    // An append may trim the characters the caret and the selection are on, and a key can
    // arrive before the next repaint.
    keepCaretInStore();
    if (!m_repaintTimer.isActive())
        m_repaintTimer.start();
}

void ContentView::keepCaretInStore()
{
    const std::uint64_t first = m_store.firstChar(), last = lastPosition();
    m_caret = std::clamp(m_caret, first, last);
    m_anchor = std::clamp(m_anchor, first, last);
}

void ContentView::clearLines()
{
    const bool hadText = !m_store.isEmpty();
    m_store.clear();
    m_caret = m_anchor = m_announced = m_store.firstChar();
    m_follow = true;
    m_topRow = m_store.firstRow();
    flush();
    if (hadText && QAccessible::isActive()) {
        QAccessibleTextRemoveEvent removed(this, 0, QString());
        QAccessible::updateAccessibility(&removed);
    }
}

void ContentView::flush()
{
    m_repaintTimer.stop();
    keepCaretInStore();
    const std::uint64_t first = m_store.firstChar(), last = lastPosition();
    syncScrollBar();
    viewport()->update();

    if (!QAccessible::isActive()) {
        m_announced = m_store.endChar();
        return;
    }
    const std::uint64_t from = std::max(m_announced, first);
    m_announced = m_store.endChar();
    if (m_store.isEmpty() || from >= last)
        return;
    qint64 start = relative(from);
    if (qint64(last - from) > AnnouncedChars)
        start = relative(last) - AnnouncedChars;
    // The row break before the new rows is where they were inserted.
    QAccessibleTextInsertEvent inserted(this, int(std::min<qint64>(start, INT_MAX)),
                                        textRange(start, relative(last)));
    QAccessible::updateAccessibility(&inserted);
}

// ---- Reading ----

QString ContentView::rowText(std::uint64_t absRow) const
{
    QString s;
    std::string scratch;
    appendRow(absRow, s, scratch);
    return s;
}

void ContentView::appendRow(std::uint64_t absRow, QString &s, std::string &scratch) const
{
    const drelmon::ContentStore::Row r = m_store.row(absRow, scratch);
    const bool wide = r.kind == drelmon::ContentStore::RowKind::WideLiteral;
    const qsizetype n = qsizetype(wide ? r.bytes.size() / 2 : r.bytes.size());
    const qsizetype start = s.size();
    s.resize(start + n + (r.openBracket ? 1 : 0) + (r.closeBracket ? 1 : 0));
    QChar *dst = s.data() + start;
    if (r.openBracket)
        *dst++ = QLatin1Char('[');
    if (wide) {
        std::memcpy(static_cast<void *>(dst), r.bytes.data(), size_t(n) * 2);
    } else {
        const auto &table = r.kind == drelmon::ContentStore::RowKind::Text ? m_visible : m_plain;
        const auto *src = reinterpret_cast<const unsigned char *>(r.bytes.data());
        for (qsizetype i = 0; i < n; ++i)
            dst[i] = QChar(table[src[i]]);
    }
    dst += n;
    if (r.closeBracket)
        *dst = QLatin1Char(']');
}

QString ContentView::text() const
{
    return textRange(0, characterCount());
}

qint64 ContentView::lineCount() const
{
    return qint64(m_store.rowCount());
}

qint64 ContentView::characterCount() const
{
    return m_store.isEmpty() ? 0 : qint64(m_store.endChar() - m_store.firstChar() - 1);
}

QString ContentView::textRange(qint64 start, qint64 end) const
{
    start = std::clamp<qint64>(start, 0, characterCount());
    end = std::clamp<qint64>(end, start, characterCount());
    QString out;
    if (start == end)
        return out;
    out.reserve(end - start);
    // Whole rows are written straight into the result, with the parts of the first and the
    // last row outside the range cut off afterwards.
    const std::uint64_t s = absolute(start), e = absolute(end);
    const std::uint64_t first = m_store.rowAt(s);
    const std::uint64_t head = s - m_store.rowStart(first);
    std::string scratch;
    for (std::uint64_t row = first; row < m_store.endRow(); ++row) {
        const std::uint64_t rowStart = m_store.rowStart(row);
        if (rowStart >= e)
            break;
        appendRow(row, out, scratch);
        out += QLatin1Char('\n');
    }
    out.truncate(qsizetype(end - start + qint64(head)));
    out.remove(0, qsizetype(head));
    return out;
}

std::uint64_t ContentView::absolute(qint64 position) const
{
    return m_store.firstChar() + std::uint64_t(std::clamp<qint64>(position, 0, characterCount()));
}

qint64 ContentView::relative(std::uint64_t absChar) const
{
    return qint64(std::clamp(absChar, m_store.firstChar(), lastPosition()) - m_store.firstChar());
}

std::uint64_t ContentView::lastPosition() const
{
    return m_store.isEmpty() ? m_store.firstChar() : m_store.endChar() - 1;
}

// ---- Caret and selection ----

qint64 ContentView::cursorPosition() const
{
    return relative(m_caret);
}

void ContentView::setCursorPosition(qint64 position, bool keepAnchor)
{
    moveCaret(absolute(position), keepAnchor);
}

qint64 ContentView::selectionStart() const
{
    return relative(std::min(m_caret, m_anchor));
}

qint64 ContentView::selectionEnd() const
{
    return relative(std::max(m_caret, m_anchor));
}

void ContentView::setSelection(qint64 start, qint64 end)
{
    m_anchor = absolute(start);
    moveCaret(absolute(end), true);
}

QString ContentView::selectedText() const
{
    return textRange(selectionStart(), selectionEnd());
}

void ContentView::selectAll()
{
    m_anchor = m_store.firstChar();
    m_caret = lastPosition();
    viewport()->update();
}

void ContentView::copy() const
{
    if (hasSelection())
        QApplication::clipboard()->setText(selectedText());
}

void ContentView::paste()
{
    const QString text = QApplication::clipboard()->text();
    if (!text.isEmpty())
        insertTyped(text);
}

void ContentView::moveCaret(std::uint64_t absChar, bool keepAnchor)
{
    m_caret = std::clamp(absChar, m_store.firstChar(), lastPosition());
    if (!keepAnchor)
        m_anchor = m_caret;
    ensureVisible(relative(m_caret));
    viewport()->update();
    if (QAccessible::isActive()) {
        QAccessibleTextCursorEvent moved(this, int(std::min<qint64>(cursorPosition(), INT_MAX)));
        QAccessible::updateAccessibility(&moved);
    }
}

// ---- Editing ----

void ContentView::replaceText(qint64 start, qint64 end, const QString &text)
{
    start = std::clamp<qint64>(start, 0, characterCount());
    end = std::clamp<qint64>(end, start, characterCount());
    edit(absolute(start), absolute(end), normalisedBreaks(text));
}

void ContentView::insertTyped(const QString &text)
{
    const std::uint64_t s = std::min(m_caret, m_anchor), e = std::max(m_caret, m_anchor);
    edit(s, e, normalisedBreaks(text));
}

void ContentView::edit(std::uint64_t start, std::uint64_t end, const QString &text)
{
    const QString removed =
        QAccessible::isActive() ? textRange(relative(start), relative(end)) : QString();
    const qint64 at = relative(start);
    if (m_store.isEmpty()) {
        m_store.replaceRows(m_store.endRow(), m_store.endRow(), utf16(text));
        m_caret = m_store.firstChar() + std::uint64_t(text.size());
    } else {
        // The rows the edit touches are rebuilt from what they show, as literal lines.
        const std::uint64_t r0 = m_store.rowAt(start), r1 = m_store.rowAt(end);
        const std::uint64_t rowStart = m_store.rowStart(r0);
        const QString first = rowText(r0);
        const QString last = r1 == r0 ? first : rowText(r1);
        const QString prefix = first.left(qsizetype(start - rowStart));
        const QString joined = prefix + text + last.mid(qsizetype(end - m_store.rowStart(r1)));
        m_store.replaceRows(r0, r1 + 1, utf16(joined));
        m_caret = rowStart + std::uint64_t(prefix.size() + text.size());
    }
    m_anchor = m_caret;
    m_announced = m_store.endChar();
    syncScrollBar();
    ensureVisible(relative(m_caret));
    viewport()->update();
    if (QAccessible::isActive()) {
        QAccessibleTextUpdateEvent changed(this, int(std::min<qint64>(at, INT_MAX)), removed, text);
        QAccessible::updateAccessibility(&changed);
    }
}

// ---- Scrolling and layout ----

int ContentView::columns() const
{
    const int width = viewport()->width() - 2 * SideMargin;
    return std::max(1, int(width / m_cellWidth));
}

int ContentView::linesOf(std::size_t length) const
{
    const std::size_t cols = std::size_t(columns());
    return int(std::max<std::size_t>(1, (length + cols - 1) / cols));
}

qint64 ContentView::topRow() const
{
    const std::vector<Placed> rows = layoutRows();
    for (const Placed &p : rows) {
        if (p.y >= 0)
            return qint64(p.row - m_store.firstRow());
    }
    return 0;
}

void ContentView::syncScrollBar()
{
    QScrollBar *bar = verticalScrollBar();
    m_syncing = true;
    const int page = std::max(1, viewport()->height() / m_lineHeight);
    const qint64 rows = qint64(m_store.rowCount());
    const int maximum = int(std::clamp<qint64>(rows - page, 0, INT_MAX));
    bar->setRange(0, maximum);
    bar->setPageStep(page);
    bar->setSingleStep(1);
    if (m_topRow < m_store.firstRow())
        m_topRow = m_store.firstRow();
    if (m_follow) {
        bar->setValue(maximum);
    } else {
        const std::uint64_t value =
            std::min<std::uint64_t>(m_topRow - m_store.firstRow(), std::uint64_t(maximum));
        bar->setValue(int(value));
        m_topRow = m_store.firstRow() + value;
    }
    m_syncing = false;
}

std::vector<ContentView::Placed> ContentView::layoutRows() const
{
    std::vector<Placed> out;
    if (m_store.isEmpty())
        return out;
    const int height = viewport()->height();
    if (m_follow) {
        // At the end the newest row sits at the bottom, however far its wrapping reaches up.
        int y = height;
        for (std::uint64_t r = m_store.endRow(); r-- > m_store.firstRow() && y > 0;) {
            const int lines = linesOf(m_store.rowLength(r));
            y -= lines * m_lineHeight;
            out.push_back({r, y, lines});
        }
        std::reverse(out.begin(), out.end());
        if (out.front().y > TopMargin) {
            const int shift = out.front().y - TopMargin;
            for (Placed &p : out)
                p.y -= shift;
        }
        return out;
    }
    int y = TopMargin;
    for (std::uint64_t r = std::max(m_topRow, m_store.firstRow());
         r < m_store.endRow() && y < height; ++r) {
        const int lines = linesOf(m_store.rowLength(r));
        out.push_back({r, y, lines});
        y += lines * m_lineHeight;
    }
    return out;
}

void ContentView::ensureVisible(qint64 position)
{
    if (m_store.isEmpty())
        return;
    const std::uint64_t row = m_store.rowAt(absolute(position));
    const std::vector<Placed> rows = layoutRows();
    const int height = viewport()->height();
    for (const Placed &p : rows) {
        if (p.row == row && p.y >= 0 && p.y + m_lineHeight <= height)
            return;
    }
    QScrollBar *bar = verticalScrollBar();
    const qint64 rel = qint64(row - m_store.firstRow());
    const bool above =
        rows.empty() || row < rows.front().row || (row == rows.front().row && rows.front().y < 0);
    const qint64 target = above ? rel : rel - bar->pageStep() + 1;
    bar->setValue(int(std::clamp<qint64>(target, 0, bar->maximum())));
}

void ContentView::scrollContentsBy(int, int)
{
    viewport()->update();
}

void ContentView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    syncScrollBar();
}

void ContentView::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange)
        updateMetrics();
}

void ContentView::updateMetrics()
{
    const QFontMetricsF fm(font());
    m_cellWidth = fm.horizontalAdvance(QLatin1Char('M'));
    m_lineHeight = std::max(1, qCeil(fm.height()));
    m_ascent = qRound(fm.ascent());
    m_rawFont = QRawFont::fromFont(font());
    m_specials.clear();
    syncScrollBar();
    viewport()->update();
}

// ---- Painting ----

void ContentView::paintEvent(QPaintEvent *)
{
    QPainter p(viewport());
    const std::uint64_t selStart = std::min(m_caret, m_anchor),
                        selEnd = std::max(m_caret, m_anchor);
    for (const Placed &placed : layoutRows())
        paintRow(p, placed, selStart, selEnd);
    if (hasFocus()) {
        const QRect caret = characterRect(cursorPosition());
        if (!caret.isNull())
            p.fillRect(QRect(caret.left(), caret.top(), 1, caret.height()),
                       palette().color(QPalette::Text));
    }
}

void ContentView::paintRow(QPainter &p, const Placed &placed, std::uint64_t selStart,
                           std::uint64_t selEnd)
{
    const QString s = rowText(placed.row);
    const std::uint64_t rowStart = m_store.rowStart(placed.row);
    const int cols = columns();
    const int height = viewport()->height();
    const qsizetype len = s.size();
    // Selected characters of the row, its line break counting as one more cell.
    const qint64 a = std::clamp<qint64>(qint64(selStart) - qint64(rowStart), 0, len + 1);
    const qint64 b = std::clamp<qint64>(qint64(selEnd) - qint64(rowStart), 0, len + 1);
    const QColor highlight = palette().color(QPalette::Highlight);
    const QColor text = palette().color(QPalette::Text);
    const QColor highlightedText = palette().color(QPalette::HighlightedText);

    QList<quint32> glyphs(cols);
    QList<QPointF> plainPos, selectedPos;
    QList<quint32> plainGlyphs, selectedGlyphs;
    for (int line = 0; line < placed.lines; ++line) {
        const int y = placed.y + line * m_lineHeight;
        if (y + m_lineHeight <= 0)
            continue;
        if (y >= height)
            break;
        const qsizetype from = qsizetype(line) * cols;
        const qsizetype to = std::min<qsizetype>(len, from + cols);
        const qsizetype lineEnd = line == placed.lines - 1 ? len + 1 : to; // + the break cell
        if (a < b && a < lineEnd && b > from) {
            const qreal x0 = SideMargin + (std::max<qint64>(a, from) - from) * m_cellWidth;
            const qreal x1 = SideMargin + (std::min<qint64>(b, lineEnd) - from) * m_cellWidth;
            p.fillRect(QRectF(x0, y, x1 - x0, m_lineHeight), highlight);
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
            const QRectF cell(SideMargin + i * m_cellWidth, y, m_cellWidth, m_lineHeight);
            const bool selected = at >= a && at < b;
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
            p.setPen(text);
            p.drawGlyphRun(QPointF(0, 0), run);
        }
        if (!selectedGlyphs.isEmpty()) {
            run.setGlyphIndexes(selectedGlyphs);
            run.setPositions(selectedPos);
            p.setPen(highlightedText);
            p.drawGlyphRun(QPointF(0, 0), run);
        }
    }
}

void ContentView::drawSpecial(QPainter &p, const QRectF &cell, char16_t c)
{
    if (controlByte(c) < 0 && c != 0xFFFD && !QChar::isSurrogate(c)) {
        // A character the font lacks: the nearest font that has it, kept within its cell.
        p.save();
        p.setClipRect(cell);
        p.setPen(palette().color(QPalette::Text));
        p.drawText(cell, Qt::AlignCenter, QString(QChar(c)));
        p.restore();
        return;
    }
    p.drawPixmap(cell.topLeft(), specialGlyph(c));
}

const QPixmap &ContentView::specialGlyph(char16_t c)
{
    const int byte = controlByte(c);
    const char16_t key = byte >= 0 ? char16_t(byte) : char16_t(0xFFFD);
    auto it = m_specials.find(key);
    if (it != m_specials.end())
        return *it;
    const QSize cell(std::max(4, qFloor(m_cellWidth)), m_lineHeight);
    return *m_specials.insert(key, drelmon::byteGlyph(byte, cell, palette().color(QPalette::Text),
                                                      palette().color(QPalette::Base)));
}

// ---- Geometry ----

QRect ContentView::characterRect(qint64 position) const
{
    if (m_store.isEmpty()) {
        return position == 0 ? QRect(SideMargin, TopMargin, qCeil(m_cellWidth), m_lineHeight)
                             : QRect();
    }
    const std::uint64_t abs = absolute(position);
    const std::uint64_t row = m_store.rowAt(abs);
    const int cols = columns();
    for (const Placed &p : layoutRows()) {
        if (p.row != row)
            continue;
        qint64 col = qint64(abs - m_store.rowStart(row));
        qint64 line = col / cols;
        if (line >= p.lines) { // the end of a row that fills its last screen row exactly
            line = p.lines - 1;
        }
        col -= line * cols;
        return QRect(qRound(SideMargin + col * m_cellWidth), p.y + int(line) * m_lineHeight,
                     qCeil(m_cellWidth), m_lineHeight);
    }
    return QRect();
}

qint64 ContentView::positionAt(const QPoint &pt) const
{
    const std::vector<Placed> rows = layoutRows();
    if (rows.empty())
        return 0;
    const int cols = columns();
    const Placed *hit = &rows.back();
    int line = rows.back().lines - 1;
    if (pt.y() < rows.front().y) {
        hit = &rows.front();
        line = 0;
    } else {
        for (const Placed &p : rows) {
            if (pt.y() < p.y + p.lines * m_lineHeight) {
                hit = &p;
                line = std::max(0, (pt.y() - p.y) / m_lineHeight);
                break;
            }
        }
    }
    const qint64 len = qint64(m_store.rowLength(hit->row));
    const qint64 col = std::clamp<qint64>(qRound((pt.x() - SideMargin) / m_cellWidth), 0, cols);
    const qint64 within = std::min<qint64>(qint64(line) * cols + col, len);
    return relative(m_store.rowStart(hit->row) + std::uint64_t(within));
}

// ---- Keyboard and mouse ----

bool ContentView::event(QEvent *event)
{
    if (event->type() == QEvent::KeyPress && !m_tabChangesFocus) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Tab && !(key->modifiers() & ~Qt::KeypadModifier)) {
            keyPressEvent(key);
            return true;
        }
    }
    if (event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key == QKeySequence::Copy || key == QKeySequence::SelectAll ||
            key == QKeySequence::Paste || key == QKeySequence::Cut) {
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

std::uint64_t ContentView::verticalTarget(int lines) const
{
    // Up and down by screen rows, keeping the column within the screen row.
    const std::uint64_t row = m_store.rowAt(m_caret);
    const int cols = columns();
    const qint64 within = qint64(m_caret - m_store.rowStart(row));
    const qint64 column = within % cols;
    qint64 line = within / cols;
    std::uint64_t r = row;
    qint64 step = lines;
    while (step != 0) {
        const qint64 rowLines = linesOf(m_store.rowLength(r));
        if (step > 0) {
            if (line + 1 < rowLines) {
                ++line;
            } else if (r + 1 < m_store.endRow()) {
                ++r;
                line = 0;
            } else {
                return lastPosition();
            }
            --step;
        } else {
            if (line > 0) {
                --line;
            } else if (r > m_store.firstRow()) {
                --r;
                line = linesOf(m_store.rowLength(r)) - 1;
            } else {
                return m_store.firstChar();
            }
            ++step;
        }
    }
    const qint64 len = qint64(m_store.rowLength(r));
    return m_store.rowStart(r) + std::uint64_t(std::min<qint64>(line * cols + column, len));
}

void ContentView::keyPressEvent(QKeyEvent *event)
{
    if (event == QKeySequence::Copy) {
        copy();
        return;
    }
    if (event == QKeySequence::SelectAll) {
        selectAll();
        return;
    }
    if (event == QKeySequence::Paste) {
        paste();
        return;
    }
    if (event == QKeySequence::Cut) {
        copy();
        if (hasSelection())
            insertTyped(QString());
        return;
    }
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    const bool ctrl = event->modifiers() & Qt::ControlModifier;
    if (!m_store.isEmpty()) {
        const std::uint64_t row = m_store.rowAt(m_caret);
        const int page = std::max(1, verticalScrollBar()->pageStep());
        switch (event->key()) {
        case Qt::Key_Left:
            moveCaret(m_caret > m_store.firstChar() ? m_caret - 1 : m_caret, shift);
            return;
        case Qt::Key_Right:
            moveCaret(m_caret + 1, shift);
            return;
        case Qt::Key_Up:
            moveCaret(verticalTarget(-1), shift);
            return;
        case Qt::Key_Down:
            moveCaret(verticalTarget(1), shift);
            return;
        case Qt::Key_PageUp:
            moveCaret(verticalTarget(-page), shift);
            return;
        case Qt::Key_PageDown:
            moveCaret(verticalTarget(page), shift);
            return;
        case Qt::Key_Home:
            moveCaret(ctrl ? m_store.firstChar() : m_store.rowStart(row), shift);
            return;
        case Qt::Key_End:
            moveCaret(ctrl ? lastPosition() : m_store.rowStart(row) + m_store.rowLength(row),
                      shift);
            return;
        case Qt::Key_Backspace:
            if (hasSelection())
                insertTyped(QString());
            else if (m_caret > m_store.firstChar())
                edit(m_caret - 1, m_caret, QString());
            return;
        case Qt::Key_Delete:
            if (hasSelection())
                insertTyped(QString());
            else if (m_caret < lastPosition())
                edit(m_caret, m_caret + 1, QString());
            return;
        default:
            break;
        }
    }
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        insertTyped(QStringLiteral("\n"));
        return;
    case Qt::Key_Tab:
        insertTyped(QStringLiteral("\t"));
        return;
    default:
        break;
    }
    const QString typed = event->text();
    if (!typed.isEmpty() && !ctrl && typed.at(0).isPrint()) {
        insertTyped(typed);
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void ContentView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    moveCaret(absolute(positionAt(event->position().toPoint())),
              event->modifiers() & Qt::ShiftModifier);
}

void ContentView::mouseMoveEvent(QMouseEvent *event)
{
    if (!(event->buttons() & Qt::LeftButton))
        return;
    QScrollBar *bar = verticalScrollBar();
    const QPoint pt = event->position().toPoint();
    if (pt.y() < 0)
        bar->setValue(bar->value() - 1);
    else if (pt.y() > viewport()->height())
        bar->setValue(bar->value() + 1);
    m_caret = std::clamp(absolute(positionAt(pt)), m_store.firstChar(), lastPosition());
    viewport()->update();
}

void ContentView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || m_store.isEmpty())
        return;
    // A word: the letters and digits around the click, or the one other character there.
    const std::uint64_t at = absolute(positionAt(event->position().toPoint()));
    const std::uint64_t row = m_store.rowAt(at);
    const QString s = rowText(row);
    const qsizetype i = qsizetype(at - m_store.rowStart(row));
    qsizetype from = i, to = i;
    auto word = [&](qsizetype k) { return k >= 0 && k < s.size() && s.at(k).isLetterOrNumber(); };
    if (word(i)) {
        while (word(from - 1))
            --from;
        while (word(to))
            ++to;
    } else if (i < s.size()) {
        to = i + 1;
    }
    m_anchor = m_store.rowStart(row) + std::uint64_t(from);
    moveCaret(m_store.rowStart(row) + std::uint64_t(to), true);
}

void ContentView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    QAction *copyAction = menu.addAction(tr("Copy"), this, &ContentView::copy);
    copyAction->setEnabled(hasSelection());
    copyAction->setShortcut(QKeySequence::Copy);
    QAction *all = menu.addAction(tr("Select All"), this, &ContentView::selectAll);
    all->setShortcut(QKeySequence::SelectAll);
    menu.exec(event->globalPos());
}

void ContentView::focusInEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusInEvent(event);
    viewport()->update();
}

void ContentView::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

void ContentView::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
}
