#pragma once

// Saving what the window holds into a file, off the GUI thread, so that a save of a quarter of
// a gigabyte leaves the window responsive and receiving.
//
// The bytes come as pieces from a snapshot taken on the GUI thread; they are gathered into
// large writes through QSaveFile, so that an existing file is replaced only by a complete new
// one: a cancelled or failed save leaves the old file as it was and no partial file behind.
// A target that is a device or a pipe (/dev/null, /dev/full, a FIFO) is written directly:
// QSaveFile would put a regular file in its place, since it writes beside the target and
// renames over it.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

namespace drelmon {

// The bytes to save, read on the worker thread: whatever next() reads must not change while
// the save runs (a snapshot), and it must not touch widgets.
class SavePieces
{
public:
    virtual ~SavePieces() = default;
    // Bytes in all, for the progress (0 when not known beforehand).
    virtual std::uint64_t totalBytes() const = 0;
    // The next piece, empty when there are no more; it stays valid until the next call.
    virtual std::string_view next() = 0;
};

// The pieces of one byte array held by the save (a Log's or an area's text as UTF-8).
class BufferPieces final : public SavePieces
{
public:
    explicit BufferPieces(QByteArray bytes) : m_bytes(std::move(bytes)) {}
    std::uint64_t totalBytes() const override { return std::uint64_t(m_bytes.size()); }
    std::string_view next() override;

private:
    QByteArray m_bytes;
    qsizetype m_at = 0;
};

// Pieces from a function: it returns an empty view when there are no more.
class FunctionPieces final : public SavePieces
{
public:
    FunctionPieces(std::uint64_t total, std::function<std::string_view()> next)
        : m_total(total), m_next(std::move(next))
    {}
    std::uint64_t totalBytes() const override { return m_total; }
    std::string_view next() override { return m_next(); }

private:
    std::uint64_t m_total;
    std::function<std::string_view()> m_next;
};

struct SaveResult
{
    enum class Status { Saved, Cancelled, Failed };
    Status status = Status::Saved;
    QString path;
    QString error;           // Failed: "Cannot save "<path>": <the system's reason>"
    std::uint64_t bytes = 0; // written, when Saved

    bool saved() const { return status == Status::Saved; }
};

// Writes every piece to path on the calling thread. cancel is looked at between writes;
// progress (if given) is told the bytes written so far after each write.
SaveResult saveToFile(const QString &path, SavePieces &pieces,
                      const std::atomic<bool> *cancel = nullptr,
                      const std::function<void(std::uint64_t done)> &progress = {});

// One save at a time on a worker thread of its own. progress and finished arrive on the
// thread the job lives in, through its event loop.
class SaveJob : public QObject
{
    Q_OBJECT
public:
    // progress() is raised at most this often while a save runs.
    static constexpr int ProgressIntervalMs = 50;

    explicit SaveJob(QObject *parent = nullptr);
    // Cancels a save still running and waits for its thread: the old file stays as it was.
    ~SaveJob() override;

    // Starts writing pieces to path; false (and nothing started) while another save runs.
    bool start(const QString &path, std::unique_ptr<SavePieces> pieces);
    // Asks the running save to stop; finished() then says Cancelled unless it had already
    // completed.
    void cancel();
    bool isRunning() const { return m_running; }
    QString path() const { return m_path; }

signals:
    void progress(qint64 done, qint64 total);
    void finished(const drelmon::SaveResult &result);

private:
    void done(const SaveResult &result);

    std::thread m_thread;
    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_progressQueued{false};
    std::atomic<std::uint64_t> m_done{0};
    std::uint64_t m_total = 0;
    bool m_running = false;
    QString m_path;
};

} // namespace drelmon

Q_DECLARE_METATYPE(drelmon::SaveResult)
