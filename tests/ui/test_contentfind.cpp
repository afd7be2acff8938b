#include "contentfind.h"
#include "contentview.h"
#include "dialogrecorder.h"
#include "findbar.h"
#include "loopbackudp.h"
#include "mainwindow.h"
#include "serversocket.h"
#include "windowserver.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTcpSocket>
#include <QTest>

#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>

using testpeers::serveClients;

namespace {

constexpr int PeerWaitMs = 20000;

using Received = drelmon::ContentOrigin::Received;

// Types a pattern into the bar as a user does and waits for the search to settle.
void findText(ContentView &view, const QString &text, bool hex = false)
{
    FindBar *bar = view.findBar();
    bar->hexBox()->setChecked(hex);
    bar->field()->setText(text);
    QTRY_VERIFY_WITH_TIMEOUT(!view.finder()->busy() && !bar->resultText().isEmpty(), 5000);
}

} // namespace

class ContentFindTest : public QObject
{
    Q_OBJECT

    std::optional<DialogRecorder> m_dialogs;

private slots:
    void init() { m_dialogs.emplace(); }
    void cleanup() { m_dialogs.reset(); }

    void ctrlFOpensTheBarAndEscapeGivesTheFocusBack()
    {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        FindBar *bar = form.Memo1->findBar();
        QVERIFY(!bar->isVisible());
        const QSize before = form.Memo1->viewport()->size();
        form.Memo1->setFocus();
        QTRY_VERIFY(form.Memo1->hasFocus());
        QTest::keyClick(form.Memo1, Qt::Key_F, Qt::ControlModifier);
        QVERIFY(bar->isVisible());
        QTRY_VERIFY(bar->field()->hasFocus());
        QVERIFY(form.Memo1->viewport()->height() < before.height());
        QVERIFY(form.Memo1->viewport()->geometry().bottom() < bar->geometry().top() + 1);
        QTest::keyClick(bar->field(), Qt::Key_Escape);
        QVERIFY(!bar->isVisible());
        QTRY_VERIFY(form.Memo1->hasFocus());
        QTRY_COMPARE(form.Memo1->viewport()->size(), before);
    }

    // Keys typed after a click on any control of the bar never reach the rows behind it.
    void typingAfterAClickInTheBarLeavesTheRowsAlone_data()
    {
        QTest::addColumn<QString>("control");
        QTest::newRow("the find field") << QStringLiteral("FindEd");
        QTest::newRow("Find as hex") << QStringLiteral("FindHexCb");
        QTest::newRow("Match case") << QStringLiteral("FindCaseCb");
        QTest::newRow("the previous match button") << QStringLiteral("FindPrevBtn");
        QTest::newRow("the next match button") << QStringLiteral("FindNextBtn");
        QTest::newRow("the result label") << QStringLiteral("FindResult");
    }

    void typingAfterAClickInTheBarLeavesTheRowsAlone()
    {
        QFETCH(QString, control);
        ContentView view;
        view.resize(500, 300);
        const QString received = QStringLiteral("alpha keyboard only bravo");
        view.appendText(received.toLatin1(), false,
                        {1, view.peerId("1.2.3.4:5"), Received::Stream});
        view.show();
        view.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&view));
        view.setFocus();
        QTest::keyClick(&view, Qt::Key_F, Qt::ControlModifier);
        QTRY_VERIFY(view.findBar()->field()->hasFocus());
        QTest::keyClicks(view.findBar()->field(), QStringLiteral("r"));
        QTRY_VERIFY_WITH_TIMEOUT(!view.finder()->busy() && view.hasSelection(), 5000);

        auto *target = view.findBar()->findChild<QWidget *>(control);
        QVERIFY(target);
        QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
        QWidget *focus = QApplication::focusWidget();
        QVERIFY(focus);
        QTest::keyClicks(focus, QStringLiteral("ZQ"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("x"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Delete);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        QCOMPARE(view.text(), received);
        QCOMPARE(view.store().entry(view.store().firstEntry()).origin.received, Received::Stream);
        QVERIFY2(view.findBar()->isAncestorOf(QApplication::focusWidget()),
                 qPrintable(QApplication::focusWidget()->objectName()));
    }

    // At the window's default size the find field keeps its room and the result is read
    // whole, an error as long as any.
    void theResultIsNeverCutAtTheDefaultSize()
    {
        TForm1 form;
        form.resize(478, 584);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        ContentView *view = form.Memo1;
        view->appendText("one two", false);
        view->openFind();
        const int fieldWidth = view->findBar()->field()->width();
        QVERIFY2(fieldWidth >= 100, qPrintable(QString::number(fieldWidth)));
        view->findBar()->field()->setText(QStringLiteral("a\u6f22"));
        QApplication::processEvents();
        QLabel *result = view->findBar()->resultLabel();
        QCOMPARE(result->text(), QStringLiteral("Not a character of code page 1251: U+6F22"));
        QTRY_VERIFY(result->isVisible());
        QCOMPARE(view->findBar()->field()->width(), fieldWidth);
        QVERIFY2(result->heightForWidth(result->width()) <= result->height(),
                 qPrintable(QStringLiteral("%1 px wide, %2 high, needs %3")
                                .arg(result->width())
                                .arg(result->height())
                                .arg(result->heightForWidth(result->width()))));
        QVERIFY(view->findBar()->rect().contains(result->geometry()));
        QVERIFY(view->rect().contains(view->findBar()->geometry()));
        QVERIFY(view->viewport()->geometry().bottom() < view->findBar()->geometry().top());
    }

    // Two read steps of one connection are one stream: a sequence they split is found, and
    // the selection covers both parts.
    void aSequenceSplitBetweenTwoReadsIsFound()
    {
        TForm1 form;
        form.show();
        QTcpSocket a;
        serveClients(form, {&a});
        if (QTest::currentTestFailed())
            return;
        a.write("first SPL");
        QVERIFY(a.waitForBytesWritten(PeerWaitMs));
        QTRY_COMPARE_WITH_TIMEOUT(form.Memo1->text(), QStringLiteral("first SPL"), PeerWaitMs);
        a.write("IT second");
        QVERIFY(a.waitForBytesWritten(PeerWaitMs));
        QTRY_COMPARE_WITH_TIMEOUT(form.Memo1->lineCount(), 2, PeerWaitMs);
        QCOMPARE(form.Memo1->store().entry(form.Memo1->store().firstEntry()).origin.received,
                 Received::Stream);

        form.Memo1->openFind();
        findText(*form.Memo1, QStringLiteral("split"));
        QCOMPARE(form.Memo1->findBar()->resultText(), QStringLiteral("1 of 1"));
        QCOMPARE(form.Memo1->selectedText(), QStringLiteral("SPL\nIT"));
        // "Match case" holds the case to what is typed.
        form.Memo1->findBar()->caseBox()->setChecked(true);
        QTRY_COMPARE_WITH_TIMEOUT(form.Memo1->findBar()->resultText(), QStringLiteral("Not found"),
                                  5000);
        QVERIFY2(m_dialogs->shown.isEmpty(), qPrintable(m_dialogs->shown.join(u'\n')));
    }

    // A datagram is a segment of its own: the same split is not a match across two of them.
    void aMatchNeverSpansTwoDatagrams()
    {
        testpeers::LoopbackUdp peer;
        QVERIFY(peer.port() != 0);
        TForm1 form;
        form.show();
        form.rbUDP->click();
        form.Ported->setValue(0);
        form.ActiveCb->click();
        QVERIFY(form.endpoint() && form.endpoint()->IsListening());
        const quint16 port = testpeers::localPort(form.endpoint()->Socket);
        peer.sendTo(port, "first SPL");
        QTRY_COMPARE_WITH_TIMEOUT(form.Memo1->lineCount(), 2, PeerWaitMs);
        peer.sendTo(port, "IT second");
        QTRY_COMPARE_WITH_TIMEOUT(form.Memo1->lineCount(), 4, PeerWaitMs);

        form.Memo1->openFind();
        findText(*form.Memo1, QStringLiteral("SPLIT"));
        QCOMPARE(form.Memo1->findBar()->resultText(), QStringLiteral("Not found"));
        // The header lines are searched as their text.
        findText(*form.Memo1, QStringLiteral("udpclient"));
        QCOMPARE(form.Memo1->findBar()->resultText(), QStringLiteral("1 of 2"));
        QCOMPARE(form.Memo1->selectedText(), QStringLiteral("UDPClient"));
    }

    // The current match is the selection and on screen; Enter, F3 and Shift+F3 move through
    // the matches and wrap around, saying so.
    void theCurrentMatchIsTheSelectionAndOnScreen()
    {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        ContentView *view = form.Memo1;
        QByteArray block(16 * 3000, '.');
        block.replace(16 * 10 + 14, 3, "\x0D\x0A\x42");  // row 10 into row 11
        block.replace(16 * 1500 + 3, 3, "\x0D\x0A\x42"); // the middle
        view->appendHex(block, {1, view->peerId("1.2.3.4:5"), Received::Stream});
        view->flush();
        QVERIFY(view->isFollowingEnd());
        view->openFind();
        findText(*view, QStringLiteral("0d 0a 42"), true);
        // From the caret (at the start) the first match.
        QCOMPARE(view->findBar()->resultText(), QStringLiteral("1 of 2"));
        // A match over two rows: from its first pair of digits to its last.
        QVERIFY2(view->selectedText().startsWith(QLatin1String("0D 0A")),
                 qPrintable(view->selectedText()));
        QVERIFY2(view->selectedText().endsWith(QLatin1String("\n42")),
                 qPrintable(view->selectedText()));
        QVERIFY(!view->characterRect(view->selectionStart()).isNull());
        // The character column's cells of the match are marked as the current match too.
        std::vector<ContentFind::Range> marks;
        view->finder()->marks(view->store().firstRow(), view->store().endRow(), marks);
        int current = 0;
        for (const ContentFind::Range &r : marks)
            current += r.current ? 1 : 0;
        QCOMPARE(current, 4); // two rows, both columns

        QTest::keyClick(view->findBar()->field(), Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(view->findBar()->resultText(), QStringLiteral("2 of 2"), 5000);
        QVERIFY(!view->characterRect(view->selectionStart()).isNull());
        QCOMPARE(view->textRange(view->selectionStart(), view->selectionEnd()),
                 QStringLiteral("0D 0A 42"));
        QTest::keyClick(view->findBar()->field(), Qt::Key_F3);
        QTRY_VERIFY_WITH_TIMEOUT(
            view->findBar()->resultText().startsWith(QLatin1String("1 of 2, wrapped")), 5000);
        QVERIFY(!view->characterRect(view->selectionStart()).isNull());
        // Shift+F3 in the area itself goes back, round the start.
        view->setFocus();
        QTRY_VERIFY(view->hasFocus());
        QTest::keyClick(view, Qt::Key_F3, Qt::ShiftModifier);
        QTRY_VERIFY_WITH_TIMEOUT(
            view->findBar()->resultText().startsWith(QLatin1String("2 of 2, wrapped")), 5000);
        QVERIFY(!view->characterRect(view->selectionStart()).isNull());
    }

    // A hex pattern that cannot be read is an error in the bar, never guessed.
    void aBadHexPatternIsShownAsAnError()
    {
        ContentView view;
        view.appendText("abc", false);
        view.show();
        view.openFind();
        view.findBar()->hexBox()->setChecked(true);
        view.findBar()->field()->setText(QStringLiteral("0d 0"));
        QTRY_VERIFY(!view.findBar()->resultText().isEmpty());
        QVERIFY2(view.findBar()->resultText() != QStringLiteral("Not found"),
                 qPrintable(view.findBar()->resultText()));
        QVERIFY(!view.hasSelection());
    }

    // A pattern that cannot be read has no result: no count, and Enter and F3 do not move
    // through the matches of the pattern before it.
    void anUnreadablePatternLeavesNoOldResult_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Enter") << int(Qt::Key_Return);
        QTest::newRow("F3") << int(Qt::Key_F3);
    }

    void anUnreadablePatternLeavesNoOldResult()
    {
        QFETCH(int, key);
        ContentView view;
        view.resize(500, 300);
        view.appendHex("\xff r \xff", {1, view.peerId("1.2.3.4:5"), Received::Stream});
        view.show();
        view.openFind();
        findText(view, QStringLiteral("ff"), true);
        QCOMPARE(view.findBar()->resultText(), QStringLiteral("1 of 2"));
        const qint64 selected = view.selectionStart();
        std::vector<ContentFind::Range> marks;
        view.finder()->marks(view.store().firstRow(), view.store().endRow(), marks);
        QVERIFY(!marks.empty());

        view.findBar()->field()->setText(QStringLiteral("r"));
        const QString error = view.findBar()->resultText();
        QVERIFY2(error.startsWith(QLatin1String("Not a hex digit")), qPrintable(error));
        QTest::qWait(20);
        QCOMPARE(view.findBar()->resultText(), error);
        QTest::keyClick(view.findBar()->field(), Qt::Key(key));
        QTest::qWait(20);
        QCOMPARE(view.findBar()->resultText(), error);
        QCOMPARE(view.selectionStart(), selected);
        marks.clear();
        view.finder()->marks(view.store().firstRow(), view.store().endRow(), marks);
        QVERIFY(marks.empty());
    }

    // Clearing the area clears what the bar said about it.
    void clearingTheAreaClearsTheResult()
    {
        ContentView view;
        view.appendText("one two one", false);
        view.show();
        view.openFind();
        findText(view, QStringLiteral("one"));
        QCOMPARE(view.findBar()->resultText(), QStringLiteral("1 of 2"));
        view.clearLines();
        QCOMPARE(view.findBar()->resultText(), QString());
        QVERIFY(!view.finder()->hasMatch());
        QTest::keyClick(view.findBar()->field(), Qt::Key_F3);
        QTRY_COMPARE_WITH_TIMEOUT(view.findBar()->resultText(), QStringLiteral("Not found"), 5000);
    }

    // A new pattern stops the search of the old one at once, and what the old one found never
    // takes the place of what the bar says about the new one.
    void aChangedPatternCancelsTheRunningSearch()
    {
        ContentView view;
        view.show();
        // Every place is a match: counting them takes many steps.
        view.appendHex(QByteArray(64 * 1024 * 1024, 'a'),
                       {1, view.peerId("1.2.3.4:5"), Received::Stream});
        view.openFind();
        view.findBar()->field()->setText(QStringLiteral("aa"));
        QTRY_VERIFY_WITH_TIMEOUT(view.hasSelection(), 5000);
        QVERIFY2(view.finder()->busy(), "the count ended within one step");
        view.findBar()->field()->setText(QStringLiteral("a\u6f22"));
        QVERIFY(!view.finder()->busy());
        const QString error = view.findBar()->resultText();
        QVERIFY2(error.startsWith(QLatin1String("Not a character")), qPrintable(error));
        QTest::qWait(50);
        QCOMPARE(view.findBar()->resultText(), error);
    }

    // The store trims and takes new entries while a search runs; the match stays on its bytes.
    void aMatchStaysOnItsBytesWhileOldEntriesGo()
    {
        ContentView view;
        view.setByteLimit(64 * 1024);
        view.show();
        for (int i = 0; i < 100; ++i)
            view.appendText(QByteArray("line ") + QByteArray::number(i), false);
        view.appendText("needle", false);
        view.openFind();
        findText(view, QStringLiteral("needle"));
        QCOMPARE(view.selectedText(), QStringLiteral("needle"));
        for (int i = 0; i < 2000; ++i)
            view.appendText(QByteArray(40, 'x'), false);
        view.flush();
        if (view.store().firstEntry() <= view.finder()->matchEntry())
            QCOMPARE(view.selectedText(), QStringLiteral("needle"));
        findText(view, QStringLiteral("needlex"));
        QCOMPARE(view.findBar()->resultText(), QStringLiteral("Not found"));
    }
};

QTEST_MAIN(ContentFindTest)

#include "test_contentfind.moc"
