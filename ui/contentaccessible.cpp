/*
 * Presents a ContentView to Qt's accessibility framework as editable text. The factory registered
 * by install() lets Qt build the interface, and interface_cast then hands out its text and editing
 * sides. The object keeps no text or selection of its own: queries and edits are passed to the
 * view, whose offsets count from the first kept character. The three text-by-boundary queries
 * share pieceAt, which settles the range before the text is fetched.
 */
#include "contentaccessible.h"

#include "contentview.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <climits>

namespace {

// Qt offers the factory an object together with a class name. Returning null leaves the object to
// other factories, and the widget check comes before the cast because the name alone says nothing
// about the pointer.
QAccessibleInterface *contentFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("ContentView") && object && object->isWidgetType())
        return new ContentAccessible(static_cast<ContentView *>(object));
    return nullptr;
}

// The view counts in 64 bits but Qt's interface in int, so larger values are pinned rather than
// wrapped: 3,000,000,000 becomes 2,147,483,647, and a negative value becomes 0.
int clampInt(qint64 v)
{
    return int(std::clamp<qint64>(v, 0, INT_MAX));
}

} // namespace

ContentAccessible::ContentAccessible(ContentView *view)
    : QAccessibleWidget(view, QAccessible::EditableText)
{}

void ContentAccessible::install()
{
    // The static is initialised once, so repeated calls register the factory a single time; the
    // comma expression merely gives the initialiser a value.
    static const bool installed = (QAccessible::installFactory(contentFactory), true);
    Q_UNUSED(installed);
}

ContentView *ContentAccessible::view() const
{
    // The cast holds because the constructor accepts nothing but a ContentView.
    return static_cast<ContentView *>(widget());
}

// The result travels as a void pointer, so each branch must first cast to the exact base asked
// for: with several bases these lie at different addresses within the object.
void *ContentAccessible::interface_cast(QAccessible::InterfaceType type)
{
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    if (type == QAccessible::EditableTextInterface)
        return static_cast<QAccessibleEditableTextInterface *>(this);
    return QAccessibleWidget::interface_cast(type);
}

QAccessible::State ContentAccessible::state() const
{
    QAccessible::State s = QAccessibleWidget::state();
    s.editable = true;
    s.multiLine = true;
    s.selectableText = true;
    s.focusable = true;
    return s;
}

QString ContentAccessible::text(QAccessible::Text t) const
{
    // The value is the whole text; readers ask for ranges through the text interface instead.
    if (t == QAccessible::Value)
        return QString();
    return QAccessibleWidget::text(t);
}

void ContentAccessible::selection(int selectionIndex, int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = 0;
    // An unknown index or a missing selection reports the empty range 0, 0 set above.
    if (selectionIndex != 0 || !view()->hasSelection())
        return;
    *startOffset = clampInt(view()->selectionStart());
    *endOffset = clampInt(view()->selectionEnd());
}

int ContentAccessible::selectionCount() const
{
    return view()->hasSelection() ? 1 : 0;
}

void ContentAccessible::addSelection(int startOffset, int endOffset)
{
    // The area has one selection; a new one takes its place.
    view()->setSelection(startOffset, endOffset);
}

void ContentAccessible::removeSelection(int selectionIndex)
{
    // The caret is set to where it already stands, so this relies on setCursorPosition to drop the
    // selection.
    if (selectionIndex == 0)
        view()->setCursorPosition(view()->cursorPosition());
}

void ContentAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    if (selectionIndex == 0)
        view()->setSelection(startOffset, endOffset);
}

int ContentAccessible::cursorPosition() const
{
    return clampInt(view()->cursorPosition());
}

void ContentAccessible::setCursorPosition(int position)
{
    view()->setCursorPosition(position);
}

QString ContentAccessible::text(int startOffset, int endOffset) const
{
    return view()->textRange(startOffset, endOffset);
}

int ContentAccessible::characterCount() const
{
    return clampInt(view()->characterCount());
}

// Finds the half-open range [start, end) of the piece holding offset. Both outputs are set on
// every path, which the callers rely on.
void ContentAccessible::pieceAt(int offset, QAccessible::TextBoundaryType type, int *start,
                                int *end) const
{
    const qint64 count = view()->characterCount();
    // The count itself is a valid offset, the caret's place after the last character.
    const qint64 at = std::clamp<qint64>(offset, 0, count);
    if (type == QAccessible::NoBoundary) {
        *start = 0;
        *end = clampInt(count);
        return;
    }
    // With 10 characters, offset 3 gives [3, 4) and offset 10 the empty [10, 10).
    if (type == QAccessible::CharBoundary) {
        *start = clampInt(at);
        *end = clampInt(std::min(at + 1, count));
        return;
    }
    // The row around offset: from after the previous line break to the next one.
    const drelmon::ContentStore &store = view()->store();
    if (store.isEmpty()) {
        *start = *end = 0;
        return;
    }
    // The store numbers characters absolutely, so firstChar is added for the lookup and taken off
    // the result: with firstChar 1000, offset 25 is looked up as 1025, and a row starting at 1020
    // starts at 20 here.
    const std::uint64_t row = store.rowAt(store.firstChar() + std::uint64_t(at));
    const qint64 rowStart = qint64(store.rowStart(row) - store.firstChar());
    const qint64 rowEnd = rowStart + qint64(store.rowLength(row));
    // Every remaining type except word and sentence gets the whole row. A row of 5 characters
    // starting at 20 gives [20, 26), unless the text ends before the break.
    if (type != QAccessible::WordBoundary && type != QAccessible::SentenceBoundary) {
        *start = clampInt(rowStart);
        *end = clampInt(std::min(rowEnd + 1, count)); // a line includes its break
        return;
    }
    // Only this row is fetched, without its break, so words and sentences never run across rows.
    const QString line = view()->textRange(rowStart, rowEnd);
    QTextBoundaryFinder finder(type == QAccessible::WordBoundary ? QTextBoundaryFinder::Word
                                                                 : QTextBoundaryFinder::Sentence,
                               line);
    // An offset on the row's break lies past the fetched text and is brought back to its end.
    const qsizetype local = std::min<qsizetype>(qsizetype(at - rowStart), line.size());
    finder.setPosition(local);
    // In "ab cd", offset 4 is inside "cd": the search back gives 3 and the one forward 5. An
    // offset already on a boundary starts its own piece.
    qsizetype from = finder.isAtBoundary() ? local : finder.toPreviousBoundary();
    if (from < 0)
        from = 0;
    // The search back may have moved the finder, so it is put back before looking forward.
    finder.setPosition(local);
    qsizetype to = finder.toNextBoundary();
    if (to < 0)
        to = line.size();
    *start = clampInt(rowStart + from);
    *end = clampInt(rowStart + to);
}

QString ContentAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                        int *startOffset, int *endOffset) const
{
    pieceAt(offset, boundaryType, startOffset, endOffset);
    return text(*startOffset, *endOffset);
}

QString ContentAccessible::textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                            int *startOffset, int *endOffset) const
{
    int s = 0, e = 0;
    pieceAt(offset, boundaryType, &s, &e);
    // Nothing comes before a piece that starts the text, and s - 1 would be negative.
    if (s == 0) {
        *startOffset = *endOffset = 0;
        return QString();
    }
    // The character just before this piece belongs to the previous one: in "ab" and "cd" on two
    // lines, offset 4 gives a line starting at 3, and offset 2 then finds [0, 3).
    pieceAt(s - 1, boundaryType, startOffset, endOffset);
    return text(*startOffset, *endOffset);
}

QString ContentAccessible::textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                           int *startOffset, int *endOffset) const
{
    int s = 0, e = 0;
    pieceAt(offset, boundaryType, &s, &e);
    // The end is exclusive, so e is already the next piece's first character. At the end of the
    // text, or after an empty piece, both offsets become the character count.
    if (e >= characterCount() || e == s) {
        *startOffset = *endOffset = characterCount();
        return QString();
    }
    pieceAt(e, boundaryType, startOffset, endOffset);
    return text(*startOffset, *endOffset);
}

QRect ContentAccessible::characterRect(int offset) const
{
    const QRect r = view()->characterRect(offset);
    // A null rectangle is returned as it is, since mapping it would turn it into a real place on
    // the screen.
    if (r.isNull())
        return QRect();
    return QRect(view()->viewport()->mapToGlobal(r.topLeft()), r.size());
}

int ContentAccessible::offsetAtPoint(const QPoint &point) const
{
    const QPoint local = view()->viewport()->mapFromGlobal(point);
    // A point outside the viewport has no character, told apart from offset 0 by -1.
    if (!view()->viewport()->rect().contains(local))
        return -1;
    return clampInt(view()->characterAt(local));
}

void ContentAccessible::scrollToSubstring(int startIndex, int endIndex)
{
    // The start is made visible last, so it wins when the range is too long to fit in the area.
    view()->ensureVisible(endIndex);
    view()->ensureVisible(startIndex);
}

QString ContentAccessible::attributes(int offset, int *startOffset, int *endOffset) const
{
    // One font and colour throughout.
    Q_UNUSED(offset);
    *startOffset = 0;
    *endOffset = characterCount();
    return QString();
}

void ContentAccessible::deleteText(int startOffset, int endOffset)
{
    // Deleting is replacing with nothing, just as inserting below is replacing an empty range.
    view()->replaceText(startOffset, endOffset, QString());
}

void ContentAccessible::insertText(int offset, const QString &text)
{
    view()->replaceText(offset, offset, text);
}

void ContentAccessible::replaceText(int startOffset, int endOffset, const QString &text)
{
    view()->replaceText(startOffset, endOffset, text);
}
