#pragma once

// Accessible roles that Qt's own interfaces do not give: what the window adds for screen
// readers and automation. GUI thread only.

#include <QAccessible>

class QWidget;

namespace drelmon {

// Gives widget an accessible role that Qt's own interfaces do not (a plain widget is a "client"
// and a frame a "border"). Call it before the widget is first named or asked about.
void setAccessibleRole(QWidget *widget, QAccessible::Role role);

} // namespace drelmon
