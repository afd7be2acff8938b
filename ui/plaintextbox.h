#pragma once

// A plain text box that survives what Qt 6.4.2's own text control does not: an insert from an
// offer with no formats at all. Qt reads the first entry of the offer's format list without
// asking whether there is one, and the clipboard hands out exactly such an offer when nothing
// has been copied since logging in or the program that owned the copy has quit; a paste then
// kills the window. Every way into the text (Ctrl+V, Shift+Insert, the context menu's Paste,
// the selection's middle-click paste, a drop) passes through the two checks here first.
//
// GUI thread only, as every widget.

#include <QPlainTextEdit>

class PlainTextBox : public QPlainTextEdit
{
    Q_OBJECT
public:
    explicit PlainTextBox(QWidget *parent = nullptr);

protected:
    bool canInsertFromMimeData(const QMimeData *source) const override;
    void insertFromMimeData(const QMimeData *source) override;
};
