#pragma once

// What the window adds for screen readers, automation and keyboard-only use.
//
// GUI thread only; the navigation filter is a child of parent and refers to the widgets it
// watches, which outlive it.

#include <QAccessible>
#include <QObject>

#include <functional>

class QKeyEvent;
class QRadioButton;
class QWidget;

namespace drelmon {

// Gives widget an accessible role that Qt's own interfaces do not (a plain widget is a "client"
// and a frame a "border"). Call it before the widget is first named or asked about.
void setAccessibleRole(QWidget *widget, QAccessible::Role role);

// Keys that Qt leaves to the platform's conventions, made to work as the window promises:
// within a radio pair every arrow key moves the choice, wrapping round, and runs its handler
// as a click does (Qt only searches in the arrow's direction, so Up and Down do nothing in a
// pair laid out side by side); in the box that takes Tab as a character, Ctrl+Tab and
// Ctrl+Shift+Tab go on along the focus order. Install it as an event filter on that box and on
// the radio buttons.
class KeyboardNavigation : public QObject
{
public:
    KeyboardNavigation(QWidget *tabTaker, std::function<void(bool next)> moveFocus,
                       QObject *parent);

    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool leaveTabTaker(const QKeyEvent &key);
    static bool moveChoice(QRadioButton *button, const QKeyEvent &key);

    QWidget *m_tabTaker;
    std::function<void(bool)> m_moveFocus;
};

} // namespace drelmon
