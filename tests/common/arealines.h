#pragma once

// The lines an output area of the window holds, and their comparison with patterns.

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTest>

namespace testpeers {

// Works for the Log (OutputMemo) and the Content area alike; an area that never received an
// entry holds no line at all, not one empty line.
template <class Area> QStringList linesOf(Area *area)
{
    if (area->lineCount() == 0)
        return {};
    return area->text().split(QLatin1Char('\n'));
}

// Every line matched against its pattern (a regular expression for the whole line), and no
// line more or less.
inline void compareLines(const QStringList &lines, const QStringList &patterns)
{
    QCOMPARE(lines.size(), patterns.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QRegularExpression re(QLatin1Char('^') + patterns[i] + QLatin1Char('$'));
        QVERIFY2(re.match(lines[i]).hasMatch(),
                 qPrintable(QStringLiteral("line %1: \"%2\" does not match \"%3\"")
                                .arg(i)
                                .arg(lines[i], patterns[i])));
    }
}

} // namespace testpeers
