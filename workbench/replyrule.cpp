#include "replyrule.h"

#include "codepage.h"

#include <QRegularExpression>

#include <array>
#include <utility>

namespace drelmon {

namespace {

const std::array<std::pair<ReplyRule::Match, const char *>, 5> MatchNames = {{
    {ReplyRule::Match::Contains, "contains"},
    {ReplyRule::Match::Equals, "equals"},
    {ReplyRule::Match::StartsWith, "starts with"},
    {ReplyRule::Match::RegularExpression, "regular expression"},
    {ReplyRule::Match::HexBytes, "hex bytes"},
}};

} // namespace

bool ReplyRule::operator==(const ReplyRule &other) const
{
    return match == other.match && pattern == other.pattern && reply == other.reply &&
           replyText == other.replyText && replyBytes == other.replyBytes && cr == other.cr &&
           lf == other.lf && delayMs == other.delayMs && enabled == other.enabled;
}

QString matchName(ReplyRule::Match match)
{
    for (const auto &[kind, name] : MatchNames)
        if (kind == match)
            return QString::fromLatin1(name);
    return QString();
}

std::optional<ReplyRule::Match> matchFromName(const QString &name)
{
    for (const auto &[kind, text] : MatchNames)
        if (name == QLatin1String(text))
            return kind;
    return std::nullopt;
}

QString ruleProblem(const ReplyRule &rule)
{
    // An empty pattern is a rule not filled in yet: it matches nothing.
    if (rule.pattern.isEmpty())
        return rule.delayMs < 0
                   ? QStringLiteral("The delay must be a whole number of milliseconds, 0 or more")
                   : QString();
    switch (rule.match) {
    case ReplyRule::Match::RegularExpression: {
        const QRegularExpression expression(rule.pattern);
        if (!expression.isValid())
            return QStringLiteral("The regular expression is faulty at character %1: %2")
                .arg(expression.patternErrorOffset() + 1)
                .arg(expression.errorString());
        break;
    }
    case ReplyRule::Match::HexBytes: {
        const auto bytes = parseHexText(rule.pattern);
        if (!bytes)
            return QStringLiteral("The pattern is not pairs of hex digits");
        break;
    }
    default: {
        const QString why = unencodableReason(rule.pattern);
        if (!why.isEmpty())
            return QStringLiteral("Pattern: ") + why;
    }
    }
    if (rule.delayMs < 0)
        return QStringLiteral("The delay must be a whole number of milliseconds, 0 or more");
    if (rule.reply == ReplyRule::Reply::Text) {
        const QString why = unencodableReason(rule.replyText);
        if (!why.isEmpty())
            return QStringLiteral("Reply: ") + why;
    } else if (rule.reply == ReplyRule::Reply::Message && rule.replyText.isEmpty()) {
        return QStringLiteral("No saved message is chosen for the reply");
    }
    return QString();
}

QByteArray replyPayload(const ReplyRule &rule)
{
    if (rule.reply == ReplyRule::Reply::Hex)
        return rule.replyBytes;
    QByteArray out = fromTypedText(rule.replyText);
    if (rule.cr)
        out += '\r';
    if (rule.lf)
        out += '\n';
    return out;
}

} // namespace drelmon
