#include "bytesource.h"

#include <algorithm>
#include <cstring>

namespace drelmon {

namespace {

class MemorySource : public ByteSource
{
public:
    explicit MemorySource(const QByteArray &bytes) : m_bytes(bytes) {}

    quint64 size() const override { return quint64(m_bytes.size()); }

    qint64 read(char *buffer, qint64 n) override
    {
        const qint64 count = std::min<qint64>(n, m_bytes.size() - m_at);
        if (count <= 0)
            return 0;
        std::memcpy(buffer, m_bytes.constData() + m_at, size_t(count));
        m_at += count;
        return count;
    }

    bool atEnd() const override { return m_at >= m_bytes.size(); }

    bool readPiece(qint64, QByteArray &piece) override
    {
        if (m_at >= m_bytes.size())
            return false;
        // Implicitly shared: handing the whole message copies nothing.
        piece = m_at == 0 ? m_bytes : m_bytes.mid(m_at);
        m_at = m_bytes.size();
        return true;
    }

private:
    QByteArray m_bytes;
    qsizetype m_at = 0;
};

} // namespace

bool ByteSource::readPiece(qint64 n, QByteArray &piece)
{
    piece.resize(qsizetype(std::min<quint64>(quint64(std::max<qint64>(n, 0)), size())));
    if (piece.isEmpty())
        return false;
    const qint64 got = read(piece.data(), piece.size());
    if (got <= 0) {
        piece.clear();
        return false;
    }
    piece.truncate(qsizetype(got));
    return true;
}

std::unique_ptr<ByteSource> ByteSource::fromBytes(const QByteArray &bytes)
{
    return std::make_unique<MemorySource>(bytes);
}

} // namespace drelmon
