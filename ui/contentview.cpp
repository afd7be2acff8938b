#include "contentview.h"

#include "contentaccessible.h"
#include "contentedit.h"
#include "contentfind.h"
#include "contentsave.h"
#include "dialogs.h"
#include "findbar.h"
#include "focusframe.h"

#include <QAccessible>
#include <QApplication>
#include <QAction>
#include <QClipboard>
#include <QDateTime>
#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QShortcut>
#include <QtMath>

#include <algorithm>

namespace {

// Used for painting, for the column count and for both ways of turning a point into a column; a
// different value in one of them would put clicks beside the characters shown.
constexpr int SideMargin = 3;
constexpr int TopMargin = 1;
// Assistive technology is told the text of one repaint batch up to this many characters, the
// newest ones, so that a flood does not turn into one huge string per batch.
constexpr qsizetype AnnouncedChars = 64 * 1024;

// The view borrows the string's buffer, so it holds only while the string lives unchanged; callers
// pass it straight into a call and do not keep it.
std::u16string_view utf16(const QString &s)
{
    return {reinterpret_cast<const char16_t *>(s.utf16()), size_t(s.size())};
}

// Line breaks of pasted or typed text, as the rows of an edit take them.
QString normalisedBreaks(QString text)
{
    // Pairs go first: "a\r\nb" becomes one break, where replacing the lone "\r" first would leave
    // two and an empty row between.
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
        m_window.setTopLine(m_layout.firstLine() + std::uint64_t(value));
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
    m_find = new ContentFind(this, m_layout, *this, m_findBar);
    connect(m_findBar, &FindBar::patternEdited, m_find, &ContentFind::patternEdited);
    connect(m_findBar, &FindBar::patternChanged, m_find, &ContentFind::patternChanged);
    connect(m_findBar, &FindBar::resultChanged, this, &ContentView::placeFindBar);
    connect(m_findBar, &FindBar::findNext, m_find, &ContentFind::next);
    connect(m_findBar, &FindBar::findPrevious, m_find, &ContentFind::previous);
    connect(m_findBar, &FindBar::closed, this, [this] {
        m_find->closed();
        m_findShown = false; // the bar is still visible while it closes
        placeFindBar();
        setFocus(Qt::OtherFocusReason);
    });
    m_saver = new ContentSaver(this, m_store, m_layout);
    connect(m_saver, &ContentSaver::statusChanged, this, &ContentView::placeFindBar);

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
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_L), [this] { clearLines(); });
    updateMetrics();
}

void ContentView::setShowTimeAndPeer(bool on)
{
    if (on == showsTimeAndPeer())
        return;
    // The whole text changes; assistive technology is given the old and the new text up to
    // the same bound as the text of an append.
    const bool reader = QAccessible::isActive();
    const QString before = reader ? textRange(0, AnnouncedChars) : QString();
    m_window.setTimeColumn(on);
    m_announced = m_layout.endPosition();
    if (m_timeAndPeerAction->isChecked() != on)
        m_timeAndPeerAction->setChecked(on);
    syncScrollBar();
    viewport()->update();
    if (reader) {
        QAccessibleTextUpdateEvent changed(this, 0, before, textRange(0, AnnouncedChars));
        QAccessible::updateAccessibility(&changed);
    }
}

void ContentView::openFind()
{
    // Set before placeFindBar(), which goes by this flag and would otherwise give the bar no room.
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
    // The bars under the rows, from the bottom up: the find bar, then the save's status line.
    const QRect r = contentsRect();
    const int bar = verticalScrollBar()->isVisible() ? verticalScrollBar()->width() : 0;
    const int w = r.width() - bar;
    int bottom = r.bottom() + 1;
    const auto place = [&](QWidget *widget) {
        const int h =
            widget->hasHeightForWidth() ? widget->heightForWidth(w) : widget->sizeHint().height();
        bottom -= h;
        widget->setGeometry(r.left(), bottom, w, h);
        widget->raise();
    };
    if (m_findShown)
        place(m_findBar);
    if (m_saver && m_saver->statusLabel()->isVisibleTo(this))
        place(m_saver->statusLabel());
    setViewportMargins(0, 0, 0, r.bottom() + 1 - bottom);
}

std::uint64_t ContentView::caretPosition() const
{
    return m_window.cursor().caret();
}

void ContentView::selectRange(std::uint64_t start, std::uint64_t end)
{
    m_window.selectRange(start, end);
    syncScrollBar();
    viewport()->update();
    if (QAccessible::isActive()) {
        QAccessibleTextSelectionEvent selected(this,
                                               int(std::min<qint64>(selectionStart(), INT_MAX)),
                                               int(std::min<qint64>(selectionEnd(), INT_MAX)));
        QAccessible::updateAccessibility(&selected);
    }
}

void ContentView::requestRepaint()
{
    viewport()->update();
}

void ContentView::saveReceivedBytes()
{
    drelmon::guarded([this] { m_saver->saveReceived(0); });
}

void ContentView::saveBytesFromPeer(std::uint32_t peer)
{
    // Peer 0 would mean the bytes of every peer to the saver, so it is stopped here.
    if (peer != 0)
        drelmon::guarded([this, peer] { m_saver->saveReceived(peer); });
}

void ContentView::saveAsShown()
{
    drelmon::guarded([this] { m_saver->saveAsShown(); });
}

// Gives 0 when there is no received entry at the point: an empty store, a row outside the kept
// ones, or an entry that was not received, such as typed text. The context menu disables its
// per-peer item on 0.
std::uint32_t ContentView::receivedPeerAt(const QPoint &pt) const
{
    if (m_store.isEmpty())
        return 0;
    const drelmon::ContentLayout::Line at = lineAtPoint(pt);
    // The row is checked before it is used to look up an entry, because a point can lie above or
    // below the kept text.
    if (at.row < m_store.firstRow() || at.row >= m_store.endRow())
        return 0;
    const drelmon::ContentStore::EntryView e = m_store.entry(m_store.entryOfRow(at.row));
    return e.origin.received == Origin::Received::No ? 0 : e.origin.peer;
}

ContentView::~ContentView() = default;

void ContentView::setByteLimit(std::uint64_t bytes)
{
    m_store.setByteLimit(bytes);
    // A new limit is handled like an append: the caret is brought back into the kept text and a
    // repaint is due.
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

char *ContentView::reserveHex(qsizetype size)
{
    return m_store.reserveHex(size_t(std::max<qsizetype>(size, 0)));
}

std::shared_ptr<const char[]> ContentView::commitHex(qsizetype count, Origin origin)
{
    const std::uint64_t entries = m_store.endEntry();
    m_store.commitHex(size_t(std::max<qsizetype>(count, 0)), origin);
    appended();
    return m_store.endEntry() > entries ? m_store.shareBytes(m_store.endEntry() - 1) : nullptr;
}

char *ContentView::reserveText(qsizetype size, qsizetype &room)
{
    std::size_t given = 0;
    char *const into = m_store.reserveText(size_t(std::max<qsizetype>(size, 0)), given);
    room = qsizetype(given);
    return into;
}

std::shared_ptr<const char[]> ContentView::commitText(qsizetype count, bool brackets, Origin origin)
{
    std::shared_ptr<const char[]> kept = m_store.shareReserved();
    m_store.commitText(size_t(std::max<qsizetype>(count, 0)), brackets, origin);
    appended();
    return kept;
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
    m_window.cursor().keepInStore();
    if (!m_repaintTimer.isActive())
        m_repaintTimer.start();
}

void ContentView::clearLines()
{
    const bool hadText = !m_store.isEmpty();
    m_store.clear();
    m_find->cleared();
    m_window.cursor().keepInStore();
    m_announced = m_layout.firstPosition();
    m_window.followEnd();
    flush();
    if (hadText && QAccessible::isActive()) {
        QAccessibleTextRemoveEvent removed(this, 0, QString());
        QAccessible::updateAccessibility(&removed);
    }
}

void ContentView::flush()
{
    m_repaintTimer.stop();
    m_window.cursor().keepInStore();
    const std::uint64_t first = m_layout.firstPosition(), last = m_layout.lastPosition();
    syncScrollBar();
    viewport()->update();

    if (!QAccessible::isActive()) {
        m_announced = m_layout.endPosition();
        return;
    }
    const std::uint64_t from = std::max(m_announced, first);
    m_announced = m_layout.endPosition();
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
    // The row comes without its line break, which paintRow() adds back as an extra cell and the
    // double click treats as the end of the row.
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
    return m_store.isEmpty() ? 0 : qint64(m_layout.endPosition() - m_layout.firstPosition() - 1);
}

QString ContentView::textRange(qint64 start, qint64 end) const
{
    start = std::clamp<qint64>(start, 0, characterCount());
    // The end is held at or after the start, so a reversed range gives an empty string and not a
    // negative length.
    end = std::clamp<qint64>(end, start, characterCount());
    QString out(end - start, Qt::Uninitialized);
    // The text is written straight into the string's own uninitialised buffer, then cut to the
    // count written, so no unset characters are returned.
    const std::uint64_t n = m_layout.writeText(absolute(start), absolute(end),
                                               reinterpret_cast<char16_t *>(out.data()));
    out.truncate(qsizetype(n));
    return out;
}

std::uint64_t ContentView::absolute(qint64 position) const
{
    return m_layout.firstPosition() +
           std::uint64_t(std::clamp<qint64>(position, 0, characterCount()));
}

qint64 ContentView::relative(std::uint64_t absChar) const
{
    return qint64(std::clamp(absChar, m_layout.firstPosition(), m_layout.lastPosition()) -
                  m_layout.firstPosition());
}

// ---- Caret and selection ----

qint64 ContentView::cursorPosition() const
{
    return relative(m_window.cursor().caret());
}

void ContentView::setCursorPosition(qint64 position, bool keepAnchor)
{
    moveCaret(absolute(position), keepAnchor);
}

qint64 ContentView::selectionStart() const
{
    return relative(m_window.cursor().selectionStart());
}

qint64 ContentView::selectionEnd() const
{
    return relative(m_window.cursor().selectionEnd());
}

void ContentView::setSelection(qint64 start, qint64 end)
{
    m_window.cursor().select(absolute(start), absolute(start));
    moveCaret(absolute(end), true);
}

QString ContentView::selectedText() const
{
    return textRange(selectionStart(), selectionEnd());
}

void ContentView::selectAll()
{
    m_window.cursor().selectAll();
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
    // Empty text must not get further: insertTyped() would take it as a request to delete the
    // selection.
    if (!text.isEmpty())
        insertTyped(text);
}

void ContentView::caretKey(drelmon::ContentWindow::CaretKey key, bool keepAnchor)
{
    moveCaret(m_window.target(key), keepAnchor);
}

void ContentView::moveCaret(std::uint64_t absChar, bool keepAnchor)
{
    m_window.moveCaret(absChar, keepAnchor);
    syncScrollBar();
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
    edit(m_window.cursor().selectionStart(), m_window.cursor().selectionEnd(),
         normalisedBreaks(text));
}

void ContentView::edit(std::uint64_t start, std::uint64_t end, const QString &text)
{
    const QString removed =
        QAccessible::isActive() ? textRange(relative(start), relative(end)) : QString();
    const qint64 at = relative(start);
    const Origin typed{QDateTime::currentMSecsSinceEpoch(), m_store.peerId(TypedPeer)};
    m_window.cursor().moveTo(
        drelmon::replaceShownText(m_store, m_layout, start, end, utf16(text), typed));
    m_announced = m_layout.endPosition();
    syncScrollBar();
    m_window.ensureVisible(m_window.cursor().caret());
    syncScrollBar();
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
    // A viewport of 806 pixels less 3 on each side, with cells 8 wide, holds 100 columns. At least
    // one is given, however narrow the area is.
    return std::max(1, int(width / m_cellWidth));
}

int ContentView::pageLines() const
{
    // Counts whole lines: 205 pixels less the margin of 1, at 20 a line, give 10, and the line cut
    // at the bottom is not counted.
    return std::max(1, (viewport()->height() - TopMargin) / m_lineHeight);
}

qint64 ContentView::topRow() const
{
    if (m_store.isEmpty())
        return 0;
    return qint64(m_layout.lineAt(m_window.topLine()).row - m_store.firstRow());
}

void ContentView::syncScrollBar()
{
    m_layout.setColumns(columns());
    QScrollBar *bar = verticalScrollBar();
    m_syncing = true;
    const int page = pageLines();
    m_window.setPageLines(page);
    const std::uint64_t first = m_layout.firstLine();
    const std::uint64_t top = m_window.topLine();
    const int maximum = int(std::min<std::uint64_t>(m_window.lastTopLine() - first, INT_MAX));
    bar->setRange(0, maximum);
    bar->setPageStep(page);
    bar->setSingleStep(1);
    bar->setValue(int(std::min<std::uint64_t>(top - first, INT_MAX)));
    m_window.settle();
    m_syncing = false;
}

std::vector<ContentView::Placed> ContentView::layoutRows() const
{
    std::vector<Placed> out;
    if (m_store.isEmpty())
        return out;
    const int height = viewport()->height();
    const drelmon::ContentLayout::Line top = m_layout.lineAt(m_window.topLine());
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
    m_window.ensureVisible(absolute(position));
    syncScrollBar();
    viewport()->update();
}

void ContentView::scrollContentsBy(int, int)
{
    // The distances passed in are in lines, the unit of the bar, not pixels, so nothing is shifted
    // and the whole viewport is painted again.
    viewport()->update();
}

void ContentView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    // Before the scroll bar, as the room for the find bar changes the viewport height that the
    // page is counted from.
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
    // One width serves every character, so columns can be multiplied out; it stays fractional here
    // and is rounded only where a pixel is needed.
    m_cellWidth = fm.horizontalAdvance(QLatin1Char('M'));
    // Page and hit-test calculations divide by the line height, so it is kept at 1 or more.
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
    const std::uint64_t selStart = m_window.cursor().selectionStart();
    const std::uint64_t selEnd = m_window.cursor().selectionEnd();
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
    const std::uint64_t rowStart = m_layout.rowStart(placed.row);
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
    const drelmon::ContentLayout::Wrap w = m_layout.wrapOfRow(placed.row);
    m_rowPainter.paint(p, s, placed.y, placed.lines,
                       {qint64(w.first), qint64(w.next), qint64(w.indent)}, viewport()->height(), a,
                       b, m_rowMarks);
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
    const std::uint64_t top = m_window.topLine();
    // The lines on screen, the one cut at the bottom too.
    if (line < top || line > top + std::uint64_t(pageLines()))
        return QRect();
    const qint64 column = qint64(m_layout.columnOf(abs));
    return QRect(qRound(SideMargin + column * m_cellWidth),
                 TopMargin + int(line - top) * m_lineHeight, qCeil(m_cellWidth), m_lineHeight);
}

drelmon::ContentLayout::Line ContentView::lineAtPoint(const QPoint &pt) const
{
    const std::uint64_t top = m_window.topLine();
    const int offset = (pt.y() - TopMargin) < 0 ? -1 : (pt.y() - TopMargin) / m_lineHeight;
    const std::uint64_t line = offset < 0 ? (top > 0 ? top - 1 : 0) : top + std::uint64_t(offset);
    return m_layout.lineAt(line);
}

qint64 ContentView::positionAt(const QPoint &pt) const
{
    if (m_store.isEmpty())
        return 0;
    // Picks the nearest gap between characters, where a caret goes. With cells 8 wide, x = 10 is 7
    // / 8 of the first cell and rounds to 1, after that character.
    const qint64 column = std::max<qint64>(0, qRound((pt.x() - SideMargin) / m_cellWidth));
    return relative(m_layout.positionAt(lineAtPoint(pt), std::uint64_t(column), true));
}

// Finds the character whose cell holds the point, so it rounds down where positionAt() goes to the
// nearer gap. The half pixel matches rounded edges: with cells 7.4 wide the second begins at 10,
// and x = 10 gives 7.5 / 7.4, column 1, where 7 / 7.4 would still give 0.
qint64 ContentView::characterAt(const QPoint &pt) const
{
    if (m_store.isEmpty())
        return 0;
    // The cells as characterRect() gives them: a cell begins at its rounded left edge.
    const qint64 column = std::max<qint64>(0, qFloor((pt.x() + 0.5 - SideMargin) / m_cellWidth));
    return relative(m_layout.positionAt(lineAtPoint(pt), std::uint64_t(column)));
}
