#pragma once

// A reply rule made ready for matching: its pattern compiled once (a regular expression
// optimised, hex pairs and text turned into the bytes to look for), so that matching a request
// costs no parsing. A copy of the rule's pattern: a later change of the rule needs a new
// matcher. Matching reads only, so one matcher may serve any thread.

#include "replyrule.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QRegularExpression>

namespace drelmon {

class RuleMatcher
{
public:
    explicit RuleMatcher(const ReplyRule &rule);
    // Whether the request (without its line end) matches; a rule with a problem or an empty
    // pattern matches nothing.
    bool matches(QByteArrayView request) const;

private:
    ReplyRule::Match m_match;
    QByteArray m_bytes;
    QRegularExpression m_expression;
    bool m_usable = false;
};

} // namespace drelmon
