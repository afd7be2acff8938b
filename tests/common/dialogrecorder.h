#pragma once

#include "dialogs.h"

#include <QList>
#include <QString>
#include <QStringList>

// Records what the window would have shown in a dialog, so nothing modal blocks the run.
class DialogRecorder
{
public:
    DialogRecorder()
    {
        drelmon::setDialogSink(
            [this](drelmon::DialogKind kind, const QString &, const QString &text) {
                shown << text;
                kinds << kind;
            });
    }
    ~DialogRecorder() { drelmon::setDialogSink({}); }
    QStringList shown;                // the messages, in order
    QList<drelmon::DialogKind> kinds; // which dialog each went to
};
