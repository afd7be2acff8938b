#include "contentsave.h"

#include "contentlayout.h"
#include "dialogs.h"
#include "filedialog.h"
#include "findbar.h"
#include "progressbox.h"
#include "receivedbytes.h"
#include "savefile.h"

#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QTimer>

#include <memory>
#include <vector>

namespace {

// A save's snapshot of where the received bytes lie.
class ReceivedPieces final : public drelmon::SavePieces
{
public:
    explicit ReceivedPieces(drelmon::ReceivedBytes bytes) : m_bytes(std::move(bytes)) {}
    std::uint64_t totalBytes() const override { return m_bytes.total; }
    std::string_view next() override
    {
        return m_at < m_bytes.pieces.size() ? m_bytes.pieces[m_at++] : std::string_view();
    }

private:
    drelmon::ReceivedBytes m_bytes;
    std::size_t m_at = 0;
};

} // namespace

ContentSaver::ContentSaver(QWidget *area, drelmon::ContentStore &store,
                           const drelmon::ContentLayout &layout)
    : QObject(area), m_area(area), m_store(store), m_layout(layout),
      m_job(new drelmon::SaveJob(this)), m_status(new QLabel(area)), m_statusTimer(new QTimer(this))
{
    connect(m_job, &drelmon::SaveJob::progress, this, &ContentSaver::progress);
    connect(m_job, &drelmon::SaveJob::finished, this, &ContentSaver::finished);
    m_status->setObjectName(QStringLiteral("SaveStatus"));
    m_status->setAccessibleName(QStringLiteral("Save result"));
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    m_status->setAutoFillBackground(true);
    m_status->setContentsMargins(3, 1, 3, 1);
    m_status->hide();
    m_statusTimer->setSingleShot(true);
    m_statusTimer->setInterval(StatusShownMs);
    connect(m_statusTimer, &QTimer::timeout, this, [this] {
        m_status->hide();
        emit statusChanged();
    });
}

QString ContentSaver::suggestedName(const QString &prefix, const QString &peer, const QDateTime &at,
                                    const QString &extension)
{
    // The peer's text came from the network: only harmless characters reach the name.
    QString safePeer = peer;
    for (QChar &c : safePeer) {
        if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != u'.' && c != u'-')
            c = u'_';
    }
    QString name = prefix;
    if (!safePeer.isEmpty())
        name += u'-' + safePeer;
    return name + u'-' + at.toString(QStringLiteral("yyyyMMdd-HHmmss")) + u'.' + extension;
}

ContentSaver::~ContentSaver() = default;

bool ContentSaver::isRunning() const
{
    return m_job->isRunning();
}

void ContentSaver::saveReceived(std::uint32_t peer)
{
    if (m_job->isRunning())
        return;
    const QString caption = peer ? tr("Save bytes from this peer") : tr("Save received bytes");
    const std::string_view peerText = m_store.peerText(peer);
    const QString name =
        suggestedName(QStringLiteral("received"),
                      QString::fromLatin1(peerText.data(), qsizetype(peerText.size())),
                      QDateTime::currentDateTime(), QStringLiteral("bin"));
    const QString path = drelmon::askSaveFileName(m_area, caption, name);
    if (path.isEmpty())
        return;
    // The dialog ran an event loop of its own: the snapshot is of what is kept now.
    auto pieces = std::make_unique<ReceivedPieces>(drelmon::receivedBytes(m_store, peer));
    m_job->start(path, std::move(pieces));
}

void ContentSaver::saveAsShown()
{
    if (m_job->isRunning())
        return;
    const std::uint64_t first = m_layout.firstPosition(), last = m_layout.lastPosition();
    if (last - first > drelmon::ContentLayout::TextLimit) {
        drelmon::showMessage(tr("The area is too large to save as shown (%1 characters); "
                                "save the received bytes instead.")
                                 .arg(last - first));
        return;
    }
    const QString path = drelmon::askSaveFileName(
        m_area, tr("Save as shown"),
        suggestedName(QStringLiteral("content"), QString(), QDateTime::currentDateTime(),
                      QStringLiteral("txt")));
    if (path.isEmpty())
        return;
    // The dialog ran an event loop of its own: the text is what is kept now.
    const std::u16string text = m_layout.text(m_layout.firstPosition(), m_layout.lastPosition());
    m_job->start(path, std::make_unique<drelmon::BufferPieces>(
                           QString::fromUtf16(text.data(), qsizetype(text.size())).toUtf8()));
}

void ContentSaver::progress(qint64 done, qint64 total)
{
    if (!m_progress) {
        m_progress = drelmon::newProgressBox(m_area, QStringLiteral("SaveProgress"), tr("Saving"),
                                             tr("Saving"), tr("Saving %1").arg(m_job->path()));
        m_progress->setMinimumDuration(ProgressDelayMs);
        connect(m_progress, &QProgressDialog::canceled, m_job, &drelmon::SaveJob::cancel);
    }
    // In kilobytes, so that a file of several gigabytes fits the dialog's int range.
    m_progress->setMaximum(int(std::max<qint64>(1, total / 1024)));
    m_progress->setValue(int(done / 1024));
}

void ContentSaver::finished(const drelmon::SaveResult &result)
{
    if (m_progress) {
        m_progress->deleteLater();
        m_progress = nullptr;
    }
    if (result.status == drelmon::SaveResult::Status::Failed) {
        drelmon::showError(result.error);
        return;
    }
    const QString text =
        result.saved()
            ? tr("Saved %1 bytes to %2")
                  .arg(FindBar::groupedNumber(result.bytes), QDir::toNativeSeparators(result.path))
            : tr("Save cancelled; %1 is unchanged").arg(QDir::toNativeSeparators(result.path));
    m_status->setText(text);
    m_status->setAccessibleDescription(text);
    m_status->show();
    m_statusTimer->start();
    emit statusChanged();
}
