#include "replyengine.h"

#include "codepage.h"

#include <algorithm>
#include <limits>

namespace drelmon {

namespace {

// A line without its line end: the LF and a CR before it.
QByteArrayView withoutLineEnd(QByteArrayView line)
{
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

} // namespace

ReplyEngine::ReplyEngine(Sink sink, Log log, Messages messages, const Clock &clock, QObject *parent)
    : QObject(parent), m_sink(std::move(sink)), m_log(std::move(log)),
      m_messages(std::move(messages)), m_clock(clock)
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &ReplyEngine::poll);
}

void ReplyEngine::setActive(bool active)
{
    m_active = active;
    if (!active) {
        m_pending.clear();
        m_delayed.clear();
        m_timer.stop();
    }
}

void ReplyEngine::setRules(const QList<ReplyRule> &rules)
{
    m_rules.clear();
    for (const ReplyRule &rule : rules)
        m_rules.push_back(Rule{rule, RuleMatcher(rule)});
}

void ReplyEngine::insertRule(int index, const ReplyRule &rule)
{
    index = std::clamp(index, 0, int(m_rules.size()));
    m_rules.insert(m_rules.begin() + index, Rule{rule, RuleMatcher(rule)});
}

void ReplyEngine::replaceRule(int index, const ReplyRule &rule)
{
    if (index >= 0 && index < int(m_rules.size()))
        m_rules[size_t(index)] = Rule{rule, RuleMatcher(rule)};
}

void ReplyEngine::removeRule(int index)
{
    if (index >= 0 && index < int(m_rules.size()))
        m_rules.erase(m_rules.begin() + index);
}

void ReplyEngine::moveRule(int from, int to)
{
    const int n = int(m_rules.size());
    if (from < 0 || from >= n || to < 0 || to >= n || from == to)
        return;
    Rule moved = std::move(m_rules[size_t(from)]);
    m_rules.erase(m_rules.begin() + from);
    m_rules.insert(m_rules.begin() + to, std::move(moved));
}

void ReplyEngine::setEnabled(int index, bool enabled)
{
    if (index >= 0 && index < int(m_rules.size()))
        m_rules[size_t(index)].rule.enabled = enabled;
}

quint64 ReplyEngine::matchCount(int index) const
{
    return index >= 0 && index < int(m_rules.size()) ? m_rules[size_t(index)].matches : 0;
}

void ReplyEngine::renameReplyMessage(const QString &from, const QString &to)
{
    for (Rule &r : m_rules)
        if (r.rule.reply == ReplyRule::Reply::Message && r.rule.replyText == from)
            r.rule.replyText = to;
}

bool ReplyEngine::anyEnabled() const
{
    return std::any_of(m_rules.begin(), m_rules.end(),
                       [](const Rule &r) { return r.rule.enabled; });
}

void ReplyEngine::streamBytes(quint64 stream, QByteArrayView bytes)
{
    if (!m_active || bytes.isEmpty() || !anyEnabled())
        return;
    const ReplyPeer peer{ReplyPeer::Kind::Stream, stream, QString()};
    m_pending[stream].lastArrival = m_clock.now();
    // The lines that end in this block; the first one may have begun in an earlier block.
    qsizetype from = 0;
    for (qsizetype end = bytes.indexOf('\n'); end >= 0; end = bytes.indexOf('\n', from)) {
        const QByteArrayView tail = bytes.sliced(from, end + 1 - from);
        from = end + 1;
        QByteArray &begun = m_pending[stream].bytes;
        if (begun.isEmpty()) {
            request(peer, withoutLineEnd(tail));
        } else {
            QByteArray line = std::move(begun);
            begun.clear();
            line.append(tail);
            request(peer, withoutLineEnd(line));
        }
        // A reply may have ended the connection, and what waited from it with it.
        if (!m_pending.contains(stream))
            return;
    }
    Pending &left = m_pending[stream];
    left.bytes.append(bytes.sliced(from));
    if (left.bytes.size() >= MaxPendingBytes) {
        const QByteArray whole = std::move(left.bytes);
        left.bytes.clear();
        request(peer, whole);
    }
    const auto it = m_pending.constFind(stream);
    if (it != m_pending.cend() && it->bytes.isEmpty())
        m_pending.remove(stream);
    arm();
}

void ReplyEngine::streamEnded(quint64 stream)
{
    m_pending.remove(stream);
    for (auto it = m_delayed.begin(); it != m_delayed.end();) {
        if (it->second.peer.kind == ReplyPeer::Kind::Stream && it->second.peer.stream == stream)
            it = m_delayed.erase(it);
        else
            ++it;
    }
}

void ReplyEngine::datagram(const QString &address, QByteArrayView bytes)
{
    if (!m_active || !anyEnabled())
        return;
    request(ReplyPeer{ReplyPeer::Kind::Datagram, 0, address}, bytes);
    arm();
}

void ReplyEngine::request(const ReplyPeer &peer, QByteArrayView bytes)
{
    using namespace std::chrono;
    for (size_t i = 0; i < m_rules.size(); ++i) {
        Rule &r = m_rules[i];
        if (!r.rule.enabled || !r.matcher.matches(bytes))
            continue;
        ++r.matches;
        const int index = int(i);
        emit matched(index);
        const nanoseconds now = m_clock.now();
        if (r.windowStart == nanoseconds::min() || now - r.windowStart >= seconds(1)) {
            r.windowStart = now;
            r.repliesInWindow = 0;
            r.pauseLogged = false;
        }
        if (r.repliesInWindow >= RateCap) {
            if (!r.pauseLogged) {
                r.pauseLogged = true;
                m_log(QStringLiteral("Reply rule %1 paused: %2 replies within a second; it "
                                     "answers again when the second is over")
                          .arg(index + 1)
                          .arg(RateCap));
            }
            return;
        }
        ++r.repliesInWindow;
        ReplyOut out{peer, QByteArray(), QString(), index};
        if (r.rule.reply == ReplyRule::Reply::Message) {
            const std::optional<SavedMessage> message = m_messages(r.rule.replyText);
            if (!message) {
                m_log(QStringLiteral("Reply rule %1: there is no saved message \"%2\"")
                          .arg(index + 1)
                          .arg(r.rule.replyText));
                return;
            }
            out.bytes = message->payload();
            out.echo = message->echoText();
        } else {
            out.bytes = replyPayload(r.rule);
            out.echo = r.rule.reply == ReplyRule::Reply::Hex
                           ? hexText(out.bytes)
                           : toScreen(fromScreen(r.rule.replyText));
        }
        if (r.rule.delayMs > 0)
            m_delayed.emplace(now + milliseconds(r.rule.delayMs), std::move(out));
        else
            m_sink(out);
        return;
    }
}

void ReplyEngine::poll()
{
    using namespace std::chrono;
    const nanoseconds now = m_clock.now();
    // The replies due, in the order they fell due; a sink may add or drop entries meanwhile.
    while (!m_delayed.empty() && m_delayed.begin()->first <= now) {
        const ReplyOut out = std::move(m_delayed.begin()->second);
        m_delayed.erase(m_delayed.begin());
        m_sink(out);
    }
    if (m_active) {
        std::vector<quint64> idle;
        for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it)
            if (!it->bytes.isEmpty() && now - it->lastArrival >= IdleMs)
                idle.push_back(it.key());
        for (const quint64 stream : idle) {
            auto it = m_pending.find(stream);
            if (it == m_pending.end())
                continue;
            const QByteArray bytes = std::move(it->bytes);
            m_pending.erase(it);
            request(ReplyPeer{ReplyPeer::Kind::Stream, stream, QString()}, bytes);
        }
    }
    arm();
}

void ReplyEngine::arm()
{
    using namespace std::chrono;
    nanoseconds next = nanoseconds::max();
    if (!m_delayed.empty())
        next = m_delayed.begin()->first;
    for (const Pending &p : std::as_const(m_pending))
        if (!p.bytes.isEmpty())
            next = std::min(next, p.lastArrival + IdleMs);
    if (next == nanoseconds::max()) {
        m_timer.stop();
        return;
    }
    const nanoseconds wait = next - m_clock.now();
    const auto ms = wait <= nanoseconds(0) ? 0 : ceil<milliseconds>(wait).count();
    m_timer.start(int(std::min<std::int64_t>(ms, std::numeric_limits<int>::max())));
}

} // namespace drelmon
