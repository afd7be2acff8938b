#include "contentview.h"
#include "dialogrecorder.h"
#include "loopbackudp.h"
#include "mainwindow.h"
#include "udptransfer.h"

#include <QAccessible>
#include <QCheckBox>
#include <QRadioButton>
#include <QSpinBox>
#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <memory>

// The Content area read as a document: every screen line of a long entry reachable by the keys,
// and the same character for each byte on the screen, in Copy and for assistive technology.

using testpeers::LoopbackUdp;

namespace {

quint16 listeningPort(TForm1 &form)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (!form.endpoint() || !form.endpoint()->Listener ||
        ::getsockname(form.endpoint()->Listener->Socket, reinterpret_cast<sockaddr *>(&a), &len) !=
            0)
        return 0;
    return ntohs(a.sin_port);
}

bool caretOnScreen(ContentView *view)
{
    const QRect caret = view->characterRect(view->cursorPosition());
    return !caret.isNull() && view->viewport()->rect().contains(caret);
}

struct Shown
{
    ContentView view;
    Shown()
    {
        QFont fixed(QStringLiteral("Courier New"));
        fixed.setStyleHint(QFont::TypeWriter);
        fixed.setPixelSize(11);
        view.setFont(fixed);
        view.resize(478, 300);
        view.show();
    }
};

} // namespace

class TestContentReading : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Shown> m_shared;

private slots:
    void cleanupTestCase() { m_shared.reset(); }

    // A 3000-byte text datagram with no line break, at the window's default size: its header is
    // on screen after Ctrl+Home, and Down takes the caret through every screen line to the end,
    // one press a line, the caret on screen after each.
    void aLongDatagramIsReadWhole()
    {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.rbUDP->click();
        form.Ported->setValue(0);
        form.ActiveCb->click();
        const quint16 port = listeningPort(form);
        QVERIFY(port != 0);
        LoopbackUdp peer;
        QByteArray payload(3000, 'x');
        for (int i = 0; i < payload.size(); ++i)
            payload[i] = char('!' + i % 90);
        peer.sendTo(port, payload);
        ContentView *view = form.Memo1;
        QTRY_COMPARE(view->lineCount(), 2);
        view->flush();
        const qint64 header = QStringLiteral("UDPClient 127.0.0.1:%1").arg(peer.port()).size();
        const int columns = view->columns();
        const qint64 lines = 1 + (3000 + columns - 1) / columns;
        QCOMPARE(view->screenLineCount(), lines);
        QVERIFY2(lines > view->pageLines(), "the entry is taller than the area");
        QCOMPARE(view->verticalScrollBar()->maximum(), lines - view->pageLines());

        view->setFocus();
        QTest::keyClick(view, Qt::Key_Home, Qt::ControlModifier);
        QCOMPARE(view->cursorPosition(), 0);
        QCOMPARE(view->verticalScrollBar()->value(), 0);
        for (qint64 c = 0; c < header; ++c)
            QVERIFY(view->viewport()->rect().contains(view->characterRect(c)));
        QCOMPARE(view->characterRect(0).top(),
                 view->characterRect(header + 1).top() - view->characterRect(0).height());

        qint64 presses = 0;
        while (view->cursorPosition() < view->characterCount() && presses <= lines) {
            QTest::keyClick(view, Qt::Key_Down);
            ++presses;
            QVERIFY2(caretOnScreen(view),
                     qPrintable(QStringLiteral("after %1 presses").arg(presses)));
        }
        QCOMPARE(presses, lines);
        QCOMPARE(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
        // And back up, a screen line a press.
        for (qint64 i = 0; i < lines; ++i) {
            QTest::keyClick(view, Qt::Key_Up);
            QVERIFY(caretOnScreen(view));
        }
        QCOMPARE(view->cursorPosition(), 0);
        QCOMPARE(view->verticalScrollBar()->value(), 0);
        form.ActiveCb->click();
    }

    // Page Down, the wheel and the scroll bar move by screen lines of one long row as well.
    void pagesAndTheWheelMoveByScreenLines()
    {
        Shown s;
        s.view.appendText(QByteArray(20000, 'w'), false);
        s.view.flush();
        QScrollBar *bar = s.view.verticalScrollBar();
        QCOMPARE(bar->maximum(), s.view.screenLineCount() - s.view.pageLines());
        QVERIFY(bar->maximum() > 100);
        s.view.setFocus();
        QTest::keyClick(&s.view, Qt::Key_Home, Qt::ControlModifier);
        QTest::keyClick(&s.view, Qt::Key_PageDown);
        QCOMPARE(s.view.cursorPosition(), qint64(s.view.pageLines()) * s.view.columns());
        QVERIFY(caretOnScreen(&s.view));
        bar->setValue(0);
        const QPoint at = s.view.viewport()->rect().center();
        QWheelEvent wheel(at, s.view.viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(s.view.viewport(), &wheel);
        QCOMPARE(bar->value(), QApplication::wheelScrollLines());
        // Any line of the row can be brought to the top.
        bar->setValue(100);
        QCOMPARE(s.view.characterRect(100 * s.view.columns()).top(),
                 s.view.characterRect(100 * s.view.columns() + s.view.columns()).top() -
                     s.view.characterRect(0 + 100 * s.view.columns()).height());
        QVERIFY(s.view.characterRect(99 * s.view.columns()).isNull());
        QVERIFY(!s.view.characterRect(100 * s.view.columns()).isNull());
    }

    // Scrolled up into a wrapped entry, the line at the top stays while more arrives; at the end
    // the view follows the newest line.
    void staysPutAndFollowsInScreenLines()
    {
        Shown s;
        for (int i = 0; i < 20; ++i)
            s.view.appendText(QByteArray(500, char('a' + i)), false);
        s.view.flush();
        QScrollBar *bar = s.view.verticalScrollBar();
        QVERIFY(s.view.isFollowingEnd());
        QCOMPARE(bar->value(), bar->maximum());
        bar->setValue(37);
        const QRect top = s.view.characterRect(s.view.positionAt(QPoint(4, 3)));
        const qint64 atTop = s.view.characterAt(QPoint(4, 3));
        for (int i = 0; i < 20; ++i)
            s.view.appendText(QByteArray(500, 'z'), false);
        s.view.flush();
        QCOMPARE(bar->value(), 37);
        QCOMPARE(s.view.characterAt(QPoint(4, 3)), atTop);
        QCOMPARE(s.view.characterRect(atTop), top);
        bar->setValue(bar->maximum());
        s.view.appendText(QByteArray(500, 'y'), false);
        s.view.flush();
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(caretOnScreen(&s.view) || !s.view.hasFocus());
        const qint64 last = s.view.characterCount() - 1;
        QVERIFY(s.view.viewport()->rect().contains(s.view.characterRect(last)));
    }

    // A change of width counts the screen lines anew and keeps the row at the top there.
    void aResizeKeepsTheRowAtTheTop()
    {
        Shown s;
        for (int i = 0; i < 40; ++i)
            s.view.appendText(QByteArray(300, char('a' + i % 26)), false);
        s.view.flush();
        const qint64 wide = s.view.screenLineCount();
        s.view.verticalScrollBar()->setValue(s.view.verticalScrollBar()->maximum() / 2);
        const qint64 row = s.view.topRow();
        const drelmon::ContentStore &store = s.view.store();
        const qint64 firstOfRow =
            qint64(store.rowStart(store.firstRow() + std::uint64_t(row)) - store.firstChar());
        s.view.resize(s.view.width() / 2, s.view.height());
        s.view.flush();
        QVERIFY(s.view.screenLineCount() > wide);
        QCOMPARE(s.view.topRow(), row);
        QCOMPARE(s.view.textRange(firstOfRow, firstOfRow + 1),
                 QString(QChar(char16_t(u'a' + row % 26))));
        QVERIFY(!s.view.isFollowingEnd());
    }

    // For every byte value, in a text entry and in a hex row: the character the text layer
    // puts on the screen, what Copy gives and what the accessible text gives are one.
    void everyByteReadsTheSameEverywhere_data()
    {
        QTest::addColumn<int>("byte");
        QTest::addColumn<bool>("hex");
        for (int b = 0; b < 256; ++b) {
            QTest::addRow("text entry, byte %02X", b) << b << false;
            QTest::addRow("hex row, byte %02X", b) << b << true;
        }
    }
    void everyByteReadsTheSameEverywhere()
    {
        QFETCH(int, byte);
        QFETCH(bool, hex);
        if (!m_shared)
            m_shared = std::make_unique<Shown>(); // one area for all 512 rows
        ContentView &view = m_shared->view;
        view.clearLines();
        const QByteArray block = QByteArray(1, char(byte)) + "Z";
        if (hex)
            view.appendHex(block);
        else
            view.appendText(block, false);
        view.flush();
        // The screen: what the text layer hands the painter, row by row.
        QString screen;
        const drelmon::ContentStore &store = view.store();
        for (std::uint64_t r = store.firstRow(); r < store.endRow(); ++r) {
            std::u16string row;
            view.layout().appendRow(r, row);
            if (r > store.firstRow())
                screen += QLatin1Char('\n');
            screen += QString::fromStdU16String(row);
        }
        view.selectAll();
        view.copy();
        const QString copied = QApplication::clipboard()->text();
        QAccessibleTextInterface *text =
            QAccessible::queryAccessibleInterface(&view)->textInterface();
        QVERIFY(text);
        const QString accessible = text->text(0, text->characterCount());
        QCOMPARE(copied, screen);
        QCOMPARE(accessible, screen);
        QCOMPARE(view.text(), screen);
        // The character at the byte's cell, read one character at a time, is the same too.
        const qint64 cell = hex ? 49 : 0;
        int start = -1, end = -1;
        const QString one = text->textAtOffset(int(cell), QAccessible::CharBoundary, &start, &end);
        QCOMPARE(one, screen.mid(cell, 1));
        // Its screen cell maps back to it: the character under the point, not the boundary.
        const QRect r = view.characterRect(cell);
        QCOMPARE(view.characterAt(r.topLeft() + QPoint(r.width() - 1, r.height() / 2)), cell);
    }

    // In "abcdef", every pixel of a character's cell, from its left edge to the next one's,
    // gives that character.
    void offsetAtPointGivesTheCharacterUnderThePoint()
    {
        Shown s;
        s.view.setAccessibleName(QStringLiteral("Content"));
        s.view.appendText("abcdefg", false);
        s.view.flush();
        QAccessibleTextInterface *text =
            QAccessible::queryAccessibleInterface(&s.view)->textInterface();
        for (int c = 0; c < 6; ++c) {
            const QRect r = s.view.characterRect(c);
            const int lastPixel = s.view.characterRect(c + 1).left() - 1;
            for (int x = r.left(); x <= lastPixel; ++x) {
                const QPoint global = s.view.viewport()->mapToGlobal(QPoint(x, r.center().y()));
                QCOMPARE(text->offsetAtPoint(global), c);
            }
        }
    }

    // A selection too large to copy is said to be so; the clipboard keeps what it had.
    void aHugeSelectionIsNotCopied()
    {
        DialogRecorder dialogs;
        Shown s;
        const qint64 rows = ContentView::CopyLimit / 66 + 1000;
        s.view.setByteLimit(0);
        s.view.appendHex(QByteArray(rows * 16, 'h'));
        s.view.flush();
        QVERIFY(s.view.characterCount() > ContentView::CopyLimit);
        QApplication::clipboard()->setText(QStringLiteral("before"));
        s.view.setFocus();
        QTest::keyClick(&s.view, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(&s.view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
        QCOMPARE(dialogs.shown,
                 QStringList{QStringLiteral("The selection is too large to copy (%1 characters); "
                                            "select less.")
                                 .arg(s.view.characterCount())});
    }
};

QTEST_MAIN(TestContentReading)
#include "test_contentreading.moc"
