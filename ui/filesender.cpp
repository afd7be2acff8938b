/*
 * Runs a send as a chain of single-shot timer steps: each reads from the file, hands the bytes on,
 * advances m_sent and arms the timer for the next. open() must succeed first, since it fixes
 * m_size; a start method then picks which step the shared timer calls. Completion, cancelling and
 * failure all go through end(), which stops the timer and emits finished(), so a step returns
 * right after it.
 */
#include "filesender.h"

#include "dialogs.h"
#include "progressbox.h"
#include "winsocket.h"

#include <QFileInfo>
#include <QWidget>

#include <algorithm>

namespace {

// The time one TCP step may take, so that the window paints and receives meanwhile.
constexpr qint64 StepBudgetMs = 4;
// How often a connection whose queue is still full is looked at again.
constexpr int DrainPollMs = 1;

} // namespace

FileSender::FileSender(QWidget *window) : QObject(window), m_window(window)
{
    // Precise, because the waits are as short as 1 ms; single-shot, so a step that returns without
    // arming it again ends the chain.
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setSingleShot(true);
}

FileSender::~FileSender()
{
    m_timer.stop();
    delete m_progress;
}

bool FileSender::open(const QString &path)
{
    m_file.close();
    m_file.setFileName(path);
    m_error.clear();
    if (!m_file.open(QIODevice::ReadOnly)) {
        m_error = m_file.errorString();
        return false;
    }
    m_size = m_file.size();
    m_sent = 0;
    return true;
}

QString FileSender::fileName() const
{
    return QFileInfo(m_file.fileName()).fileName();
}

void FileSender::startTcp(const std::vector<TCustomWinSocket *> &targets)
{
    m_targets.clear();
    for (TCustomWinSocket *socket : targets)
        m_targets.push_back({socket, socket->generation()});
    // Drops the step an earlier send connected, which would otherwise run as well. The start(0)
    // below leaves the first step to the event loop, so finished() comes after this method has
    // returned, even for an empty file.
    m_timer.disconnect();
    connect(&m_timer, &QTimer::timeout, this, &FileSender::tcpStep);
    m_clock.start();
    m_busy = true;
    m_timer.start(0);
}

void FileSender::startUdp(DatagramSend send)
{
    m_sendDatagram = std::move(send);
    m_timer.disconnect();
    connect(&m_timer, &QTimer::timeout, this, &FileSender::udpStep);
    m_clock.start();
    m_busy = true;
    m_timer.start(0);
}

bool FileSender::readPiece(qint64 n, QByteArray &piece)
{
    // Bounded by the size taken in open(), so bytes added to the file later are not sent. With
    // full reads of PieceBytes, 2,500,000 bytes go as 1,048,576, 1,048,576 and 402,848.
    piece.resize(qsizetype(std::min(n, m_size - m_sent)));
    if (piece.isEmpty())
        return false;
    const qint64 got = m_file.read(piece.data(), piece.size());
    // Bytes were still due, so a read of 0 means the file is shorter than at open(). fail() ends
    // the send before false comes back, and the caller must just return.
    if (got <= 0) {
        fail(got < 0 ? m_file.errorString() : QStringLiteral("the file ended early"));
        return false;
    }
    piece.truncate(qsizetype(got));
    return true;
}

void FileSender::tcpStep()
{
    // A connection that ended, or was replaced by a new one, gets nothing more.
    m_targets.erase(std::remove_if(m_targets.begin(), m_targets.end(),
                                   [](const Target &t) {
                                       return !t.socket || t.socket->generation() != t.generation ||
                                              !t.socket->Connected();
                                   }),
                    m_targets.end());
    if (m_targets.empty() || m_sent >= m_size) {
        end();
        return;
    }
    QElapsedTimer clock;
    clock.start();
    bool gave = false;
    while (clock.elapsed() < StepBudgetMs && m_sent < m_size) {
        // One full queue holds the piece back for all, so the slowest connection sets the pace and
        // a single m_sent serves for every target.
        const bool room = std::all_of(m_targets.begin(), m_targets.end(), [](const Target &t) {
            return t.socket->PendingWrite() < QueueLowWater;
        });
        if (!room)
            break;
        QByteArray piece;
        if (!readPiece(PieceBytes, piece))
            return;
        // One piece, shared by every connection's queue.
        for (const Target &t : m_targets) {
            if (t.socket && t.socket->generation() == t.generation)
                t.socket->SendText(piece);
        }
        m_sent += piece.size();
        gave = true;
    }
    showProgress();
    if (m_sent >= m_size) {
        end();
        return;
    }
    m_timer.start(gave ? 0 : DrainPollMs);
}

void FileSender::udpStep()
{
    if (m_sent >= m_size) {
        end();
        return;
    }
    QByteArray piece;
    if (!readPiece(DatagramBytes, piece))
        return;
    try {
        m_sendDatagram(piece.constData(), int(piece.size()));
    } catch (const std::exception &e) {
        end();
        drelmon::showError(drelmon::messageOf(e));
        return;
    }
    m_sent += piece.size();
    showProgress();
    // The pause after each datagram, the last one included.
    m_timer.start(DatagramPauseMs);
}

void FileSender::fail(const QString &reason)
{
    const QString name = fileName();
    end();
    drelmon::showMessage(QStringLiteral("Cannot read %1: %2").arg(name, reason));
}

void FileSender::showProgress()
{
    if (!m_progress) {
        if (m_clock.elapsed() < ProgressAfterMs || m_sent >= m_size)
            return;
        auto *box = drelmon::newProgressBox(
            m_window, QStringLiteral("SendFileProgress"), QStringLiteral("Send file"),
            QStringLiteral("Sending a file"),
            QStringLiteral("Sending %1 (%2 bytes)").arg(fileName()).arg(m_size));
        box->setCancelButtonText(QStringLiteral("Cancel"));
        box->setRange(0, 1000);
        box->setMinimumDuration(0);
        connect(box, &QProgressDialog::canceled, this, &FileSender::cancel);
        m_progress = box;
        box->show();
    }
    // In thousandths, since a byte count may not fit the box's int range: 3,000,000,000 of
    // 4,000,000,000 bytes gives 750.
    m_progress->setValue(m_size > 0 ? int(m_sent * 1000 / m_size) : 1000);
}

void FileSender::cancel()
{
    if (isBusy())
        end();
}

void FileSender::end()
{
    // Cleared before finished() is emitted, so a listener finds isBusy() false. The box is deleted
    // later because its own canceled signal may have led here.
    m_busy = false;
    m_timer.stop();
    m_targets.clear();
    m_sendDatagram = nullptr;
    m_file.close();
    if (m_progress) {
        m_progress->hide();
        m_progress->deleteLater();
    }
    emit finished();
}
