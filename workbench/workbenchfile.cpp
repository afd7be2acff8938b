#include "workbenchfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>

namespace drelmon {

namespace {

constexpr int FormatVersion = 1;

// A reading error: where in the file and what is wrong.
struct Fault
{
    QString text;
};

QJsonValue need(const QJsonObject &object, const char *key, QJsonValue::Type type,
                const QString &where)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.type() != type)
        throw Fault{QStringLiteral("%1: \"%2\" is missing or of the wrong type")
                        .arg(where, QLatin1String(key))};
    return value;
}

bool flag(const QJsonObject &object, const char *key, const QString &where)
{
    if (!object.contains(QLatin1String(key)))
        return false;
    return need(object, key, QJsonValue::Bool, where).toBool();
}

QByteArray hexField(const QJsonObject &object, const char *key, const QString &where)
{
    const auto bytes = parseHexText(need(object, key, QJsonValue::String, where).toString());
    if (!bytes)
        throw Fault{
            QStringLiteral("%1: \"%2\" is not pairs of hex digits").arg(where, QLatin1String(key))};
    return *bytes;
}

QString encodableText(const QJsonObject &object, const char *key, const QString &where)
{
    const QString text = need(object, key, QJsonValue::String, where).toString();
    const QString why = unencodableReason(text);
    if (!why.isEmpty())
        throw Fault{where + QStringLiteral(": ") + why};
    return text;
}

QJsonObject messageObject(const SavedMessage &m)
{
    QJsonObject o;
    o.insert(QStringLiteral("name"), m.name);
    if (m.mode == SavedMessage::Mode::Hex) {
        o.insert(QStringLiteral("mode"), QStringLiteral("hex"));
        o.insert(QStringLiteral("hex"), hexText(m.bytes));
    } else {
        o.insert(QStringLiteral("mode"), QStringLiteral("text"));
        o.insert(QStringLiteral("text"), m.text);
        o.insert(QStringLiteral("cr"), m.cr);
        o.insert(QStringLiteral("lf"), m.lf);
    }
    return o;
}

SavedMessage readMessage(const QJsonObject &o, const QString &where)
{
    SavedMessage m;
    m.name = need(o, "name", QJsonValue::String, where).toString();
    if (m.name.isEmpty())
        throw Fault{where + QStringLiteral(": the name is empty")};
    const QString mode = need(o, "mode", QJsonValue::String, where).toString();
    if (mode == QLatin1String("hex")) {
        m.mode = SavedMessage::Mode::Hex;
        m.bytes = hexField(o, "hex", where);
    } else if (mode == QLatin1String("text")) {
        m.text = encodableText(o, "text", where);
        m.cr = flag(o, "cr", where);
        m.lf = flag(o, "lf", where);
    } else {
        throw Fault{where + QStringLiteral(": unknown mode \"%1\"").arg(mode)};
    }
    return m;
}

QJsonObject ruleObject(const ReplyRule &r)
{
    QJsonObject o;
    o.insert(QStringLiteral("match"), matchName(r.match));
    o.insert(QStringLiteral("pattern"), r.pattern);
    switch (r.reply) {
    case ReplyRule::Reply::Text:
        o.insert(QStringLiteral("reply"), QStringLiteral("text"));
        o.insert(QStringLiteral("text"), r.replyText);
        o.insert(QStringLiteral("cr"), r.cr);
        o.insert(QStringLiteral("lf"), r.lf);
        break;
    case ReplyRule::Reply::Hex:
        o.insert(QStringLiteral("reply"), QStringLiteral("hex"));
        o.insert(QStringLiteral("hex"), hexText(r.replyBytes));
        break;
    case ReplyRule::Reply::Message:
        o.insert(QStringLiteral("reply"), QStringLiteral("message"));
        o.insert(QStringLiteral("message"), r.replyText);
        break;
    }
    o.insert(QStringLiteral("delayMs"), r.delayMs);
    o.insert(QStringLiteral("enabled"), r.enabled);
    return o;
}

ReplyRule readRule(const QJsonObject &o, const QString &where)
{
    ReplyRule r;
    const QString match = need(o, "match", QJsonValue::String, where).toString();
    const auto kind = matchFromName(match);
    if (!kind)
        throw Fault{where + QStringLiteral(": unknown match \"%1\"").arg(match)};
    r.match = *kind;
    r.pattern = need(o, "pattern", QJsonValue::String, where).toString();
    const QString reply = need(o, "reply", QJsonValue::String, where).toString();
    if (reply == QLatin1String("text")) {
        r.reply = ReplyRule::Reply::Text;
        r.replyText = need(o, "text", QJsonValue::String, where).toString();
        r.cr = flag(o, "cr", where);
        r.lf = flag(o, "lf", where);
    } else if (reply == QLatin1String("hex")) {
        r.reply = ReplyRule::Reply::Hex;
        r.replyBytes = hexField(o, "hex", where);
    } else if (reply == QLatin1String("message")) {
        r.reply = ReplyRule::Reply::Message;
        r.replyText = need(o, "message", QJsonValue::String, where).toString();
    } else {
        throw Fault{where + QStringLiteral(": unknown reply \"%1\"").arg(reply)};
    }
    if (o.contains(QLatin1String("delayMs")))
        r.delayMs = need(o, "delayMs", QJsonValue::Double, where).toInt(-1);
    if (o.contains(QLatin1String("enabled")))
        r.enabled = need(o, "enabled", QJsonValue::Bool, where).toBool();
    const QString problem = ruleProblem(r);
    if (!problem.isEmpty())
        throw Fault{where + QStringLiteral(": ") + problem};
    return r;
}

} // namespace

bool WorkbenchData::operator==(const WorkbenchData &other) const
{
    return messages == other.messages && rules == other.rules &&
           repeatEveryMs == other.repeatEveryMs && repeatCount == other.repeatCount;
}

QByteArray toJson(const WorkbenchData &data)
{
    QJsonArray messages;
    for (const SavedMessage &m : data.messages)
        messages.append(messageObject(m));
    QJsonArray rules;
    for (const ReplyRule &r : data.rules)
        rules.append(ruleObject(r));
    QJsonObject repeat;
    repeat.insert(QStringLiteral("everyMs"), data.repeatEveryMs);
    repeat.insert(QStringLiteral("count"), data.repeatCount);
    QJsonObject root;
    root.insert(QStringLiteral("version"), FormatVersion);
    root.insert(QStringLiteral("messages"), messages);
    root.insert(QStringLiteral("replies"), rules);
    root.insert(QStringLiteral("repeat"), repeat);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

ParsedWorkbench fromJson(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        return {std::nullopt, QStringLiteral("not JSON: %1 at byte %2")
                                  .arg(error.errorString())
                                  .arg(error.offset + 1)};
    if (!document.isObject())
        return {std::nullopt, QStringLiteral("not a JSON object")};
    const QJsonObject root = document.object();
    try {
        WorkbenchData data;
        const QString top = QStringLiteral("the file");
        const int version = need(root, "version", QJsonValue::Double, top).toInt();
        if (version != FormatVersion)
            throw Fault{QStringLiteral("version %1, this program reads version %2")
                            .arg(version)
                            .arg(FormatVersion)};
        const QJsonArray messages = root.value(QLatin1String("messages")).toArray();
        for (qsizetype i = 0; i < messages.size(); ++i) {
            const QString where = QStringLiteral("message %1").arg(i + 1);
            if (!messages.at(i).isObject())
                throw Fault{where + QStringLiteral(": not an object")};
            SavedMessage m = readMessage(messages.at(i).toObject(), where);
            if (uniqueMessageName(data.messages, m.name) != m.name)
                throw Fault{where +
                            QStringLiteral(": a message named \"%1\" comes before it").arg(m.name)};
            data.messages.append(std::move(m));
        }
        const QJsonArray rules = root.value(QLatin1String("replies")).toArray();
        for (qsizetype i = 0; i < rules.size(); ++i) {
            const QString where = QStringLiteral("reply rule %1").arg(i + 1);
            if (!rules.at(i).isObject())
                throw Fault{where + QStringLiteral(": not an object")};
            data.rules.append(readRule(rules.at(i).toObject(), where));
        }
        const QJsonObject repeat = root.value(QLatin1String("repeat")).toObject();
        data.repeatEveryMs = std::clamp(repeat.value(QLatin1String("everyMs")).toInt(1000),
                                        RepeatEveryMinMs, RepeatEveryMaxMs);
        data.repeatCount = std::max(repeat.value(QLatin1String("count")).toInt(0), 0);
        return {std::move(data), QString()};
    } catch (const Fault &fault) {
        return {std::nullopt, fault.text};
    }
}

QString defaultWorkbenchPath()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/drelmon/messages.json");
}

LoadedWorkbench loadWorkbench(const QString &path)
{
    LoadedWorkbench loaded;
    QFile file(path);
    if (!file.exists())
        return loaded;
    if (!file.open(QIODevice::ReadOnly)) {
        loaded.writable = false;
        loaded.problem = QStringLiteral("Cannot read the saved messages file %1: %2; it is left "
                                        "as it is, and nothing is saved to it this run")
                             .arg(QDir::toNativeSeparators(path), file.errorString());
        return loaded;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    ParsedWorkbench parsed = fromJson(bytes);
    if (parsed.data) {
        loaded.data = std::move(*parsed.data);
        return loaded;
    }
    QString aside = path + QStringLiteral(".damaged");
    for (int n = 2; QFileInfo::exists(aside); ++n)
        aside = path + QStringLiteral(".damaged-%1").arg(n);
    if (!QFile::rename(path, aside)) {
        loaded.writable = false;
        loaded.problem = QStringLiteral("The saved messages file %1 is damaged (%2) and could not "
                                        "be moved aside; it is left as it is, and nothing is "
                                        "saved to it this run")
                             .arg(QDir::toNativeSeparators(path), parsed.error);
        return loaded;
    }
    loaded.problem =
        QStringLiteral("The saved messages file %1 is damaged (%2); it was kept as "
                       "%3, and the lists start empty")
            .arg(QDir::toNativeSeparators(path), parsed.error, QDir::toNativeSeparators(aside));
    return loaded;
}

QString saveWorkbench(const QString &path, const WorkbenchData &data)
{
    return writeFileWhole(path, toJson(data));
}

QString writeFileWhole(const QString &path, const QByteArray &bytes)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return QStringLiteral("Cannot save %1: cannot make the folder %2")
            .arg(QDir::toNativeSeparators(path), QDir::toNativeSeparators(folder));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return QStringLiteral("Cannot save %1: %2")
            .arg(QDir::toNativeSeparators(path), file.errorString());
    return QString();
}

QString uniqueMessageName(const QList<SavedMessage> &messages, const QString &name)
{
    const auto taken = [&](const QString &candidate) {
        for (const SavedMessage &m : messages)
            if (m.name == candidate)
                return true;
        return false;
    };
    if (!taken(name))
        return name;
    for (int n = 2;; ++n) {
        const QString candidate = QStringLiteral("%1 (%2)").arg(name).arg(n);
        if (!taken(candidate))
            return candidate;
    }
}

} // namespace drelmon
