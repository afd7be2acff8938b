#pragma once

// Keys that Qt leaves to the platform's conventions, made to work as the window promises for
// keyboard-only use: within a radio pair every arrow key moves the choice, wrapping round, and
// runs its handler as a click does (Qt only searches in the arrow's direction, so Up and Down do
// nothing in a pair laid out side by side); in the box that takes Tab as a character, Ctrl+Tab
// and Ctrl+Shift+Tab go on along the focus order. Install it as an event filter on that box and
// on the radio buttons.
//
// GUI thread only; the filter is a child of parent and refers to the widgets it watches, which
// outlive it.

#include <QObject>

#include <functional>

class QKeyEvent;
class QRadioButton;
class QWidget;

namespace drelmon {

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
