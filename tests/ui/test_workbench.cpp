#include "arealines.h"
#include "contentview.h"
#include "dialogrecorder.h"
#include "loopbackudp.h"
#include "mainwindow.h"
#include "outputmemo.h"
#include "textrule.h"
#include "windowserver.h"
#include "workbenchdialogs.h"
#include "workbenchpanel.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTableWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sys/socket.h>

using drelmon::ReplyRule;
using drelmon::SavedMessage;
using testpeers::LoopbackUdp;

// The work bench in the real window: saved messages sent by the window's route, repeats that
// end with their connection, and replies that go to the peer that asked.
class TestWorkbench : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void hiddenAtStartCtrlMShowsAndHides();
    void savedMessageGoesOutAsSaved();
    void textOutsideTheCodePageIsNotSaved();
    void panelEditsMessagesAndRules();
    void damagedFileIsReportedWithItsPath();
    void replyGoesToTheTcpClientThatAsked();
    void replyGoesToTheUdpSender();
    void repliesAreEchoedWithWriteToContent();
    void repeatSendsItsCountAndLogsIt();
    void repeatStopsWhenTheConnectionEnds();
    void repeatStopsWhenTheRouteChanges();

private:
    std::unique_ptr<QTemporaryDir> m_config;
    std::unique_ptr<DialogRecorder> m_dialogs;
    QStringList m_names; // answers of the name dialog, in turn
    QString filePath() const { return m_config->filePath(QStringLiteral("drelmon/messages.json")); }
};

namespace {

// Reads from socket until it holds n bytes, or the wait ends.
QByteArray readExactly(QTcpSocket &socket, qsizetype n)
{
    QByteArray got;
    (void)QTest::qWaitFor(
        [&] {
            got += socket.readAll();
            return got.size() >= n;
        },
        testpeers::ServerWaitMs);
    return got;
}

QString lastLogLine(TForm1 &form)
{
    const QStringList lines = testpeers::linesOf(form.Memo2);
    return lines.isEmpty() ? QString() : lines.last();
}

} // namespace

void TestWorkbench::init()
{
    m_config = std::make_unique<QTemporaryDir>();
    QVERIFY(m_config->isValid());
    qputenv("XDG_CONFIG_HOME", m_config->path().toLocal8Bit());
    m_dialogs = std::make_unique<DialogRecorder>();
    m_names.clear();
    drelmon::setNamePrompt([this](QWidget *, const QString &, const QString &) {
        return m_names.isEmpty() ? std::nullopt : std::optional<QString>(m_names.takeFirst());
    });
}

void TestWorkbench::cleanup()
{
    drelmon::setNamePrompt({});
    m_dialogs.reset();
}

void TestWorkbench::hiddenAtStartCtrlMShowsAndHides()
{
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    WorkbenchPanel *panel = form.workbench();
    QVERIFY(panel->isHidden());
    QCOMPARE(form.width(), 478);
    const int column = form.Memo1->width();
    QCOMPARE(panel->messageList()->accessibleName(), QStringLiteral("Saved messages"));
    QCOMPARE(panel->rulesTable()->accessibleName(), QStringLiteral("Auto replies"));
    for (const char *name : {"RepeatEvery", "RepeatCount", "RepeatButton", "ReplyAutoCb"})
        QVERIFY2(form.findChild<QWidget *>(QLatin1String(name)), name);
    QVERIFY(!panel->replyAutomatically()->isChecked());
    QCOMPARE(panel->repeatEvery()->minimum(), 1);
    QCOMPARE(panel->repeatEvery()->maximum(), 3600000);
    QCOMPARE(panel->repeatCount()->minimum(), 0);

    QTest::keyClick(form.Memo3, Qt::Key_M, Qt::ControlModifier);
    QVERIFY(panel->isVisible());
    QTRY_COMPARE(form.Memo1->width(), column); // the window widened instead
    QTest::keyClick(panel->messageList(), Qt::Key_M, Qt::ControlModifier);
    QVERIFY(panel->isHidden());
    QTRY_COMPARE(form.width(), 478);
    QVERIFY(!QFile::exists(filePath())); // nothing changed, nothing written
}

void TestWorkbench::savedMessageGoesOutAsSaved()
{
    QTcpServer server;
    TForm1 form;
    std::unique_ptr<QTcpSocket> peer(testpeers::connectToServer(form, server));
    QVERIFY(peer);
    form.Memo3->setPlainText(QStringLiteral("line one\nЯ"));
    form.CheckBox1->setChecked(true);
    form.CheckBox2->setChecked(true);
    m_names << QStringLiteral("greeting");
    form.SaveMessageAction->trigger();
    form.WHexRb->click();
    form.Memo3->setPlainText(QStringLiteral("41 42"));
    m_names << QStringLiteral("AB");
    form.SaveMessageAction->trigger();
    QVERIFY2(m_dialogs->shown.isEmpty(), qPrintable(m_dialogs->shown.join(QLatin1Char('\n'))));
    QCOMPARE(form.workbench()->messageList()->count(), 2);

    // The send controls now say Hex; the message goes out as text with its line ends.
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.workbench()->setShown(true);
    form.workbench()->messageList()->setCurrentRow(0);
    QTest::keyClick(form.workbench()->messageList(), Qt::Key_Return);
    QCOMPARE(readExactly(*peer, 13), QByteArray("line one\r\n\xDF\r\n"));
    QTest::keyClick(form.Memo3, Qt::Key_2, Qt::AltModifier);
    QCOMPARE(readExactly(*peer, 2), QByteArray("AB"));
    QCOMPARE(form.Memo3->toPlainText(), QStringLiteral("41 42"));

    // Kept in the file, and read back by the next window.
    form.workbench()->workbench().flush();
    QVERIFY(QFile::exists(filePath()));
    TForm1 next;
    QCOMPARE(next.workbench()->workbench().messages().size(), 2);
    QCOMPARE(next.workbench()->workbench().messages()[0].payload(),
             QByteArray("line one\r\n\xDF\r\n"));
}

void TestWorkbench::textOutsideTheCodePageIsNotSaved()
{
    TForm1 form;
    form.Memo3->setPlainText(QStringLiteral("snow ☃"));
    m_names << QStringLiteral("snow");
    form.SaveMessageAction->trigger();
    QCOMPARE(m_dialogs->shown.size(), 1);
    QVERIFY2(m_dialogs->shown[0].contains(QStringLiteral("U+2603")),
             qPrintable(m_dialogs->shown[0]));
    QVERIFY(m_dialogs->shown[0].contains(QStringLiteral("code page 1251")));
    QCOMPARE(form.workbench()->messageList()->count(), 0);
    QVERIFY(!QFile::exists(filePath()));
}

void TestWorkbench::panelEditsMessagesAndRules()
{
    TForm1 form;
    WorkbenchPanel *panel = form.workbench();
    drelmon::Workbench &bench = panel->workbench();
    for (const char *name : {"a", "b", "c"}) {
        SavedMessage m;
        m.name = QLatin1String(name);
        m.text = QLatin1String(name);
        QCOMPARE(bench.addMessage(m), QString());
    }
    const auto names = [&] {
        QStringList out;
        for (const SavedMessage &m : bench.messages())
            out << m.name;
        return out;
    };
    const auto press = [&](const char *name) {
        auto *button = form.findChild<QPushButton *>(QLatin1String(name));
        QVERIFY2(button, name);
        button->click();
    };
    panel->messageList()->setCurrentRow(0);
    press("MessageDownButton");
    QCOMPARE(names(), (QStringList{"b", "a", "c"}));
    // A taken name is refused and asked again.
    m_names << QStringLiteral("c") << QStringLiteral("z");
    press("RenameMessageButton");
    QCOMPARE(m_dialogs->shown,
             QStringList{QStringLiteral("A message named \"c\" is saved already")});
    QCOMPARE(names(), (QStringList{"b", "z", "c"}));
    QCOMPARE(panel->messageList()->item(1)->text(), QStringLiteral("2  z"));
    press("DeleteMessageButton");
    QCOMPARE(names(), (QStringList{"b", "c"}));

    // "Add reply rule" adds a rule that matches nothing until its cells are filled in, in place.
    QTableWidget *table = panel->rulesTable();
    press("AddReplyRuleButton");
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(table->currentColumn(), 2);
    QCOMPARE(table->item(0, 1)->text(), QStringLiteral("contains"));
    QCOMPARE(table->item(0, 5)->text(), QStringLiteral("0"));
    table->item(0, 2)->setText(QStringLiteral("PING"));
    table->item(0, 3)->setText(QStringLiteral("PONG#13#10"));
    QCOMPARE(bench.rules()[0].pattern, QStringLiteral("PING"));
    QCOMPARE(bench.rules()[0].replyText, QStringLiteral("PONG"));
    QVERIFY(bench.rules()[0].cr && bench.rules()[0].lf);
    QTRY_COMPARE(table->item(0, 3)->text(), QStringLiteral("PONG#13#10"));
    // A delay that is no number is refused, and the cell shows the rule as kept.
    table->item(0, 4)->setText(QStringLiteral("soon"));
    QCOMPARE(m_dialogs->shown.last(),
             QStringLiteral("The delay must be a whole number of milliseconds, 0 or more"));
    QTRY_COMPARE(table->item(0, 4)->text(), QStringLiteral("0"));
    table->item(0, 0)->setCheckState(Qt::Unchecked);
    QVERIFY(!bench.rules()[0].enabled);

    // "Edit…": a faulty expression is refused and the editor comes back with it.
    QList<ReplyRule> answers;
    answers << textRule(ReplyRule::Match::RegularExpression, QStringLiteral("(a"),
                        QStringLiteral("x"))
            << textRule(ReplyRule::Match::Equals, QStringLiteral("PUT"), QStringLiteral("No"));
    QList<ReplyRule> offered;
    drelmon::setRuleEditor([&](QWidget *, const ReplyRule &rule, const QStringList &messages) {
        offered << rule;
        [&] { QCOMPARE(messages, (QStringList{"b", "c"})); }();
        return answers.isEmpty() ? std::nullopt : std::optional<ReplyRule>(answers.takeFirst());
    });
    m_dialogs->shown.clear();
    table->selectRow(0);
    press("EditReplyRuleButton");
    QCOMPARE(offered.size(), 2);
    QCOMPARE(offered[0].pattern, QStringLiteral("PING"));
    QCOMPARE(offered[1].pattern, QStringLiteral("(a"));
    QCOMPARE(m_dialogs->shown.size(), 1);
    QVERIFY2(m_dialogs->shown[0].startsWith(QStringLiteral("The regular expression is faulty")),
             qPrintable(m_dialogs->shown[0]));
    QTRY_COMPARE(table->item(0, 2)->text(), QStringLiteral("PUT"));
    QCOMPARE(bench.rules()[0].match, ReplyRule::Match::Equals);
    table->selectRow(0);
    press("DeleteReplyRuleButton");
    QCOMPARE(table->rowCount(), 0);
    drelmon::setRuleEditor({});
    bench.flush();
    QCOMPARE(TForm1().workbench()->workbench().messages().size(), 2);
}

void TestWorkbench::damagedFileIsReportedWithItsPath()
{
    QDir().mkpath(QFileInfo(filePath()).absolutePath());
    {
        QFile f(filePath());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{\"version\": 1, \"messages\": [");
    }
    TForm1 form;
    const QString line = lastLogLine(form);
    QVERIFY2(line.contains(filePath()) && line.contains(filePath() + QStringLiteral(".damaged")),
             qPrintable(line));
    QCOMPARE(form.workbench()->messageList()->count(), 0);
    QVERIFY(!QFile::exists(filePath()));
}

void TestWorkbench::replyGoesToTheTcpClientThatAsked()
{
    TForm1 form;
    QTcpSocket first, second;
    testpeers::serveClients(form, {&first, &second});
    if (QTest::currentTestFailed())
        return;
    drelmon::Workbench &bench = form.workbench()->workbench();
    QCOMPARE(bench.addRule(textRule(ReplyRule::Match::Equals, QStringLiteral("ping1"),
                                    QStringLiteral("one"))),
             QString());
    QCOMPARE(bench.addRule(textRule(ReplyRule::Match::Equals, QStringLiteral("ping2"),
                                    QStringLiteral("two"))),
             QString());
    form.workbench()->replyAutomatically()->click();

    second.write("ping1\r\n");
    QCOMPARE(readExactly(second, 3), QByteArray("one"));
    // Had the first reply gone to both clients, it would come before this one.
    first.write("ping2\n");
    QCOMPARE(readExactly(first, 3), QByteArray("two"));
    QCOMPARE(bench.matchCount(0), 1u);
    QCOMPARE(bench.matchCount(1), 1u);
    QTRY_COMPARE(form.workbench()->rulesTable()->item(0, 5)->text(), QStringLiteral("1"));
    QCOMPARE(first.bytesAvailable() + second.bytesAvailable(), 0);
}

void TestWorkbench::replyGoesToTheUdpSender()
{
    TForm1 form;
    QVERIFY(form.endpoint());
    form.rbUDP->click();
    LoopbackUdp asker, other;
    QVERIFY(asker.valid() && other.valid());
    drelmon::Workbench &bench = form.workbench()->workbench();
    ReplyRule hex;
    hex.match = ReplyRule::Match::HexBytes;
    hex.pattern = QStringLiteral("01 03");
    hex.reply = ReplyRule::Reply::Hex;
    hex.replyBytes = QByteArray("\x01\x83\x00", 3);
    QCOMPARE(bench.addRule(hex), QString());
    form.workbench()->replyAutomatically()->click();
    // Send goes elsewhere: the reply does not follow the connection row.
    form.Ported->setValue(other.port());

    const quint16 windowPort = testpeers::localPort(form.endpoint()->Socket);
    QVERIFY(asker.sendTo(windowPort, QByteArray("\x00\x01\x03\x04", 4)));
    QCOMPARE(asker.receiveRunning(), QByteArray("\x01\x83\x00", 3));
    QVERIFY(asker.sendTo(windowPort, QByteArray("no match")));
    QVERIFY(other.sendTo(windowPort, QByteArray("\x01\x03", 2)));
    QCOMPARE(other.receiveRunning(), QByteArray("\x01\x83\x00", 3));
    // Had the reply to "other" gone to both, it would have come before.
    QVERIFY(asker.receive(0).isNull());
}

void TestWorkbench::repliesAreEchoedWithWriteToContent()
{
    QTcpServer server;
    TForm1 form;
    std::unique_ptr<QTcpSocket> peer(testpeers::connectToServer(form, server));
    QVERIFY(peer);
    drelmon::Workbench &bench = form.workbench()->workbench();
    QCOMPARE(bench.addRule(textRule(ReplyRule::Match::Contains, QStringLiteral("?"),
                                    QStringLiteral("answer"))),
             QString());
    form.workbench()->replyAutomatically()->click();
    form.CheckBox3->setChecked(true);
    // No line end: the request is matched once it has waited.
    peer->write("any?");
    QCOMPARE(readExactly(*peer, 6), QByteArray("answer"));
    QTRY_COMPARE(testpeers::linesOf(form.Memo1),
                 (QStringList{QStringLiteral("any?"), QStringLiteral("answer")}));
}

void TestWorkbench::repeatSendsItsCountAndLogsIt()
{
    QTcpServer server;
    TForm1 form;
    std::unique_ptr<QTcpSocket> peer(testpeers::connectToServer(form, server));
    QVERIFY(peer);
    WorkbenchPanel *panel = form.workbench();
    form.Memo3->setPlainText(QStringLiteral("x"));
    panel->repeatEvery()->setValue(20);
    panel->repeatCount()->setValue(3);
    panel->repeatButton()->click();
    QCOMPARE(panel->repeatButton()->text(), QStringLiteral("Stop repeat"));
    QTRY_COMPARE_WITH_TIMEOUT(panel->repeatButton()->text(), QStringLiteral("Repeat"),
                              testpeers::ServerWaitMs);
    const QStringList log = testpeers::linesOf(form.Memo2);
    QCOMPARE(log[log.size() - 2],
             QStringLiteral("Repeat started: the input box every 20 ms, 3 times"));
    // A loaded machine may skip one; what was sent and skipped makes the count.
    const QRegularExpression ended(QStringLiteral("^Repeat ended: (\\d) sent, (\\d) skipped$"));
    const auto m = ended.match(log.last());
    QVERIFY2(m.hasMatch(), qPrintable(log.last()));
    QCOMPARE(m.captured(1).toInt() + m.captured(2).toInt(), 3);
    QCOMPARE(readExactly(*peer, m.captured(1).toInt()), QByteArray(m.captured(1).toInt(), 'x'));
    QCOMPARE(form.Memo3->toPlainText(), QStringLiteral("x"));
    // The settings are kept for the next start.
    form.workbench()->workbench().flush();
    TForm1 next;
    QCOMPARE(next.workbench()->repeatEvery()->value(), 20);
    QCOMPARE(next.workbench()->repeatCount()->value(), 3);
}

void TestWorkbench::repeatStopsWhenTheConnectionEnds()
{
    QTcpServer server;
    TForm1 form;
    std::unique_ptr<QTcpSocket> peer(testpeers::connectToServer(form, server));
    QVERIFY(peer);
    WorkbenchPanel *panel = form.workbench();
    form.Memo3->setPlainText(QStringLiteral("beat"));
    panel->repeatEvery()->setValue(5);
    panel->repeatCount()->setValue(0);
    panel->repeatButton()->click();
    QCOMPARE(lastLogLine(form),
             QStringLiteral("Repeat started: the input box every 5 ms, until stopped"));
    readExactly(*peer, 12);
    // The server ends its side; reading on, it answers no more bytes with a reset.
    ::shutdown(int(peer->socketDescriptor()), SHUT_WR);
    QTRY_COMPARE_WITH_TIMEOUT(panel->repeatButton()->text(), QStringLiteral("Repeat"),
                              testpeers::ServerWaitMs);
    const QStringList log = testpeers::linesOf(form.Memo2);
    const auto stopped = log.filter(QStringLiteral("Repeat stopped"));
    QCOMPARE(stopped.size(), 1);
    QVERIFY2(QRegularExpression(
                 QStringLiteral("^Repeat stopped, the connection ended: \\d+ sent, \\d+ skipped$"))
                 .match(stopped[0])
                 .hasMatch(),
             qPrintable(stopped[0]));
    QVERIFY(!form.ActiveCb->isChecked());
}

void TestWorkbench::repeatStopsWhenTheRouteChanges()
{
    TForm1 form;
    QVERIFY(form.endpoint());
    LoopbackUdp peer;
    QVERIFY(peer.valid());
    form.rbUDP->click();
    form.Ported->setValue(peer.port());
    drelmon::Workbench &bench = form.workbench()->workbench();
    SavedMessage hex;
    hex.name = QStringLiteral("tick");
    hex.mode = SavedMessage::Mode::Hex;
    hex.bytes = QByteArray("\x00", 1);
    QCOMPARE(bench.addMessage(hex), QString());
    form.workbench()->messageList()->setCurrentRow(0);
    form.workbench()->repeatEvery()->setValue(1000);
    form.workbench()->repeatButton()->click();
    QCOMPARE(peer.receiveRunning(), QByteArray("\x00", 1));
    form.Ported->setValue(peer.port() + 1);
    QCOMPARE(lastLogLine(form),
             QStringLiteral("Repeat stopped, the route changed: 1 sent, 0 skipped"));
    QCOMPARE(form.workbench()->repeatButton()->text(), QStringLiteral("Repeat"));
}

QTEST_MAIN(TestWorkbench)
#include "test_workbench.moc"
