#include "filesender.h"

#include "bytesource.h"
#include "dialogs.h"
#include "progressbox.h"
#include "session.h"

#include <QFile>
#include <QFileInfo>
#include <QProgressDialog>
#include <QWidget>

#include <algorithm>

namespace {

// The file read as the session sends it.
class FileSource : public drelmon::ByteSource
{
public:
    FileSource(std::unique_ptr<QFile> file, qint64 size) : m_file(std::move(file)), m_size(size) {}

    quint64 size() const override { return quint64(m_size); }

    qint64 read(char *buffer, qint64 n) override
    {
        n = std::min(n, m_size - m_read);
        if (n <= 0)
            return 0;
        const qint64 got = m_file->read(buffer, n);
        if (got > 0) {
            m_read += got;
            return got;
        }
        m_error = got < 0 ? m_file->errorString().toStdString() : "the file ended early";
        return -1;
    }

    bool atEnd() const override { return m_read >= m_size; }

private:
    std::unique_ptr<QFile> m_file;
    qint64 m_size;
    qint64 m_read = 0;
};

} // namespace

FileSender::FileSender(QWidget *window, drelmon::Session *session)
    : QObject(window), m_window(window), m_session(session)
{}

FileSender::~FileSender()
{
    m_busy = false; // its report, if any, finds no send of ours
    if (m_id != 0)
        m_session->cancel(m_id);
    delete m_progress;
}

bool FileSender::open(const QString &path)
{
    m_file = std::make_unique<QFile>(path);
    m_name = QFileInfo(path).fileName();
    m_error.clear();
    m_sent = 0;
    if (!m_file->open(QIODevice::ReadOnly)) {
        m_error = m_file->errorString();
        m_file.reset();
        return false;
    }
    m_size = m_file->size();
    return true;
}

void FileSender::close()
{
    m_file.reset();
}

void FileSender::start(const drelmon::Route &route)
{
    if (!m_file || isBusy())
        return;
    m_clock.start();
    m_sent = 0;
    m_busy = true;
    QPointer<FileSender> self(this);
    // A send may end inside the call, before its id is known here.
    const auto ours = [self](quint64 id) {
        return self && self->m_busy && (self->m_id == 0 || self->m_id == id);
    };
    const quint64 id = m_session->stream(
        route, std::make_unique<FileSource>(std::move(m_file), m_size),
        [self, ours](const drelmon::SendOutcome &outcome) {
            if (ours(outcome.id))
                self->end(outcome);
        },
        [self](quint64 sent) {
            if (!self || !self->m_busy)
                return;
            self->m_sent = qint64(sent);
            self->showProgress();
        });
    if (m_busy)
        m_id = id;
}

void FileSender::showProgress()
{
    if (!m_progress) {
        if (m_clock.elapsed() < ProgressAfterMs || m_sent >= m_size)
            return;
        auto *box = drelmon::newProgressBox(
            m_window, QStringLiteral("SendFileProgress"), QStringLiteral("Send file"),
            QStringLiteral("Sending a file"),
            QStringLiteral("Sending %1 (%2 bytes)").arg(m_name).arg(m_size));
        box->setCancelButtonText(QStringLiteral("Cancel"));
        box->setRange(0, 1000);
        box->setMinimumDuration(0);
        connect(box, &QProgressDialog::canceled, this, &FileSender::cancel);
        m_progress = box;
        box->show();
    }
    m_progress->setValue(m_size > 0 ? int(m_sent * 1000 / m_size) : 1000);
}

void FileSender::cancel()
{
    if (isBusy())
        m_session->cancel(m_id);
}

void FileSender::end(const drelmon::SendOutcome &outcome)
{
    m_busy = false;
    m_id = 0;
    m_sent = qint64(outcome.sent);
    if (m_progress) {
        m_progress->hide();
        m_progress->deleteLater();
    }
    emit finished(outcome);
    if (outcome.sourceFailed)
        drelmon::showMessage(QStringLiteral("Cannot read %1: %2")
                                 .arg(m_name, QString::fromStdString(outcome.error)));
    else if (outcome.failed())
        drelmon::showError(QString::fromStdString(outcome.error));
}
