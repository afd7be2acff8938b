#include "arealimits.h"
#include "datagramsize.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

namespace {

// The page as the build made it, with roff's unbreakable spaces read as spaces.
QString pageText()
{
    QFile file(QStringLiteral(DRELMON_MANPAGE));
    // An unreadable file gives a null string, which initTestCase() meets as an empty page.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QString text = QString::fromUtf8(file.readAll());
    text.replace(QLatin1String("\\~"), QLatin1String(" "));
    text.replace(QLatin1String("\\ "), QLatin1String(" "));
    return text;
}

// 100000 as "100 000": groups of three digits, as the README writes numbers.
QString grouped(long long value)
{
    QString digits = QString::number(value);
    // Goes from the right, so a space put in does not shift the places still to come: 1234567 gets
    // one at 4, then one at 1, and reads "1 234 567".
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(' '));
    return digits;
}

} // namespace

// The manual page drelmon(1): it renders without a warning (as lintian checks it), names the
// version being built, and states the bounds the window really keeps.
class ManPageTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(!pageText().isEmpty(), "the build made no manual page"); }

    void rendersWithoutWarnings()
    {
        const QString man = QStandardPaths::findExecutable(QStringLiteral("man"));
        if (man.isEmpty())
            QSKIP("man is not installed (package man-db)");
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
        env.insert(QStringLiteral("MANROFFSEQ"), QString());
        process.setProcessEnvironment(env);
        // The -l option takes the page as a local file instead of looking it up by name, and -Z
        // stops before the postprocessor, so standard output holds troff's intermediate form.
        process.start(man, {QStringLiteral("--warnings"), QStringLiteral("-E"),
                            QStringLiteral("UTF-8"), QStringLiteral("-l"), QStringLiteral("-Tutf8"),
                            QStringLiteral("-Z"), QStringLiteral(DRELMON_MANPAGE)});
        QVERIFY2(process.waitForFinished(30000), "man did not finish within 30 seconds");
        // Warnings go to standard error and need not change the exit code, so the text is checked
        // by itself and becomes the failure message.
        const QString warnings = QString::fromUtf8(process.readAllStandardError());
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings));
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(process.readAllStandardOutput().contains("drelmon"));
    }

    void namesTheVersionBeingBuilt()
    {
        // The multiline option lets ^ match after a line end, since comments may stand before .TH.
        const QRegularExpression title(
            QStringLiteral("^\\.TH DRELMON 1 \"[0-9]{4}-[0-9]{2}-[0-9]{2}\" "
                           "\"drelmon ([^\"]+)\""),
            QRegularExpression::MultilineOption);
        const QRegularExpressionMatch match = title.match(pageText());
        QVERIFY2(match.hasMatch(), "no .TH line with a date and the version");
        QCOMPARE(match.captured(1), QStringLiteral(DRELMON_VERSION));
    }

    void statesTheBounds_data()
    {
        QTest::addColumn<QString>("statement");
        QTest::newRow("the Content area's bound")
            << QStringLiteral("Content area keeps the newest %1 MiB")
                   .arg(drelmon::ContentMaxBytes / (1024 * 1024));
        QTest::newRow("the Log's bound")
            << QStringLiteral("the Log the newest %1 lines").arg(grouped(drelmon::LogMaxLines));
        QTest::newRow("the largest datagram")
            << QStringLiteral("datagrams of at most %1 bytes").arg(DatagramSize);
    }

    void statesTheBounds()
    {
        QFETCH(QString, statement);
        // The page's lines are filled into paragraphs: a line end is a space.
        const QString text = pageText().replace(QLatin1Char('\n'), QLatin1Char(' '));
        QVERIFY2(text.contains(statement),
                 qPrintable(QStringLiteral("the page does not say \"%1\"").arg(statement)));
    }
};

QTEST_GUILESS_MAIN(ManPageTest)
#include "test_manpage.moc"
