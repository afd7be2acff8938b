#include "fakeclock.h"
#include "textrule.h"
#include "workbench.h"

#include <QTemporaryDir>
#include <QTest>

#include <vector>

using drelmon::ReplyRule;
using drelmon::SavedMessage;
using drelmon::Workbench;
using namespace std::chrono_literals;

namespace {

// A window that records what the bench sends and logs; sends end when the test says so.
class RecordingTarget final : public drelmon::SendTarget
{
public:
    struct Sent
    {
        QString to; // "route", "stream 3", or the address
        QByteArray bytes;
        Done done;
    };
    std::vector<Sent> sent;
    QStringList logged;
    QStringList echoed;
    bool finishAtOnce = true;

    void sendByRoute(const QByteArray &bytes, Done done) override
    {
        record(QStringLiteral("route"), bytes, std::move(done));
    }
    bool sendToStream(quint64 stream, const QByteArray &bytes, Done done) override
    {
        record(QStringLiteral("stream %1").arg(stream), bytes, std::move(done));
        return true;
    }
    void sendToAddress(const QString &address, const QByteArray &bytes, Done done) override
    {
        record(address, bytes, std::move(done));
    }
    void echo(const QString &text) override { echoed << text; }
    void log(const QString &line) override { logged << line; }

private:
    void record(const QString &to, const QByteArray &bytes, Done done)
    {
        sent.push_back({to, bytes, finishAtOnce ? Done() : done});
        if (finishAtOnce && done)
            done(QString());
    }
};

SavedMessage textMessage(const QString &name, const QString &text)
{
    SavedMessage m;
    m.name = name;
    m.text = text;
    return m;
}

} // namespace

class TestWorkbenchModel : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void namesAreUniqueAndRenamedRulesFollow();
    void importAddsWithFreeNamesExportWritesAll();
    void damagedImportChangesNothing();
    void lastChangeIsWrittenAndAFailedWriteLogged();
    void repeatSkipsWhileItsSendIsGoingOut();
    void failedSendEndsTheRepeatWithItsReason();
    void lateReportOfAnEndedRepeatChangesNothing();
    void repliesThatCannotGoOutInTimeAreDropped();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString file(const char *name) const { return m_dir->filePath(QLatin1String(name)); }
};

void TestWorkbenchModel::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestWorkbenchModel::namesAreUniqueAndRenamedRulesFollow()
{
    RecordingTarget target;
    Workbench bench(target, file("messages.json"));
    QCOMPARE(bench.addMessage(textMessage(QStringLiteral("a"), QStringLiteral("1"))), QString());
    QCOMPARE(bench.addMessage(textMessage(QStringLiteral("a"), QStringLiteral("2"))),
             QStringLiteral("A message named \"a\" is saved already"));
    QCOMPARE(bench.addMessage(textMessage(QString(), QStringLiteral("2"))),
             QStringLiteral("The message needs a name"));
    ReplyRule r = textRule(ReplyRule::Match::Contains, QStringLiteral("?"), QStringLiteral("a"));
    r.reply = ReplyRule::Reply::Message;
    QCOMPARE(bench.addRule(r), QString());
    QCOMPARE(bench.replaceMessage(0, textMessage(QStringLiteral("b"), QStringLiteral("1"))),
             QString());
    QCOMPARE(bench.rules()[0].replyText, QStringLiteral("b"));
    // The engine replies with the renamed message.
    bench.setReplying(true);
    bench.datagram(QStringLiteral("127.0.0.1:9"), "?");
    QCOMPARE(target.sent.size(), 1u);
    QCOMPARE(target.sent[0].bytes, QByteArray("1"));
    // And the next start reads what was written.
    bench.flush();
    Workbench next(target, file("messages.json"));
    QCOMPARE(next.load(), QString());
    QVERIFY(next.data() == bench.data());
}

void TestWorkbenchModel::importAddsWithFreeNamesExportWritesAll()
{
    RecordingTarget target;
    Workbench source(target, file("source.json"));
    QCOMPARE(source.addMessage(textMessage(QStringLiteral("ping"), QStringLiteral("p"))),
             QString());
    ReplyRule r = textRule(ReplyRule::Match::Equals, QStringLiteral("x"), QStringLiteral("ping"));
    r.reply = ReplyRule::Reply::Message;
    QCOMPARE(source.addRule(r), QString());
    QCOMPARE(source.exportTo(file("export.json")), QString());

    Workbench bench(target, file("messages.json"));
    QCOMPARE(bench.addMessage(textMessage(QStringLiteral("ping"), QStringLiteral("mine"))),
             QString());
    QString error;
    const QString summary = bench.importFrom(file("export.json"), &error);
    QCOMPARE(error, QString());
    QVERIFY2(summary.startsWith(QStringLiteral("Imported 1 messages and 1 reply rules")),
             qPrintable(summary));
    QCOMPARE(bench.messages().size(), 2);
    QCOMPARE(bench.messages()[1].name, QStringLiteral("ping (2)"));
    // The imported rule still replies with the imported message, not with the one already here.
    QCOMPARE(bench.rules()[0].replyText, QStringLiteral("ping (2)"));
}

void TestWorkbenchModel::damagedImportChangesNothing()
{
    RecordingTarget target;
    Workbench bench(target, file("messages.json"));
    QCOMPARE(bench.addMessage(textMessage(QStringLiteral("a"), QStringLiteral("1"))), QString());
    QFile bad(file("bad.json"));
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write(
        "{\"version\": 1, \"messages\": [{\"name\": \"b\", \"mode\": \"hex\", \"hex\": \"4\"}]}");
    bad.close();
    QString error;
    bench.importFrom(file("bad.json"), &error);
    QVERIFY2(error.contains(file("bad.json")) && error.contains(QStringLiteral("message 1")),
             qPrintable(error));
    QCOMPARE(bench.messages().size(), 1);
    QVERIFY(QFile::exists(file("bad.json")));
}

void TestWorkbenchModel::lastChangeIsWrittenAndAFailedWriteLogged()
{
    RecordingTarget target;
    {
        Workbench bench(target, file("messages.json"));
        for (int i = 0; i < 50; ++i)
            bench.addMessage(textMessage(QString::number(i), QStringLiteral("x")));
    } // the writes go on a thread of their own; the last one is done before the bench goes
    Workbench next(target, file("messages.json"));
    QCOMPARE(next.load(), QString());
    QCOMPARE(next.messages().size(), 50);

    // A folder that cannot be made: a file stands where it would go.
    QFile blocker(file("blocker"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Workbench blocked(target, file("blocker/drelmon/messages.json"));
    blocked.addMessage(textMessage(QStringLiteral("a"), QStringLiteral("x")));
    blocked.flush();
    QTRY_COMPARE(target.logged.size(), 1);
    QVERIFY2(target.logged[0].startsWith(QStringLiteral("Cannot save ")),
             qPrintable(target.logged[0]));
}

void TestWorkbenchModel::repeatSkipsWhileItsSendIsGoingOut()
{
    FakeClock clock;
    RecordingTarget target;
    target.finishAtOnce = false;
    Workbench bench(target, file("messages.json"), clock);
    QCOMPARE(bench.startRepeat(textMessage(QStringLiteral("t"), QStringLiteral("x")),
                               QStringLiteral("\"t\""), 10, 5),
             QString());
    QCOMPARE(target.sent.size(), 1u);
    for (int k = 1; k < 5; ++k) {
        clock.advance(10ms);
        // The first send goes out between the third and fourth slot.
        if (k == 3)
            target.sent[0].done(QString());
        bench.repeatRunner().tick();
    }
    QCOMPARE(target.sent.size(), 2u);
    QVERIFY(!bench.isRepeating());
    QCOMPARE(target.logged,
             (QStringList{QStringLiteral("Repeat started: \"t\" every 10 ms, 5 times"),
                          QStringLiteral("Repeat ended: 2 sent, 3 skipped")}));
}

void TestWorkbenchModel::failedSendEndsTheRepeatWithItsReason()
{
    FakeClock clock;
    RecordingTarget target;
    target.finishAtOnce = false;
    Workbench bench(target, file("messages.json"), clock);
    bench.startRepeat(textMessage(QStringLiteral("t"), QStringLiteral("x")), QStringLiteral("t"),
                      10, 0);
    target.sent[0].done(QStringLiteral("Укажите хост назначения"));
    QVERIFY(!bench.isRepeating());
    QCOMPARE(target.logged.last(),
             QStringLiteral("Repeat stopped, the send failed: Укажите хост назначения: 1 sent, 0 "
                            "skipped"));
}

void TestWorkbenchModel::lateReportOfAnEndedRepeatChangesNothing()
{
    FakeClock clock;
    RecordingTarget target;
    target.finishAtOnce = false;
    Workbench bench(target, file("messages.json"), clock);
    const SavedMessage m = textMessage(QStringLiteral("t"), QStringLiteral("x"));
    bench.startRepeat(m, QStringLiteral("t"), 10, 0);
    bench.stopRepeat();
    bench.startRepeat(m, QStringLiteral("t"), 10, 0);
    QCOMPARE(target.sent.size(), 2u);
    // The first repeat's send fails after that repeat was stopped: the second goes on.
    target.sent[0].done(QStringLiteral("late"));
    QVERIFY(bench.isRepeating());
    target.sent[1].done(QString());
    clock.advance(10ms);
    bench.repeatRunner().tick();
    QCOMPARE(target.sent.size(), 3u);
    bench.stopRepeat();
}

void TestWorkbenchModel::repliesThatCannotGoOutInTimeAreDropped()
{
    FakeClock clock;
    RecordingTarget target;
    target.finishAtOnce = false;
    Workbench bench(target, file("messages.json"), clock);
    QCOMPARE(bench.addRule(
                 textRule(ReplyRule::Match::Contains, QStringLiteral("q"), QStringLiteral("a"))),
             QString());
    bench.setReplying(true);
    for (int i = 0; i < Workbench::MaxRepliesWaiting + 10; ++i) {
        bench.datagram(QStringLiteral("127.0.0.1:9"), "q");
        clock.advance(2ms); // under the rate cap
    }
    QCOMPARE(target.sent.size(), size_t(Workbench::MaxRepliesWaiting));
    QCOMPARE(target.logged.filter(QStringLiteral("Replies dropped")).size(), 1);
    for (auto &s : target.sent)
        s.done(QString());
    bench.datagram(QStringLiteral("127.0.0.1:9"), "q");
    QCOMPARE(target.sent.size(), size_t(Workbench::MaxRepliesWaiting) + 1);
    QCOMPARE(target.echoed.size(), Workbench::MaxRepliesWaiting + 1);
}

QTEST_GUILESS_MAIN(TestWorkbenchModel)
#include "test_workbenchmodel.moc"
