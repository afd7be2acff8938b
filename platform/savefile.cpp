#include "savefile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace drelmon {

namespace {

// Pieces are gathered into writes of this size: a store of 16-byte rows is not written 16
// bytes at a time, and a write is short enough for cancel to take effect at once.
constexpr qsizetype GatherBytes = 4 << 20;

QString systemReason(int error)
{
    char buf[256];
    // The GNU strerror_r returns the text, which need not be in buf.
    return QString::fromLocal8Bit(strerror_r(error, buf, sizeof buf));
}

SaveResult failed(const QString &path, const QString &reason)
{
    SaveResult r;
    r.status = SaveResult::Status::Failed;
    r.path = path;
    r.error = QStringLiteral("Cannot save \"%1\": %2").arg(QDir::toNativeSeparators(path), reason);
    return r;
}

SaveResult cancelled(const QString &path)
{
    SaveResult r;
    r.status = SaveResult::Status::Cancelled;
    r.path = path;
    return r;
}

bool isCancelled(const std::atomic<bool> *cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

// Hands the pieces over in writes of at most GatherBytes; write returns false on failure.
template <class Write>
bool gather(SavePieces &pieces, const std::atomic<bool> *cancel,
            const std::function<void(std::uint64_t)> &progress, std::uint64_t &done, Write write)
{
    QByteArray buffer;
    buffer.reserve(GatherBytes);
    const auto flush = [&](const char *data, qsizetype size) {
        if (size == 0)
            return true;
        if (!write(data, size))
            return false;
        done += std::uint64_t(size);
        if (progress)
            progress(done);
        return true;
    };
    for (;;) {
        if (isCancelled(cancel))
            return true;
        const std::string_view piece = pieces.next();
        if (piece.empty())
            break;
        if (buffer.size() + qsizetype(piece.size()) <= GatherBytes) {
            buffer.append(piece.data(), qsizetype(piece.size()));
            continue;
        }
        if (!flush(buffer.constData(), buffer.size()))
            return false;
        buffer.clear();
        if (qsizetype(piece.size()) < GatherBytes) {
            buffer.append(piece.data(), qsizetype(piece.size()));
            continue;
        }
        for (std::size_t at = 0; at < piece.size(); at += std::size_t(GatherBytes)) {
            if (isCancelled(cancel))
                return true;
            const auto n = qsizetype(std::min<std::size_t>(piece.size() - at, GatherBytes));
            if (!flush(piece.data() + at, n))
                return false;
        }
    }
    return isCancelled(cancel) || flush(buffer.constData(), buffer.size());
}

// A device or a pipe cannot be replaced by a complete new file; it takes the bytes as they
// come. It is opened without waiting, so that a pipe nobody reads fails instead of hanging.
SaveResult saveToDevice(const QString &path, SavePieces &pieces, const std::atomic<bool> *cancel,
                        const std::function<void(std::uint64_t)> &progress)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return failed(path, systemReason(errno));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int error = 0;
    std::uint64_t done = 0;
    const bool ok = gather(pieces, cancel, progress, done, [&](const char *data, qsizetype size) {
        while (size > 0) {
            const ssize_t n = ::write(fd, data, std::size_t(size));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                error = errno;
                return false;
            }
            data += n;
            size -= n;
        }
        return true;
    });
    if (::close(fd) != 0 && ok && error == 0 && errno != EINTR)
        error = errno;
    if (!ok || error != 0)
        return failed(path, systemReason(error ? error : EIO));
    if (isCancelled(cancel))
        return cancelled(path);
    SaveResult r;
    r.path = path;
    r.bytes = done;
    return r;
}

} // namespace

std::string_view BufferPieces::next()
{
    const qsizetype n = std::min<qsizetype>(m_bytes.size() - m_at, GatherBytes);
    const std::string_view piece(m_bytes.constData() + m_at, std::size_t(n));
    m_at += n;
    return piece;
}

SaveResult saveToFile(const QString &path, SavePieces &pieces, const std::atomic<bool> *cancel,
                      const std::function<void(std::uint64_t done)> &progress)
{
    const QFileInfo target(path);
    if (target.isDir())
        return failed(path, systemReason(EISDIR));
    if (target.exists() && !target.isFile())
        return saveToDevice(path, pieces, cancel, progress);

    // Never written over in place: a folder that does not let the new file be made beside
    // the old one refuses the save, and the old file stays whole.
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        return failed(path, file.errorString());
    std::uint64_t done = 0;
    const bool ok = gather(pieces, cancel, progress, done, [&](const char *data, qsizetype size) {
        return file.write(data, size) == size;
    });
    if (!ok) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return failed(path, reason);
    }
    if (isCancelled(cancel)) {
        file.cancelWriting();
        return cancelled(path);
    }
    if (!file.commit())
        return failed(path, file.errorString());
    SaveResult r;
    r.path = path;
    r.bytes = done;
    return r;
}

SaveJob::SaveJob(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<drelmon::SaveResult>();
}

SaveJob::~SaveJob()
{
    m_cancel.store(true);
    if (m_thread.joinable())
        m_thread.join();
}

bool SaveJob::start(const QString &path, std::unique_ptr<SavePieces> pieces)
{
    if (m_running || !pieces)
        return false;
    m_running = true;
    m_path = path;
    m_cancel.store(false);
    m_done.store(0);
    m_total = pieces->totalBytes();
    m_thread = std::thread([this, path, pieces = std::move(pieces)]() mutable {
        QElapsedTimer sinceProgress;
        sinceProgress.start();
        const auto report = [this, &sinceProgress](std::uint64_t done) {
            m_done.store(done, std::memory_order_relaxed);
            if (sinceProgress.elapsed() < ProgressIntervalMs || m_progressQueued.exchange(true))
                return;
            sinceProgress.restart();
            QMetaObject::invokeMethod(
                this,
                [this] {
                    m_progressQueued.store(false);
                    if (m_running)
                        emit progress(qint64(m_done.load()), qint64(m_total));
                },
                Qt::QueuedConnection);
        };
        const SaveResult result = saveToFile(path, *pieces, &m_cancel, report);
        pieces.reset(); // the snapshot goes with the worker, not with the window
        QMetaObject::invokeMethod(
            this, [this, result] { done(result); }, Qt::QueuedConnection);
    });
    return true;
}

void SaveJob::cancel()
{
    m_cancel.store(true);
}

void SaveJob::done(const SaveResult &result)
{
    if (m_thread.joinable())
        m_thread.join();
    m_running = false;
    emit finished(result);
}

} // namespace drelmon
