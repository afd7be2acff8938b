#include "contentwindow.h"

#include <algorithm>

namespace drelmon {

ContentWindow::ContentWindow(const ContentStore &store, ContentLayout &layout)
    : m_store(store), m_layout(layout), m_cursor(store, layout)
{}

void ContentWindow::setPageLines(int lines)
{
    m_page = std::max(1, lines);
}

std::uint64_t ContentWindow::lastTopLine() const
{
    const std::uint64_t first = m_layout.firstLine(), count = m_layout.lineCount();
    const std::uint64_t page = std::uint64_t(m_page);
    return first + (count > page ? count - page : 0);
}

std::uint64_t ContentWindow::topLine() const
{
    if (m_follow || m_store.isEmpty())
        return lastTopLine();
    if (m_top.row < m_store.firstRow()) // trimmed away: the oldest kept line is at the top
        return m_layout.firstLine();
    return std::min(m_layout.lineNumber(m_top), lastTopLine());
}

void ContentWindow::setTopLine(std::uint64_t line)
{
    const std::uint64_t last = lastTopLine();
    line = std::clamp(line, m_layout.firstLine(), last);
    m_follow = line >= last;
    m_top = m_layout.lineAt(line);
}

void ContentWindow::followEnd()
{
    m_follow = true;
    m_top = {m_store.firstRow(), 0};
}

void ContentWindow::settle()
{
    if (!m_follow)
        m_top = m_layout.lineAt(topLine());
}

void ContentWindow::ensureVisible(std::uint64_t position)
{
    if (m_store.isEmpty())
        return;
    const std::uint64_t line = m_layout.lineNumber(m_layout.lineOf(position));
    const std::uint64_t top = topLine(), page = std::uint64_t(m_page);
    if (line < top)
        setTopLine(line);
    else if (line >= top + page)
        setTopLine(line - page + 1);
}

std::uint64_t ContentWindow::target(CaretKey key) const
{
    switch (key) {
    case CaretKey::Left:
        return m_cursor.left();
    case CaretKey::Right:
        return m_cursor.right();
    case CaretKey::Up:
        return m_cursor.vertical(-1);
    case CaretKey::Down:
        return m_cursor.vertical(1);
    case CaretKey::PageUp:
        return m_cursor.vertical(-m_page);
    case CaretKey::PageDown:
        return m_cursor.vertical(m_page);
    case CaretKey::LineHome:
        return m_cursor.lineHome();
    case CaretKey::LineEnd:
        return m_cursor.lineEnd();
    case CaretKey::DocumentStart:
        return m_cursor.documentStart();
    case CaretKey::DocumentEnd:
        return m_cursor.documentEnd();
    }
    return m_cursor.caret();
}

void ContentWindow::moveCaret(std::uint64_t position, bool keepAnchor)
{
    m_cursor.moveTo(position, keepAnchor);
    ensureVisible(m_cursor.caret());
}

void ContentWindow::selectRange(std::uint64_t start, std::uint64_t end)
{
    m_cursor.select(start, end);
    const std::uint64_t top = topLine();
    m_follow = false;
    m_top = m_layout.lineAt(top);
    ensureVisible(m_cursor.selectionEnd());
    ensureVisible(m_cursor.selectionStart());
}

void ContentWindow::setTimeColumn(bool on)
{
    if (on == m_layout.showsTimeColumn())
        return;
    const std::uint64_t caret = m_layout.storeOf(m_cursor.caret());
    const std::uint64_t anchor = m_layout.storeOf(m_cursor.anchor());
    m_layout.setTimeColumn(on);
    m_cursor.select(m_layout.shownOf(anchor), m_layout.shownOf(caret));
}

} // namespace drelmon
