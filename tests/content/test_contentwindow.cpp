#include "contentstore.h"
#include "contentwindow.h"
#include "timecolumn.h"

#include <QTest>

#include <string>

using drelmon::ContentLayout;
using drelmon::ContentStore;
using drelmon::ContentWindow;
using Key = drelmon::ContentWindow::CaretKey;

namespace {

// A store, its layout of 10 columns and a window of 4 screen lines onto it.
struct Fixture
{
    ContentStore store;
    ContentLayout layout{store};
    ContentWindow window{store, layout};
    explicit Fixture(std::uint64_t limit = ContentStore::DefaultByteLimit) : store(limit)
    {
        layout.setColumns(10);
        window.setPageLines(4);
    }
    // Rows of ten characters each, one entry a row.
    void rows(int n, char c = 'r')
    {
        for (int i = 0; i < n; ++i)
            store.appendText(std::string(10, c), false);
    }
    std::uint64_t topRow() const { return layout.lineAt(window.topLine()).row; }
};

} // namespace

class TestContentWindow : public QObject
{
    Q_OBJECT

private slots:
    // At the end the window follows new lines; scrolled up, the row at the top stays there
    // while lines come and old rows go, until it is trimmed itself.
    void followsTheEndAndStaysPutWhileScrolledUp()
    {
        Fixture f(20 * (10 + ContentStore::RecordBytes));
        f.rows(10);
        QVERIFY(f.window.isFollowingEnd());
        QCOMPARE(f.window.topLine(), f.window.lastTopLine());
        QCOMPARE(f.window.topLine(), f.layout.endLine() - 4);
        f.window.setTopLine(f.layout.firstLine() + 2);
        QVERIFY(!f.window.isFollowingEnd());
        const std::uint64_t row = f.topRow();
        f.rows(5);
        QCOMPARE(f.topRow(), row);
        // The bound keeps 20 rows: the top row goes with the oldest, the oldest kept is on top.
        f.rows(20);
        QVERIFY(row < f.store.firstRow());
        QCOMPARE(f.window.topLine(), f.layout.firstLine());
        // Down to the last page: following again.
        f.window.setTopLine(f.layout.endLine());
        QVERIFY(f.window.isFollowingEnd());
        f.rows(1);
        QCOMPARE(f.window.topLine(), f.window.lastTopLine());
    }

    // Where each caret key takes the caret, and that the caret is then on screen.
    void caretKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("from"); // a position counted from the first kept character
        QTest::addColumn<int>("to");
        // Rows: "0123456789abcd" (two screen lines: 10 + 4), then "xyz", then "end".
        QTest::newRow("Right") << int(Key::Right) << 0 << 1;
        QTest::newRow("Left at the start stays") << int(Key::Left) << 0 << 0;
        QTest::newRow("Down keeps the column on the wrapped line") << int(Key::Down) << 2 << 12;
        QTest::newRow("Down to a shorter row ends at its end") << int(Key::Down) << 13 << 18;
        QTest::newRow("Up from the next row") << int(Key::Up) << 16 << 11;
        QTest::newRow("Home of a wrapped line") << int(Key::LineHome) << 12 << 10;
        QTest::newRow("End of a wrapped first line stays before its last cell")
            << int(Key::LineEnd) << 3 << 9;
        QTest::newRow("End of a row") << int(Key::LineEnd) << 19 << 22;
        QTest::newRow("Page Down past the end goes to the end") << int(Key::PageDown) << 0 << 22;
        QTest::newRow("Page Up past the start goes to the start") << int(Key::PageUp) << 20 << 0;
        QTest::newRow("the start") << int(Key::DocumentStart) << 20 << 0;
        QTest::newRow("the end") << int(Key::DocumentEnd) << 3 << 22;
    }
    void caretKeys()
    {
        QFETCH(int, key);
        QFETCH(int, from);
        QFETCH(int, to);
        Fixture f;
        f.store.appendLiteral("0123456789abcd");
        f.store.appendLiteral("xyz");
        f.store.appendLiteral("end");
        const std::uint64_t first = f.layout.firstPosition();
        f.window.cursor().moveTo(first + std::uint64_t(from));
        f.window.press(Key(key), false);
        QCOMPARE(f.window.cursor().caret() - first, std::uint64_t(to));
        const std::uint64_t line = f.layout.lineNumber(f.layout.lineOf(f.window.cursor().caret()));
        QVERIFY(line >= f.window.topLine() && line < f.window.topLine() + 4);
    }

    // Bringing a position on screen scrolls as little as it must; a selected range shows from
    // its start and the window stops following.
    void ensureVisibleScrollsAsLittleAsItMust()
    {
        Fixture f;
        f.rows(20);
        f.window.setTopLine(f.layout.firstLine() + 8);
        f.window.ensureVisible(f.layout.rowStart(f.store.firstRow() + 9));
        QCOMPARE(f.topRow(), f.store.firstRow() + 8);
        f.window.ensureVisible(f.layout.rowStart(f.store.firstRow() + 14));
        QCOMPARE(f.topRow(), f.store.firstRow() + 11);
        f.window.ensureVisible(f.layout.rowStart(f.store.firstRow() + 2));
        QCOMPARE(f.topRow(), f.store.firstRow() + 2);
        f.window.setTopLine(f.layout.endLine());
        QVERIFY(f.window.isFollowingEnd());
        f.window.selectRange(f.layout.rowStart(f.store.firstRow() + 5),
                             f.layout.rowStart(f.store.firstRow() + 6));
        QVERIFY(!f.window.isFollowingEnd());
        QCOMPARE(f.topRow(), f.store.firstRow() + 5);
    }

    // The time-and-peer column is the layout's: turning it on and off never renumbers the
    // store, and the caret and the anchor stay on their characters.
    void theColumnKeepsTheCaretOnItsCharacter()
    {
        Fixture f;
        f.layout.setColumns(80);
        f.store.appendText("abc\ndef", false, {1, f.store.peerId("1.2.3.4:5")});
        const std::uint64_t first = f.store.firstChar(), end = f.store.endChar();
        f.window.cursor().select(f.layout.firstPosition() + 1, f.layout.firstPosition() + 6);
        QCOMPARE(
            f.layout.text(f.window.cursor().selectionStart(), f.window.cursor().selectionEnd()),
            std::u16string(u"bc\nde"));
        f.window.setTimeColumn(true);
        QCOMPARE(f.store.firstChar(), first);
        QCOMPARE(f.store.endChar(), end);
        const std::u16string selected =
            f.layout.text(f.window.cursor().selectionStart(), f.window.cursor().selectionEnd());
        QVERIFY(selected.size() > 5);
        QCOMPARE(selected.substr(0, 3), std::u16string(u"bc\n"));
        QCOMPARE(selected.substr(selected.size() - 2), std::u16string(u"de"));
        QCOMPARE(f.layout.storeOf(f.window.cursor().caret()), first + 6);
        f.window.setTimeColumn(false);
        QCOMPARE(f.window.cursor().anchor(), f.layout.firstPosition() + 1);
        QCOMPARE(f.window.cursor().caret(), f.layout.firstPosition() + 6);
    }
};

QTEST_MAIN(TestContentWindow)
#include "test_contentwindow.moc"
