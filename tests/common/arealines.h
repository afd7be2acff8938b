#pragma once

// The lines an output area of the window holds, for tests that compare them.

#include <QString>
#include <QStringList>

namespace testpeers {

// Works for the Log (OutputMemo) and the Content area alike; an area that never received an
// entry holds no line at all, not one empty line.
template <class Area> QStringList linesOf(Area *area)
{
    if (area->lineCount() == 0)
        return {};
    return area->text().split(QLatin1Char('\n'));
}

} // namespace testpeers
