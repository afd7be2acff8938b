#pragma once

// What the Content area's accessible interface asks of the area: the text as shown, a range at
// a time, the caret and the selection, where a character is drawn and which one is under a
// point (in the area's viewport), scrolling a position on screen, and edits through the same
// path as typing. Positions count from the first kept character, rows joined by one line
// break; the store is read for where a row begins and ends.
//
// The area implements it, so that the accessible interface knows the area only through this.
// GUI thread only.

#include <QRect>
#include <QString>

namespace drelmon {
class ContentStore;
} // namespace drelmon

class QPoint;

class AccessibleContentText
{
public:
    virtual ~AccessibleContentText() = default;

    virtual qint64 characterCount() const = 0;
    virtual QString textRange(qint64 start, qint64 end) const = 0;
    virtual const drelmon::ContentStore &store() const = 0;

    virtual qint64 cursorPosition() const = 0;
    virtual void setCursorPosition(qint64 position, bool keepAnchor) = 0;
    virtual bool hasSelection() const = 0;
    virtual qint64 selectionStart() const = 0;
    virtual qint64 selectionEnd() const = 0;
    virtual void setSelection(qint64 start, qint64 end) = 0;
    virtual void replaceText(qint64 start, qint64 end, const QString &text) = 0;

    // Viewport coordinates; an empty rectangle when the character is not on screen.
    virtual QRect characterRect(qint64 position) const = 0;
    virtual qint64 characterAt(const QPoint &viewportPoint) const = 0;
    virtual void ensureVisible(qint64 position) = 0;
};
