#pragma once

#include "replyrule.h"

// A reply rule that answers requests matching pattern with the text reply, enabled, no delay.
inline drelmon::ReplyRule textRule(drelmon::ReplyRule::Match match, const QString &pattern,
                                   const QString &reply)
{
    drelmon::ReplyRule r;
    r.match = match;
    r.pattern = pattern;
    r.replyText = reply;
    return r;
}
