#include "mainwindow.h"

#include "dialogs.h"
#include "filedialog.h"
#include "outputmemo.h"
#include "savefile.h"

#include <QAction>

// The Log's own context menu items: "Show details" (the area's) and "Save Log…".

void TForm1::setupLogTools()
{
    m_logSave = new drelmon::SaveJob(this);
    auto *save = m_saveLogAction = new QAction(QStringLiteral("Save Log\u2026"), Memo2);
    save->setObjectName(QStringLiteral("SaveLogAction"));
    connect(save, &QAction::triggered, this,
            [this] { drelmon::guarded([this] { SaveLogClick(); }); });
    Memo2->addContextAction(save);
    connect(m_logSave, &drelmon::SaveJob::finished, this, [save](const drelmon::SaveResult &r) {
        save->setEnabled(true);
        if (r.status == drelmon::SaveResult::Status::Failed)
            drelmon::showError(r.error);
    });
}

void TForm1::SaveLogClick()
{
    if (m_logSave->isRunning())
        return;
    const QString path =
        drelmon::askSaveFileName(this, QStringLiteral("Save Log"), QStringLiteral("log.txt"));
    if (path.isEmpty())
        return;
    // As shown, each line ended by a line break, as a text file's lines are.
    QByteArray bytes = Memo2->text().toUtf8();
    if (Memo2->lineCount() > 0)
        bytes += '\n';
    if (m_logSave->start(path, std::make_unique<drelmon::BufferPieces>(std::move(bytes))))
        m_saveLogAction->setEnabled(false); // one save of the Log at a time
}
