#include "rulematcher.h"

#include "codepage.h"

namespace drelmon {

RuleMatcher::RuleMatcher(const ReplyRule &rule) : m_match(rule.match)
{
    m_usable = !rule.pattern.isEmpty() && ruleProblem(rule).isEmpty();
    if (!m_usable)
        return;
    if (m_match == ReplyRule::Match::RegularExpression) {
        m_expression.setPattern(rule.pattern);
        m_expression.optimize();
    } else if (m_match == ReplyRule::Match::HexBytes) {
        m_bytes = parseHexText(rule.pattern).value_or(QByteArray());
    } else {
        m_bytes = fromScreen(rule.pattern);
    }
}

bool RuleMatcher::matches(QByteArrayView request) const
{
    if (!m_usable)
        return false;
    switch (m_match) {
    case ReplyRule::Match::Contains:
    case ReplyRule::Match::HexBytes:
        return request.indexOf(m_bytes) >= 0;
    case ReplyRule::Match::Equals:
        return request == QByteArrayView(m_bytes);
    case ReplyRule::Match::StartsWith:
        return request.startsWith(m_bytes);
    case ReplyRule::Match::RegularExpression:
        return m_expression.match(toScreen(request)).hasMatch();
    }
    return false;
}

} // namespace drelmon
