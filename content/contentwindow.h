#pragma once

// A window onto the Content area's text layer, without a widget: which screen lines are on
// screen (a page of them from the top line), whether it follows the end, the caret and the
// selection, and where each caret key takes the caret.
//
// While the top line is the last one a page can start at, the window follows the end: new
// lines scroll in. Scrolled up, the line at the top stays there while lines come and old rows
// are trimmed below it; once trimmed itself, the oldest kept line is at the top. Positions are
// those of the layout (as shown); turning the time-and-peer column on or off keeps the caret
// and the anchor on their characters of the store, whose numbers do not change.

#include "contentcursor.h"
#include "contentlayout.h"
#include "contentstore.h"

#include <cstdint>

namespace drelmon {

class ContentWindow
{
public:
    enum class CaretKey {
        Left,
        Right,
        Up,
        Down,
        PageUp,
        PageDown,
        LineHome,
        LineEnd,
        DocumentStart,
        DocumentEnd,
    };

    ContentWindow(const ContentStore &store, ContentLayout &layout);

    const ContentLayout &layout() const { return m_layout; }
    ContentCursor &cursor() { return m_cursor; }
    const ContentCursor &cursor() const { return m_cursor; }

    // Screen lines that fit the area, at least one.
    void setPageLines(int lines);
    int pageLines() const { return m_page; }

    bool isFollowingEnd() const { return m_follow; }
    // The absolute screen line at the top, and the largest it can be.
    std::uint64_t topLine() const;
    std::uint64_t lastTopLine() const;
    // Clamped to the kept lines; the last top line follows the end.
    void setTopLine(std::uint64_t line);
    // Back to following the end (an emptied area).
    void followEnd();
    // Keeps the top line where it is found now (after a resize, a trim or an edit).
    void settle();
    // Scrolls by as little as brings the screen line of position on screen.
    void ensureVisible(std::uint64_t position);

    // Where a caret key takes the caret.
    std::uint64_t target(CaretKey key) const;
    // Moves the caret (keepAnchor: the selection grows) and brings it on screen.
    void moveCaret(std::uint64_t position, bool keepAnchor);
    void press(CaretKey key, bool keepAnchor) { moveCaret(target(key), keepAnchor); }
    // Selects [start, end) and brings it on screen from its start; the window stops following.
    void selectRange(std::uint64_t start, std::uint64_t end);

    void setTimeColumn(bool on);

private:
    const ContentStore &m_store;
    ContentLayout &m_layout;
    ContentCursor m_cursor;
    int m_page = 1;
    bool m_follow = true;
    ContentLayout::Line m_top; // the screen line at the top while not following
};

} // namespace drelmon
