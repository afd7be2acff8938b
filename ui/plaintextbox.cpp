#include "plaintextbox.h"

#include <QMimeData>

PlainTextBox::PlainTextBox(QWidget *parent) : QPlainTextEdit(parent) {}

bool PlainTextBox::canInsertFromMimeData(const QMimeData *source) const
{
    // Qt asks this of a drag before it is dropped, and reads the offer without a check.
    return source && QPlainTextEdit::canInsertFromMimeData(source);
}

void PlainTextBox::insertFromMimeData(const QMimeData *source)
{
    if (!source)
        return;
    if (source->formats().isEmpty()) {
        // Nothing Qt's code could read safely. An offer that answers for text without listing
        // it still gets its text in, as a plain offer of that text alone.
        if (!source->hasText())
            return;
        QMimeData text;
        text.setText(source->text());
        QPlainTextEdit::insertFromMimeData(&text);
        return;
    }
    QPlainTextEdit::insertFromMimeData(source);
}
