#include "keyboardnavigation.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QKeyEvent>
#include <QRadioButton>
#include <QWidget>

namespace drelmon {

KeyboardNavigation::KeyboardNavigation(QWidget *tabTaker, std::function<void(bool next)> moveFocus,
                                       QObject *parent)
    : QObject(parent), m_tabTaker(tabTaker), m_moveFocus(std::move(moveFocus))
{}

bool KeyboardNavigation::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto *key = static_cast<QKeyEvent *>(event);
    if (watched == m_tabTaker)
        return leaveTabTaker(*key);
    if (auto *button = qobject_cast<QRadioButton *>(watched))
        return moveChoice(button, *key);
    return false;
}

bool KeyboardNavigation::leaveTabTaker(const QKeyEvent &key)
{
    if (!(key.modifiers() & Qt::ControlModifier))
        return false;
    if (key.key() == Qt::Key_Backtab ||
        (key.key() == Qt::Key_Tab && (key.modifiers() & Qt::ShiftModifier))) {
        m_moveFocus(false);
        return true;
    }
    if (key.key() == Qt::Key_Tab) {
        m_moveFocus(true);
        return true;
    }
    return false;
}

bool KeyboardNavigation::moveChoice(QRadioButton *button, const QKeyEvent &key)
{
    if (key.modifiers() & ~Qt::KeypadModifier)
        return false;
    int step = 0;
    switch (key.key()) {
    case Qt::Key_Left:
    case Qt::Key_Up:
        step = -1;
        break;
    case Qt::Key_Right:
    case Qt::Key_Down:
        step = 1;
        break;
    default:
        return false;
    }
    if (!button->group())
        return false;
    const QList<QAbstractButton *> pair = button->group()->buttons();
    const qsizetype n = pair.size();
    const qsizetype at = pair.indexOf(button);
    for (qsizetype i = 1; i < n; ++i) {
        QAbstractButton *candidate = pair.at(((at + step * i) % n + n) % n);
        if (!candidate->isEnabled() || candidate->isHidden())
            continue;
        candidate->click();
        candidate->setFocus(step < 0 ? Qt::BacktabFocusReason : Qt::TabFocusReason);
        break;
    }
    return true;
}

} // namespace drelmon
