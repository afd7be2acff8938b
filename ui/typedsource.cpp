#include "typedsource.h"

#include "codepage.h"

#include <QTextDocument>

#include <algorithm>
#include <cstring>

TypedSource::TypedSource(std::unique_ptr<QTextDocument> document, const QByteArray &lineEnd,
                         std::function<void(const QString &)> taken)
    : m_document(std::move(document)), m_lineEnd(lineEnd), m_taken(std::move(taken)),
      m_block(m_document->begin())
{}

TypedSource::~TypedSource()
{
    // A send that ended early still took the whole message from the box.
    for (; m_block.isValid(); m_block = m_block.next()) {
        if (!m_first)
            m_text += QLatin1Char('\n');
        m_first = false;
        m_text += m_block.text();
    }
    m_text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    if (m_taken)
        m_taken(m_text);
}

bool TypedSource::convertMore()
{
    if (!m_block.isValid()) {
        if (m_lineEndIn)
            return false;
        m_bytes += m_lineEnd;
        m_lineEndIn = true;
        return true;
    }
    // The line as Send reads a box: a line break within a block is a line feed too.
    QString line = m_block.text();
    line.replace(QChar::LineSeparator, QLatin1Char('\n'));
    if (!m_first) {
        m_text += QLatin1Char('\n');
        m_bytes += "\r\n";
    }
    m_first = false;
    m_text += line;
    m_block = m_block.next();
    // A CR that ends a line and the line feed after it are one line break, as they are when the
    // whole text is converted at once: the next line's CR LF stands for both.
    if (m_block.isValid() && line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    m_bytes += drelmon::fromTypedText(line);
    return true;
}

qint64 TypedSource::read(char *buffer, qint64 n)
{
    // What was read already goes before the buffer grows again.
    if (m_at > 0 && m_at >= m_bytes.size() / 2) {
        m_bytes.remove(0, m_at);
        m_at = 0;
    }
    while (m_bytes.size() - m_at < n && convertMore()) {
    }
    const qint64 count = std::min<qint64>(n, m_bytes.size() - m_at);
    if (count <= 0)
        return 0;
    std::memcpy(buffer, m_bytes.constData() + m_at, size_t(count));
    m_at += qsizetype(count);
    m_given += quint64(count);
    return count;
}

bool TypedSource::atEnd() const
{
    return m_at >= m_bytes.size() && !m_block.isValid() && (m_lineEndIn || m_lineEnd.isEmpty());
}
