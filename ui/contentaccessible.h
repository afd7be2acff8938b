#pragma once

// The Content area for screen readers, magnifiers and automation: its text, caret and
// selection, read from the store a range at a time, and edits through the same path as typing.

#include <QAccessibleWidget>

class AccessibleContentText;

class ContentAccessible : public QAccessibleWidget,
                          public QAccessibleTextInterface,
                          public QAccessibleEditableTextInterface
{
public:
    // text is widget's own: the area implements the text it is read through.
    ContentAccessible(QWidget *widget, AccessibleContentText *text);

    // Makes Qt build this interface for every Content area (a ContentView); called by the area.
    static void install();

    void *interface_cast(QAccessible::InterfaceType type) override;
    QAccessible::State state() const override;
    QString text(QAccessible::Text t) const override;

    // QAccessibleTextInterface
    void selection(int selectionIndex, int *startOffset, int *endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                             int *startOffset, int *endOffset) const override;
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                            int *startOffset, int *endOffset) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                         int *endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint &point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int *startOffset, int *endOffset) const override;

    // QAccessibleEditableTextInterface
    void deleteText(int startOffset, int endOffset) override;
    void insertText(int offset, const QString &text) override;
    void replaceText(int startOffset, int endOffset, const QString &text) override;

private:
    // The piece of text around offset that a boundary type names, found within its row
    // (a row is a line and a paragraph here), so that no query renders the whole store.
    void pieceAt(int offset, QAccessible::TextBoundaryType type, int *start, int *end) const;
    // The area's viewport, where characterRect() and characterAt() count.
    QWidget *viewport() const;

    AccessibleContentText *m_text;
};
