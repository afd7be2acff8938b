#pragma once

// Where a window goes on the screen so that all of it can be seen: when the work bench widens
// the window past the screen's edge, the window moves as little as it must. A pure function of
// the two rectangles, so it is tested without a screen.

#include <QPoint>
#include <QRect>

namespace drelmon {

// Where a window whose outer rectangle (frame included) is frame goes so that all of it lies on
// available: where it already fits it stays; otherwise it moves as little as it must, and a
// window larger than the area starts at the area's top or left edge.
inline QPoint fitOnScreen(const QRect &frame, const QRect &available)
{
    auto fit = [](int start, int length, int areaStart, int areaLength) {
        if (start + length > areaStart + areaLength)
            start = areaStart + areaLength - length;
        return start < areaStart ? areaStart : start;
    };
    return {fit(frame.left(), frame.width(), available.left(), available.width()),
            fit(frame.top(), frame.height(), available.top(), available.height())};
}

} // namespace drelmon
