#pragma once

// Bytes for tests to send and the bytes of a file to compare them with.

#include <QByteArray>
#include <QFile>
#include <QString>

namespace testpeers {

// Bytes that do not repeat every 256, so that a lost or doubled block shows; seed tells apart
// the bytes of two senders.
inline QByteArray pattern(qsizetype size, int seed = 0)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251 + seed) & 0xFF);
    return bytes;
}

// A file's whole contents, or a text no test expects when it cannot be read.
inline QByteArray contentsOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

} // namespace testpeers
