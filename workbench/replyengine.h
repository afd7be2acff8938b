#pragma once

// The automatic replies: what peers send is cut into requests, each request is matched against
// the rules in their order, and the first enabled rule that matches answers the peer that sent
// it, at once or after the rule's delay.
//
// A datagram is one request. A TCP connection's bytes are cut into lines at each LF; bytes that
// wait IdleMs without a line end (or fill MaxPendingBytes) are one request as they are, so
// requests without line ends, binary ones too, are answered. Each rule answers at most
// RateCap times a second; past that its matches go unanswered until the second is over, with
// one Log line for that second, so that two programs answering each other cannot storm.
//
// GUI thread only; replies leave through the sink given at construction, the Log lines
// through log, both called on that thread.

#include "clock.h"
#include "replyrule.h"
#include "rulematcher.h"
#include "steadyclock.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace drelmon {

// Who a reply goes to: one TCP connection (by the id its owner gave it) or one UDP address.
struct ReplyPeer
{
    enum class Kind { Stream, Datagram };
    Kind kind = Kind::Stream;
    quint64 stream = 0;
    QString address; // Datagram: "a.b.c.d:port"
};

struct ReplyOut
{
    ReplyPeer peer;
    QByteArray bytes;
    QString echo; // what "Write to content" shows for it
    int rule = 0; // index of the rule that answered
};

class ReplyEngine : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds IdleMs{50};
    static constexpr qsizetype MaxPendingBytes = 64 * 1024;
    static constexpr int RateCap = 1000;

    using Sink = std::function<void(const ReplyOut &reply)>;
    using Log = std::function<void(const QString &line)>;
    // The saved message of a reply that names one; nothing when there is none of that name.
    using Messages = std::function<std::optional<SavedMessage>(const QString &name)>;

    ReplyEngine(Sink sink, Log log, Messages messages, const Clock &clock = SteadyClock::instance(),
                QObject *parent = nullptr);

    // Off: nothing is matched, what waited is dropped. Off at start.
    void setActive(bool active);
    bool isActive() const { return m_active; }

    void setRules(const QList<ReplyRule> &rules); // all counts start at 0
    void insertRule(int index, const ReplyRule &rule);
    void replaceRule(int index, const ReplyRule &rule); // its count starts at 0
    void removeRule(int index);
    void moveRule(int from, int to);
    void setEnabled(int index, bool enabled);
    quint64 matchCount(int index) const;
    // The rules that reply with the saved message from reply with to now; their counts stay.
    void renameReplyMessage(const QString &from, const QString &to);

    // Bytes read from one connection, in order.
    void streamBytes(quint64 stream, QByteArrayView bytes);
    // The connection ended: what waited from it and the replies still due to it are dropped.
    void streamEnded(quint64 stream);
    void datagram(const QString &address, QByteArrayView bytes);

    // Matches what waited long enough and sends the delayed replies now due; the timer calls
    // it, a test with a clock of its own calls it after moving the clock.
    void poll();

signals:
    void matched(int rule);

private:
    struct Rule
    {
        ReplyRule rule;
        RuleMatcher matcher;
        quint64 matches = 0;
        std::chrono::nanoseconds windowStart{std::chrono::nanoseconds::min()};
        int repliesInWindow = 0;
        bool pauseLogged = false;
    };
    struct Pending
    {
        QByteArray bytes;
        std::chrono::nanoseconds lastArrival{0};
    };

    bool anyEnabled() const;
    void request(const ReplyPeer &peer, QByteArrayView bytes);
    void arm();

    Sink m_sink;
    Log m_log;
    Messages m_messages;
    const Clock &m_clock;
    std::vector<Rule> m_rules;
    QHash<quint64, Pending> m_pending;
    std::multimap<std::chrono::nanoseconds, ReplyOut> m_delayed;
    QTimer m_timer;
    bool m_active = false;
};

} // namespace drelmon
