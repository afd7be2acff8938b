#pragma once

// The work bench behind its panel: the saved messages, the repeat and the reply rules, kept in
// their file after every change, sending through a SendTarget and writing what it does to its
// Log. Free of widgets, so tests drive it with a target and a clock of their own.
//
// A repeat ends when its count is reached, when the user stops it, when the connection it sends
// on ends, when the route changes and when a send fails; each end is one Log line with the
// counts sent and skipped.
//
// GUI thread only. The bench belongs to its panel; the target and the clock are the caller's
// and outlive it.

#include "clock.h"
#include "filewriter.h"
#include "repeatrunner.h"
#include "replyengine.h"
#include "sendtarget.h"
#include "steadyclock.h"
#include "workbenchfile.h"

#include <QObject>
#include <QString>

namespace drelmon {

class Workbench : public QObject
{
    Q_OBJECT
public:
    static constexpr int MaxRepliesWaiting = 1000;

    Workbench(SendTarget &target, QString path = defaultWorkbenchPath(),
              const Clock &clock = SteadyClock::instance(), QObject *parent = nullptr);

    // Reads the file; what is wrong with it, for the user, or empty.
    QString load();
    QString path() const { return m_path; }
    // Waits until every change so far is in the file (it is written on a thread of its own).
    void flush() { m_writer.flush(); }
    const WorkbenchData &data() const { return m_data; }
    const QList<SavedMessage> &messages() const { return m_data.messages; }
    const QList<ReplyRule> &rules() const { return m_data.rules; }

    // Saved messages. Each returns why it refused (an empty or taken name, text that code page
    // 1251 lacks), or empty when done.
    QString addMessage(const SavedMessage &message);
    // A new name or content for message i; the rules that reply with it follow a new name.
    QString replaceMessage(int i, const SavedMessage &message);
    void moveMessage(int from, int to);
    void removeMessage(int i);
    // Adds the messages and rules of a file (a name already taken gets " (2)"); a summary for
    // the Log, or the reason nothing was imported (errorText set).
    QString importFrom(const QString &file, QString *errorText);
    // Writes all messages and rules to file; the error, or empty.
    QString exportTo(const QString &file);

    // Sends message i by the current route, echoed when "Write to content" is on; done is told
    // how it ended.
    void sendMessage(int i, SendTarget::Done done = {});

    // Repeats. Refuses (and says why) a message without bytes.
    QString startRepeat(const SavedMessage &message, const QString &label, int everyMs, int count);
    void stopRepeat(const QString &reason = QStringLiteral("stopped by the user"));
    bool isRepeating() const { return m_repeat.isRunning(); }
    RepeatRunner &repeatRunner() { return m_repeat; }
    // What the window reports.
    void routeChanged();
    void connectionEnded();
    void sendFailed(const QString &reason);

    // Reply rules; the same refusals as the messages'.
    QString addRule(const ReplyRule &rule);
    QString replaceRule(int i, const ReplyRule &rule);
    void removeRule(int i);
    void setRuleEnabled(int i, bool enabled);
    quint64 matchCount(int i) const { return m_replies.matchCount(i); }
    // "Reply automatically".
    void setReplying(bool on) { m_replies.setActive(on); }
    bool isReplying() const { return m_replies.isActive(); }
    ReplyEngine &replyEngine() { return m_replies; }

    // What arrived: bytes of a TCP connection (by the window's id for it), its end, a datagram.
    void streamBytes(quint64 stream, QByteArrayView bytes) { m_replies.streamBytes(stream, bytes); }
    void streamEnded(quint64 stream) { m_replies.streamEnded(stream); }
    void datagram(const QString &address, QByteArrayView bytes)
    {
        m_replies.datagram(address, bytes);
    }

signals:
    void messagesChanged();
    void rulesChanged();
    void matchCountChanged(int rule);
    void repeatingChanged(bool running);

private:
    void store();
    void reply(const ReplyOut &out);
    void repeatEnded(quint64 sent, quint64 skipped, const QString &reason);
    QString checkMessage(const SavedMessage &message, int replacing) const;
    bool repeatOnce(const QByteArray &bytes, const QString &echo);

    SendTarget &m_target;
    QString m_path;
    FileWriter m_writer;
    bool m_writable = true;
    WorkbenchData m_data;
    RepeatRunner m_repeat;
    // Which repeat a send belongs to, so that a late report of an ended one changes nothing.
    quint64 m_repeatNumber = 0;
    bool m_repeatSending = false;
    ReplyEngine m_replies;
    // Replies handed over that have not gone out yet; past MaxRepliesWaiting new ones are
    // dropped (a UDP peer that asks faster than datagrams may go out), with one Log line.
    int m_repliesWaiting = 0;
    bool m_dropLogged = false;
};

} // namespace drelmon
