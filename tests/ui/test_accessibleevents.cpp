#include "contentview.h"
#include "dialogrecorder.h"
#include "findbar.h"
#include "mainwindow.h"

#include <QAccessible>
#include <QApplication>
#include <QTest>

#include <optional>
#include <random>

// What the window hands to assistive technology while a reader is on: run on a platform with
// an accessibility bridge, so that QAccessible is active and every event is really built.

namespace {

// Each event is checked for the class its kind needs: a bridge reads the event as that class.
QStringList wrongEvents;
int eventsSeen = 0;

template <typename Event> bool is(QAccessibleEvent *event)
{
    return dynamic_cast<Event *>(event) != nullptr;
}

void checkEventClass(QAccessibleEvent *event)
{
    ++eventsSeen;
    bool right = true;
    switch (event->type()) {
    case QAccessible::TextUpdated:
        right = is<QAccessibleTextUpdateEvent>(event);
        break;
    case QAccessible::TextInserted:
        right = is<QAccessibleTextInsertEvent>(event);
        break;
    case QAccessible::TextRemoved:
        right = is<QAccessibleTextRemoveEvent>(event);
        break;
    case QAccessible::TextCaretMoved:
        right = is<QAccessibleTextCursorEvent>(event);
        break;
    case QAccessible::TextSelectionChanged:
        right = is<QAccessibleTextSelectionEvent>(event);
        break;
    case QAccessible::ValueChanged:
        right = is<QAccessibleValueChangeEvent>(event);
        break;
    case QAccessible::StateChanged:
        right = is<QAccessibleStateChangeEvent>(event);
        break;
    case QAccessible::TableModelChanged:
        right = is<QAccessibleTableModelChangeEvent>(event);
        break;
    default:
        break;
    }
    if (!right) {
        QObject *o = event->object();
        wrongEvents << QStringLiteral("event 0x%1 of %2")
                           .arg(int(event->type()), 0, 16)
                           .arg(o ? o->objectName() : QStringLiteral("<no object>"));
    }
}

} // namespace

class AccessibleEventsTest : public QObject
{
    Q_OBJECT

    std::optional<DialogRecorder> m_dialogs;

private slots:
    void initTestCase()
    {
        // The bridge turns active once it has connected to the accessibility bus.
        if (!QTest::qWaitFor([] { return QAccessible::isActive(); }, 10000))
            QSKIP("no accessibility bridge became active on this platform");
    }
    void init()
    {
        m_dialogs.emplace();
        wrongEvents.clear();
        eventsSeen = 0;
        QAccessible::installUpdateHandler(checkEventClass);
    }
    void cleanup()
    {
        QAccessible::installUpdateHandler(nullptr);
        m_dialogs.reset();
    }

    // The reading features' keys in a random order while a reader asks for the text: every
    // event reaches the bridge as the class of its kind, and nothing fails on the way.
    void readingKeysInRandomOrder_data()
    {
        QTest::addColumn<unsigned>("seed");
        QTest::addColumn<bool>("checked"); // by the test's handler, or handed to the real bridge
        for (unsigned seed : {1u, 7u, 2027u}) {
            QTest::addRow("seed %u, each event's class checked", seed) << seed << true;
            QTest::addRow("seed %u, through the bridge", seed) << seed << false;
        }
    }

    void readingKeysInRandomOrder()
    {
        QFETCH(unsigned, seed);
        QFETCH(bool, checked);
        if (!checked)
            QAccessible::installUpdateHandler(nullptr);
        TForm1 form;
        form.show();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        ContentView *view = form.Memo1;
        view->setFocus();
        QTRY_VERIFY(view->hasFocus());
        QAccessibleInterface *reader = QAccessible::queryAccessibleInterface(view);
        QVERIFY(reader && reader->textInterface());
        std::mt19937 random(seed);
        const auto pick = [&random](int n) { return int(random() % unsigned(n)); };
        const std::pair<int, Qt::KeyboardModifiers> keys[] = {
            {Qt::Key_F, Qt::ControlModifier},  {Qt::Key_F3, Qt::NoModifier},
            {Qt::Key_F3, Qt::ShiftModifier},   {Qt::Key_Escape, Qt::NoModifier},
            {Qt::Key_T, Qt::ControlModifier},  {Qt::Key_1, Qt::NoModifier},
            {Qt::Key_Down, Qt::ShiftModifier}, {Qt::Key_Backspace, Qt::NoModifier},
        };
        int toggles = 0;
        for (int i = 0; i < 400; ++i) {
            switch (pick(4)) {
            case 0: {
                const QByteArray bytes(pick(40) + 1, char('0' + pick(10)));
                if (pick(2))
                    view->appendHex(bytes, {1, view->peerId("127.0.0.1:5")});
                else
                    view->appendText(bytes, pick(2), {1, view->peerId("127.0.0.1:6")});
                break;
            }
            case 1: {
                const int n = reader->textInterface()->characterCount();
                const int a = n ? pick(n) : 0;
                reader->textInterface()->text(a, std::min(n, a + pick(200)));
                reader->textInterface()->cursorPosition();
                break;
            }
            default: {
                QWidget *focus = QApplication::focusWidget();
                QVERIFY(focus);
                const auto &[key, modifiers] = keys[pick(int(std::size(keys)))];
                const bool column = view->showsTimeAndPeer();
                QTest::keyClick(focus, Qt::Key(key), modifiers);
                toggles += view->showsTimeAndPeer() != column ? 1 : 0;
                break;
            }
            }
            if (pick(8) == 0)
                QTest::qWait(1);
        }
        view->flush();
        QTest::qWait(30);
        QVERIFY2(toggles > 0, "Ctrl+T never turned the time-and-peer column");
        QVERIFY(!checked || eventsSeen > 0);
        QVERIFY2(wrongEvents.isEmpty(), qPrintable(wrongEvents.join(u'\n')));
    }
};

QTEST_MAIN(AccessibleEventsTest)
#include "test_accessibleevents.moc"
