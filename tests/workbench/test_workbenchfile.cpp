#include "workbenchfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using drelmon::ReplyRule;
using drelmon::SavedMessage;
using drelmon::WorkbenchData;

class TestWorkbenchFile : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void roundTripKeepsEverything();
    void hexMessageKeepsEveryByte();
    void textOutsideTheCodePageIsRefused_data();
    void textOutsideTheCodePageIsRefused();
    void damagedFileIsMovedAsideNeverOverwritten_data();
    void damagedFileIsMovedAsideNeverOverwritten();
    void secondDamagedFileGetsAPlaceOfItsOwn();
    void missingFileGivesEmptyLists();
    void pathFollowsXdgConfigHome();
    void payloadIsWhatSendWouldSend_data();
    void payloadIsWhatSendWouldSend();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString path() const { return m_dir->filePath(QStringLiteral("drelmon/messages.json")); }
    void write(const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path()).absolutePath());
        QFile f(path());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
};

void TestWorkbenchFile::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    qputenv("XDG_CONFIG_HOME", m_dir->path().toLocal8Bit());
}

WorkbenchData sample()
{
    WorkbenchData data;
    SavedMessage text;
    text.name = QStringLiteral("привет, \"quoted\"");
    text.text = QStringLiteral("line one\nline two\tТЕКСТ №1");
    text.cr = true;
    text.lf = false;
    SavedMessage hex;
    hex.name = QStringLiteral("ping");
    hex.mode = SavedMessage::Mode::Hex;
    hex.bytes = QByteArray("\x00\x01\xFF", 3);
    data.messages = {text, hex};
    ReplyRule equals;
    equals.match = ReplyRule::Match::Equals;
    equals.pattern = QStringLiteral("who");
    equals.reply = ReplyRule::Reply::Message;
    equals.replyText = QStringLiteral("ping");
    equals.delayMs = 25;
    equals.enabled = false;
    ReplyRule regex;
    regex.match = ReplyRule::Match::RegularExpression;
    regex.pattern = QStringLiteral("^GET (\\S+)$");
    regex.replyText = QStringLiteral("OK");
    regex.lf = true;
    ReplyRule bytes;
    bytes.match = ReplyRule::Match::HexBytes;
    bytes.pattern = QStringLiteral("01 03");
    bytes.reply = ReplyRule::Reply::Hex;
    bytes.replyBytes = QByteArray("\x01\x83\x02", 3);
    data.rules = {equals, regex, bytes};
    data.repeatEveryMs = 250;
    data.repeatCount = 7;
    return data;
}

void TestWorkbenchFile::roundTripKeepsEverything()
{
    const WorkbenchData data = sample();
    QCOMPARE(drelmon::saveWorkbench(path(), data), QString());
    const drelmon::LoadedWorkbench loaded = drelmon::loadWorkbench(path());
    QCOMPARE(loaded.problem, QString());
    QVERIFY(loaded.writable);
    QVERIFY(loaded.data == data);
    // The file is UTF-8 JSON that a person can read: the Cyrillic name is there as itself.
    QFile f(path());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(f.readAll().contains(QStringLiteral("привет").toUtf8()));
}

void TestWorkbenchFile::hexMessageKeepsEveryByte()
{
    WorkbenchData data;
    SavedMessage all;
    all.name = QStringLiteral("all bytes");
    all.mode = SavedMessage::Mode::Hex;
    for (int b = 0; b < 256; ++b)
        all.bytes.append(char(b));
    data.messages = {all};
    QCOMPARE(drelmon::saveWorkbench(path(), data), QString());
    QFile f(path());
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray json = f.readAll();
    // Kept as hex text, not as characters.
    QVERIFY(json.contains("\"00 01 02"));
    QVERIFY(json.contains("FE FF\""));
    const auto loaded = drelmon::loadWorkbench(path());
    QCOMPARE(loaded.data.messages.size(), 1);
    QCOMPARE(loaded.data.messages[0].bytes, all.bytes);
    QCOMPARE(loaded.data.messages[0].payload(), all.bytes);
}

void TestWorkbenchFile::textOutsideTheCodePageIsRefused_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("named");
    QTest::newRow("a Chinese character")
        << QStringLiteral("abc 中") << QStringLiteral("\"中\" (U+4E2D)");
    QTest::newRow("an emoji outside the basic plane")
        << QStringLiteral("ok \U0001F600") << QStringLiteral("(U+1F600)");
    QTest::newRow("the replacement character")
        << QStringLiteral("x\uFFFD") << QStringLiteral("U+FFFD");
}

void TestWorkbenchFile::textOutsideTheCodePageIsRefused()
{
    QFETCH(QString, text);
    QFETCH(QString, named);
    const QString why = drelmon::unencodableReason(text);
    QVERIFY2(why.contains(named), qPrintable(why));
    QVERIFY(why.contains(QStringLiteral("code page 1251")));
    // Cyrillic, the euro and the numero sign are all in the code page.
    QCOMPARE(drelmon::unencodableReason(QStringLiteral("Ёж € №\n")), QString());

    // A file that holds such a text is not this program's: it is reported, not half-read.
    const QByteArray json =
        "{\"version\":1,\"messages\":[{\"name\":\"n\",\"mode\":\"text\",\"text\":\"" +
        text.toUtf8() + "\"}]}";
    const drelmon::ParsedWorkbench parsed = drelmon::fromJson(json);
    QVERIFY(!parsed.data);
    QVERIFY2(parsed.error.startsWith(QStringLiteral("message 1: The character")),
             qPrintable(parsed.error));
}

void TestWorkbenchFile::damagedFileIsMovedAsideNeverOverwritten_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    QTest::newRow("cut off in the middle")
        << QByteArray("{\"version\":1,\"messages\":[{\"name\":") << QStringLiteral("not JSON");
    QTest::newRow("not an object") << QByteArray("[1,2]") << QStringLiteral("not a JSON object");
    QTest::newRow("hex that is not hex")
        << QByteArray(
               "{\"version\":1,\"messages\":[{\"name\":\"a\",\"mode\":\"hex\",\"hex\":\"4G\"}]}")
        << QStringLiteral("message 1: \"hex\" is not pairs of hex digits");
    QTest::newRow("an unknown match kind")
        << QByteArray("{\"version\":1,\"replies\":[{\"match\":\"like\",\"pattern\":\"a\","
                      "\"reply\":\"text\",\"text\":\"b\"}]}")
        << QStringLiteral("reply rule 1: unknown match \"like\"");
    QTest::newRow("a faulty regular expression")
        << QByteArray("{\"version\":1,\"replies\":[{\"match\":\"regular expression\","
                      "\"pattern\":\"(a\",\"reply\":\"text\",\"text\":\"b\"}]}")
        << QStringLiteral("reply rule 1: The regular expression is faulty");
    QTest::newRow("two messages of one name")
        << QByteArray(
               "{\"version\":1,\"messages\":[{\"name\":\"a\",\"mode\":\"hex\",\"hex\":\"41\"},"
               "{\"name\":\"a\",\"mode\":\"hex\",\"hex\":\"42\"}]}")
        << QStringLiteral("message 2: a message named \"a\" comes before it");
}

void TestWorkbenchFile::damagedFileIsMovedAsideNeverOverwritten()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    write(bytes);
    const drelmon::LoadedWorkbench loaded = drelmon::loadWorkbench(path());
    QVERIFY(loaded.data == WorkbenchData());
    QVERIFY(loaded.writable);
    QVERIFY2(loaded.problem.contains(path()), qPrintable(loaded.problem));
    QVERIFY2(loaded.problem.contains(reason), qPrintable(loaded.problem));
    const QString aside = path() + QStringLiteral(".damaged");
    QVERIFY(loaded.problem.contains(aside));
    QFile kept(aside);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), bytes);
    // Saving now makes a new file; the damaged one stays as it was.
    QCOMPARE(drelmon::saveWorkbench(path(), sample()), QString());
    kept.seek(0);
    QCOMPARE(kept.readAll(), bytes);
}

void TestWorkbenchFile::secondDamagedFileGetsAPlaceOfItsOwn()
{
    write("first");
    drelmon::loadWorkbench(path());
    write("second");
    const auto loaded = drelmon::loadWorkbench(path());
    QVERIFY(loaded.problem.contains(QStringLiteral(".damaged-2")));
    QFile first(path() + QStringLiteral(".damaged"));
    QVERIFY(first.open(QIODevice::ReadOnly));
    QCOMPARE(first.readAll(), QByteArray("first"));
}

void TestWorkbenchFile::missingFileGivesEmptyLists()
{
    const auto loaded = drelmon::loadWorkbench(path());
    QCOMPARE(loaded.problem, QString());
    QVERIFY(loaded.writable);
    QVERIFY(loaded.data == WorkbenchData());
    QVERIFY(!QFile::exists(path()));
}

void TestWorkbenchFile::pathFollowsXdgConfigHome()
{
    QCOMPARE(drelmon::defaultWorkbenchPath(), path());
    qputenv("XDG_CONFIG_HOME", "relative/dir");
    QCOMPARE(drelmon::defaultWorkbenchPath(),
             QDir::homePath() + QStringLiteral("/.config/drelmon/messages.json"));
}

void TestWorkbenchFile::payloadIsWhatSendWouldSend_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("cr");
    QTest::addColumn<bool>("lf");
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("plain text") << QStringLiteral("abc") << false << false << QByteArray("abc");
    QTest::newRow("with #13 and #10")
        << QStringLiteral("abc") << true << true << QByteArray("abc\r\n");
    QTest::newRow("two lines go out with CR LF between them")
        << QStringLiteral("a\nb") << false << true << QByteArray("a\r\nb\n");
    QTest::newRow("Cyrillic in code page 1251")
        << QStringLiteral("Я") << false << false << QByteArray("\xDF");
}

void TestWorkbenchFile::payloadIsWhatSendWouldSend()
{
    QFETCH(QString, text);
    QFETCH(bool, cr);
    QFETCH(bool, lf);
    QFETCH(QByteArray, payload);
    SavedMessage m;
    m.text = text;
    m.cr = cr;
    m.lf = lf;
    QCOMPARE(m.payload(), payload);
}

QTEST_GUILESS_MAIN(TestWorkbenchFile)
#include "test_workbenchfile.moc"
