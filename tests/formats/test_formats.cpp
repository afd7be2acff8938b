#include "hexinput.h"
#include "render.h"
#include "translator.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QTest>

#include <string>

using namespace drelmon;

namespace {

// Copies by size rather than up to a terminator, so zero bytes in a result stay visible to the
// comparison.
QByteArray qb(const std::string &s)
{
    return QByteArray::fromStdString(s);
}

// Returns an owning string, not a view. Passed straight into a call, the temporary lives until the
// end of that full expression; a result used later must not point into it.
std::string sv(const QByteArray &a)
{
    return a.toStdString();
}

// Turns a vector of entries into a list that QCOMPARE can compare element by element. Order and
// empty entries are kept, so a missing or an extra empty row fails.
QByteArrayList toList(const std::vector<std::string> &entries)
{
    QByteArrayList list;
    for (const std::string &e : entries)
        list.append(qb(e));
    return list;
}

// Builds data that a string literal cannot give, since QByteArray stops at the first zero of a
// literal. The values are int so that 0xFF can stand in the braces without a narrowing error.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray a;
    for (int v : values)
        a.append(static_cast<char>(v));
    return a;
}

QByteArray spaces(int n)
{
    return QByteArray(n, ' ');
}

} // namespace

// A slot and its table are paired by name alone: renaming one without the other leaves the test
// without its rows. Each slot builds its own data, so the order of the tests does not matter.
class TestFormats : public QObject
{
    Q_OBJECT

private slots:
    void hexEntries_data();
    void hexEntries();
    void textEntries_data();
    void textEntries();
    void textRowsEndAtEachLineBreak_data();
    void textRowsEndAtEachLineBreak();
    void hexDumpMatchesEntries_data();
    void hexDumpMatchesEntries();

    void hexPairValue_data();
    void hexPairValue();
    void parseHexInput_data();
    void parseHexInput();

    void translateText_data();
    void translateText();
    void translateDec_data();
    void translateDec();
    void translateHex_data();
    void translateHex();
};

void TestFormats::hexEntries_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QByteArrayList>("lines");

    QTest::newRow("the digits and A to F fill exactly one full line")
        << QByteArray("0123456789ABCDEF")
        << QByteArrayList{"30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46  0123456789ABCDEF"};

    // A size that is an exact multiple of 16 is where a renderer would most easily add an empty
    // third line.
    const QByteArray twoLines = QByteArray(16, 'a') + QByteArray(16, 'b');
    QTest::newRow("32 bytes give two full lines and nothing more")
        << twoLines
        << QByteArrayList{QByteArray("61 ").repeated(16) + " " + QByteArray(16, 'a'),
                          QByteArray("62 ").repeated(16) + " " + QByteArray(16, 'b')};

    // 45 characters of groups, 3 of padding and 1 separating space make 49, so the characters
    // begin at the 50th column, as they do in a full line.
    QTest::newRow("15 bytes pad one group so the characters start at column 50")
        << QByteArray(15, 'z')
        << QByteArrayList{QByteArray("7A ").repeated(15) + spaces(3) + " " + QByteArray(15, 'z')};

    QTest::newRow("17 bytes give a full line and a line of one group")
        << QByteArray(17, 'q')
        << QByteArrayList{QByteArray("71 ").repeated(16) + " " + QByteArray(16, 'q'),
                          "71 " + spaces(45) + " q"};

    QTest::newRow("H and i give one line of 51 characters")
        << QByteArray("Hi") << QByteArrayList{"48 69 " + spaces(42) + " Hi"};

    QTest::newRow("an empty block gives no line") << QByteArray() << QByteArrayList{};

    // Nine bytes take 27 characters and 21 spaces of padding. The first five show as dots; 0x20
    // shows as itself, which is why the expected part is five dots and a space before the three
    // high bytes.
    QTest::newRow("control bytes show a dot, space itself, 0x7F and high bytes themselves")
        << bytes({0x00, 0x09, 0x0D, 0x0A, 0x1F, 0x20, 0x7F, 0x80, 0xFF})
        << QByteArrayList{"00 09 0D 0A 1F 20 7F 80 FF " + spaces(21) + " ..... " +
                          bytes({0x7F, 0x80, 0xFF})};

    // 506 * 16 = 8096, which leaves 4 bytes for the last line: 12 characters of groups and 36
    // spaces before the separator.
    QByteArray largest(8100, 'x');
    QByteArrayList largestLines;
    for (int i = 0; i < 506; ++i)
        largestLines << QByteArray("78 ").repeated(16) + " " + QByteArray(16, 'x');
    largestLines << QByteArray("78 ").repeated(4) + spaces(36) + " xxxx";
    QTest::newRow("the largest datagram gives 506 full lines and one of 4 bytes")
        << largest << largestLines;
}

void TestFormats::hexEntries()
{
    QFETCH(QByteArray, block);
    QFETCH(QByteArrayList, lines);

    QCOMPARE(toList(renderEntries(sv(block), ReadMode::Hex, false)), lines);
    // The same block is rendered again with the flag set, against the same expected lines, so
    // every row also shows that brackets belong to text mode.
    QVERIFY2(toList(renderEntries(sv(block), ReadMode::Hex, true)) == lines,
             "the bracket flag must not change hex lines");
}

void TestFormats::textEntries_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<bool>("brackets");
    QTest::addColumn<QByteArray>("entry");

    QTest::newRow("three letters are one entry of those letters")
        << QByteArray("abc") << false << QByteArray("abc");
    QTest::newRow("with brackets the letters stand between [ and ]")
        << QByteArray("abc") << true << QByteArray("[abc]");
    // Text mode differs from hex mode here: an empty block still gives one entry, where hex gives
    // none.
    QTest::newRow("an empty block is one empty entry") << QByteArray() << false << QByteArray();
    QTest::newRow("an empty block with brackets is []") << QByteArray() << true << QByteArray("[]");
    QTest::newRow("line breaks and zero bytes stay unchanged in one entry")
        << bytes({'a', 0x0D, 0x0A, 0x00, 'b', 0xE9}) << true
        << bytes({'[', 'a', 0x0D, 0x0A, 0x00, 'b', 0xE9, ']'});
}

void TestFormats::textEntries()
{
    QFETCH(QByteArray, block);
    QFETCH(bool, brackets);
    QFETCH(QByteArray, entry);

    // The expected list always holds exactly one element, so a renderer that split the block at
    // its line breaks would fail even with the right characters.
    QCOMPARE(toList(renderEntries(sv(block), ReadMode::Text, brackets)), QByteArrayList{entry});
}

void TestFormats::textRowsEndAtEachLineBreak_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<QByteArrayList>("rows");
    QTest::newRow("no break: one row") << QByteArray("abc") << QByteArrayList{"abc"};
    QTest::newRow("CR LF is one break") << QByteArray("a\r\nb") << QByteArrayList{"a", "b"};
    QTest::newRow("a lone LF and a lone CR each break")
        << QByteArray("a\nb\rc") << QByteArrayList{"a", "b", "c"};
    QTest::newRow("LF CR is two breaks") << QByteArray("a\n\rb") << QByteArrayList{"a", "", "b"};
    QTest::newRow("a break at the end leaves an empty last row")
        << QByteArray("a\r") << QByteArrayList{"a", ""};
    QTest::newRow("other control bytes stay in the row")
        << bytes({'a', 0x00, 0x09, 0x0B, 0x0C, 'b'})
        << QByteArrayList{bytes({'a', 0x00, 0x09, 0x0B, 0x0C, 'b'})};
    // Rows as long as the search's steps of 16 and 64 bytes and either side of them, so that a
    // break is found in each place of a step and a CR LF is split between two steps.
    for (int length : {15, 16, 17, 47, 48, 63, 64, 65, 79, 80, 127, 128, 129, 200}) {
        const QByteArray row(length, 'x'), next(length + 1, 'y');
        QTest::addRow("rows of %d bytes, ended by CR LF, LF and CR", length)
            << row + "\r\n" + next + "\n" + row + "\r" + next
            << QByteArrayList{row, next, row, next};
        QTest::addRow("a row of %d bytes, then a break at the end", length)
            << row + "\r\n"
            << QByteArrayList{row, ""};
    }
}

void TestFormats::textRowsEndAtEachLineBreak()
{
    QFETCH(QByteArray, entry);
    QFETCH(QByteArrayList, rows);
    const std::string text = sv(entry);
    // The walk over all rows finds what the search from each row's start finds.
    QByteArrayList found;
    std::size_t from = 0;
    LineBreakFinder finder(text);
    for (;;) {
        const LineBreak br = findLineBreak(text, from);
        const LineBreak next = finder.next(from);
        QCOMPARE(next.at, br.at);
        QCOMPARE(next.length, br.length);
        found << qb(text.substr(from, br.at - from));
        if (br.length == 0)
            break;
        from = br.at + br.length;
    }
    QCOMPARE(found, rows);
}

void TestFormats::hexDumpMatchesEntries_data()
{
    QTest::addColumn<int>("size");

    // The sizes lie on both sides of a line boundary, plus the empty block and two large ones.
    // addRow formats the row's name, which newRow does not do.
    for (int size : {0, 1, 15, 16, 17, 31, 32, 33, 8100, 8192})
        QTest::addRow("%d bytes append every line with a line break", size) << size;
}

void TestFormats::hexDumpMatchesEntries()
{
    QFETCH(int, size);

    std::string block;
    // 37 is odd, so 256 successive bytes take all 256 values; the two largest sizes thus pass
    // every byte value through both renderers.
    for (int i = 0; i < size; ++i)
        block += static_cast<char>((i * 37 + 11) & 0xFF);

    // Text already in the buffer proves that the dump is appended and does not replace what the
    // caller had.
    const std::string before = "caller's own line\n";
    std::string out = before;
    appendHexDump(block, out);

    // The predicted size must be exact. With 49 characters before the byte column and one line
    // break per line, 17 bytes need 2 * 50 + 17 = 117.
    QCOMPARE(out.size() - before.size(), hexDumpSize(block.size()));
    QByteArray expected = qb(before);
    for (const std::string &line : renderEntries(block, ReadMode::Hex, false))
        expected += qb(line) + '\n';
    QCOMPARE(qb(out), expected);
}

void TestFormats::hexPairValue_data()
{
    QTest::addColumn<QByteArray>("group");
    QTest::addColumn<int>("value");

    QTest::newRow("41 is 65") << QByteArray("41") << 65;
    // The missing second digit counts as 0, not the first: 10 * 16 + 0 = 160.
    QTest::newRow("a lone A counts as A0") << QByteArray("A") << 160;
    QTest::newRow("characters after the second are ignored") << QByteArray("123") << 18;
    QTest::newRow("FF is 255") << QByteArray("FF") << 255;
    QTest::newRow("lower case ff is 255 too") << QByteArray("ff") << 255;
    QTest::newRow("zero has no place in the table and counts 0") << QByteArray("0a") << 10;
    QTest::newRow("letters after F count 0") << QByteArray("g1") << 1;
    // Guards against a high byte being used as a negative index or mistaken for a letter; only the
    // '1' contributes.
    QTest::newRow("a high byte counts 0") << bytes({0xC1, '1'}) << 1;
    QTest::newRow("the empty group counts 0") << QByteArray() << 0;
}

void TestFormats::hexPairValue()
{
    QFETCH(QByteArray, group);
    QFETCH(int, value);

    QCOMPARE(HexPairValue(sv(group)), value);
}

void TestFormats::parseHexInput_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("result");

    QTest::newRow("4142 gives A B") << QByteArray("4142") << QByteArray("AB");
    QTest::newRow("a space between pairs is skipped") << QByteArray("41 42") << QByteArray("AB");
    QTest::newRow("a space inside a pair is skipped too")
        << QByteArray("4 1 4 2") << QByteArray("AB");
    // The opposite of HexPairValue, where a lone digit still counts: here a half pair at the end
    // gives no byte.
    QTest::newRow("an odd last digit is dropped") << QByteArray("414") << QByteArray("A");
    QTest::newRow("ff 0a a0 give FF 0A A0") << QByteArray("ff0aa0") << bytes({0xFF, 0x0A, 0xA0});
    // The pairs are 00, g1, 1g and zz. A foreign character keeps its place in the pair, so only
    // its own half becomes 0.
    QTest::newRow("00 g1 1g zz count foreign characters as 0")
        << QByteArray("00g11gzz") << bytes({0x00, 0x01, 0x10, 0x00});
    QTest::newRow("a 0x prefix is one pair of zeros") << QByteArray("0x41") << bytes({0x00, 0x41});
    QTest::newRow("CR LF between two pairs form a pair of their own")
        << QByteArray("41\r\n42") << bytes({0x41, 0x00, 0x42});
    // The pairs are "4\r" and "\n1", giving 40 and 01, because only the space is skipped. With
    // "41\r\n42" the break fills a whole pair and the digits stay aligned.
    QTest::newRow("a line break inside a pair shifts the pairs")
        << QByteArray("4\r\n1") << bytes({0x40, 0x01});
    QTest::newRow("tab is a character, not a separator")
        << QByteArray("4\t1 2") << bytes({0x40, 0x12});
    QTest::newRow("spaces only give nothing") << QByteArray("    ") << QByteArray();
    QTest::newRow("one character and spaces give nothing") << QByteArray(" 4  ") << QByteArray();
    QTest::newRow("2048 digits give 1024 bytes")
        << QByteArray("7e").repeated(1024) << QByteArray(1024, '\x7E');
    // Goes well past 1024 pairs, so a fixed limit on the output would show as a shortened result.
    QTest::newRow("pairs after the 1024th are kept")
        << QByteArray("31 ").repeated(3000) << QByteArray(3000, '\x31');
}

void TestFormats::parseHexInput()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, result);

    QCOMPARE(qb(ParseHexInput(sv(text))), result);
}

void TestFormats::translateText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<QByteArray>("dec");

    QTest::newRow("an empty field gives nothing") << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("A space b, spaces included")
        << QByteArray("A b") << QByteArray("41 20 62 ") << QByteArray("65 32 98 ");
    // Codes are written without leading zeros, unlike the two-digit groups of the hex dump.
    QTest::newRow("a code below 16 gives one hex digit")
        << QByteArray("\t") << QByteArray("9 ") << QByteArray("9 ");
    QTest::newRow("high bytes are taken unsigned")
        << bytes({0x80, 0xFF}) << QByteArray("80 FF ") << QByteArray("128 255 ");
}

void TestFormats::translateText()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, hex);
    QFETCH(QByteArray, dec);

    // The namespace must be written out: inside the class the plain name finds the test slot,
    // which hides the function under test.
    const Translation t = drelmon::translateText(sv(text));
    QVERIFY(!t.failed);
    QCOMPARE(qb(t.first), hex);
    QCOMPARE(qb(t.second), dec);
}

void TestFormats::translateDec_data()
{
    QTest::addColumn<QByteArray>("dec");
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("error");

    const QByteArray none;
    QTest::newRow("an empty field gives nothing") << none << none << none << none;
    QTest::newRow("65 66 give 41 42 and AB")
        << QByteArray("65 66") << QByteArray("41 42 ") << QByteArray("AB") << none;
    QTest::newRow("a trailing space changes nothing")
        << QByteArray("65 66 ") << QByteArray("41 42 ") << QByteArray("AB") << none;
    QTest::newRow("10 gives A and a dot")
        << QByteArray("10") << QByteArray("A ") << QByteArray(".") << none;
    QTest::newRow("-1 gives eight F and a dot")
        << QByteArray("-1") << QByteArray("FFFFFFFF ") << QByteArray(".") << none;
    QTest::newRow("321 gives 141 and its low byte A")
        << QByteArray("321") << QByteArray("141 ") << QByteArray("A") << none;
    // The dot is chosen by the whole value, not by the byte it leaves. 266 is 0x10A, so it is not
    // treated like 10, and its low byte 0A goes into the text as it is.
    QTest::newRow("266 passes the test on the whole value and gives LF")
        << QByteArray("266") << QByteArray("10A ") << QByteArray("\n") << none;
    // The low byte of 256 is 0 and adds nothing, whereas the value 0 itself gives a dot, as the
    // row with "+0 -0" shows.
    QTest::newRow("256 adds no zero character to the text")
        << QByteArray("65 256 66") << QByteArray("41 100 42 ") << QByteArray("AB") << none;
    QTest::newRow("$41 x41 X41 0x41 0X41 all give 65")
        << QByteArray("$41 x41 X41 0x41 0X41") << QByteArray("41 ").repeated(5)
        << QByteArray("AAAAA") << none;
    // -65 in 32 bits is FFFFFFBF. Being negative it shows a dot, although its low byte BF could be
    // shown.
    QTest::newRow("a sign comes before the prefix")
        << QByteArray("-$41 +0x41") << QByteArray("FFFFFFBF 41 ") << QByteArray(".A") << none;
    QTest::newRow("hex digits may be lower case and leading zeros are free")
        << QByteArray("$0000000000ff") << QByteArray("FF ") << bytes({0xFF}) << none;
    QTest::newRow("eight hex digits are two's complement")
        << QByteArray("$FFFFFFFF $80000000") << QByteArray("FFFFFFFF 80000000 ") << QByteArray("..")
        << none;
    // 2147483647 is positive, so its low byte FF is shown; -2147483648 is negative and becomes a
    // dot.
    QTest::newRow("the signed 32-bit limits are accepted")
        << QByteArray("2147483647 -2147483648") << QByteArray("7FFFFFFF 80000000 ")
        << bytes({0xFF, '.'}) << none;
    QTest::newRow("leading decimal zeros are accepted")
        << QByteArray("0065 +0 -0") << QByteArray("41 0 0 ") << QByteArray("A..") << none;
    QTest::newRow("2147483648 is out of range")
        << QByteArray("2147483648") << none << none
        << QByteArray("'2147483648' is not a valid integer value");
    QTest::newRow("-2147483649 is out of range")
        << QByteArray("-2147483649") << none << none
        << QByteArray("'-2147483649' is not a valid integer value");
    QTest::newRow("nine significant hex digits do not fit")
        << QByteArray("$1FFFFFFFF") << none << none
        << QByteArray("'$1FFFFFFFF' is not a valid integer value");
    QTest::newRow("12a is not a number")
        << QByteArray("12a") << none << none << QByteArray("'12a' is not a valid integer value");
    // Translation stops at the first bad group. What was already produced is returned together
    // with the error, and the 66 after it is never translated.
    QTest::newRow("earlier groups stay when a later one fails")
        << QByteArray("65 x 66") << QByteArray("41 ") << QByteArray("A")
        << QByteArray("'x' is not a valid integer value");
    // A space ends a group, so a second one ends an empty group. One trailing space is harmless
    // because no group follows it.
    QTest::newRow("two spaces make an empty group that fails")
        << QByteArray("65  66") << QByteArray("41 ") << QByteArray("A")
        << QByteArray("'' is not a valid integer value");
    QTest::newRow("a leading space fails at once")
        << QByteArray(" 65") << none << none << QByteArray("'' is not a valid integer value");
    // Signs without digits, doubled signs or prefixes, a sign after the prefix and a decimal point
    // or exponent: all are rejected, and the message quotes the group unchanged.
    for (const char *group : {"+", "-", "$", "0x", "-0x", "+-1", "--1", "0x-1", "1x2", "0$1",
                              "x0x1", "$$1", "1.0", "1e3"}) {
        QTest::addRow("%s is rejected", group)
            << QByteArray(group) << none << none
            << "'" + QByteArray(group) + "' is not a valid integer value";
    }
    QTest::newRow("whitespace other than the separating space is rejected")
        << QByteArray("\t1") << none << none << QByteArray("'\t1' is not a valid integer value");
}

void TestFormats::translateDec()
{
    QFETCH(QByteArray, dec);
    QFETCH(QByteArray, hex);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, error);

    const Translation t = drelmon::translateDec(sv(dec));
    QCOMPARE(qb(t.first), hex);
    QCOMPARE(qb(t.second), text);
    // The error column serves as the expected flag too: a row with an empty message must succeed,
    // any other must fail.
    QCOMPARE(t.failed, !error.isEmpty());
    QCOMPARE(qb(t.error), error);
}

void TestFormats::translateHex_data()
{
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<QByteArray>("dec");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("an empty field gives nothing") << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("41 42 give 65 66 and AB")
        << QByteArray("41 42") << QByteArray("65 66 ") << QByteArray("AB");
    // Groups are separated by spaces here, so the rest of a long group is dropped. ParseHexInput
    // would make three bytes of the same text.
    QTest::newRow("one long group counts only its first two characters")
        << QByteArray("414243") << QByteArray("65 ") << QByteArray("A");
    QTest::newRow("a lone 9 counts as 90")
        << QByteArray("9") << QByteArray("144 ") << bytes({0x90});
    QTest::newRow("zz counts 0 and shows a dot")
        << QByteArray("zz") << QByteArray("0 ") << QByteArray(".");
    // Unlike the decimal field, where an empty group is an error, this direction has no failing
    // input in its table.
    QTest::newRow("empty groups are skipped")
        << QByteArray(" 41  42 ") << QByteArray("65 66 ") << QByteArray("AB");
    QTest::newRow("spaces only give nothing") << QByteArray("   ") << QByteArray() << QByteArray();
}

void TestFormats::translateHex()
{
    QFETCH(QByteArray, hex);
    QFETCH(QByteArray, dec);
    QFETCH(QByteArray, text);

    const Translation t = drelmon::translateHex(sv(hex));
    QVERIFY(!t.failed);
    QCOMPARE(qb(t.first), dec);
    QCOMPARE(qb(t.second), text);
}

// Runs the tests without an application object, as none of them needs an event loop. The include
// after it is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_APPLESS_MAIN(TestFormats)

#include "test_formats.moc"
