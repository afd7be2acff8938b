/*
 * Drives a FindBar through its widgets and checks what a user or a screen reader gets from it.
 * Tests that depend on the focus put the bar under a text area in a shown window and wait until
 * that window is active; the others use a bare bar that is never shown. Typed text is read back
 * through pattern() and match counts go in through showResult(), so no search runs here.
 */
#include "findbar.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The bar under an area, as the Content view will hold it.
struct Host
{
    // Declared first because area and bar are created with it as their parent. Its destructor
    // deletes both of them and the layout.
    QWidget window;
    QPlainTextEdit *area = new QPlainTextEdit(&window);
    FindBar *bar = new FindBar(&window);
    Host()
    {
        auto *column = new QVBoxLayout(&window);
        column->addWidget(area);
        column->addWidget(bar);
        // The focus is handed back here, in answer to closed(). The lambda keeps the address of
        // this Host, so a Host must stay where it was built.
        QObject::connect(bar, &FindBar::closed, area, [this] { area->setFocus(); });
        window.show();
        // hasFocus() is true only in the active window. Activation arrives later from the window
        // system, so tests that check the focus wait for it with qWaitForWindowActive().
        window.activateWindow();
    }
};

// A missing interface gives a text of its own, so a comparison with the expected text fails and
// prints the cause instead of dereferencing null.
QString accessibleText(QObject *o, QAccessible::Text t)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(o);
    return iface ? iface->text(t) : QStringLiteral("<no interface>");
}

} // namespace

class TestFindBar : public QObject
{
    Q_OBJECT
private slots:
    void namesAndRoles();
    void keys_data();
    void keys();
    void escapeClosesAndGivesTheFocusBack();
    void typingSearchesOncePerBurst();
    void patternOfWhatIsTyped_data();
    void patternOfWhatIsTyped();
    void resultLabel_data();
    void resultLabel();
};

void TestFindBar::namesAndRoles()
{
    FindBar bar;
    const struct
    {
        QWidget *widget;
        const char *name;
        QAccessible::Role role;
    } expected[] = {
        {bar.field(), "Find", QAccessible::EditableText},
        {bar.hexBox(), "Find as hex", QAccessible::CheckBox},
        {bar.caseBox(), "Match case", QAccessible::CheckBox},
        {bar.resultLabel(), "Find result", QAccessible::StaticText},
    };
    for (const auto &e : expected) {
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(e.widget);
        QVERIFY(iface);
        QCOMPARE(iface->text(QAccessible::Name), QString::fromLatin1(e.name));
        QCOMPARE(iface->role(), e.role);
    }
    QCOMPARE(bar.hexBox()->text(), QStringLiteral("Find as hex"));
    QCOMPARE(bar.caseBox()->text(), QStringLiteral("Match case"));
    // The search covers the whole bar, so a fourth tool button fails the size check. NoFocus keeps
    // a click on a button from taking the focus out of the field.
    const QList<QToolButton *> buttons = bar.findChildren<QToolButton *>();
    QCOMPARE(buttons.size(), 3);
    for (QToolButton *b : buttons) {
        QVERIFY2(b->autoRaise() && b->focusPolicy() == Qt::NoFocus, qPrintable(b->objectName()));
        QVERIFY(!accessibleText(b, QAccessible::Name).isEmpty());
    }
    // Hex pairs are exact bytes: the case setting has nothing to say about them.
    QVERIFY(bar.caseBox()->isEnabled());
    bar.hexBox()->setChecked(true);
    QVERIFY(!bar.caseBox()->isEnabled());
}

void TestFindBar::keys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("onCheckBox"); // the focus on a check box of the bar, not the field
    QTest::addColumn<int>("next");
    QTest::addColumn<int>("previous");

    QTest::newRow("Enter goes to the next match")
        << int(Qt::Key_Return) << int(Qt::NoModifier) << false << 1 << 0;
    // The keypad's Enter is a key of its own and carries KeypadModifier, so a handler that accepts
    // only Key_Return, or only an empty set of modifiers, fails this row.
    QTest::newRow("keypad Enter goes to the next match")
        << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << false << 1 << 0;
    QTest::newRow("Shift+Enter goes to the previous match")
        << int(Qt::Key_Return) << int(Qt::ShiftModifier) << false << 0 << 1;
    QTest::newRow("F3 in the field goes to the next match")
        << int(Qt::Key_F3) << int(Qt::NoModifier) << false << 1 << 0;
    QTest::newRow("Shift+F3 in the field goes to the previous match")
        << int(Qt::Key_F3) << int(Qt::ShiftModifier) << false << 0 << 1;
    QTest::newRow("F3 on a check box of the bar goes to the next match")
        << int(Qt::Key_F3) << int(Qt::NoModifier) << true << 1 << 0;
}

// Sends one key to the focused widget and counts both signals, so a key that goes the wrong way
// fails as surely as one that does nothing: Shift+Enter must give 0 next and 1 previous. The spies
// start after open(), so only signals caused by the key count.
void TestFindBar::keys()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, onCheckBox);
    QFETCH(int, next);
    QFETCH(int, previous);

    Host host;
    QVERIFY(QTest::qWaitForWindowActive(&host.window));
    host.bar->open();
    QVERIFY(host.bar->field()->hasFocus());
    QWidget *target = host.bar->field();
    if (onCheckBox) {
        host.bar->caseBox()->setFocus();
        target = host.bar->caseBox();
    }
    QSignalSpy nextSpy(host.bar, &FindBar::findNext);
    QSignalSpy previousSpy(host.bar, &FindBar::findPrevious);
    QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(nextSpy.size(), next);
    QCOMPARE(previousSpy.size(), previous);
    QVERIFY(host.bar->isVisible());
}

void TestFindBar::escapeClosesAndGivesTheFocusBack()
{
    Host host;
    QVERIFY(QTest::qWaitForWindowActive(&host.window));
    host.area->setFocus();
    host.bar->open();
    QVERIFY(host.bar->field()->hasFocus());
    QSignalSpy closed(host.bar, &FindBar::closed);
    QTest::keyClick(host.bar->field(), Qt::Key_Escape);
    QCOMPARE(closed.size(), 1);
    QVERIFY(!host.bar->isVisible());
    QVERIFY(host.area->hasFocus());

    // The close button does the same.
    host.bar->open();
    host.bar->findChild<QToolButton *>(QStringLiteral("FindCloseBtn"))->click();
    QCOMPARE(closed.size(), 2);
    QVERIFY(!host.bar->isVisible());
    QVERIFY(host.area->hasFocus());

    // Opened again, the field has the focus with the last text selected, ready to be typed over.
    host.bar->field()->setText(QStringLiteral("abc"));
    // setText() leaves nothing selected, so the selection checked below has to come from open().
    host.bar->open();
    QVERIFY(host.bar->field()->hasFocus());
    QCOMPARE(host.bar->field()->selectedText(), QStringLiteral("abc"));
}

// keyClicks() sends the five keys without running the event loop, so the bar has to put off its
// signal and merge the five changes into one.
void TestFindBar::typingSearchesOncePerBurst()
{
    Host host;
    QVERIFY(QTest::qWaitForWindowActive(&host.window));
    host.bar->open();
    QSignalSpy changed(host.bar, &FindBar::patternChanged);
    QTest::keyClicks(host.bar->field(), QStringLiteral("hello"));
    QCOMPARE(changed.size(), 0); // not before the event loop is free again
    QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 5000);
    // The wait above ends as soon as the count is 1. Another 20 ms of the event loop let a surplus
    // signal arrive before the count is checked again.
    QTest::qWait(20);
    QCOMPARE(changed.size(), 1);
    host.bar->caseBox()->setChecked(true);
    QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 2, 5000);
}

// An empty shown means that the pattern must be usable and equal to bytes. In the other rows shown
// is the error text and bytes is not compared. Positions in the messages count from 1: in "0D 0"
// the lone digit is the fourth character.
void TestFindBar::patternOfWhatIsTyped_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("hex");
    QTest::addColumn<bool>("matchCase");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown"); // in the result label

    QTest::newRow("Latin text, any case")
        << QStringLiteral("Hello") << false << false << QByteArray("hello") << QString();
    QTest::newRow("Latin text, Match case")
        << QStringLiteral("Hello") << false << true << QByteArray("Hello") << QString();
    // Without Match case the pattern is in lower case. Ё shows that a fixed offset is not enough
    // for this: П (0xCF) becomes 0xEF, 0x20 higher, but Ё (0xA8) becomes 0xB8, only 0x10 higher.
    QTest::newRow("Cyrillic text is its code page bytes, any case")
        << QStringLiteral("Привет Ёж") << false << false
        << QByteArray("\xef\xf0\xe8\xe2\xe5\xf2 \xb8\xe6") << QString();
    QTest::newRow("hex pairs") << QStringLiteral("0D 0a") << true << false << QByteArray("\r\n")
                               << QString();
    QTest::newRow("a lone hex digit is shown as an error")
        << QStringLiteral("0D 0") << true << false << QByteArray()
        << QStringLiteral("A lone hex digit: \"0\" at character 4");
    QTest::newRow("a letter that is no hex digit is shown as an error")
        << QStringLiteral("0D 0Я") << true << false << QByteArray()
        << QStringLiteral("Not a hex digit: \"Я\" at character 5");
    QTest::newRow("a character outside the code page is not searched as '?'")
        << QStringLiteral("a漢") << false << false << QByteArray()
        << QStringLiteral("Not a character of code page 1251: U+6F22");
}

// Reads the pattern and the label right after setText(), with no event loop in between, so neither
// may depend on the delayed patternChanged.
void TestFindBar::patternOfWhatIsTyped()
{
    QFETCH(QString, typed);
    QFETCH(bool, hex);
    QFETCH(bool, matchCase);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);

    FindBar bar;
    bar.hexBox()->setChecked(hex);
    bar.caseBox()->setChecked(matchCase);
    bar.field()->setText(typed);
    const drelmon::BytePattern p = bar.pattern();
    QCOMPARE(p.ok(), shown.isEmpty());
    if (p.ok())
        QCOMPARE(QByteArray::fromStdString(p.bytes), bytes);
    QCOMPARE(bar.resultText(), shown);
    QCOMPARE(accessibleText(bar.resultLabel(), QAccessible::Description), shown);
}

// Ordinals count from 1, and 0 means that there is no current match. The count then decides the
// wording: 0 gives "Not found" and 1204 gives "1 204 matches". Digits are grouped in threes from
// the right.
void TestFindBar::resultLabel_data()
{
    QTest::addColumn<qulonglong>("ordinal");
    QTest::addColumn<qulonglong>("count");
    QTest::addColumn<int>("wrap");
    QTest::addColumn<QString>("shown");

    QTest::newRow("a match of many")
        << 3ull << 1204ull << int(FindBar::Wrap::None) << QStringLiteral("3 of 1 204");
    QTest::newRow("wrapped to the top") << 3ull << 1204ull << int(FindBar::Wrap::ToTop)
                                        << QStringLiteral("3 of 1 204, wrapped to the top");
    QTest::newRow("wrapped to the bottom") << 1ull << 1ull << int(FindBar::Wrap::ToBottom)
                                           << QStringLiteral("1 of 1, wrapped to the bottom");
    QTest::newRow("nothing found")
        << 0ull << 0ull << int(FindBar::Wrap::None) << QStringLiteral("Not found");
    QTest::newRow("counted, no current match yet")
        << 0ull << 1204ull << int(FindBar::Wrap::None) << QStringLiteral("1 204 matches");
    QTest::newRow("millions") << 1234567ull << 16777216ull << int(FindBar::Wrap::None)
                              << QStringLiteral("1 234 567 of 16 777 216");
}

void TestFindBar::resultLabel()
{
    QFETCH(qulonglong, ordinal);
    QFETCH(qulonglong, count);
    QFETCH(int, wrap);
    QFETCH(QString, shown);

    FindBar bar;
    bar.showResult(ordinal, count, FindBar::Wrap(wrap));
    QCOMPARE(bar.resultLabel()->text(), shown);
    // The name stays fixed and the result goes into the description, so a screen reader can tell
    // what the label is for as well as what it says.
    QCOMPARE(accessibleText(bar.resultLabel(), QAccessible::Name), QStringLiteral("Find result"));
    QCOMPARE(accessibleText(bar.resultLabel(), QAccessible::Description), shown);
}

QTEST_MAIN(TestFindBar)
#include "test_findbar.moc"
