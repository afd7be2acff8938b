#pragma once

#include <QString>

#include <functional>

class QWidget;

// The file dialog that asks where to save, through a seam that tests replace so that nothing
// modal ever blocks them (as the message boxes of dialogs.h).

namespace drelmon {

// Returns the chosen path, or an empty string when the user cancelled.
using SaveFileNameSink =
    std::function<QString(QWidget *parent, const QString &caption, const QString &suggested)>;

// Replaces the dialog (an empty sink restores it). Returns the previous sink.
SaveFileNameSink setSaveFileNameSink(SaveFileNameSink sink);

// Asks for the file to save into; suggested is the name (or path) offered first.
QString askSaveFileName(QWidget *parent, const QString &caption, const QString &suggested);

} // namespace drelmon
