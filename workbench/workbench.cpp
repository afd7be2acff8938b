#include "workbench.h"

#include <QDir>
#include <QFile>

namespace drelmon {

Workbench::Workbench(SendTarget &target, QString path, const Clock &clock, QObject *parent)
    : QObject(parent), m_target(target), m_path(std::move(path)), m_repeat(clock),
      m_replies([this](const ReplyOut &out) { reply(out); },
                [this](const QString &line) { m_target.log(line); },
                [this](const QString &name) -> std::optional<SavedMessage> {
                    for (const SavedMessage &m : m_data.messages)
                        if (m.name == name)
                            return m;
                    return std::nullopt;
                },
                clock)
{
    connect(&m_repeat, &RepeatRunner::ended, this, &Workbench::repeatEnded);
    connect(&m_writer, &FileWriter::failed, this,
            [this](const QString &error) { m_target.log(error); });
    connect(&m_replies, &ReplyEngine::matched, this, &Workbench::matchCountChanged);
}

QString Workbench::load()
{
    LoadedWorkbench loaded = loadWorkbench(m_path);
    m_data = std::move(loaded.data);
    m_writable = loaded.writable;
    m_replies.setRules(m_data.rules);
    emit messagesChanged();
    emit rulesChanged();
    return loaded.problem;
}

void Workbench::store()
{
    if (m_writable)
        m_writer.write(m_path, toJson(m_data));
}

QString Workbench::checkMessage(const SavedMessage &message, int replacing) const
{
    if (message.name.trimmed().isEmpty())
        return QStringLiteral("The message needs a name");
    for (int i = 0; i < m_data.messages.size(); ++i)
        if (i != replacing && m_data.messages[i].name == message.name)
            return QStringLiteral("A message named \"%1\" is saved already").arg(message.name);
    if (message.mode == SavedMessage::Mode::Text)
        return unencodableReason(message.text);
    return QString();
}

QString Workbench::addMessage(const SavedMessage &message)
{
    const QString problem = checkMessage(message, -1);
    if (!problem.isEmpty())
        return problem;
    m_data.messages.append(message);
    store();
    emit messagesChanged();
    return QString();
}

QString Workbench::replaceMessage(int i, const SavedMessage &message)
{
    if (i < 0 || i >= m_data.messages.size())
        return QString();
    const QString problem = checkMessage(message, i);
    if (!problem.isEmpty())
        return problem;
    const QString old = m_data.messages[i].name;
    m_data.messages[i] = message;
    bool rulesFollow = false;
    for (ReplyRule &rule : m_data.rules) {
        if (old != message.name && rule.reply == ReplyRule::Reply::Message &&
            rule.replyText == old) {
            rule.replyText = message.name;
            rulesFollow = true;
        }
    }
    if (rulesFollow)
        m_replies.renameReplyMessage(old, message.name);
    store();
    emit messagesChanged();
    if (rulesFollow)
        emit rulesChanged();
    return QString();
}

void Workbench::moveMessage(int from, int to)
{
    const int n = int(m_data.messages.size());
    if (from < 0 || from >= n || to < 0 || to >= n || from == to)
        return;
    m_data.messages.move(from, to);
    store();
    emit messagesChanged();
}

void Workbench::removeMessage(int i)
{
    if (i < 0 || i >= m_data.messages.size())
        return;
    m_data.messages.removeAt(i);
    store();
    emit messagesChanged();
}

QString Workbench::importFrom(const QString &file, QString *errorText)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        *errorText = QStringLiteral("Cannot read %1: %2")
                         .arg(QDir::toNativeSeparators(file), in.errorString());
        return QString();
    }
    ParsedWorkbench parsed = fromJson(in.readAll());
    if (!parsed.data) {
        *errorText = QStringLiteral("Cannot import %1: %2")
                         .arg(QDir::toNativeSeparators(file), parsed.error);
        return QString();
    }
    errorText->clear();
    for (SavedMessage m : std::as_const(parsed.data->messages)) {
        const QString name = uniqueMessageName(m_data.messages, m.name);
        // A rule of the same file that replies with a renamed message follows it.
        for (ReplyRule &rule : parsed.data->rules)
            if (rule.reply == ReplyRule::Reply::Message && rule.replyText == m.name)
                rule.replyText = name;
        m.name = name;
        m_data.messages.append(std::move(m));
    }
    for (const ReplyRule &rule : std::as_const(parsed.data->rules)) {
        m_replies.insertRule(int(m_data.rules.size()), rule);
        m_data.rules.append(rule);
    }
    store();
    emit messagesChanged();
    emit rulesChanged();
    return QStringLiteral("Imported %1 messages and %2 reply rules from %3")
        .arg(parsed.data->messages.size())
        .arg(parsed.data->rules.size())
        .arg(QDir::toNativeSeparators(file));
}

QString Workbench::exportTo(const QString &file)
{
    // After what this run changed, so that an export to the bench's own file cannot be undone
    // by a write still waiting.
    m_writer.flush();
    return saveWorkbench(file, m_data);
}

void Workbench::sendMessage(int i, SendTarget::Done done)
{
    if (i < 0 || i >= m_data.messages.size())
        return;
    const SavedMessage message = m_data.messages[i];
    const QByteArray bytes = message.payload();
    // As Send: the echo first, whether or not anything goes out.
    m_target.echo(message.echoText());
    if (!bytes.isEmpty())
        m_target.sendByRoute(bytes, std::move(done));
}

QString Workbench::startRepeat(const SavedMessage &message, const QString &label, int everyMs,
                               int count)
{
    const QByteArray bytes = message.payload();
    if (bytes.isEmpty())
        return QStringLiteral("Nothing to repeat: the message has no bytes");
    m_repeat.stop(QStringLiteral("a new repeat started"));
    everyMs = std::clamp(everyMs, RepeatEveryMinMs, RepeatEveryMaxMs);
    count = std::max(count, 0);
    if (m_data.repeatEveryMs != everyMs || m_data.repeatCount != count) {
        m_data.repeatEveryMs = everyMs;
        m_data.repeatCount = count;
        store();
    }
    m_target.log(QStringLiteral("Repeat started: %1 every %2 ms, %3")
                     .arg(label)
                     .arg(everyMs)
                     .arg(count == 0 ? QStringLiteral("until stopped")
                                     : QStringLiteral("%1 times").arg(count)));
    emit repeatingChanged(true);
    ++m_repeatNumber;
    m_repeatSending = false;
    const QString echo = message.echoText();
    m_repeat.start(everyMs, std::uint64_t(count),
                   [this, bytes, echo] { return repeatOnce(bytes, echo); });
    return QString();
}

bool Workbench::repeatOnce(const QByteArray &bytes, const QString &echo)
{
    if (m_repeatSending)
        return false;
    m_repeatSending = true;
    m_target.echo(echo);
    m_target.sendByRoute(bytes, [this, number = m_repeatNumber](const QString &error) {
        if (number != m_repeatNumber)
            return;
        m_repeatSending = false;
        if (!error.isEmpty())
            m_repeat.stop(QStringLiteral("the send failed: ") + error);
    });
    return true;
}

void Workbench::stopRepeat(const QString &reason)
{
    m_repeat.stop(reason);
}

void Workbench::routeChanged()
{
    m_repeat.stop(QStringLiteral("the route changed"));
}

void Workbench::connectionEnded()
{
    m_repeat.stop(QStringLiteral("the connection ended"));
}

void Workbench::sendFailed(const QString &reason)
{
    m_repeat.stop(QStringLiteral("the send failed: ") + reason);
}

void Workbench::repeatEnded(quint64 sent, quint64 skipped, const QString &reason)
{
    if (reason.isEmpty())
        m_target.log(QStringLiteral("Repeat ended: %1 sent, %2 skipped").arg(sent).arg(skipped));
    else
        m_target.log(QStringLiteral("Repeat stopped, %1: %2 sent, %3 skipped")
                         .arg(reason)
                         .arg(sent)
                         .arg(skipped));
    emit repeatingChanged(false);
}

QString Workbench::addRule(const ReplyRule &rule)
{
    const QString problem = ruleProblem(rule);
    if (!problem.isEmpty())
        return problem;
    m_replies.insertRule(int(m_data.rules.size()), rule);
    m_data.rules.append(rule);
    store();
    emit rulesChanged();
    return QString();
}

QString Workbench::replaceRule(int i, const ReplyRule &rule)
{
    if (i < 0 || i >= m_data.rules.size())
        return QString();
    const QString problem = ruleProblem(rule);
    if (!problem.isEmpty())
        return problem;
    m_data.rules[i] = rule;
    m_replies.replaceRule(i, rule);
    store();
    emit rulesChanged();
    return QString();
}

void Workbench::removeRule(int i)
{
    if (i < 0 || i >= m_data.rules.size())
        return;
    m_data.rules.removeAt(i);
    m_replies.removeRule(i);
    store();
    emit rulesChanged();
}

void Workbench::setRuleEnabled(int i, bool enabled)
{
    if (i < 0 || i >= m_data.rules.size() || m_data.rules[i].enabled == enabled)
        return;
    m_data.rules[i].enabled = enabled;
    m_replies.setEnabled(i, enabled);
    store();
    emit rulesChanged();
}

void Workbench::reply(const ReplyOut &out)
{
    // A rule whose reply is not filled in yet answers nothing.
    if (out.bytes.isEmpty())
        return;
    if (m_repliesWaiting >= MaxRepliesWaiting) {
        if (!m_dropLogged)
            m_target.log(QStringLiteral("Replies dropped: %1 replies are still waiting to go out")
                             .arg(MaxRepliesWaiting));
        m_dropLogged = true;
        return;
    }
    ++m_repliesWaiting;
    const auto done = [this, rule = out.rule](const QString &error) {
        if (--m_repliesWaiting == 0)
            m_dropLogged = false;
        if (!error.isEmpty())
            m_target.log(QStringLiteral("Reply rule %1: %2").arg(rule + 1).arg(error));
    };
    if (out.peer.kind == ReplyPeer::Kind::Stream) {
        if (!m_target.sendToStream(out.peer.stream, out.bytes, done)) {
            --m_repliesWaiting;
            m_replies.streamEnded(out.peer.stream);
            return;
        }
    } else {
        m_target.sendToAddress(out.peer.address, out.bytes, done);
    }
    m_target.echo(out.echo);
}

} // namespace drelmon
