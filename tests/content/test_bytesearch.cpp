/*
 * Checks byte search over content held in segments: matches, counts, wrapping, cancelling, hex
 * input and case folding. Rows of text become segments in a source, typed text becomes a pattern,
 * and a finder is given one job at a time, which step or run calls drive to its end before the
 * result is read. Positions are compared as "segment:offset" text, so a failure shows where a
 * match went wrong. The tests keep no state for one another.
 */
#include "bytesearch.h"

#include <QTest>

#include <string>
#include <vector>

using drelmon::ByteFinder;
using drelmon::BytePattern;
using drelmon::BytePos;
using drelmon::ByteSegment;
using drelmon::SegmentSource;

namespace {

// One segment before it is rendered. Neighbours with the same non-zero stream number form one run
// of bytes that a match may cross.
struct Piece
{
    // May be empty: a segment without bytes does not break its stream.
    std::string bytes;
    std::uint64_t stream;
};

// Segments handed out through one scratch buffer, as a source that renders them would: a
// finder that kept a segment's data past the next call would read the wrong bytes.
class ScratchSource final : public SegmentSource
{
public:
    explicit ScratchSource(std::vector<Piece> pieces) : m_pieces(std::move(pieces)) {}
    std::size_t segmentCount() const override { return m_pieces.size(); }
    ByteSegment segment(std::size_t index) const override
    {
        // Overwrites the bytes of the segment handed out before, so a returned pointer holds only
        // until the next call. The buffer is mutable because this method is const.
        m_scratch = m_pieces[index].bytes;
        m_scratch += "#garbage#"; // past the end: must never be read as part of the segment
        // The size comes from the piece, not from the scratch buffer, which is longer by the
        // garbage. The pointer is taken after the append, since appending may move the buffer.
        return ByteSegment{m_scratch.data(), m_pieces[index].bytes.size(), m_pieces[index].stream};
    }

private:
    std::vector<Piece> m_pieces;
    mutable std::string m_scratch;
};

// "bytes|stream" items; the stream is a number (0: a segment of its own).
std::vector<Piece> piecesOf(const QStringList &items)
{
    std::vector<Piece> pieces;
    for (const QString &item : items) {
        // The last bar separates, so the bytes may contain bars themselves. "|5" gives an empty
        // segment of stream 5.
        const qsizetype bar = item.lastIndexOf(QLatin1Char('|'));
        // Latin-1 maps characters 0 to 255 to the same byte values, so rows can carry code page
        // 1251 bytes unchanged.
        const QByteArray bytes = item.left(bar).toLatin1();
        // The explicit size keeps embedded zero bytes, at which a plain C string would end.
        pieces.push_back({std::string(bytes.constData(), size_t(bytes.size())),
                          item.mid(bar + 1).toULongLong()});
    }
    return pieces;
}

// BytePos{1, 4} becomes "1:4": byte 4 of segment 1, both counted from 0.
QString posText(BytePos p)
{
    return QStringLiteral("%1:%2").arg(p.segment).arg(p.offset);
}

// Every match, by stepping with findNext from the start until it wraps.
QStringList allMatches(ByteFinder &finder, const SegmentSource &source, std::size_t budget)
{
    QStringList out;
    // With true the start position itself is a candidate; otherwise a match at 0:0 would come only
    // after a wrap and be missed. The later calls leave it out in order to move on from the
    // current match.
    finder.findNext(BytePos{}, true);
    while (!finder.step(source, budget)) {
    }
    // After the last match the search comes round to the first one again and reports it as
    // wrapped, which ends the list without a duplicate.
    while (finder.found() && !finder.wrapped()) {
        out << posText(finder.match());
        finder.findNext(finder.match());
        while (!finder.step(source, budget)) {
        }
        // Keeps a finder that never reports a wrap from looping for ever; the overlong list then
        // fails the comparison.
        if (out.size() > 1000)
            break;
    }
    return out;
}

// For hex input matchCase has no effect, as bytes are compared exactly.
BytePattern patternOf(const QByteArray &typed, bool hex, bool matchCase)
{
    const std::string_view t(typed.constData(), size_t(typed.size()));
    return hex ? drelmon::hexPattern(t) : drelmon::textPattern(t, matchCase);
}

} // namespace

// Qt Test runs matches and hexErrors once for each row that the slot of the same name ending in
// _data adds.
class TestByteSearch : public QObject
{
    Q_OBJECT
private slots:
    void matches_data();
    void matches();
    void hexErrors_data();
    void hexErrors();
    void caseFoldingCoversEveryLetterPair();
    void wrapsAroundBothWays();
    void countsBeforeTheCurrentMatch();
    void cancelStopsARunningSearch();
    void largeSegmentIsSearchedInSlices();
};

void TestByteSearch::matches_data()
{
    QTest::addColumn<QStringList>("segments");
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<bool>("hex");
    QTest::addColumn<bool>("matchCase");
    QTest::addColumn<QStringList>("expected");

    // A match is reported at its first byte: the 0D is byte 3 of segment 0, although the 0A lies
    // in segment 1.
    QTest::newRow("a line break split between two read steps of one connection is found")
        << QStringList{"abc\r|1", "\nxyz|1"} << QByteArray("0D 0A") << true << false
        << QStringList{"0:3"};
    // Both segments have stream 0, yet equal zeros do not join them.
    QTest::newRow("a match never spans two datagrams")
        << QStringList{"abc\r|0", "\nxyz|0"} << QByteArray("0d0a") << true << false
        << QStringList{};
    QTest::newRow("a match never spans two connections")
        << QStringList{"abc\r|1", "\nxyz|2"} << QByteArray("0d0a") << true << false
        << QStringList{};
    // The match starts at 0:1, takes all of segment 1, passes the empty segment 2 and ends at 3:0.
    QTest::newRow("a match runs through several small read steps")
        << QStringList{"ab|5", "c|5", "|5", "de|5"} << QByteArray("bcd") << false << true
        << QStringList{"0:1"};
    // Both outer segments have stream 1, but only direct neighbours join, so "b" and "c" stay
    // apart.
    QTest::newRow("a literal row between two read steps ends the stream")
        << QStringList{"ab|1", "xy|0", "cd|1"} << QByteArray("bc") << false << true
        << QStringList{};
    // The first two segments read as "ababab". The match at 0:3 takes its "a" from segment 1, and
    // the "xab" of stream 0 adds none.
    QTest::newRow("matches inside and across segments in order")
        << QStringList{"abab|1", "ab|1", "xab|0"} << QByteArray("ba") << false << true
        << QStringList{"0:1", "0:3"};
    // The search goes on one byte after the start of a match, not after its end.
    QTest::newRow("overlapping matches each count")
        << QStringList{"aaaa|0"} << QByteArray("aa") << false << true
        << QStringList{"0:0", "0:1", "0:2"};
    QTest::newRow("Latin letters match either case")
        << QStringList{"Hello HELLO hello hELLo|0"} << QByteArray("hello") << false << false
        << QStringList{"0:0", "0:6", "0:12", "0:18"};
    QTest::newRow("Match case finds only the same case")
        << QStringList{"Hello HELLO hello|0"} << QByteArray("hello") << false << true
        << QStringList{"0:12"};
    QTest::newRow("Cyrillic letters match either case")
        << QStringList{QString::fromLatin1("\xcf\xf0\xe8\xe2\xe5\xf2 \xcf\xd0\xc8\xc2\xc5\xd2|0")}
        << QByteArray("\xef\xf0\xe8\xe2\xe5\xf2") << false << false << QStringList{"0:0", "0:7"};
    // This pair lies 0x10 apart, while the other Russian letters and the Latin ones lie 0x20
    // apart, so one fixed distance would not do.
    QTest::newRow("Yo matches either case")
        << QStringList{QString::fromLatin1("\xa8\xb8|0")} << QByteArray("\xb8") << false << false
        << QStringList{"0:0", "0:1"};
    QTest::newRow("a capital in the pattern matches a small letter")
        << QStringList{QString::fromLatin1("x\xe0y|0")} << QByteArray("X\xc0Y") << false << false
        << QStringList{"0:0"};
    // "@" (0x40) and "`" (0x60) are 0x20 apart like "A" and "a", so folding by distance alone
    // would also report 0:0.
    QTest::newRow("signs that differ from letters by case distance are not folded")
        << QStringList{"@`[{]}^~|0"} << QByteArray("`") << false << false << QStringList{"0:1"};
    QTest::newRow("case folding across a join of read steps")
        << QStringList{"xxHE|3", "LLoyy|3"} << QByteArray("hello") << false << false
        << QStringList{"0:2"};
    QTest::newRow("hex is exact bytes whatever the case setting")
        << QStringList{"aA|0"} << QByteArray("41") << true << false << QStringList{"0:1"};
    // The length 8 covers six data bytes, the bar and the stream digit; without it the text would
    // end at the first zero. The single zero at offset 1 is no match.
    QTest::newRow("embedded zero bytes")
        << QStringList{QString::fromLatin1("a\0b\0\0c|0", 8)} << QByteArray("00 00") << true << true
        << QStringList{"0:3"};
    QTest::newRow("a pattern longer than every segment")
        << QStringList{"ab|1", "cd|1", "ef|1", "gh|1"} << QByteArray("bcdefg") << false << true
        << QStringList{"0:1"};
    // An empty pattern still counts as valid: matches() requires ok() for every row.
    QTest::newRow("an empty pattern finds nothing")
        << QStringList{"abc|0"} << QByteArray("") << false << true << QStringList{};
    QTest::newRow("no segments") << QStringList{} << QByteArray("a") << false << true
                                 << QStringList{};
}

void TestByteSearch::matches()
{
    QFETCH(QStringList, segments);
    QFETCH(QByteArray, typed);
    QFETCH(bool, hex);
    QFETCH(bool, matchCase);
    QFETCH(QStringList, expected);

    const ScratchSource source(piecesOf(segments));
    ByteFinder finder(patternOf(typed, hex, matchCase));
    QVERIFY(finder.pattern().ok());
    // The whole job at once, and in the smallest steps: the results are the same.
    QCOMPARE(allMatches(finder, source, SIZE_MAX), expected);
    // A budget of 1 makes the finder pause and resume as often as it can, so state lost between
    // steps would show here.
    QCOMPARE(allMatches(finder, source, 1), expected);

    finder.countAll();
    QVERIFY(finder.run(source));
    QCOMPARE(finder.count(), std::uint64_t(expected.size()));

    // Backwards from the end gives the same matches in reverse order.
    QStringList backwards;
    // One segment past the last, so that even a match at the very end of the content lies before
    // the start.
    BytePos from{source.segmentCount(), 0};
    // Exactly as many searches as there are matches, so none of them may wrap; one more would.
    for (int i = 0; i < expected.size(); ++i) {
        finder.findPrevious(from);
        QVERIFY(finder.run(source));
        QVERIFY(finder.found());
        QVERIFY(!finder.wrapped());
        backwards.prepend(posText(finder.match()));
        from = finder.match();
    }
    QCOMPARE(backwards, expected);
}

// errorAt counts from 0, while the message counts characters from 1: in "0D 0" the lone digit is
// at 3 and reported as character 4. Rows without an error leave errorAt unchecked.
void TestByteSearch::hexErrors_data()
{
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("error");
    QTest::addColumn<int>("errorAt");

    QTest::newRow("spaced pairs") << QByteArray("0D 0A") << QByteArray("\r\n") << QByteArray() << 0;
    QTest::newRow("pairs without spaces, small letters")
        << QByteArray("0d0aff") << QByteArray("\r\n\xff") << QByteArray() << 0;
    QTest::newRow("spaces and tabs around")
        << QByteArray(" \t41  42 ") << QByteArray("AB") << QByteArray() << 0;
    QTest::newRow("a lone last digit") << QByteArray("0D 0") << QByteArray()
                                       << QByteArray("A lone hex digit: \"0\" at character 4") << 3;
    // The space ends the pair, so the first digit is the one reported, not the "D".
    QTest::newRow("a pair split by a space")
        << QByteArray("0 D") << QByteArray() << QByteArray("A lone hex digit: \"0\" at character 1")
        << 0;
    QTest::newRow("an odd number of digits")
        << QByteArray("ABC") << QByteArray() << QByteArray("A lone hex digit: \"C\" at character 3")
        << 2;
    // The wrong character is reported, not the "0" that it leaves without a partner.
    QTest::newRow("a letter that is no hex digit")
        << QByteArray("0G") << QByteArray() << QByteArray("Not a hex digit: \"G\" at character 2")
        << 1;
    QTest::newRow("a Cyrillic letter")
        << QByteArray("41 \xc0") << QByteArray()
        << QByteArray("Not a hex digit: \"\xc0\" at character 4") << 3;
    QTest::newRow("a prefix is not guessed")
        << QByteArray("0x41") << QByteArray() << QByteArray("Not a hex digit: \"x\" at character 2")
        << 1;
}

void TestByteSearch::hexErrors()
{
    QFETCH(QByteArray, typed);
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, error);
    QFETCH(int, errorAt);

    const BytePattern p =
        drelmon::hexPattern(std::string_view(typed.constData(), size_t(typed.size())));
    QCOMPARE(QByteArray::fromStdString(p.error), error);
    QCOMPARE(p.ok(), error.isEmpty());
    if (p.ok()) {
        QCOMPARE(QByteArray::fromStdString(p.bytes), bytes);
        QVERIFY(!p.ignoreCase);
    } else {
        QCOMPARE(int(p.errorAt), errorAt);
        // A pattern in error finds nothing, even where its good part would match.
        const ScratchSource source({{"\r\n0D 0A", 0}});
        // The content holds both decoded bytes and typed text: for "0D 0", the finished 0D would
        // match at 0:0 and the raw text at 0:2.
        ByteFinder finder(p);
        finder.countAll();
        QVERIFY(finder.run(source));
        QCOMPARE(finder.count(), std::uint64_t(0));
    }
}

void TestByteSearch::caseFoldingCoversEveryLetterPair()
{
    // Each capital of code page 1251 and its small letter, as the code page defines them.
    const int pairs[][2] = {{0x80, 0x90}, {0x81, 0x83}, {0x8A, 0x9A}, {0x8C, 0x9C}, {0x8D, 0x9D},
                            {0x8E, 0x9E}, {0x8F, 0x9F}, {0xA1, 0xA2}, {0xA3, 0xBC}, {0xA5, 0xB4},
                            {0xA8, 0xB8}, {0xAA, 0xBA}, {0xAF, 0xBF}, {0xB2, 0xB3}, {0xBD, 0xBE}};
    // Counts the bytes that folding changes: 26 Latin capitals, 32 Cyrillic ones and the 15 pairs
    // above make 73. A higher count means that something other than a capital is folded.
    int folded = 0;
    for (const auto &p : pairs) {
        QCOMPARE(int(drelmon::foldByte(static_cast<unsigned char>(p[0]))), p[1]);
        QCOMPARE(int(drelmon::foldByte(static_cast<unsigned char>(p[1]))), p[1]);
    }
    for (int b = 0; b < 256; ++b)
        folded += drelmon::foldByte(static_cast<unsigned char>(b)) != b;
    QCOMPARE(folded, 26 + 32 + int(std::size(pairs)));
    // Micro sign has no capital in the code page; it stays itself.
    QCOMPARE(int(drelmon::foldByte(0xB5)), 0xB5);
}

void TestByteSearch::wrapsAroundBothWays()
{
    const ScratchSource source({{"one x", 0}, {"two x", 7}, {"three", 7}});
    ByteFinder finder(drelmon::textPattern("x", true));
    // Starts on the "x" at 1:4, which is not a candidate itself. "three" has none, so the search
    // wraps to 0:4.
    finder.findNext(BytePos{1, 4});
    QVERIFY(finder.run(source));
    QVERIFY(finder.found());
    QVERIFY(finder.wrapped());
    QCOMPARE(posText(finder.match()), QStringLiteral("0:4"));

    finder.findPrevious(BytePos{0, 4});
    QVERIFY(finder.run(source));
    QVERIFY(finder.found());
    QVERIFY(finder.wrapped());
    QCOMPARE(posText(finder.match()), QStringLiteral("1:4"));

    // The only match is found again from itself, after wrapping.
    finder.setPattern(drelmon::textPattern("three", true));
    finder.findNext(BytePos{2, 0});
    QVERIFY(finder.run(source));
    QVERIFY(finder.found() && finder.wrapped());
    QCOMPARE(posText(finder.match()), QStringLiteral("2:0"));
    finder.findPrevious(BytePos{2, 0});
    QVERIFY(finder.run(source));
    QVERIFY(finder.found() && finder.wrapped());
    QCOMPARE(posText(finder.match()), QStringLiteral("2:0"));

    finder.setPattern(drelmon::textPattern("absent", true));
    // A full circle without a match must end the job instead of going round again.
    finder.findNext(BytePos{1, 2});
    QVERIFY(finder.run(source));
    QVERIFY(!finder.found());
}

void TestByteSearch::countsBeforeTheCurrentMatch()
{
    const ScratchSource source({{"a-a-", 1}, {"a", 1}, {"-a", 0}});
    ByteFinder finder(drelmon::textPattern("A", false));
    // The matches are 0:0, 0:2, 1:0 and 2:1; two of them lie before the given position 1:0, which
    // is not counted as before itself.
    finder.countAll(BytePos{1, 0});
    QVERIFY(finder.run(source));
    QCOMPARE(finder.count(), std::uint64_t(4));
    QCOMPARE(finder.countBefore(), std::uint64_t(2)); // the current one is the 3rd of 4
}

void TestByteSearch::cancelStopsARunningSearch()
{
    // Must be larger than one slice, or the first step would finish the job and leave nothing to
    // cancel.
    const std::string big(8u << 20, 'z');
    drelmon::SegmentList source;
    source.append(ByteSegment{big.data(), big.size(), 0});
    ByteFinder finder(drelmon::textPattern("y", true));
    finder.countAll();
    QVERIFY(!finder.step(source, 1)); // one slice, then it pauses
    finder.cancel();
    // Even with an unlimited budget, a step after cancel only reports that the job is over.
    QVERIFY(finder.step(source, SIZE_MAX));
    QVERIFY(finder.cancelled());
    QVERIFY(finder.done());
    QVERIFY(!finder.found());
    // A new job starts afresh.
    finder.countAll();
    QVERIFY(finder.run(source));
    QVERIFY(!finder.cancelled());
    QCOMPARE(finder.count(), std::uint64_t(0));
}

void TestByteSearch::largeSegmentIsSearchedInSlices()
{
    // Matches on the edges of the slices a step works in are neither lost nor counted twice.
    std::string big(3 * ByteFinder::SliceBytes + 5, '.');
    // One match at each end, one across the first slice edge (its "A" before the edge, "bC" after
    // it) and one starting right on the second edge.
    const std::size_t at[] = {0, ByteFinder::SliceBytes - 2, ByteFinder::SliceBytes - 1,
                              2 * ByteFinder::SliceBytes, big.size() - 3};
    // Replaces three bytes by three, so the size and later positions hold. The order matters: the
    // match at SliceBytes - 1 must be written after the one it overwrites.
    for (std::size_t p : at)
        big.replace(p, 3, "AbC");
    drelmon::SegmentList source;
    source.append(ByteSegment{big.data(), big.size(), 0});
    ByteFinder finder(drelmon::textPattern("abc", false));
    finder.countAll();
    int steps = 0;
    while (!finder.step(source, 1))
        ++steps;
    // Three slices and 5 bytes need a fourth slice, so a finder that keeps to its budget pauses at
    // least three times.
    QVERIFY(steps >= 3);
    // "AbC" at SliceBytes - 2 was overwritten by the one at SliceBytes - 1 but for its "A".
    QCOMPARE(finder.count(), std::uint64_t(4));
    QStringList expected;
    for (std::size_t p :
         {std::size_t(0), ByteFinder::SliceBytes - 1, 2 * ByteFinder::SliceBytes, big.size() - 3})
        expected << posText(BytePos{0, p});
    QCOMPARE(allMatches(finder, source, 1), expected);
}

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestByteSearch)
#include "test_bytesearch.moc"
