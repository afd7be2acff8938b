#include "contentview.h"

#include "contentsave.h"
#include "focusframe.h"

#include <QApplication>
#include <QAction>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QScrollBar>

// The Content area's keys, mouse and context menu: each turned into an operation of the text
// layer's window, an edit, or one of the area's actions.

bool ContentView::event(QEvent *event)
{
    // Keys that a child (the find bar) leaves alone come up to the area; they are not the
    // area's to take unless it has the focus itself.
    const bool key = event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride;
    if (key && !takesKeys())
        return QAbstractScrollArea::event(event);
    if (event->type() == QEvent::KeyPress && !m_tabChangesFocus) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Tab && !(key->modifiers() & ~Qt::KeypadModifier)) {
            keyPressEvent(key);
            return true;
        }
    }
    if (event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key == QKeySequence::Copy || key == QKeySequence::SelectAll ||
            key == QKeySequence::Paste || key == QKeySequence::Cut) {
            event->accept();
            return true;
        }
    }
    const bool handled = QAbstractScrollArea::event(event);
    if (event->type() == QEvent::Paint)
        drelmon::paintFocusFrame(this);
    return handled;
}

bool ContentView::takesKeys() const
{
    const QWidget *focus = QApplication::focusWidget();
    return !focus || focus == this;
}

void ContentView::keyPressEvent(QKeyEvent *event)
{
    if (!takesKeys()) {
        event->ignore();
        return;
    }
    if (event == QKeySequence::Copy) {
        copy();
        return;
    }
    if (event == QKeySequence::SelectAll) {
        selectAll();
        return;
    }
    if (event == QKeySequence::Paste) {
        paste();
        return;
    }
    if (event == QKeySequence::Cut) {
        if (copy())
            insertTyped(QString());
        return;
    }
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    const bool ctrl = event->modifiers() & Qt::ControlModifier;
    if (!m_store.isEmpty()) {
        using Key = drelmon::ContentWindow::CaretKey;
        const std::uint64_t caret = m_window.cursor().caret();
        switch (event->key()) {
        case Qt::Key_Left:
            return caretKey(Key::Left, shift);
        case Qt::Key_Right:
            return caretKey(Key::Right, shift);
        case Qt::Key_Up:
            return caretKey(Key::Up, shift);
        case Qt::Key_Down:
            return caretKey(Key::Down, shift);
        case Qt::Key_PageUp:
            return caretKey(Key::PageUp, shift);
        case Qt::Key_PageDown:
            return caretKey(Key::PageDown, shift);
        case Qt::Key_Home:
            return caretKey(ctrl ? Key::DocumentStart : Key::LineHome, shift);
        case Qt::Key_End:
            return caretKey(ctrl ? Key::DocumentEnd : Key::LineEnd, shift);
        case Qt::Key_Backspace:
            if (hasSelection())
                insertTyped(QString());
            else if (caret > m_layout.firstPosition())
                edit(caret - 1, caret, QString());
            return;
        case Qt::Key_Delete:
            if (hasSelection())
                insertTyped(QString());
            else if (caret < m_layout.lastPosition())
                edit(caret, caret + 1, QString());
            return;
        default:
            break;
        }
    }
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        insertTyped(QStringLiteral("\n"));
        return;
    case Qt::Key_Tab:
        insertTyped(QStringLiteral("\t"));
        return;
    default:
        break;
    }
    const QString typed = event->text();
    if (!typed.isEmpty() && !ctrl && typed.at(0).isPrint()) {
        insertTyped(typed);
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void ContentView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    moveCaret(absolute(positionAt(event->position().toPoint())),
              event->modifiers() & Qt::ShiftModifier);
}

void ContentView::mouseMoveEvent(QMouseEvent *event)
{
    if (!(event->buttons() & Qt::LeftButton))
        return;
    QScrollBar *bar = verticalScrollBar();
    const QPoint pt = event->position().toPoint();
    if (pt.y() < 0)
        bar->setValue(bar->value() - 1);
    else if (pt.y() > viewport()->height())
        bar->setValue(bar->value() + 1);
    m_window.cursor().moveTo(absolute(positionAt(pt)), true);
    viewport()->update();
}

void ContentView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || m_store.isEmpty())
        return;
    // A word: the letters and digits around the click, or the one other character there.
    const std::uint64_t at = absolute(positionAt(event->position().toPoint()));
    const std::uint64_t row = m_layout.rowAt(at);
    const QString s = rowText(row);
    const qsizetype i = qsizetype(at - m_layout.rowStart(row));
    qsizetype from = i, to = i;
    auto word = [&](qsizetype k) { return k >= 0 && k < s.size() && s.at(k).isLetterOrNumber(); };
    if (word(i)) {
        while (word(from - 1))
            --from;
        while (word(to))
            ++to;
    } else if (i < s.size()) {
        to = i + 1;
    }
    m_window.cursor().select(m_layout.rowStart(row) + std::uint64_t(from), m_layout.rowStart(row));
    moveCaret(m_layout.rowStart(row) + std::uint64_t(to), true);
}

void ContentView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    QAction *copyAction = menu.addAction(tr("Copy"), this, [this] { copy(); });
    copyAction->setEnabled(hasSelection());
    copyAction->setShortcut(QKeySequence::Copy);
    QAction *all = menu.addAction(tr("Select All"), this, &ContentView::selectAll);
    all->setShortcut(QKeySequence::SelectAll);
    menu.addSeparator();
    menu.addAction(m_timeAndPeerAction);
    menu.addSeparator();
    QAction *received =
        menu.addAction(tr("Save received bytes\u2026"), this, &ContentView::saveReceivedBytes);
    received->setObjectName(QStringLiteral("SaveReceivedAction"));
    received->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    const QPoint at = viewport()->mapFromGlobal(event->globalPos());
    const std::uint32_t peer = receivedPeerAt(at);
    QAction *fromPeer = menu.addAction(tr("Save bytes from this peer\u2026"), this,
                                       [this, peer] { saveBytesFromPeer(peer); });
    fromPeer->setObjectName(QStringLiteral("SavePeerAction"));
    fromPeer->setEnabled(peer != 0);
    QAction *shown = menu.addAction(tr("Save as shown\u2026"), this, &ContentView::saveAsShown);
    shown->setObjectName(QStringLiteral("SaveShownAction"));
    shown->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    for (QAction *a : {received, fromPeer, shown})
        a->setEnabled(a->isEnabled() && !m_saver->isRunning());
    menu.exec(event->globalPos());
}

void ContentView::focusInEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusInEvent(event);
    update(); // the focus frame
    viewport()->update();
}

void ContentView::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    update();
    viewport()->update();
}

void ContentView::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
}
