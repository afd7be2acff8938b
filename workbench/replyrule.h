#pragma once

// One rule of the automatic replies: what a request must look like, and what goes back to the
// peer that sent it, optionally after a delay.
//
// A request is one unit of what a peer sent: a datagram whole, or over TCP one line (its line
// end, LF or CR LF, is not part of what is matched) or the bytes that waited without one. The
// pattern of the text kinds is the request's bytes in code page 1251; "hex bytes" looks for the
// bytes its hex pairs give; a regular expression searches the request shown as text.
//
// A rule is plain data, kept in the work bench's file; rulematcher.h makes one ready for
// matching.

#include "savedmessage.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace drelmon {

struct ReplyRule
{
    enum class Match { Contains, Equals, StartsWith, RegularExpression, HexBytes };
    enum class Reply { Text, Hex, Message };

    Match match = Match::Contains;
    QString pattern;
    Reply reply = Reply::Text;
    QString replyText;     // Text: as typed, line breaks as CR LF; Message: the saved name
    QByteArray replyBytes; // Hex
    bool cr = false;       // Text
    bool lf = false;       // Text
    int delayMs = 0;
    bool enabled = true;

    bool operator==(const ReplyRule &other) const;
    bool operator!=(const ReplyRule &other) const { return !(*this == other); }
};

// The names of the match kinds as the table and the file show them: "contains", "equals",
// "starts with", "regular expression", "hex bytes".
QString matchName(ReplyRule::Match match);
std::optional<ReplyRule::Match> matchFromName(const QString &name);

// Why a rule cannot be kept (a faulty expression or hex pattern, a text pattern or reply with a
// character outside code page 1251, a negative delay); empty when it can. A rule with an empty
// pattern can be kept, as one not filled in yet, and matches nothing.
QString ruleProblem(const ReplyRule &rule);

// The bytes a rule's text or hex reply sends (a saved message's are its own payload).
QByteArray replyPayload(const ReplyRule &rule);

} // namespace drelmon
