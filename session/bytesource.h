#pragma once

// The bytes of one send, taken front to back in pieces as they go out: a message held in
// memory, or a file read as it is sent so that it is never held whole.
//
// A source is used by one send on the GUI thread; its size is known before the first read.

#include <QByteArray>

#include <memory>
#include <string>

namespace drelmon {

class ByteSource
{
public:
    virtual ~ByteSource() = default;

    // Bytes in all. A source that learns its length only as it is read (a typed message
    // converted a piece at a time) says how many it has given so far; sends that must know the
    // length first (to TCP connections) never take such a source.
    virtual quint64 size() const = 0;
    // Reads the next at most n bytes into buffer: the count read (fewer than n only at the end),
    // 0 when none are left, or -1 on failure, an early end included (errorText() says why).
    virtual qint64 read(char *buffer, qint64 n) = 0;
    // No byte is left to read.
    virtual bool atEnd() const = 0;
    // The next at most n bytes as one piece that every connection of a send shares; false when
    // none could be read. A message held in memory gives itself whole, whatever n says, so that
    // a connection is handed a message once.
    virtual bool readPiece(qint64 n, QByteArray &piece);
    // Why the last read failed (UTF-8).
    virtual std::string errorText() const { return m_error; }

    // A message held in memory.
    static std::unique_ptr<ByteSource> fromBytes(const QByteArray &bytes);

protected:
    std::string m_error;
};

} // namespace drelmon
