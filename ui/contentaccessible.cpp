#include "contentaccessible.h"

#include "accessiblecontenttext.h"
#include "contentstore.h"

#include <QAbstractScrollArea>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <climits>

namespace {

QAccessibleInterface *contentFactory(const QString &className, QObject *object)
{
    if (className != QLatin1String("ContentView") || !object || !object->isWidgetType())
        return nullptr;
    auto *text = dynamic_cast<AccessibleContentText *>(object);
    return text ? new ContentAccessible(static_cast<QWidget *>(object), text) : nullptr;
}

// The view counts in 64 bits but Qt's interface in int, so larger values are pinned rather than
// wrapped: 3,000,000,000 becomes 2,147,483,647, and a negative value becomes 0.
int clampInt(qint64 v)
{
    return int(std::clamp<qint64>(v, 0, INT_MAX));
}

} // namespace

ContentAccessible::ContentAccessible(QWidget *widget, AccessibleContentText *text)
    : QAccessibleWidget(widget, QAccessible::EditableText), m_text(text)
{}

void ContentAccessible::install()
{
    // The static is initialised once, so repeated calls register the factory a single time; the
    // comma expression merely gives the initialiser a value.
    static const bool installed = (QAccessible::installFactory(contentFactory), true);
    Q_UNUSED(installed);
}

QWidget *ContentAccessible::viewport() const
{
    auto *area = qobject_cast<QAbstractScrollArea *>(widget());
    return area ? area->viewport() : widget();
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
    if (selectionIndex != 0 || !m_text->hasSelection())
        return;
    *startOffset = clampInt(m_text->selectionStart());
    *endOffset = clampInt(m_text->selectionEnd());
}

int ContentAccessible::selectionCount() const
{
    return m_text->hasSelection() ? 1 : 0;
}

void ContentAccessible::addSelection(int startOffset, int endOffset)
{
    // The area has one selection; a new one takes its place.
    m_text->setSelection(startOffset, endOffset);
}

void ContentAccessible::removeSelection(int selectionIndex)
{
    if (selectionIndex == 0)
        m_text->setCursorPosition(m_text->cursorPosition(), false);
}

void ContentAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    if (selectionIndex == 0)
        m_text->setSelection(startOffset, endOffset);
}

int ContentAccessible::cursorPosition() const
{
    return clampInt(m_text->cursorPosition());
}

void ContentAccessible::setCursorPosition(int position)
{
    m_text->setCursorPosition(position, false);
}

QString ContentAccessible::text(int startOffset, int endOffset) const
{
    return m_text->textRange(startOffset, endOffset);
}

int ContentAccessible::characterCount() const
{
    return clampInt(m_text->characterCount());
}

void ContentAccessible::pieceAt(int offset, QAccessible::TextBoundaryType type, int *start,
                                int *end) const
{
    const qint64 count = m_text->characterCount();
    const qint64 at = std::clamp<qint64>(offset, 0, count);
    if (type == QAccessible::NoBoundary) {
        *start = 0;
        *end = clampInt(count);
        return;
    }
    if (type == QAccessible::CharBoundary) {
        *start = clampInt(at);
        *end = clampInt(std::min(at + 1, count));
        return;
    }
    // The row around offset: from after the previous line break to the next one.
    const drelmon::ContentStore &store = m_text->store();
    if (store.isEmpty()) {
        *start = *end = 0;
        return;
    }
    const std::uint64_t row = store.rowAt(store.firstChar() + std::uint64_t(at));
    const qint64 rowStart = qint64(store.rowStart(row) - store.firstChar());
    const qint64 rowEnd = rowStart + qint64(store.rowLength(row));
    if (type != QAccessible::WordBoundary && type != QAccessible::SentenceBoundary) {
        *start = clampInt(rowStart);
        *end = clampInt(std::min(rowEnd + 1, count)); // a line includes its break
        return;
    }
    const QString line = m_text->textRange(rowStart, rowEnd);
    QTextBoundaryFinder finder(type == QAccessible::WordBoundary ? QTextBoundaryFinder::Word
                                                                 : QTextBoundaryFinder::Sentence,
                               line);
    const qsizetype local = std::min<qsizetype>(qsizetype(at - rowStart), line.size());
    finder.setPosition(local);
    qsizetype from = finder.isAtBoundary() ? local : finder.toPreviousBoundary();
    if (from < 0)
        from = 0;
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
    const QRect r = m_text->characterRect(offset);
    if (r.isNull())
        return QRect();
    return QRect(viewport()->mapToGlobal(r.topLeft()), r.size());
}

int ContentAccessible::offsetAtPoint(const QPoint &point) const
{
    const QPoint local = viewport()->mapFromGlobal(point);
    if (!viewport()->rect().contains(local))
        return -1;
    return clampInt(m_text->characterAt(local));
}

void ContentAccessible::scrollToSubstring(int startIndex, int endIndex)
{
    m_text->ensureVisible(endIndex);
    m_text->ensureVisible(startIndex);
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
    m_text->replaceText(startOffset, endOffset, QString());
}

void ContentAccessible::insertText(int offset, const QString &text)
{
    m_text->replaceText(offset, offset, text);
}

void ContentAccessible::replaceText(int startOffset, int endOffset, const QString &text)
{
    m_text->replaceText(startOffset, endOffset, text);
}
