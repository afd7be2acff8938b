#include "contentview.h"

#include "contentaccessible.h"
#include "contentedit.h"
#include "contentfind.h"
#include "contentsave.h"
#include "dialogs.h"
#include "findbar.h"
#include "timecolumn.h"

#include <QAccessible>
#include <QApplication>
#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QShortcut>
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

    m_repaintTimer.setSingleShot(true);
    m_repaintTimer.setInterval(RepaintIntervalMs);
    connect(&m_repaintTimer, &QTimer::timeout, this, &ContentView::flush);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (m_syncing)
            return;
        m_follow = value >= verticalScrollBar()->maximum();
        m_top = m_layout.lineAt(m_layout.firstLine() + std::uint64_t(value));
        viewport()->update();
    });

    m_timeAndPeerAction = new QAction(tr("Show time and peer"), this);
    m_timeAndPeerAction->setObjectName(QStringLiteral("ShowContentTimeAndPeerAction"));
    m_timeAndPeerAction->setCheckable(true);
    m_timeAndPeerAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
    m_timeAndPeerAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(m_timeAndPeerAction);
    connect(m_timeAndPeerAction, &QAction::toggled, this, &ContentView::setShowTimeAndPeer);

    m_findBar = new FindBar(this);
    m_findBar->hide();
    m_find = new ContentFind(this, m_findBar);
    connect(m_findBar, &FindBar::patternEdited, m_find, &ContentFind::patternEdited);
    connect(m_findBar, &FindBar::patternChanged, m_find, &ContentFind::patternChanged);
    connect(m_findBar, &FindBar::findNext, m_find, &ContentFind::next);
    connect(m_findBar, &FindBar::findPrevious, m_find, &ContentFind::previous);
    connect(m_findBar, &FindBar::closed, this, [this] {
        m_find->closed();
        m_findShown = false; // the bar is still visible while it closes
        placeFindBar();
        setFocus(Qt::OtherFocusReason);
    });
    m_saver = new ContentSaver(this);

    // The keys of Find and Save work wherever the focus is in the area, the find field too.
    // F3 in the find bar is the bar's own: the area's is for the area alone, or the two would
    // be ambiguous and neither would work.
    const auto shortcut = [this](QKeySequence keys, auto slot,
                                 Qt::ShortcutContext context = Qt::WidgetWithChildrenShortcut) {
        auto *s = new QShortcut(keys, this);
        s->setContext(context);
        connect(s, &QShortcut::activated, this, slot);
    };
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_F), [this] { openFind(); });
    shortcut(
        QKeySequence(Qt::Key_F3), [this] { findStep(false); }, Qt::WidgetShortcut);
    shortcut(
        QKeySequence(Qt::SHIFT | Qt::Key_F3), [this] { findStep(true); }, Qt::WidgetShortcut);
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_S), [this] { saveReceivedBytes(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S), [this] { saveAsShown(); });
    updateMetrics();
}

void ContentView::setShowTimeAndPeer(bool on)
{
    if (on == showsTimeAndPeer())
        return;
    // Characters are numbered with the column's width in every row: the caret, the anchor and
    // what assistive technology was told move to the same place of their rows.
    const auto moved = [this, on](std::uint64_t c) {
        if (m_store.isEmpty())
            return c;
        const std::uint64_t row = m_store.rowAt(c);
        const std::uint64_t in = c - std::min(c, m_store.rowStart(row));
        const std::uint64_t width = drelmon::TimeColumn::Width;
        m_store.setColumnWidth(on ? width : 0);
        const std::uint64_t to =
            m_store.rowStart(row) + (on ? in + width : (in > width ? in - width : 0));
        m_store.setColumnWidth(on ? 0 : width);
        return to;
    };
    const std::uint64_t caret = moved(m_cursor.caret()), anchor = moved(m_cursor.anchor());
    m_store.setColumnWidth(on ? drelmon::TimeColumn::Width : 0);
    m_cursor.select(anchor, caret);
    m_announced = m_store.endChar();
    if (m_timeAndPeerAction->isChecked() != on)
        m_timeAndPeerAction->setChecked(on);
    syncScrollBar();
    viewport()->update();
    if (QAccessible::isActive()) {
        // The whole text changed: tell assistive technology to read it again.
        QAccessibleEvent reset(this, QAccessible::TextUpdated);
        QAccessible::updateAccessibility(&reset);
    }
}

void ContentView::openFind()
{
    m_findShown = true;
    m_findBar->open();
    placeFindBar();
}

void ContentView::findStep(bool backward)
{
    // With the bar closed, F3 opens it: the result is read there.
    if (!m_findShown)
        openFind();
    else if (backward)
        m_find->previous();
    else
        m_find->next();
}

void ContentView::placeFindBar()
{
    if (!m_findShown) {
        setViewportMargins(0, 0, 0, 0);
        return;
    }
    const int h = m_findBar->sizeHint().height();
    const QRect r = contentsRect();
    setViewportMargins(0, 0, 0, h);
    const int bar = verticalScrollBar()->isVisible() ? verticalScrollBar()->width() : 0;
    m_findBar->setGeometry(r.left(), r.bottom() + 1 - h, r.width() - bar, h);
    m_findBar->raise();
}

void ContentView::selectFound(std::uint64_t start, std::uint64_t end)
{
    m_cursor.select(start, end);
    m_follow = false;
    ensureVisible(relative(end));
    ensureVisible(relative(start));
    viewport()->update();
    if (QAccessible::isActive()) {
        QAccessibleTextSelectionEvent selected(this,
                                               int(std::min<qint64>(selectionStart(), INT_MAX)),
                                               int(std::min<qint64>(selectionEnd(), INT_MAX)));
        QAccessible::updateAccessibility(&selected);
    }
}

void ContentView::saveReceivedBytes()
{
    drelmon::guarded([this] { m_saver->saveReceived(0); });
}

void ContentView::saveBytesFromPeer(std::uint32_t peer)
{
    if (peer != 0)
        drelmon::guarded([this, peer] { m_saver->saveReceived(peer); });
}

void ContentView::saveAsShown()
{
    drelmon::guarded([this] { m_saver->saveAsShown(); });
}

std::uint32_t ContentView::receivedPeerAt(const QPoint &pt) const
{
    if (m_store.isEmpty())
        return 0;
    const drelmon::ContentLayout::Line at = lineAtPoint(pt);
    if (at.row < m_store.firstRow() || at.row >= m_store.endRow())
        return 0;
    const drelmon::ContentStore::EntryView e = m_store.entry(m_store.entryOfRow(at.row));
    return e.origin.received == Origin::Received::No ? 0 : e.origin.peer;
}

ContentView::~ContentView() = default;

void ContentView::setByteLimit(std::uint64_t bytes)
{
    m_store.setByteLimit(bytes);
    appended();
}

// ---- Appending ----

void ContentView::appendLine(const QString &entry, Origin origin)
{
    m_store.appendWideLiteral(utf16(entry), origin);
    appended();
}

void ContentView::appendLiteral(QByteArrayView bytes, Origin origin)
{
    m_store.appendLiteral(std::string_view(bytes.data(), size_t(bytes.size())), origin);
    appended();
}

void ContentView::appendHex(QByteArrayView bytes, Origin origin)
{
    m_store.appendHex(std::string_view(bytes.data(), size_t(bytes.size())), origin);
    appended();
}

void ContentView::appendText(QByteArrayView bytes, bool brackets, Origin origin)
{
    m_store.appendText(std::string_view(bytes.data(), size_t(bytes.size())), brackets, origin);
    appended();
}

void ContentView::appended()
{
    // An append may trim the characters the caret and the selection are on, and a key can
    // arrive before the next repaint.
    m_cursor.keepInStore();
    if (!m_repaintTimer.isActive())
        m_repaintTimer.start();
}

void ContentView::clearLines()
{
    const bool hadText = !m_store.isEmpty();
    m_store.clear();
    m_find->cleared();
    m_cursor.keepInStore();
    m_announced = m_store.firstChar();
    m_follow = true;
    m_top = {m_store.firstRow(), 0};
    flush();
    if (hadText && QAccessible::isActive()) {
        QAccessibleTextRemoveEvent removed(this, 0, QString());
        QAccessible::updateAccessibility(&removed);
    }
}

void ContentView::flush()
{
    m_repaintTimer.stop();
    m_cursor.keepInStore();
    const std::uint64_t first = m_store.firstChar(), last = m_layout.lastPosition();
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
    std::u16string row;
    m_layout.appendRow(absRow, row);
    return QString::fromUtf16(row.data(), qsizetype(row.size()));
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
    QString out(end - start, Qt::Uninitialized);
    const std::uint64_t n = m_layout.writeText(absolute(start), absolute(end),
                                               reinterpret_cast<char16_t *>(out.data()));
    out.truncate(qsizetype(n));
    return out;
}

std::uint64_t ContentView::absolute(qint64 position) const
{
    return m_store.firstChar() + std::uint64_t(std::clamp<qint64>(position, 0, characterCount()));
}

qint64 ContentView::relative(std::uint64_t absChar) const
{
    return qint64(std::clamp(absChar, m_store.firstChar(), m_layout.lastPosition()) -
                  m_store.firstChar());
}

// ---- Caret and selection ----

qint64 ContentView::cursorPosition() const
{
    return relative(m_cursor.caret());
}

void ContentView::setCursorPosition(qint64 position, bool keepAnchor)
{
    moveCaret(absolute(position), keepAnchor);
}

qint64 ContentView::selectionStart() const
{
    return relative(m_cursor.selectionStart());
}

qint64 ContentView::selectionEnd() const
{
    return relative(m_cursor.selectionEnd());
}

void ContentView::setSelection(qint64 start, qint64 end)
{
    m_cursor.select(absolute(start), absolute(start));
    moveCaret(absolute(end), true);
}

QString ContentView::selectedText() const
{
    return textRange(selectionStart(), selectionEnd());
}

void ContentView::selectAll()
{
    m_cursor.selectAll();
    viewport()->update();
}

bool ContentView::copy() const
{
    if (!hasSelection())
        return false;
    // A selection of a full store would be over a thousand million characters: building it
    // and handing it to the clipboard would take the memory and the window for seconds.
    const qint64 length = selectionEnd() - selectionStart();
    if (length > CopyLimit) {
        drelmon::showMessage(
            tr("The selection is too large to copy (%1 characters); select less.").arg(length));
        return false;
    }
    QApplication::clipboard()->setText(selectedText());
    return true;
}

void ContentView::paste()
{
    const QString text = QApplication::clipboard()->text();
    if (!text.isEmpty())
        insertTyped(text);
}

void ContentView::moveCaret(std::uint64_t absChar, bool keepAnchor)
{
    m_cursor.moveTo(absChar, keepAnchor);
    ensureVisible(relative(m_cursor.caret()));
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
    edit(m_cursor.selectionStart(), m_cursor.selectionEnd(), normalisedBreaks(text));
}

void ContentView::edit(std::uint64_t start, std::uint64_t end, const QString &text)
{
    const QString removed =
        QAccessible::isActive() ? textRange(relative(start), relative(end)) : QString();
    const qint64 at = relative(start);
    const Origin typed{QDateTime::currentMSecsSinceEpoch(), m_store.peerId(TypedPeer)};
    m_cursor.moveTo(drelmon::replaceShownText(m_store, m_layout, start, end, utf16(text), typed));
    m_announced = m_store.endChar();
    syncScrollBar();
    ensureVisible(relative(m_cursor.caret()));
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

int ContentView::pageLines() const
{
    return std::max(1, (viewport()->height() - TopMargin) / m_lineHeight);
}

std::uint64_t ContentView::lastTopLine() const
{
    const std::uint64_t first = m_layout.firstLine(), count = m_layout.lineCount();
    const std::uint64_t page = std::uint64_t(pageLines());
    return first + (count > page ? count - page : 0);
}

std::uint64_t ContentView::topLine() const
{
    if (m_follow || m_store.isEmpty())
        return lastTopLine();
    if (m_top.row < m_store.firstRow()) // trimmed away: the oldest kept line is at the top
        return m_layout.firstLine();
    return std::min(m_layout.lineNumber(m_top), lastTopLine());
}

void ContentView::setTopLine(std::uint64_t line)
{
    const std::uint64_t last = lastTopLine();
    line = std::clamp(line, m_layout.firstLine(), last);
    m_follow = line >= last;
    m_top = m_layout.lineAt(line);
    syncScrollBar();
    viewport()->update();
}

qint64 ContentView::topRow() const
{
    if (m_store.isEmpty())
        return 0;
    return qint64(m_layout.lineAt(topLine()).row - m_store.firstRow());
}

void ContentView::syncScrollBar()
{
    m_layout.setColumns(columns());
    QScrollBar *bar = verticalScrollBar();
    m_syncing = true;
    const int page = pageLines();
    const std::uint64_t first = m_layout.firstLine();
    const std::uint64_t top = topLine();
    const int maximum = int(std::min<std::uint64_t>(lastTopLine() - first, INT_MAX));
    bar->setRange(0, maximum);
    bar->setPageStep(page);
    bar->setSingleStep(1);
    bar->setValue(int(std::min<std::uint64_t>(top - first, INT_MAX)));
    if (!m_follow)
        m_top = m_layout.lineAt(top);
    m_syncing = false;
}

std::vector<ContentView::Placed> ContentView::layoutRows() const
{
    std::vector<Placed> out;
    if (m_store.isEmpty())
        return out;
    const int height = viewport()->height();
    const drelmon::ContentLayout::Line top = m_layout.lineAt(topLine());
    qint64 y = TopMargin - qint64(top.line) * m_lineHeight;
    for (std::uint64_t r = top.row; r < m_store.endRow() && y < height; ++r) {
        const qint64 lines = qint64(m_layout.linesOfRow(r));
        out.push_back({r, y, lines});
        y += lines * m_lineHeight;
    }
    return out;
}

void ContentView::ensureVisible(qint64 position)
{
    if (m_store.isEmpty())
        return;
    const std::uint64_t line = m_layout.lineNumber(m_layout.lineOf(absolute(position)));
    const std::uint64_t top = topLine(), page = std::uint64_t(pageLines());
    if (line < top)
        setTopLine(line);
    else if (line >= top + page)
        setTopLine(line - page + 1);
}

void ContentView::scrollContentsBy(int, int)
{
    viewport()->update();
}

void ContentView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    placeFindBar();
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
    m_rowPainter.setMetrics(font(), m_cellWidth, m_lineHeight, qRound(fm.ascent()), SideMargin);
    m_rowPainter.setColours(palette());
    syncScrollBar();
    viewport()->update();
}

// ---- Painting ----

void ContentView::paintEvent(QPaintEvent *)
{
    // The layout counts screen lines for the width painted, also when the viewport changed
    // width without the area being resized (a scroll bar that came or went).
    if (m_layout.columns() != columns())
        syncScrollBar();
    QPainter p(viewport());
    const std::uint64_t selStart = m_cursor.selectionStart(), selEnd = m_cursor.selectionEnd();
    const std::vector<Placed> rows = layoutRows();
    m_marks.clear();
    if (!rows.empty())
        m_find->marks(rows.front().row, rows.back().row + 1, m_marks);
    for (const Placed &placed : rows)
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
    const qsizetype len = s.size();
    // Selected characters of the row, its line break counting as one more cell.
    const qint64 a = std::clamp<qint64>(qint64(selStart) - qint64(rowStart), 0, len + 1);
    const qint64 b = std::clamp<qint64>(qint64(selEnd) - qint64(rowStart), 0, len + 1);
    m_rowMarks.clear();
    const qint64 len1 = len + 1;
    for (const ContentFind::Range &r : m_marks) {
        const qint64 ma = std::clamp<qint64>(qint64(r.start) - qint64(rowStart), 0, len1);
        const qint64 mb = std::clamp<qint64>(qint64(r.end) - qint64(rowStart), 0, len1);
        if (ma < mb)
            m_rowMarks.push_back({ma, mb, r.current});
    }
    m_rowPainter.paint(p, s, placed.y, placed.lines, columns(), viewport()->height(), a, b,
                       m_rowMarks, int(m_layout.wrapIndent()));
}

// ---- Geometry ----

QRect ContentView::characterRect(qint64 position) const
{
    if (m_store.isEmpty()) {
        return position == 0 ? QRect(SideMargin, TopMargin, qCeil(m_cellWidth), m_lineHeight)
                             : QRect();
    }
    const std::uint64_t abs = absolute(position);
    const std::uint64_t line = m_layout.lineNumber(m_layout.lineOf(abs));
    const std::uint64_t top = topLine();
    // The lines on screen, the one cut at the bottom too.
    if (line < top || line > top + std::uint64_t(pageLines()))
        return QRect();
    const qint64 column = qint64(m_layout.columnOf(abs));
    return QRect(qRound(SideMargin + column * m_cellWidth),
                 TopMargin + int(line - top) * m_lineHeight, qCeil(m_cellWidth), m_lineHeight);
}

drelmon::ContentLayout::Line ContentView::lineAtPoint(const QPoint &pt) const
{
    const std::uint64_t top = topLine();
    const int offset = (pt.y() - TopMargin) < 0 ? -1 : (pt.y() - TopMargin) / m_lineHeight;
    const std::uint64_t line = offset < 0 ? (top > 0 ? top - 1 : 0) : top + std::uint64_t(offset);
    return m_layout.lineAt(line);
}

qint64 ContentView::positionAt(const QPoint &pt) const
{
    if (m_store.isEmpty())
        return 0;
    const qint64 column = std::max<qint64>(0, qRound((pt.x() - SideMargin) / m_cellWidth));
    return relative(m_layout.positionAt(lineAtPoint(pt), std::uint64_t(column), true));
}

qint64 ContentView::characterAt(const QPoint &pt) const
{
    if (m_store.isEmpty())
        return 0;
    // The cells as characterRect() gives them: a cell begins at its rounded left edge.
    const qint64 column = std::max<qint64>(0, qFloor((pt.x() + 0.5 - SideMargin) / m_cellWidth));
    return relative(m_layout.positionAt(lineAtPoint(pt), std::uint64_t(column)));
}

// ---- Keyboard and mouse ----

bool ContentView::event(QEvent *event)
{
    // Keys that a child (the find bar) leaves alone come up to the area; they are not the
    // area's to take unless it has the focus itself.
    const bool key = event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride;
    if (key && !takesKeys())
        return QAbstractScrollArea::event(event);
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

bool ContentView::takesKeys() const
{
    const QWidget *focus = QApplication::focusWidget();
    return !focus || focus == this;
}

void ContentView::keyPressEvent(QKeyEvent *event)
{
    if (!takesKeys()) {
        event->ignore();
        return;
    }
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
        if (copy())
            insertTyped(QString());
        return;
    }
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    const bool ctrl = event->modifiers() & Qt::ControlModifier;
    if (!m_store.isEmpty()) {
        const std::uint64_t caret = m_cursor.caret();
        const int page = pageLines();
        switch (event->key()) {
        case Qt::Key_Left:
            moveCaret(m_cursor.left(), shift);
            return;
        case Qt::Key_Right:
            moveCaret(m_cursor.right(), shift);
            return;
        case Qt::Key_Up:
            moveCaret(m_cursor.vertical(-1), shift);
            return;
        case Qt::Key_Down:
            moveCaret(m_cursor.vertical(1), shift);
            return;
        case Qt::Key_PageUp:
            moveCaret(m_cursor.vertical(-page), shift);
            return;
        case Qt::Key_PageDown:
            moveCaret(m_cursor.vertical(page), shift);
            return;
        case Qt::Key_Home:
            moveCaret(ctrl ? m_cursor.documentStart() : m_cursor.lineHome(), shift);
            return;
        case Qt::Key_End:
            moveCaret(ctrl ? m_cursor.documentEnd() : m_cursor.lineEnd(), shift);
            return;
        case Qt::Key_Backspace:
            if (hasSelection())
                insertTyped(QString());
            else if (caret > m_store.firstChar())
                edit(caret - 1, caret, QString());
            return;
        case Qt::Key_Delete:
            if (hasSelection())
                insertTyped(QString());
            else if (caret < m_layout.lastPosition())
                edit(caret, caret + 1, QString());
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
    m_cursor.moveTo(absolute(positionAt(pt)), true);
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
    m_cursor.select(m_store.rowStart(row) + std::uint64_t(from), m_store.rowStart(row));
    moveCaret(m_store.rowStart(row) + std::uint64_t(to), true);
}

void ContentView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    QAction *copyAction = menu.addAction(tr("Copy"), this, [this] { copy(); });
    copyAction->setEnabled(hasSelection());
    copyAction->setShortcut(QKeySequence::Copy);
    QAction *all = menu.addAction(tr("Select All"), this, &ContentView::selectAll);
    all->setShortcut(QKeySequence::SelectAll);
    menu.addSeparator();
    menu.addAction(m_timeAndPeerAction);
    menu.addSeparator();
    QAction *received =
        menu.addAction(tr("Save received bytes\u2026"), this, &ContentView::saveReceivedBytes);
    received->setObjectName(QStringLiteral("SaveReceivedAction"));
    received->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    const QPoint at = viewport()->mapFromGlobal(event->globalPos());
    const std::uint32_t peer = receivedPeerAt(at);
    QAction *fromPeer = menu.addAction(tr("Save bytes from this peer\u2026"), this,
                                       [this, peer] { saveBytesFromPeer(peer); });
    fromPeer->setObjectName(QStringLiteral("SavePeerAction"));
    fromPeer->setEnabled(peer != 0);
    QAction *shown = menu.addAction(tr("Save as shown\u2026"), this, &ContentView::saveAsShown);
    shown->setObjectName(QStringLiteral("SaveShownAction"));
    shown->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    for (QAction *a : {received, fromPeer, shown})
        a->setEnabled(a->isEnabled() && !m_saver->isRunning());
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
