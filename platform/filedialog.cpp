#include "filedialog.h"

#include <QFileDialog>

namespace drelmon {

namespace {

SaveFileNameSink &currentSink()
{
    static SaveFileNameSink sink;
    return sink;
}

} // namespace

SaveFileNameSink setSaveFileNameSink(SaveFileNameSink sink)
{
    SaveFileNameSink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

QString askSaveFileName(QWidget *parent, const QString &caption, const QString &suggested)
{
    if (const SaveFileNameSink &sink = currentSink())
        return sink(parent, caption, suggested);
    return QFileDialog::getSaveFileName(parent, caption, suggested);
}

} // namespace drelmon
