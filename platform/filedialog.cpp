#include "filedialog.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFileDialog>

#include <utility>

namespace drelmon {

namespace {

// One replaceable sink of each kind, set from tests and read wherever a dialog would open.
template <typename Sink> Sink &currentSink()
{
    // Built on first use and empty until a setter fills it, so the real dialog is the default.
    static Sink sink;
    return sink;
}

template <typename Sink> Sink replaceSink(Sink sink)
{
    Sink previous = std::move(currentSink<Sink>());
    currentSink<Sink>() = std::move(sink);
    return previous;
}

} // namespace

FileChooser setFileChooser(FileChooser chooser)
{
    return replaceSink(std::move(chooser));
}

QString chooseFileToOpen(const QString &caption)
{
    if (const FileChooser &chooser = currentSink<FileChooser>())
        return chooser(caption);
    return QFileDialog::getOpenFileName(QApplication::activeWindow(), caption);
}

SaveFileNameSink setSaveFileNameSink(SaveFileNameSink sink)
{
    return replaceSink(std::move(sink));
}

QString askSaveFileName(QWidget *parent, const QString &caption, const QString &suggested)
{
    // The folder of the last save of this run, for the next one (kept in memory only).
    static QString lastFolder;
    const QString offered = !lastFolder.isEmpty() && QFileInfo(suggested).isRelative()
                                ? QDir(lastFolder).filePath(suggested)
                                : suggested;
    const SaveFileNameSink &sink = currentSink<SaveFileNameSink>();
    const QString path = sink ? sink(parent, caption, offered)
                              : QFileDialog::getSaveFileName(parent, caption, offered);
    if (!path.isEmpty())
        lastFolder = QFileInfo(path).absolutePath();
    return path;
}

} // namespace drelmon
