#include "fakeclock.h"
#include "replyengine.h"
#include "textrule.h"

#include <QTest>

#include <vector>

using drelmon::ReplyEngine;
using drelmon::ReplyOut;
using drelmon::ReplyPeer;
using drelmon::ReplyRule;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(ReplyRule::Match)

namespace {

// The engine with what it sends and logs recorded.
struct Bench
{
    FakeClock clock;
    std::vector<ReplyOut> sent;
    QStringList log;
    QList<drelmon::SavedMessage> messages;
    ReplyEngine engine{[this](const ReplyOut &out) { sent.push_back(out); },
                       [this](const QString &line) { log << line; },
                       [this](const QString &name) -> std::optional<drelmon::SavedMessage> {
                           for (const auto &m : messages)
                               if (m.name == name)
                                   return m;
                           return std::nullopt;
                       },
                       clock};

    Bench() { engine.setActive(true); }
};

enum class Transport { TcpLine, TcpIdle, Udp };

// Hands request to the engine as a transport brings it, and lets the idle time pass.
void deliver(Bench &b, Transport transport, const QByteArray &request)
{
    switch (transport) {
    case Transport::TcpLine:
        // The line comes in two reads, its CR LF with the second.
        b.engine.streamBytes(7, QByteArrayView(request).first(request.size() / 2));
        b.engine.streamBytes(7, request.mid(request.size() / 2) + "\r\n");
        break;
    case Transport::TcpIdle:
        b.engine.streamBytes(7, request);
        b.clock.advance(ReplyEngine::IdleMs);
        b.engine.poll();
        break;
    case Transport::Udp:
        b.engine.datagram(QStringLiteral("127.0.0.1:5000"), request);
        break;
    }
}

} // namespace

class TestReplyEngine : public QObject
{
    Q_OBJECT
private slots:
    void matchKinds_data();
    void matchKinds();
    void replyGoesToTheSender();
    void linesInOneReadAreAnsweredInOrder();
    void bytesWithoutLineEndWaitTheIdleTime();
    void firstEnabledRuleAnswers();
    void rateCapPausesWithOneLogLineASecond();
    void delayedReplyAndConnectionEnd();
    void savedMessageReply();
    void offAnswersNothing();
};

void TestReplyEngine::matchKinds_data()
{
    QTest::addColumn<ReplyRule::Match>("match");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("transport");
    QTest::addColumn<bool>("answered");
    using M = ReplyRule::Match;
    struct Case
    {
        const char *name;
        M match;
        const char *pattern;
        QByteArray request;
        bool answered;
    };
    const Case cases[] = {
        {"contains finds the pattern inside", M::Contains, "ell", "hello", true},
        {"contains misses an absent pattern", M::Contains, "xyz", "hello", false},
        {"contains compares Cyrillic in code page 1251", M::Contains, "вет",
         "\xef\xf0\xe8\xe2\xe5\xf2", true},
        {"equals takes the whole request", M::Equals, "hello", "hello", true},
        {"equals refuses a longer request", M::Equals, "hello", "hello!", false},
        {"starts with at the start", M::StartsWith, "GET", "GET /", true},
        {"starts with not in the middle", M::StartsWith, "GET", "a GET", false},
        {"a regular expression with anchors", M::RegularExpression, "^\\d{3}$", "123", true},
        {"a regular expression that fails", M::RegularExpression, "^\\d{3}$", "1234", false},
        {"hex bytes with a zero byte", M::HexBytes, "00 FF", QByteArray("\x01\x00\xFF\x02", 4),
         true},
        {"hex bytes in the other order", M::HexBytes, "FF 00", QByteArray("\x01\x00\xFF\x02", 4),
         false},
    };
    const std::pair<Transport, const char *> transports[] = {{Transport::TcpLine, "TCP line"},
                                                             {Transport::TcpIdle, "TCP idle"},
                                                             {Transport::Udp, "UDP"}};
    for (const Case &c : cases)
        for (const auto &[transport, name] : transports)
            QTest::addRow("%s, %s", c.name, name) << c.match << QString::fromUtf8(c.pattern)
                                                  << c.request << int(transport) << c.answered;
}

void TestReplyEngine::matchKinds()
{
    QFETCH(ReplyRule::Match, match);
    QFETCH(QString, pattern);
    QFETCH(QByteArray, request);
    QFETCH(int, transport);
    QFETCH(bool, answered);
    Bench b;
    QVERIFY(drelmon::ruleProblem(textRule(match, pattern, QStringLiteral("R"))).isEmpty());
    b.engine.setRules({textRule(match, pattern, QStringLiteral("R"))});
    deliver(b, Transport(transport), request);
    QCOMPARE(b.sent.size(), answered ? 1u : 0u);
    QCOMPARE(b.engine.matchCount(0), answered ? 1u : 0u);
    if (answered)
        QCOMPARE(b.sent[0].bytes, QByteArray("R"));
}

void TestReplyEngine::replyGoesToTheSender()
{
    Bench b;
    b.engine.setRules(
        {textRule(ReplyRule::Match::Contains, QStringLiteral("ping"), QStringLiteral("pong"))});
    b.engine.streamBytes(1, "hello\n");
    b.engine.streamBytes(2, "ping\n");
    b.engine.datagram(QStringLiteral("127.0.0.1:4000"), "nothing");
    b.engine.datagram(QStringLiteral("127.0.0.1:4001"), "ping");
    QCOMPARE(b.sent.size(), 2u);
    QCOMPARE(b.sent[0].peer.kind, ReplyPeer::Kind::Stream);
    QCOMPARE(b.sent[0].peer.stream, 2u);
    QCOMPARE(b.sent[1].peer.kind, ReplyPeer::Kind::Datagram);
    QCOMPARE(b.sent[1].peer.address, QStringLiteral("127.0.0.1:4001"));
}

void TestReplyEngine::linesInOneReadAreAnsweredInOrder()
{
    Bench b;
    ReplyRule r = textRule(ReplyRule::Match::RegularExpression, QStringLiteral("^q"), QString());
    r.reply = ReplyRule::Reply::Hex;
    r.replyBytes = "A";
    ReplyRule s = textRule(ReplyRule::Match::StartsWith, QStringLiteral("x"), QStringLiteral("B"));
    b.engine.setRules({r, s});
    // The first line began in an earlier read; the last waits for its end.
    b.engine.streamBytes(3, "q1");
    b.engine.streamBytes(3, "\nx2\r\nq3\nq");
    QCOMPARE(b.sent.size(), 3u);
    QCOMPARE(b.sent[0].bytes + b.sent[1].bytes + b.sent[2].bytes, QByteArray("ABA"));
    b.engine.streamBytes(3, "4\n");
    QCOMPARE(b.sent.size(), 4u);
}

void TestReplyEngine::bytesWithoutLineEndWaitTheIdleTime()
{
    Bench b;
    b.engine.setRules(
        {textRule(ReplyRule::Match::Equals, QStringLiteral("abcd"), QStringLiteral("R"))});
    b.engine.streamBytes(1, "ab");
    b.clock.advance(30ms);
    b.engine.streamBytes(1, "cd");
    // The wait counts from the last bytes: the request is not cut in two.
    b.clock.advance(ReplyEngine::IdleMs - 1ms);
    b.engine.poll();
    QCOMPARE(b.sent.size(), 0u);
    b.clock.advance(1ms);
    b.engine.poll();
    QCOMPARE(b.sent.size(), 1u);
    b.engine.poll();
    QCOMPARE(b.sent.size(), 1u);
}

void TestReplyEngine::firstEnabledRuleAnswers()
{
    Bench b;
    ReplyRule off =
        textRule(ReplyRule::Match::Contains, QStringLiteral("a"), QStringLiteral("off"));
    off.enabled = false;
    b.engine.setRules(
        {off, textRule(ReplyRule::Match::Contains, QStringLiteral("a"), QStringLiteral("1")),
         textRule(ReplyRule::Match::Contains, QStringLiteral("a"), QStringLiteral("2"))});
    b.engine.datagram(QStringLiteral("127.0.0.1:1"), "a");
    QCOMPARE(b.sent.size(), 1u);
    QCOMPARE(b.sent[0].bytes, QByteArray("1"));
    QCOMPARE(b.sent[0].rule, 1);
    b.engine.setEnabled(0, true);
    b.engine.datagram(QStringLiteral("127.0.0.1:1"), "a");
    QCOMPARE(b.sent.back().bytes, QByteArray("off"));
}

void TestReplyEngine::rateCapPausesWithOneLogLineASecond()
{
    Bench b;
    b.engine.setRules(
        {textRule(ReplyRule::Match::Contains, QStringLiteral("x"), QStringLiteral("y"))});
    const auto flood = [&](int n) {
        for (int i = 0; i < n; ++i) {
            b.engine.datagram(QStringLiteral("127.0.0.1:9"), "x");
            b.clock.advance(500us);
        }
    };
    const auto start = b.clock.now();
    flood(1500); // 0.75 s
    QCOMPARE(b.sent.size(), size_t(ReplyEngine::RateCap));
    QCOMPARE(b.log.size(), 1);
    QVERIFY2(b.log[0].startsWith(QStringLiteral("Reply rule 1 paused")), qPrintable(b.log[0]));
    // Every request still counts as a match.
    QCOMPARE(b.engine.matchCount(0), 1500u);
    // Within the same second, nothing more and no second line.
    flood(400);
    QCOMPARE(b.sent.size(), size_t(ReplyEngine::RateCap));
    QCOMPARE(b.log.size(), 1);
    // The next second answers again, up to the cap, and says so once more when it is reached.
    b.clock.set(start + 1s);
    flood(1200);
    QCOMPARE(b.sent.size(), size_t(2 * ReplyEngine::RateCap));
    QCOMPARE(b.log.size(), 2);
}

void TestReplyEngine::delayedReplyAndConnectionEnd()
{
    Bench b;
    ReplyRule r = textRule(ReplyRule::Match::Contains, QStringLiteral("a"), QStringLiteral("late"));
    r.delayMs = 20;
    b.engine.setRules({r});
    b.engine.streamBytes(1, "a\n");
    b.engine.streamBytes(2, "a\n");
    QCOMPARE(b.sent.size(), 0u);
    b.engine.streamEnded(1);
    b.clock.advance(19ms);
    b.engine.poll();
    QCOMPARE(b.sent.size(), 0u);
    b.clock.advance(1ms);
    b.engine.poll();
    QCOMPARE(b.sent.size(), 1u);
    QCOMPARE(b.sent[0].peer.stream, 2u);
}

void TestReplyEngine::savedMessageReply()
{
    Bench b;
    drelmon::SavedMessage m;
    m.name = QStringLiteral("status");
    m.mode = drelmon::SavedMessage::Mode::Hex;
    m.bytes = QByteArray("\x00\x7F", 2);
    b.messages = {m};
    ReplyRule r =
        textRule(ReplyRule::Match::Contains, QStringLiteral("?"), QStringLiteral("status"));
    r.reply = ReplyRule::Reply::Message;
    ReplyRule gone = r;
    gone.pattern = QStringLiteral("!");
    gone.replyText = QStringLiteral("gone");
    b.engine.setRules({r, gone});
    b.engine.datagram(QStringLiteral("127.0.0.1:1"), "?");
    QCOMPARE(b.sent.size(), 1u);
    QCOMPARE(b.sent[0].bytes, m.bytes);
    QCOMPARE(b.sent[0].echo, QStringLiteral("00 7F"));
    b.engine.datagram(QStringLiteral("127.0.0.1:1"), "!");
    QCOMPARE(b.sent.size(), 1u);
    QCOMPARE(b.log,
             QStringList{QStringLiteral("Reply rule 2: there is no saved message \"gone\"")});
}

void TestReplyEngine::offAnswersNothing()
{
    Bench b;
    b.engine.setRules(
        {textRule(ReplyRule::Match::Contains, QStringLiteral("a"), QStringLiteral("b"))});
    b.engine.streamBytes(1, "a");
    b.engine.setActive(false);
    b.engine.datagram(QStringLiteral("127.0.0.1:1"), "a");
    b.engine.streamBytes(1, "a\n");
    b.clock.advance(1s);
    b.engine.poll();
    QCOMPARE(b.sent.size(), 0u);
    // Back on, what waited before is gone: only the new line is a request.
    b.engine.setActive(true);
    b.engine.streamBytes(1, "a\n");
    QCOMPARE(b.sent.size(), 1u);
}

QTEST_GUILESS_MAIN(TestReplyEngine)
#include "test_replyengine.moc"
