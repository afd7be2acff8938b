#pragma once

// The file dialogs that ask which file to send and where to save, through seams that tests
// replace so that nothing modal ever blocks them (as the message boxes of dialogs.h).

#include <QString>

#include <functional>

class QWidget;

namespace drelmon {

// Given the dialog's caption, returns the chosen path, or an empty text when the user picked
// none.
using FileChooser = std::function<QString(const QString &caption)>;

// Replaces the open dialog of "Send file…" (an empty chooser restores the system's dialog).
// Returns the previous chooser.
FileChooser setFileChooser(FileChooser chooser);
QString chooseFileToOpen(const QString &caption);

// Returns the chosen path, or an empty string when the user cancelled.
using SaveFileNameSink =
    std::function<QString(QWidget *parent, const QString &caption, const QString &suggested)>;

// Replaces the save dialog (an empty sink restores it). Returns the previous sink.
SaveFileNameSink setSaveFileNameSink(SaveFileNameSink sink);

// Asks for the file to save into; suggested is the name (or path) offered first. A bare name
// is offered in the folder of the last file chosen here in this run.
QString askSaveFileName(QWidget *parent, const QString &caption, const QString &suggested);

} // namespace drelmon
