#include "contentview.h"
#include "dialogrecorder.h"
#include "mainwindow.h"

#include <QAccessible>
#include <QAccessibleEditableTextInterface>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

namespace {

// Takes ints so that values above 0x7F can be listed without a narrowing error, and appends one by
// one so that a zero byte is kept like the rest.
QByteArray bytesOf(std::initializer_list<int> values)
{
    QByteArray a;
    for (int v : values)
        a.append(char(v));
    return a;
}

// The pixels of one character cell.
QImage cellImage(const QImage &shot, const QRect &cell)
{
    return shot.copy(cell);
}

// True at the first pixel that differs from the background. The match is exact, so even a faint
// antialiased edge counts as ink.
bool hasInk(const QImage &image, const QColor &background)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) != background)
                return true;
    return false;
}

// Flushes first, since rows just appended may not be laid out yet. The fixed format lets two shots
// be compared with ==, which also looks at the format.
QImage viewportShot(ContentView &view)
{
    view.flush();
    return view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// A row's screen cell for a character position, in viewport coordinates.
QRect cellAt(ContentView &view, qint64 position)
{
    return view.characterRect(position);
}

// A visible view with a fixed-pitch font. The size is in pixels so that it does not vary with the
// screen's resolution, and the style hint asks for another typewriter face where the named one is
// missing. The default width is that of the main window.
struct Shown
{
    ContentView view;
    explicit Shown(int width = 478, int height = 300)
    {
        QFont fixed(QStringLiteral("Courier New"));
        fixed.setStyleHint(QFont::TypeWriter);
        fixed.setPixelSize(11);
        view.setFont(fixed);
        view.resize(width, height);
        view.show();
    }
};

} // namespace

class TestContentView : public QObject
{
    Q_OBJECT

private slots:
    void aFullHexRowFitsAtTheWindowsDefaultSize()
    {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.size(), QSize(478, 584));
        // 65 columns are 16 bytes of three cells each, one more cell, and 16 characters: 48 + 1 +
        // 16. One column fewer would wrap the row.
        QVERIFY2(form.Memo1->columns() >= 65, qPrintable(QString::number(form.Memo1->columns())));
        form.Memo1->appendHex(QByteArray("0123456789ABCDEF"));
        form.Memo1->flush();
        const QRect last = form.Memo1->characterRect(64);
        const QRect first = form.Memo1->characterRect(0);
        // Equal tops show that the row did not wrap; the check below shows that its last character
        // is not cut off at the right.
        QCOMPARE(last.top(), first.top());
        QVERIFY(form.Memo1->viewport()->rect().contains(last));
    }

    void paintsOnlyTheRowsItHolds()
    {
        Shown s;
        s.view.appendHex(QByteArray("0123456789ABCDEF"));
        s.view.appendText("second", false);
        const QImage shot = viewportShot(s.view);
        const QColor base = s.view.palette().color(QPalette::Base);
        // The hex row covers positions 0 to 64 and its break is 65, so "second" takes 66 to 71.
        const QRect row0 = cellAt(s.view, 0).united(cellAt(s.view, 64));
        const QRect row1 = cellAt(s.view, 66).united(cellAt(s.view, 71));
        QVERIFY(hasInk(shot.copy(row0), base));
        QVERIFY(hasInk(shot.copy(row1), base));
        // Below the last row the area stays empty.
        const QRect below(0, row1.bottom() + 2, shot.width(), shot.height() - row1.bottom() - 2);
        QVERIFY(!hasInk(shot.copy(below), base));
        // The hex digits of one byte are drawn in cells of their own: "30" then "31".
        QVERIFY(cellImage(shot, cellAt(s.view, 0)) != cellImage(shot, cellAt(s.view, 1)));
    }

    // Bytes that fonts draw with no width, or twice as wide, take exactly one visible cell.
    void everyByteTakesOneVisibleCell_data()
    {
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<bool>("hex");
        QTest::newRow("soft hyphen in the hex character column") << bytesOf({0xAD}) << true;
        QTest::newRow("the undefined byte 0x98 in the hex column") << bytesOf({0x98}) << true;
        QTest::newRow("DEL in the hex character column") << bytesOf({0x7F}) << true;
        QTest::newRow("a zero byte in a text entry") << bytesOf({0x00}) << false;
        QTest::newRow("a tab in a text entry") << bytesOf({0x09}) << false;
        QTest::newRow("soft hyphen in a text entry") << bytesOf({0xAD}) << false;
    }
    void everyByteTakesOneVisibleCell()
    {
        QFETCH(QByteArray, block);
        QFETCH(bool, hex);
        Shown s;
        if (hex)
            s.view.appendHex(block + "Z");
        else
            s.view.appendText(block + "Z", false);
        // A short hex row keeps its character column at 49, so a block of two bytes has its
        // characters at 49 and 50.
        const qint64 at = hex ? 49 : 0; // the byte's character cell
        const QImage shot = viewportShot(s.view);
        const QColor base = s.view.palette().color(QPalette::Base);
        // A glyph without width or ink would leave this cell in the plain background colour.
        QVERIFY(hasInk(cellImage(shot, cellAt(s.view, at)), base));
        // The next character sits in the very next cell.
        QCOMPARE(cellAt(s.view, at + 1).left() - cellAt(s.view, at).left(),
                 qRound(s.view.cellSize().width() * (at + 1)) -
                     qRound(s.view.cellSize().width() * at));
        QCOMPARE(s.view.textRange(at + 1, at + 2), QStringLiteral("Z"));
    }

    void controlBytesLookDifferent()
    {
        Shown s;
        s.view.appendText(bytesOf({0x00, 0x01, 0x02, 0x1B, 0x7F}), false);
        const QImage shot = viewportShot(s.view);
        QList<QImage> cells;
        for (int i = 0; i < 5; ++i)
            cells << cellImage(shot, cellAt(s.view, i));
        // Each pair is compared once, ten in all, so two control bytes sharing one picture cannot
        // go unnoticed.
        for (int i = 0; i < 5; ++i)
            for (int j = i + 1; j < 5; ++j)
                QVERIFY2(cells[i] != cells[j],
                         qPrintable(QStringLiteral("%1 and %2").arg(i).arg(j)));
        // The text still names them with their Control Pictures.
        QCOMPARE(s.view.text(), QString::fromUtf8("\u2400\u2401\u2402\u241B\u2421"));
    }

    void selectionAndCopyGiveWhatIsShown()
    {
        Shown s;
        s.view.appendLine(QStringLiteral("first row"));
        // The literal is split because "b" is a hex digit and would be read as part of the escape
        // before it.
        s.view.appendText(QByteArray("non\xA0"
                                     "breaking\r\nthird"),
                          false);
        s.view.setFocus();
        QTest::keyClick(&s.view, Qt::Key_Home, Qt::ControlModifier);
        // Shift+Down moves from the start of the first row to the start of the second, and
        // Shift+End extends the selection to that row's end.
        QTest::keyClick(&s.view, Qt::Key_Down, Qt::ShiftModifier);
        QTest::keyClick(&s.view, Qt::Key_End, Qt::ShiftModifier);
        QCOMPARE(s.view.selectedText(), QString::fromUtf8("first row\nnon\u00A0breaking"));
        QTest::keyClick(&s.view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(),
                 QString::fromUtf8("first row\nnon\u00A0breaking"));

        QTest::keyClick(&s.view, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(&s.view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), s.view.text());
        QCOMPARE(s.view.text(), QString::fromUtf8("first row\nnon\u00A0breaking\nthird"));

        // A drag with the mouse selects from where it was pressed to where it is.
        const QRect from = s.view.characterRect(6), to = s.view.characterRect(13);
        QTest::mousePress(s.view.viewport(), Qt::LeftButton, {}, from.topLeft() + QPoint(1, 2));
        // A move is caused by no button, but the left one has to be listed as held for this to
        // count as a drag.
        QMouseEvent move(QEvent::MouseMove, QPointF(to.topLeft() + QPoint(1, 2)),
                         s.view.viewport()->mapToGlobal(QPointF(to.topLeft() + QPoint(1, 2))),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(s.view.viewport(), &move);
        QTest::mouseRelease(s.view.viewport(), Qt::LeftButton, {}, to.topLeft() + QPoint(1, 2));
        QCOMPARE(s.view.selectedText(), QStringLiteral("row\nnon"));
        // The selection is painted.
        const QImage shot = viewportShot(s.view);
        QCOMPARE(shot.pixelColor(from.center() + QPoint(0, 0)).rgb() != 0, true);
        // Samples the lower left corner of the "o" at 7, where the highlight shows and the letter
        // has no ink.
        QCOMPARE(shot.pixelColor(s.view.characterRect(7).left() + 1,
                                 s.view.characterRect(7).bottom() - 1),
                 s.view.palette().color(QPalette::Highlight));
    }

    // Cut removes exactly what it put on the clipboard: a selection too large to copy stays.
    void cutRemovesOnlyWhatItCopied_data()
    {
        QTest::addColumn<qsizetype>("bytes");
        QTest::addColumn<bool>("copied");
        QTest::newRow("a selection that fits the clipboard") << qsizetype(32) << true;
        // Each 16 bytes are a row of 66 characters with its break.
        QTest::newRow("a selection too large to copy")
            << qsizetype(ContentView::CopyLimit / 66 * 16 + 4096) << false;
    }

    void cutRemovesOnlyWhatItCopied()
    {
        QFETCH(qsizetype, bytes);
        QFETCH(bool, copied);
        DialogRecorder dialogs;
        Shown s;
        s.view.appendHex(QByteArray(bytes, 'A'));
        s.view.flush();
        QApplication::clipboard()->setText(QStringLiteral("before"));
        const qint64 characters = s.view.characterCount();
        s.view.setFocus();
        QTest::keyClick(&s.view, Qt::Key_A, Qt::ControlModifier);
        const QString selected = copied ? s.view.selectedText() : QString();
        QTest::keyClick(&s.view, Qt::Key_X, Qt::ControlModifier);
        if (copied) {
            QCOMPARE(QApplication::clipboard()->text(), selected);
            QCOMPARE(s.view.characterCount(), 0);
            QVERIFY(dialogs.shown.isEmpty());
        } else {
            QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
            QCOMPARE(s.view.characterCount(), characters);
            QCOMPARE(dialogs.shown.size(), 1);
        }
    }

    // Deleting everything empties the area: no row is left, so the next entry is the first.
    void deletingEverythingLeavesNoRows_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Delete") << int(Qt::Key_Delete) << int(Qt::NoModifier);
        QTest::newRow("Backspace") << int(Qt::Key_Backspace) << int(Qt::NoModifier);
        QTest::newRow("Cut") << int(Qt::Key_X) << int(Qt::ControlModifier);
    }

    void deletingEverythingLeavesNoRows()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        Shown s;
        s.view.appendLiteral("UDPClient 127.0.0.1:5");
        s.view.appendHex("abc");
        s.view.setFocus();
        QTest::keyClick(&s.view, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(&s.view, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(s.view.lineCount(), 0);
        QCOMPARE(s.view.characterCount(), 0);
        s.view.appendLiteral("UDPClient 127.0.0.1:6");
        QCOMPARE(s.view.text(), QStringLiteral("UDPClient 127.0.0.1:6"));
        // Typing into it again starts a row.
        QTest::keyClick(&s.view, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(&s.view, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QTest::keyClicks(&s.view, QStringLiteral("hi"));
        QCOMPARE(s.view.text(), QStringLiteral("hi"));
    }

    void followsTheEndAndStaysPutWhileScrolledUp_data()
    {
        QTest::addColumn<bool>("trimming");
        QTest::newRow("appends below the rows on screen") << false;
        QTest::newRow("appends while the oldest rows are trimmed") << true;
    }
    void followsTheEndAndStaysPutWhileScrolledUp()
    {
        QFETCH(bool, trimming);
        Shown s(478, 200);
        // The limit leaves room for about 150 rows of 16 bytes with their records. The test
        // appends 181, so about 31 of the oldest go, fewer than the 60 above the row kept at the
        // top.
        s.view.setByteLimit(trimming ? 150 * (16 + drelmon::ContentStore::RecordBytes) : 0);
        auto rowBytes = [](int i) {
            return QByteArray(16, char('A' + i % 26)) + QByteArray::number(i);
        };
        // Cut to 16 bytes, each row is a single letter repeated and differs from its neighbours;
        // row 60, for instance, is all "I", since 60 % 26 is 8.
        for (int i = 0; i < 100; ++i)
            s.view.appendHex(rowBytes(i).left(16));
        s.view.flush();
        QScrollBar *bar = s.view.verticalScrollBar();
        QVERIFY(s.view.isFollowingEnd());
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(bar->maximum() > 50);

        // At the end, new rows scroll into view.
        s.view.appendHex(QByteArray(16, '!'));
        s.view.flush();
        QCOMPARE(bar->value(), bar->maximum());
        QCOMPARE(s.view.topRow(), bar->maximum());

        // Scrolled up, the same row stays at the top, whatever arrives or goes.
        bar->setValue(60);
        QVERIFY(!s.view.isFollowingEnd());
        const QString topText =
            s.view.textRange(qint64(s.view.topRow()) * 66, qint64(s.view.topRow()) * 66 + 65);
        const QImage before = viewportShot(s.view);
        for (int i = 0; i < 80; ++i)
            s.view.appendHex(QByteArray(16, '#'));
        s.view.flush();
        QVERIFY(!s.view.isFollowingEnd());
        // Makes sure that rows really were trimmed, or this data row would test the same thing as
        // the other.
        if (trimming)
            QVERIFY(s.view.store().firstRow() > 0);
        // The top row's number may have dropped with the trimming, so the position is worked out
        // again and only the text must be the same.
        QCOMPARE(s.view.textRange(qint64(s.view.topRow()) * 66, qint64(s.view.topRow()) * 66 + 65),
                 topText);
        // The whole picture must match, which also catches a shift of the rows below the top one.
        QCOMPARE(viewportShot(s.view), before);

        // Back at the end it follows again.
        bar->setValue(bar->maximum());
        QVERIFY(s.view.isFollowingEnd());
        s.view.appendHex(QByteArray(16, '$'));
        s.view.flush();
        QCOMPARE(bar->value(), bar->maximum());
    }

    void anEditTurnsOnlyTheRowsItTouchesIntoLines()
    {
        Shown s;
        const QByteArray a(16, 'a'), b(16, 'b'), c(16, 'c');
        s.view.appendHex(a + b + c);
        s.view.appendText("tail", false);
        // 48 bytes make three hex rows, and "tail" is the fourth.
        const QStringList rows = s.view.text().split(QLatin1Char('\n'));
        s.view.setFocus();
        s.view.setCursorPosition(66 + 49); // before the character column of the second row
        QTest::keyClicks(&s.view, QStringLiteral("X"));
        QStringList expected = rows;
        expected[1] = rows[1].left(49) + QLatin1Char('X') + rows[1].mid(49);
        QCOMPARE(s.view.text().split(QLatin1Char('\n')), expected);
        std::string scratch;
        // The row after the edited one must still be stored as hex; equal text alone would not
        // show that it had been turned into a line.
        QCOMPARE(s.view.store().row(s.view.store().firstRow() + 2, scratch).kind,
                 drelmon::ContentStore::RowKind::Hex);

        // Enter splits the row, Backspace joins it again, Delete removes the character after the
        // caret.
        QTest::keyClick(&s.view, Qt::Key_Return);
        QCOMPARE(s.view.lineCount(), 5);
        QTest::keyClick(&s.view, Qt::Key_Backspace);
        QCOMPARE(s.view.text().split(QLatin1Char('\n')), expected);
        // After the join the caret is behind the "X". Left puts it in front, so Delete takes the
        // "X" and the row reads as it did at first.
        QTest::keyClick(&s.view, Qt::Key_Left);
        QTest::keyClick(&s.view, Qt::Key_Delete);
        expected[1] = rows[1];
        QCOMPARE(s.view.text().split(QLatin1Char('\n')), expected);

        // Pasted text goes in at the caret; its line breaks start rows.
        QApplication::clipboard()->setText(QStringLiteral("p\r\nq"));
        s.view.setCursorPosition(s.view.characterCount());
        QTest::keyClick(&s.view, Qt::Key_V, Qt::ControlModifier);
        // The end of the text is the end of "tail", so "p" joins that row and "q" starts a new
        // one; "\r\n" counts as one break.
        QCOMPARE(s.view.text().split(QLatin1Char('\n')).mid(3), (QStringList{"tailp", "q"}));
        QCOMPARE(s.view.text().split(QLatin1Char('\n')).mid(0, 3), expected.mid(0, 3));
    }

    void typingRightAfterATrimTakesTheCaretsRowOnce()
    {
        Shown s;
        // The three texts come to 4 + 4 + 36 = 44 bytes with three records, over the limit.
        // Without "aaaa" they are 40 with two records, which just fits, so only the row with the
        // caret has to go.
        s.view.setByteLimit(40 + 2 * drelmon::ContentStore::RecordBytes);
        s.view.appendText("aaaa", false);
        s.view.appendText("bbbb", false);
        s.view.flush();
        s.view.setFocus();
        s.view.setCursorPosition(2); // inside "aaaa"
        // Arrives before the next repaint: the store trims "aaaa" at once.
        s.view.appendText(QByteArray(36, 'c'), false);
        // There is no flush before the key, because the case needs a caret position that dates
        // from before the trim.
        QTest::keyClicks(&s.view, QStringLiteral("X"));
        s.view.flush();
        const QString shown = s.view.text();
        // Taking the old position for one in the trimmed text could make the edit repeat or
        // swallow the neighbouring row.
        QVERIFY2(shown.count(QLatin1String("bbbb")) == 1, qPrintable(shown));
    }

    void typingIntoAnEmptyAreaAddsALine()
    {
        Shown s;
        s.view.setFocus();
        // There is no row for the first key to go into, so it has to create one; the second must
        // then extend that row and not add another.
        QTest::keyClicks(&s.view, QStringLiteral("hi"));
        QCOMPARE(s.view.text(), QStringLiteral("hi"));
        QCOMPARE(s.view.lineCount(), 1);
    }

    void clearEmptiesAtAnyFill()
    {
        Shown s;
        const QByteArray step(8192, 'x');
        for (int i = 0; i < 2000; ++i) // 1 M rows
            s.view.appendHex(step);
        s.view.flush();
        // 8192 bytes are 512 rows, and 2000 such blocks make 1024000. The exact count also shows
        // that nothing was trimmed on the way.
        QCOMPARE(s.view.lineCount(), 1024000);
        s.view.clearLines();
        QCOMPARE(s.view.lineCount(), 0);
        QCOMPARE(s.view.text(), QString());
        QCOMPARE(s.view.verticalScrollBar()->maximum(), 0);
        const QImage shot = viewportShot(s.view);
        QVERIFY(!hasInk(shot, s.view.palette().color(QPalette::Base)));
        // A cleared view must still accept rows, starting again from an empty text.
        s.view.appendLine(QStringLiteral("again"));
        QCOMPARE(s.view.text(), QStringLiteral("again"));
    }

    void accessibleTextInterface()
    {
        Shown s;
        s.view.setAccessibleName(QStringLiteral("Content"));
        s.view.appendLine(QStringLiteral("UDPClient 127.0.0.1:5"));
        s.view.appendHex(QByteArray("Hi"));
        s.view.flush();
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(&s.view);
        QVERIFY(iface);
        QCOMPARE(iface->role(), QAccessible::EditableText);
        QAccessibleTextInterface *text = iface->textInterface();
        QVERIFY(text);
        const QString all = s.view.text();
        QCOMPARE(text->characterCount(), all.size());
        QCOMPARE(text->text(0, text->characterCount()), all);
        // "UDPClient " takes 0 to 9, so the address starts at 10 and ends before 19, where the
        // colon is.
        QCOMPARE(text->text(10, 19), QStringLiteral("127.0.0.1"));
        int start = -1, end = -1;
        // The first line has 21 characters and a break at 21, so offset 30 is in the hex row that
        // starts at 22.
        QCOMPARE(text->textAtOffset(30, QAccessible::LineBoundary, &start, &end),
                 s.view.textRange(22, all.size()));
        QCOMPARE(start, 22);
        QCOMPARE(text->textAtOffset(3, QAccessible::WordBoundary, &start, &end),
                 QStringLiteral("UDPClient"));

        text->setSelection(0, 10, 19);
        QCOMPARE(text->selectionCount(), 1);
        text->selection(0, &start, &end);
        QCOMPARE(start, 10);
        QCOMPARE(end, 19);
        QCOMPARE(s.view.selectedText(), QStringLiteral("127.0.0.1"));
        text->removeSelection(0);
        QCOMPARE(text->selectionCount(), 0);
        text->setCursorPosition(4);
        QCOMPARE(text->cursorPosition(), 4);

        // A character's rectangle is on the screen where it is drawn, and maps back to it.
        const QRect r = text->characterRect(23);
        QVERIFY(!r.isEmpty());
        // The accessible rectangle is in screen coordinates while the view's own is relative to
        // the viewport, so one is mapped before they are compared.
        QCOMPARE(r.topLeft(), s.view.viewport()->mapToGlobal(s.view.characterRect(23).topLeft()));
        QCOMPARE(text->offsetAtPoint(r.topLeft() + QPoint(1, r.height() / 2)), 23);

        QAccessibleEditableTextInterface *editable = iface->editableTextInterface();
        QVERIFY(editable);
        // An insertion at 0 moves everything by one; deleting the range 0 to 1 must bring back
        // exactly the old text.
        editable->insertText(0, QStringLiteral(">"));
        QCOMPARE(s.view.text().left(11), QStringLiteral(">UDPClient "));
        editable->deleteText(0, 1);
        QCOMPARE(s.view.text(), all);
    }
};

QTEST_MAIN(TestContentView)
#include "test_contentview.moc"
