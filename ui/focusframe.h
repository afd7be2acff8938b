#pragma once

// A focus frame for the output areas: their frames look the same with and without the focus
// in the styles Qt ships, so the area that has it draws a ring of the highlight colour over
// its frame. An area calls paintFocusFrame() after its own frame is painted, and repaints
// itself (not only its viewport) when it gains or loses the focus.

class QFrame;

namespace drelmon {

// Draws the ring when area has the focus; nothing otherwise.
void paintFocusFrame(QFrame *area);

} // namespace drelmon
