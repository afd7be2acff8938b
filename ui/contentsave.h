#pragma once

// Saving what the Content area holds: the received bytes (all of them, or those of one peer)
// exactly as they came, or the text as shown. The received bytes are saved from a snapshot of
// where they lie: the snapshot shares the store's chunks, so a flood that trims the entries
// meanwhile frees nothing the save still reads, and nothing is copied. The text as shown is
// built at once, as Copy builds it, and written on the worker too.
//
// The file offered is named after the peer (for one peer's bytes) and the time. A save that
// ends says where it wrote and how many bytes in a status line under the area (statusLabel(),
// which the area places), until the next save or StatusShownMs later.

#include <QObject>
#include <QString>

#include <cstdint>

class QDateTime;
class QLabel;
class QProgressDialog;
class QTimer;
class QWidget;

namespace drelmon {
class ContentLayout;
class ContentStore;
class SaveJob;
struct SaveResult;
} // namespace drelmon

class ContentSaver : public QObject
{
    Q_OBJECT
public:
    // The progress dialog appears only for a save that takes longer than this.
    static constexpr int ProgressDelayMs = 500;
    static constexpr int StatusShownMs = 15000;

    // area: the dialogs' parent and the status line's; the text as shown comes from layout.
    ContentSaver(QWidget *area, drelmon::ContentStore &store, const drelmon::ContentLayout &layout);
    ~ContentSaver() override;

    bool isRunning() const;
    // Asks for a file and saves into it; peer 0 saves the bytes from every peer.
    void saveReceived(std::uint32_t peer);
    void saveAsShown();
    drelmon::SaveJob *job() const { return m_job; }
    QLabel *statusLabel() const { return m_status; }
    // "received-127.0.0.1_777-20270102-134501.bin": prefix, the peer's text (when not empty)
    // with every character but letters, digits, '.' and '-' as '_', the local time, extension.
    static QString suggestedName(const QString &prefix, const QString &peer, const QDateTime &at,
                                 const QString &extension);

signals:
    // The status line was shown or hidden: the area places it.
    void statusChanged();

private:
    void progress(qint64 done, qint64 total);
    void finished(const drelmon::SaveResult &result);

    QWidget *m_area;
    drelmon::ContentStore &m_store;
    const drelmon::ContentLayout &m_layout;
    drelmon::SaveJob *m_job;
    QProgressDialog *m_progress = nullptr;
    QLabel *m_status;
    QTimer *m_statusTimer;
};
