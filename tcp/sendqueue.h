#pragma once

// Bytes handed to a connection and not yet taken by the kernel, in order. Each entry shares
// its data with the byte array it was given (Qt's implicit sharing), so a payload sent to many
// connections is held once, however slowly each of them drains.

#include <QByteArray>

#include <deque>

namespace drelmon {

class SendQueue
{
public:
    void append(const QByteArray &bytes);
    bool isEmpty() const { return m_chunks.empty(); }
    qint64 size() const { return m_size; }
    void clear();

    // Writes what the descriptor takes without blocking. Returns 0 when the queue is empty or
    // the descriptor is full for now, otherwise the errno of the failing send.
    int writeTo(int fd);

private:
    std::deque<QByteArray> m_chunks;
    qsizetype m_offset = 0; // bytes of the first chunk already written
    qint64 m_size = 0;
};

} // namespace drelmon
