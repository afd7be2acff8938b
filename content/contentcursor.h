#pragma once

// The caret and the selection of the Content area, in absolute character numbers, and where
// each caret key takes the caret: the arrows, Page Up/Down and Home/End by screen lines of the
// layout, Ctrl+Home/End to the ends. The anchor is the other end of the selection.

#include "contentlayout.h"

#include <cstdint>

namespace drelmon {

class ContentCursor
{
public:
    ContentCursor(const ContentStore &store, const ContentLayout &layout);

    std::uint64_t caret() const { return m_caret; }
    std::uint64_t anchor() const { return m_anchor; }
    bool hasSelection() const { return m_caret != m_anchor; }
    std::uint64_t selectionStart() const { return m_caret < m_anchor ? m_caret : m_anchor; }
    std::uint64_t selectionEnd() const { return m_caret < m_anchor ? m_anchor : m_caret; }

    // Both clamp to the kept characters.
    void moveTo(std::uint64_t position, bool keepAnchor = false);
    void select(std::uint64_t anchor, std::uint64_t caret);
    void selectAll();
    // After a trim or a clear: back onto kept characters.
    void keepInStore();

    // Targets of the caret keys.
    std::uint64_t left() const;
    std::uint64_t right() const;
    // lines screen lines down (up when negative), in the same column where the line has it.
    std::uint64_t vertical(std::int64_t lines) const;
    std::uint64_t lineHome() const;
    std::uint64_t lineEnd() const;
    std::uint64_t documentStart() const { return m_layout.firstPosition(); }
    std::uint64_t documentEnd() const { return m_layout.lastPosition(); }

private:
    const ContentStore &m_store;
    const ContentLayout &m_layout;
    std::uint64_t m_caret = 0;
    std::uint64_t m_anchor = 0;
};

} // namespace drelmon
