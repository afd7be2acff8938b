#include "focusframe.h"

#include <QFrame>
#include <QPainter>

#include <algorithm>

namespace drelmon {

void paintFocusFrame(QFrame *area)
{
    if (!area->hasFocus())
        return;
    QPainter p(area);
    const QColor ring = area->palette().color(QPalette::Highlight);
    // Up to two pixels wide, over the frame: outside the viewport and the scroll bar.
    const int width = std::max(1, std::min(2, area->frameWidth()));
    const QRect r = area->rect();
    p.fillRect(QRect(r.left(), r.top(), r.width(), width), ring);
    p.fillRect(QRect(r.left(), r.bottom() + 1 - width, r.width(), width), ring);
    p.fillRect(QRect(r.left(), r.top(), width, r.height()), ring);
    p.fillRect(QRect(r.right() + 1 - width, r.top(), width, r.height()), ring);
}

} // namespace drelmon
