/*
 * Feeds entries to OutputMemo and compares what it holds with the expected lines, first without
 * limits and then with one that makes it drop old text. Each test builds its own memo, so none
 * depends on another. Where text() is read straight after appendLine(), entries that are still
 * buffered have to show up in it; one test reads the widget itself and leaves the transfer to the
 * event loop.
 */
#include "outputmemo.h"

#include <QTest>
#include <QTextDocument>

class OutputMemoTest : public QObject
{
    Q_OBJECT
private slots:
    void entriesKeepTheirOrderAndLines_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("lines");
        QTest::newRow("one entry") << QStringList{"a"} << "a" << 1;
        // Whether to add a break can't depend on the text being empty: "" and then "a" has to give
        // two lines, not just "a".
        QTest::newRow("an empty first entry still takes its line")
            << QStringList{"", "a"} << "\na" << 2;
        QTest::newRow("two empty entries") << QStringList{"", ""} << "\n" << 2;
        QTest::newRow("an entry with a line break takes two lines")
            << QStringList{"a\nb", "c"} << "a\nb\nc" << 3;
    }
    void entriesKeepTheirOrderAndLines()
    {
        QFETCH(QStringList, entries);
        QFETCH(QString, shown);
        QFETCH(int, lines);
        OutputMemo memo;
        for (const QString &e : entries)
            memo.appendLine(e);
        QCOMPARE(memo.text(), shown);
        QCOMPARE(memo.lineCount(), lines);
    }

    void bufferedEntriesReachTheWidgetByThemselves()
    {
        OutputMemo memo;
        memo.appendLine(QStringLiteral("later"));
        // Neither flush() nor text() is called first, so only the memo's own work in the event
        // loop can bring the text over.
        QTRY_COMPARE(memo.toPlainText(), QStringLiteral("later"));
    }

    void appendingAcrossFlushesStartsNewLines()
    {
        OutputMemo memo;
        memo.appendLine(QString());
        memo.flush();
        memo.appendLine(QStringLiteral("x"));
        QCOMPARE(memo.text(), QStringLiteral("\nx"));
        memo.clearLines();
        memo.appendLine(QStringLiteral("y"));
        QCOMPARE(memo.text(), QStringLiteral("y"));
    }

    void theOldestWholeLinesGoFirst_data()
    {
        QTest::addColumn<qint64>("maxLines");
        QTest::addColumn<qint64>("maxChars");
        QTest::newRow("by lines") << qint64(160) << qint64(0);
        QTest::newRow("by characters") << qint64(0) << qint64(4000);
    }
    void theOldestWholeLinesGoFirst()
    {
        QFETCH(qint64, maxLines);
        QFETCH(qint64, maxChars);
        OutputMemo memo;
        memo.setLimits(maxLines, maxChars);
        for (int i = 0; i < 5000; ++i) {
            memo.appendLine(QStringLiteral("line %1").arg(i, 5, 10, QLatin1Char('0')));
            // The last flush falls at i = 4947 (51 * 97), so 52 entries are still buffered when
            // text() is called below.
            if (i % 97 == 0)
                memo.flush();
        }
        const QStringList lines = memo.text().split(QLatin1Char('\n'));
        if (maxLines)
            QVERIFY2(lines.size() <= maxLines, qPrintable(QString::number(lines.size())));
        if (maxChars)
            QVERIFY(memo.document()->characterCount() <= maxChars);
        QVERIFY(lines.size() > 10);
        // Whole lines, newest kept, none missing in between.
        QCOMPARE(lines.last(), QStringLiteral("line 04999"));
        // Skips "line " and reads the five digits; with 160 lines kept, first is 4840.
        const int first = lines.first().mid(5).toInt();
        for (int i = 0; i < lines.size(); ++i)
            QCOMPARE(lines[i], QStringLiteral("line %1").arg(first + i, 5, 10, QLatin1Char('0')));
    }
};

QTEST_MAIN(OutputMemoTest)
#include "test_outputmemo.moc"
