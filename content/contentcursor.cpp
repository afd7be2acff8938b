#include "contentcursor.h"

#include <algorithm>

namespace drelmon {

ContentCursor::ContentCursor(const ContentStore &store, const ContentLayout &layout)
    : m_store(store), m_layout(layout), m_caret(store.firstChar()), m_anchor(store.firstChar())
{}

void ContentCursor::moveTo(std::uint64_t position, bool keepAnchor)
{
    m_caret = std::clamp(position, m_layout.firstPosition(), m_layout.lastPosition());
    if (!keepAnchor)
        m_anchor = m_caret;
}

void ContentCursor::select(std::uint64_t anchor, std::uint64_t caret)
{
    m_anchor = std::clamp(anchor, m_layout.firstPosition(), m_layout.lastPosition());
    moveTo(caret, true);
}

void ContentCursor::selectAll()
{
    select(documentStart(), documentEnd());
}

void ContentCursor::keepInStore()
{
    const std::uint64_t first = m_layout.firstPosition(), last = m_layout.lastPosition();
    m_caret = std::clamp(m_caret, first, last);
    m_anchor = std::clamp(m_anchor, first, last);
}

std::uint64_t ContentCursor::left() const
{
    return m_caret > m_layout.firstPosition() ? m_caret - 1 : m_caret;
}

std::uint64_t ContentCursor::right() const
{
    return std::min(m_caret + 1, m_layout.lastPosition());
}

std::uint64_t ContentCursor::vertical(std::int64_t lines) const
{
    if (m_store.isEmpty())
        return m_caret;
    const ContentLayout::Line from = m_layout.lineOf(m_caret);
    const std::uint64_t column = m_layout.columnOf(m_caret);
    const std::uint64_t n = m_layout.lineNumber(from);
    // Past the first or the last screen line the caret goes to that end, as in a text box.
    if (lines < 0 && n - m_layout.firstLine() < std::uint64_t(-lines))
        return documentStart();
    if (lines > 0 && n + std::uint64_t(lines) >= m_layout.endLine())
        return documentEnd();
    return m_layout.positionAt(m_layout.step(from, lines), column);
}

std::uint64_t ContentCursor::lineHome() const
{
    if (m_store.isEmpty())
        return m_caret;
    return m_layout.lineStart(m_layout.lineOf(m_caret));
}

std::uint64_t ContentCursor::lineEnd() const
{
    if (m_store.isEmpty())
        return m_caret;
    const ContentLayout::Line at = m_layout.lineOf(m_caret);
    const std::uint64_t end = m_layout.lineEnd(at);
    // A wrapped line ends where the next begins: the caret stays before its last character.
    return at.line + 1 < m_layout.linesOfRow(at.row) ? end - 1 : end;
}

} // namespace drelmon
