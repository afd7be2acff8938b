#include "codepage.h"

#include "bytechars.h"

#include <QStringDecoder>
#include <QTest>

class TestCodepage : public QObject
{
    Q_OBJECT
private slots:
    void byteAndCharacter_data();
    void byteAndCharacter();
    void undefinedByteShowsReplacement();
    void unencodableCharacters_data();
    void unencodableCharacters();
    void visibleText_data();
    void visibleText();
    void shownBytesAreTheCodePagesOutsideControls();
    void theOneTableIsQtsCodePage();
    void typedText_data();
    void typedText();
};

void TestCodepage::byteAndCharacter_data()
{
    QTest::addColumn<int>("byte");
    QTest::addColumn<int>("character");
    QTest::newRow("a zero byte is U+0000") << 0x00 << 0x0000;
    QTest::newRow("ASCII letters stay themselves") << 0x41 << 0x0041;
    QTest::newRow("the byte 0x1A is the character U+001A") << 0x1A << 0x001A;
    QTest::newRow("0x80 is the capital Dje") << 0x80 << 0x0402;
    QTest::newRow("0x88 is the euro sign") << 0x88 << 0x20AC;
    QTest::newRow("0xA8 is the capital Io") << 0xA8 << 0x0401;
    QTest::newRow("0xB8 is the small io") << 0xB8 << 0x0451;
    QTest::newRow("0xB9 is the numero sign") << 0xB9 << 0x2116;
    QTest::newRow("0xC0 is the capital A of the Cyrillic alphabet") << 0xC0 << 0x0410;
    QTest::newRow("0xFF is the small ya") << 0xFF << 0x044F;
}

void TestCodepage::byteAndCharacter()
{
    QFETCH(int, byte);
    QFETCH(int, character);
    // The count and fill constructor keeps a zero byte, where a C string would end at it.
    const QByteArray bytes(1, static_cast<char>(byte));
    const QString text(QChar(static_cast<char16_t>(character)));
    // A row has to hold in both directions, so it can only name a character that has a byte of its
    // own.
    QCOMPARE(drelmon::toScreen(bytes), text);
    QCOMPARE(drelmon::fromScreen(text), bytes);
}

void TestCodepage::undefinedByteShowsReplacement()
{
    // The escape \x98 ends before z because z is no hex digit; a letter from a to f there would be
    // read as part of it.
    QCOMPARE(drelmon::toScreen("a\x98z"), QStringLiteral("a\uFFFDz"));
    // The replacement character has no byte, so 0x98 comes back as a question mark. That is why
    // the round trip below leaves it out.
    QCOMPARE(drelmon::fromScreen(QStringLiteral("\uFFFD")), QByteArray("?"));
    // Every other byte survives the round trip.
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        if (b != 0x98)
            all.append(static_cast<char>(b));
    QCOMPARE(drelmon::fromScreen(drelmon::toScreen(all)), all);
}

void TestCodepage::unencodableCharacters_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("a CJK character becomes a question mark")
        << QStringLiteral("a\u4E2Db") << QByteArray("a?b");
    // U+1F600 takes two UTF-16 units in a QString; one question mark shows that the pair is
    // treated as one character.
    QTest::newRow("a character outside the BMP becomes one question mark")
        << QString::fromUcs4(U"x\U0001F600y") << QByteArray("x?y");
    // Both cases stand in one text: the real U+001A keeps its byte, and just the character without
    // a byte turns into a question mark.
    QTest::newRow("a real U+001A stays the byte 0x1A")
        << QStringLiteral("\u001A\u4E2D") << QByteArray("\x1A?");
    QTest::newRow("Cyrillic text is encoded")
        << QStringLiteral("\u041F\u0440\u0438\u0432\u0435\u0442")
        << QByteArray("\xCF\xF0\xE8\xE2\xE5\xF2");
}

void TestCodepage::unencodableCharacters()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(drelmon::fromScreen(text), bytes);
}

void TestCodepage::visibleText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    // The pictures lie at U+2400 plus the byte: 0x09 gives U+2409 and 0x1F gives U+241F. Delete,
    // 0x7F, is outside that run and has U+2421.
    QTest::newRow("a tab shows its control picture")
        << QByteArray("a\tb") << QStringLiteral("a\u2409b");
    // The length 3 is given because the literal would otherwise be read only up to its zero byte.
    QTest::newRow("a zero byte shows its control picture")
        << QByteArray("a\0b", 3) << QStringLiteral("a\u2400b");
    QTest::newRow("CR and LF show their control pictures")
        << QByteArray("\r\n") << QStringLiteral("\u240D\u240A");
    QTest::newRow("escape shows its control picture")
        << QByteArray("\x1B[0m") << QStringLiteral("\u241B[0m");
    QTest::newRow("0x1F shows its control picture")
        << QByteArray("\x1F") << QStringLiteral("\u241F");
    QTest::newRow("delete shows the delete picture")
        << QByteArray("\x7F") << QStringLiteral("\u2421");
    QTest::newRow("Cyrillic bytes decode as usual")
        << QByteArray("\xC0\xFF") << QStringLiteral("\u0410\u044F");
    QTest::newRow("a non-breaking space stays one")
        << QByteArray("\xA0") << QStringLiteral("\u00A0");
}

void TestCodepage::visibleText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QString shown;
    // The cast keeps bytes from 0x80 up in the range 128 to 255 where char is signed.
    for (const char byte : bytes)
        shown += QChar(drelmon::shownByte(static_cast<unsigned char>(byte)));
    QCOMPARE(shown, text);
}

// The Content area's own byte table must agree with the code page for every byte it does not
// draw as a picture.
void TestCodepage::shownBytesAreTheCodePagesOutsideControls()
{
    // The counter is an int, as an unsigned char would wrap from 255 to 0 and the loop would not
    // end.
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        const char16_t shown = drelmon::shownByte(byte);
        // A byte that pictureByte() gives back was drawn as a picture, and there the two
        // conversions differ on purpose: 0x09 is shown as U+2409, while toScreen() keeps U+0009.
        if (drelmon::pictureByte(shown) == b)
            continue;
        const QString screen =
            drelmon::toScreen(QByteArrayView(reinterpret_cast<const char *>(&byte), 1));
        QVERIFY2(screen == QString(QChar(shown)), qPrintable(QString::number(b, 16)));
    }
}

// The program's one table of the code page is Qt's (ICU's) windows-1251, but for the byte the
// code page leaves undefined.
void TestCodepage::theOneTableIsQtsCodePage()
{
    for (int b = 0; b < 256; ++b) {
        QStringDecoder decoder("windows-1251");
        const char byte = static_cast<char>(b);
        const QString decoded = decoder.decode(QByteArrayView(&byte, 1));
        const char16_t expected = b == 0x98 || decoder.hasError() || decoded.size() != 1
                                      ? char16_t(0xFFFD)
                                      : char16_t(decoded.at(0).unicode());
        QVERIFY2(drelmon::codePageChar(static_cast<unsigned char>(b)) == expected,
                 qPrintable(QString::number(b, 16)));
    }
}

void TestCodepage::typedText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("a typed line break becomes CR LF")
        << QStringLiteral("ab\ncd") << QByteArray("ab\r\ncd");
    QTest::newRow("a paragraph separator from a selection becomes CR LF")
        << QStringLiteral("ab\u2029cd") << QByteArray("ab\r\ncd");
    // Putting CR before each LF without looking at what precedes it would give CR CR LF here.
    QTest::newRow("a CR LF already in the text stays one break")
        << QStringLiteral("ab\r\ncd") << QByteArray("ab\r\ncd");
    QTest::newRow("a trailing break is kept") << QStringLiteral("x\n") << QByteArray("x\r\n");
    QTest::newRow("tabs stay") << QStringLiteral("a\tb") << QByteArray("a\tb");
    QTest::newRow("Cyrillic is encoded around breaks")
        << QStringLiteral("\u0410\n\u044F") << QByteArray("\xC0\r\n\xFF");
}

void TestCodepage::typedText()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(drelmon::fromTypedText(text), bytes);
}

QTEST_GUILESS_MAIN(TestCodepage)
#include "test_codepage.moc"
