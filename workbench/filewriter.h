#pragma once

// Writes the work bench's file on a thread of its own, so that the GUI thread never waits for
// the disk (a QSaveFile commit syncs the file, which can take tens of milliseconds: a repeat
// running at 1 ms would stall). Writes happen in the order asked; one that waits is replaced by
// a newer one, so only the latest content is ever written after it. The destructor finishes
// the write still waiting: the last change is never lost when the program ends.
//
// The writer belongs to the work bench; write() and flush() are called on its owner's thread.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace drelmon {

class FileWriter : public QObject
{
    Q_OBJECT
public:
    explicit FileWriter(QObject *parent = nullptr);
    ~FileWriter() override;

    void write(const QString &path, const QByteArray &bytes);
    // Waits until every write asked for so far is done (for tests and for reading back).
    void flush();

signals:
    // A write failed, with the reason: raised on the writer's own thread (its owner's).
    void failed(const QString &error);

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::optional<std::pair<QString, QByteArray>> m_pending;
    bool m_writing = false;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace drelmon
