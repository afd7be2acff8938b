#pragma once

// Names a control of the work bench for tests, automation and assistive technology: its
// objectName (found by tests and scripts) and its accessible name (read by screen readers),
// given together so that no control gets one without the other. GUI thread only.

#include <QLatin1String>
#include <QString>

namespace drelmon {

// Returns widget, so that a control is made and named in one expression.
template <class W> W *named(W *widget, const char *name, const char *accessible)
{
    widget->setObjectName(QLatin1String(name));
    widget->setAccessibleName(QString::fromUtf8(accessible));
    return widget;
}

} // namespace drelmon
