#include "filewriter.h"

#include "workbenchfile.h"

#include <QMetaObject>

namespace drelmon {

FileWriter::FileWriter(QObject *parent) : QObject(parent), m_thread([this] { run(); }) {}

FileWriter::~FileWriter()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void FileWriter::write(const QString &path, const QByteArray &bytes)
{
    {
        const std::lock_guard lock(m_mutex);
        m_pending.emplace(path, bytes);
    }
    m_wake.notify_one();
}

void FileWriter::flush()
{
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return !m_pending && !m_writing; });
}

void FileWriter::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_pending || m_stop; });
        if (!m_pending)
            return; // stopped, nothing left to write
        const auto [path, bytes] = std::move(*m_pending);
        m_pending.reset();
        m_writing = true;
        lock.unlock();
        const QString error = writeFileWhole(path, bytes);
        if (!error.isEmpty())
            QMetaObject::invokeMethod(
                this, [this, error] { emit failed(error); }, Qt::QueuedConnection);
        lock.lock();
        m_writing = false;
        m_idle.notify_all();
    }
}

} // namespace drelmon
