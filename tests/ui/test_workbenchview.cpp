#include "dialogrecorder.h"
#include "loopbackudp.h"
#include "mainwindow.h"
#include "outputmemo.h"
#include "textrule.h"
#include "workbenchpanel.h"

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using drelmon::ReplyRule;
using drelmon::SavedMessage;
using testpeers::LoopbackUdp;

// The work bench panel as its user meets it: what it shows can be read whole at the window's
// default size, and the keyboard reaches every control of it after the window's own.
class TestWorkbenchView : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void ruleTableShowsEveryColumn_data();
    void ruleTableShowsEveryColumn();
    void tabReachesThePanelAfterTheWindowsOwnControls();
    void ctrlMThenEnterSendsTheMessageAtTheFocus();
    void repeatOverTcpWithoutAConnectionDoesNotStart();
    void spaceTurnsARuleOffAndOn();
    void hidingThePanelGivesTheFocusBack_data();
    void hidingThePanelGivesTheFocusBack();

private:
    std::unique_ptr<QTemporaryDir> m_config;
    std::unique_ptr<TForm1> m_form;
    WorkbenchPanel *panel() const { return m_form->workbench(); }
};

void TestWorkbenchView::init()
{
    m_config = std::make_unique<QTemporaryDir>();
    QVERIFY(m_config->isValid());
    qputenv("XDG_CONFIG_HOME", m_config->path().toLocal8Bit());
    m_form = std::make_unique<TForm1>();
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    m_form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
    panel()->setShown(true);
}

void TestWorkbenchView::cleanup()
{
    m_form.reset();
    m_config.reset();
}

void TestWorkbenchView::ruleTableShowsEveryColumn_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("patternWhole");
    QTest::addColumn<bool>("replyWhole");
    const QString longPattern =
        QStringLiteral("^(GET|POST|PUT|DELETE) /api/v[0-9]+/devices/[a-z0-9-]+/state$");
    const QString longReply =
        QStringLiteral("HTTP/1.1 200 OK, the device is ready and waiting for its orders");
    QTest::newRow("a short rule") << QStringLiteral("hello") << QStringLiteral("world#13#10")
                                  << true << true;
    QTest::newRow("a short pattern keeps its width beside a long reply")
        << QStringLiteral("who") << longReply << true << false;
    QTest::newRow("a short reply keeps its width beside a long pattern")
        << longPattern << QStringLiteral("OK") << false << true;
    QTest::newRow("a long expression and a long reply")
        << longPattern << longReply << false << false;
}

void TestWorkbenchView::ruleTableShowsEveryColumn()
{
    QFETCH(QString, pattern);
    QFETCH(QString, reply);
    QFETCH(bool, patternWhole);
    QFETCH(bool, replyWhole);
    QCOMPARE(
        panel()->workbench().addRule(textRule(ReplyRule::Match::RegularExpression, pattern, reply)),
        QString());
    QTableWidget *table = panel()->rulesTable();
    QTRY_COMPARE(table->rowCount(), 1);
    QApplication::processEvents();
    const QHeaderView *header = table->horizontalHeader();
    // The match kind, the delay and the count are short and must be read whole; the pattern
    // and the reply share the rest, and what they cannot show their tool tips give whole.
    for (int column = 0; column < table->columnCount(); ++column) {
        const int right = header->sectionViewportPosition(column) + header->sectionSize(column);
        QVERIFY2(right <= table->viewport()->width(),
                 qPrintable(QStringLiteral("column \"%1\" ends at %2 of %3")
                                .arg(table->horizontalHeaderItem(column)->text())
                                .arg(right)
                                .arg(table->viewport()->width())));
    }
    QVERIFY(!table->horizontalScrollBar()->isVisible());
    const QFontMetrics metrics(table->font());
    QCOMPARE(table->columnWidth(2) > metrics.horizontalAdvance(pattern), patternWhole);
    QCOMPARE(table->columnWidth(3) > metrics.horizontalAdvance(table->item(0, 3)->text()),
             replyWhole);
    QCOMPARE(table->item(0, 2)->toolTip(), pattern);
    QCOMPARE(table->item(0, 3)->toolTip(), reply);
}

void TestWorkbenchView::tabReachesThePanelAfterTheWindowsOwnControls()
{
    QStringList stops;
    QWidget *w = m_form->Iped;
    for (int i = 0; i < 300; ++i) {
        w = w->nextInFocusChain();
        if (w == m_form->Iped)
            break;
        // A spin box's own line edit is its focus proxy, not a stop of its own.
        if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) &&
            !w->focusProxy() && w->objectName() != QLatin1String("qt_spinbox_lineedit"))
            stops << w->objectName();
    }
    const QStringList window = {"Ported",    "ActiveCb",  "Crb",       "Memo1",
                                "Memo2",     "WTextRb",   "Rtextrb",   "TextTrEd",
                                "HexTrEd",   "DecTrEd",   "Memo3",     "CheckBox1",
                                "CheckBox2", "CheckBox3", "CheckBox4", "rbTCP"};
    QCOMPARE(stops.mid(0, window.size()), window);
    const QStringList bench = stops.mid(window.size());
    QCOMPARE(bench.value(0), QStringLiteral("SavedMessages"));
    // The keys themselves: from the protocol pair into the panel and back.
    m_form->rbTCP->setFocus();
    QTRY_VERIFY(m_form->rbTCP->hasFocus());
    QTest::keyClick(m_form->rbTCP, Qt::Key_Tab);
    QTRY_COMPARE(QApplication::focusWidget(), panel()->messageList());
    QTest::keyClick(panel()->messageList(), Qt::Key_Backtab, Qt::ShiftModifier);
    QTRY_COMPARE(QApplication::focusWidget(), m_form->rbTCP);
    for (QWidget *child : panel()->findChildren<QWidget *>()) {
        if (!(child->focusPolicy() & Qt::TabFocus) || child->focusProxy() ||
            child->objectName() == QLatin1String("qt_spinbox_lineedit"))
            continue;
        QVERIFY2(!child->objectName().isEmpty(), child->metaObject()->className());
        QVERIFY2(bench.contains(child->objectName()), qPrintable(child->objectName()));
        QVERIFY2(!child->accessibleName().isEmpty(), qPrintable(child->objectName()));
    }
}

void TestWorkbenchView::ctrlMThenEnterSendsTheMessageAtTheFocus()
{
    DialogRecorder dialogs;
    LoopbackUdp peer;
    QVERIFY(peer.valid());
    QVERIFY(m_form->endpoint());
    m_form->rbUDP->click();
    m_form->Ported->setValue(peer.port());
    for (const char *name : {"first", "second"}) {
        SavedMessage m;
        m.name = QLatin1String(name);
        m.text = QLatin1String(name);
        QCOMPARE(panel()->workbench().addMessage(m), QString());
    }
    // Straight from the input box, by keyboard alone: the panel opens with the focus on the
    // list, and Enter sends the message the focus frame is on.
    panel()->setShown(false);
    m_form->Memo3->setFocus();
    QTest::keyClick(m_form->Memo3, Qt::Key_M, Qt::ControlModifier);
    QVERIFY(panel()->isVisible());
    QListWidget *list = panel()->messageList();
    QTRY_VERIFY(list->hasFocus());
    QTest::keyClick(list, Qt::Key_Return);
    QVERIFY2(dialogs.shown.isEmpty(), qPrintable(dialogs.shown.join(QLatin1Char('\n'))));
    QCOMPARE(peer.receiveRunning(), QByteArray("first"));
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Enter);
    QCOMPARE(peer.receiveRunning(), QByteArray("second"));
}

void TestWorkbenchView::repeatOverTcpWithoutAConnectionDoesNotStart()
{
    DialogRecorder dialogs;
    SavedMessage m;
    m.name = QStringLiteral("ping");
    m.text = QStringLiteral("ping");
    QCOMPARE(panel()->workbench().addMessage(m), QString());
    panel()->messageList()->setCurrentRow(0);
    QVERIFY(m_form->rbTCP->isChecked() && !m_form->ActiveCb->isChecked());
    panel()->repeatCount()->setValue(3);
    panel()->repeatEvery()->setValue(1);
    panel()->repeatButton()->click();
    QCOMPARE(dialogs.shown,
             QStringList{QStringLiteral("Not connected: check Active before a repeat over TCP")});
    QVERIFY(!panel()->workbench().isRepeating());
    QTest::qWait(50);
    QCOMPARE(m_form->Memo2->toPlainText(), QString());
    QCOMPARE(panel()->repeatButton()->text(), QStringLiteral("Repeat"));
}

void TestWorkbenchView::spaceTurnsARuleOffAndOn()
{
    QCOMPARE(panel()->workbench().addRule(textRule(ReplyRule::Match::Contains,
                                                   QStringLiteral("PING"), QStringLiteral("PONG"))),
             QString());
    QTableWidget *table = panel()->rulesTable();
    QTRY_COMPARE(table->rowCount(), 1);
    table->setFocus();
    QTRY_VERIFY(table->hasFocus());
    table->setCurrentCell(0, 0);
    QTest::keyClick(table, Qt::Key_Space);
    QVERIFY(!panel()->workbench().rules()[0].enabled);
    QTRY_COMPARE(table->item(0, 0)->checkState(), Qt::Unchecked);
    table->setCurrentCell(0, 0);
    QTest::keyClick(table, Qt::Key_Space);
    QVERIFY(panel()->workbench().rules()[0].enabled);
}

void TestWorkbenchView::hidingThePanelGivesTheFocusBack_data()
{
    QTest::addColumn<QString>("from");
    QTest::newRow("the input box") << QStringLiteral("Memo3");
    QTest::newRow("the Content area") << QStringLiteral("Memo1");
    QTest::newRow("the IP field") << QStringLiteral("Iped");
}

void TestWorkbenchView::hidingThePanelGivesTheFocusBack()
{
    QFETCH(QString, from);
    panel()->setShown(false);
    auto *start = m_form->findChild<QWidget *>(from);
    QVERIFY(start);
    start->setFocus();
    QTRY_VERIFY(start->hasFocus());
    QTest::keyClick(start, Qt::Key_M, Qt::ControlModifier);
    QTRY_VERIFY(panel()->messageList()->hasFocus());
    // Ctrl+M again, from anywhere in the panel: the focus goes back where it came from.
    QTest::keyClick(panel()->repeatEvery(), Qt::Key_M, Qt::ControlModifier);
    QVERIFY(panel()->isHidden());
    QTRY_COMPARE(QApplication::focusWidget(), start);
}

QTEST_MAIN(TestWorkbenchView)
#include "test_workbenchview.moc"
