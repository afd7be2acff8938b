#pragma once

#include "dialogs.h"

#include <QString>
#include <QStringList>

// Records what the window would have shown in a dialog, so nothing modal blocks the run.
class DialogRecorder
{
public:
    DialogRecorder()
    {
        drelmon::setDialogSink(
            [this](drelmon::DialogKind, const QString &, const QString &text) { shown << text; });
    }
    ~DialogRecorder() { drelmon::setDialogSink({}); }
    QStringList shown;
};
