#include "bytesearch.h"
#include "chunkarena.h"
#include "contentlayout.h"
#include "contentstore.h"
#include "storesegments.h"
#include "timecolumn.h"

#include <QTest>

#include <cstring>
#include <string>

using drelmon::ContentLayout;
using drelmon::ContentStore;
using drelmon::TimeColumn;
using Received = drelmon::ContentOrigin::Received;

namespace {

// A store of every kind of entry.
void fill(ContentStore &store)
{
    store.appendHex(std::string(40, 'h'), {1000, store.peerId("10.0.0.1:1"), Received::Stream});
    store.appendText("one\r\ntwo\nthree", true,
                     {2000, store.peerId("10.0.0.1:1"), Received::Stream});
    store.appendLiteral("UDPClient 10.0.0.2:2", {3000, store.peerId("10.0.0.2:2")});
    store.appendHex(std::string(3, 'd'), {3000, store.peerId("10.0.0.2:2"), Received::Datagram});
    store.appendWideLiteral(u"\u041F\u0440\u0438\u0432\u0435\u0442 echo",
                            {4000, store.peerId("sent")});
}

QString textOf(const ContentLayout &layout, const ContentStore &store)
{
    Q_UNUSED(store);
    return QString::fromStdU16String(layout.text(layout.firstPosition(), layout.endPosition()));
}

} // namespace

class TimeColumnTest : public QObject
{
    Q_OBJECT

private slots:
    void theClockIsLocalTime()
    {
        TimeColumn column;
        const std::int64_t ms = 1766620800123; // a whole minute and 123 ms
        char16_t out[12];
        column.writeClock(ms + 45000, out);
        const std::time_t t = std::time_t(ms / 1000);
        std::tm tm{};
        localtime_r(&t, &tm);
        const QString expected = QStringLiteral("%1:%2:45.123")
                                     .arg(tm.tm_hour, 2, 10, QLatin1Char('0'))
                                     .arg(tm.tm_min, 2, 10, QLatin1Char('0'));
        QCOMPARE(QString::fromUtf16(out, 12), expected);
    }

    // Every row's start, length and characters agree with the text, with the column on and
    // off, and each character is found in its own row.
    void rowsAndCharactersAgreeWithTheText_data()
    {
        QTest::addColumn<bool>("column");
        QTest::newRow("off") << false;
        QTest::newRow("on") << true;
    }
    void rowsAndCharactersAgreeWithTheText()
    {
        QFETCH(bool, column);
        ContentStore store;
        ContentLayout layout(store);
        // Trimmed rows first, so that absolute numbers do not start at 0.
        store.appendText("gone", false);
        store.clear();
        fill(store);
        layout.setTimeColumn(column);
        const QString text = textOf(layout, store);
        const QStringList rows = text.split(u'\n');
        QCOMPARE(qsizetype(store.rowCount()), rows.size());
        std::uint64_t at = layout.firstPosition();
        for (std::uint64_t r = store.firstRow(); r < store.endRow(); ++r) {
            const QString &row = rows[qsizetype(r - store.firstRow())];
            QCOMPARE(layout.rowStart(r), at);
            QCOMPARE(qsizetype(layout.rowLength(r)), row.size());
            for (std::uint64_t c = at; c <= at + row.size(); ++c)
                QCOMPARE(layout.rowAt(c), r);
            // The store's own characters are the row's past the column.
            QCOMPARE(layout.shownOf(store.rowStart(r)), at + layout.columnWidth());
            QCOMPARE(layout.storeOf(at), store.rowStart(r));
            at += row.size() + 1;
        }
        QCOMPARE(at, layout.endPosition());
        if (column) {
            QCOMPARE(rows[0].size(), qsizetype(TimeColumn::Width + 65));
            QVERIFY2(rows[0].mid(14).startsWith(QLatin1String("10.0.0.1:1 ")), qPrintable(rows[0]));
            QCOMPARE(rows[1].left(int(TimeColumn::Width)), QString(int(TimeColumn::Width), u' '));
            QVERIFY2(rows[8].mid(14).startsWith(QLatin1String("sent ")), qPrintable(rows[8]));
        }
    }

    // Where a byte of an entry shows: its pair of digits and its character-column cell in a
    // hex row, its character in a text row, past the column when it shows.
    void bytesMapToTheirCharacters_data() { rowsAndCharactersAgreeWithTheText_data(); }
    void bytesMapToTheirCharacters()
    {
        QFETCH(bool, column);
        ContentStore store;
        ContentLayout layout(store);
        store.appendHex("0123456789abcdefXYZ", {1, store.peerId("1.1.1.1:1"), Received::Stream});
        store.appendText("ab\r\ncd", true, {1, store.peerId("1.1.1.1:1"), Received::Stream});
        store.appendWideLiteral(u"xyz");
        layout.setTimeColumn(column);
        const QString text = textOf(layout, store);
        const auto at = [&](std::uint64_t c, int n) {
            return text.mid(qsizetype(layout.shownOf(c) - layout.firstPosition()), n);
        };
        const std::uint64_t hex = store.firstEntry();
        QCOMPARE(at(store.charOfByte(hex, 0), 2), QStringLiteral("30"));
        QCOMPARE(at(store.charOfByte(hex, 0, true), 1), QStringLiteral("0"));
        QCOMPARE(at(store.charOfByte(hex, 17), 2), QStringLiteral("59"));
        QCOMPARE(at(store.charOfByte(hex, 17, true), 1), QStringLiteral("Y"));
        QCOMPARE(at(store.charOfByte(hex + 1, 0), 1), QStringLiteral("a"));
        QCOMPARE(at(store.charOfByte(hex + 1, 4), 1), QStringLiteral("c"));
        QCOMPARE(at(store.charOfByte(hex + 1, 2), 1), QStringLiteral("\n")); // the CR LF
        QCOMPARE(at(store.charOfByte(hex + 2, 2), 1), QStringLiteral("y"));
        QCOMPARE(store.byteOfRow(store.firstRow() + 1), std::size_t(16));
        QCOMPARE(store.byteOfRow(store.firstRow() + 3), std::size_t(4));
    }

    // The layout wraps with the column's width counted: a hex row of 65 characters fits 80
    // columns without it and takes two screen lines with it.
    void theLayoutWrapsWithTheColumn()
    {
        ContentStore store;
        ContentLayout layout(store);
        layout.setColumns(80);
        store.appendHex(std::string(32, 'x'));
        QCOMPARE(layout.lineCount(), std::uint64_t(2));
        const std::uint64_t first = store.firstChar(), end = store.endChar();
        layout.setTimeColumn(true);
        QCOMPARE(layout.lineCount(), std::uint64_t(4));
        // A decoration of the layout: the store's characters keep their numbers.
        QCOMPARE(store.firstChar(), first);
        QCOMPARE(store.endChar(), end);
        layout.setTimeColumn(false);
        QCOMPARE(layout.lineCount(), std::uint64_t(2));
    }

    // With the column on, a row's wrapped screen lines start under its text: each holds the
    // columns less the column's width (a hex row whole groups of them), and its first
    // character is in the cell past the column.
    void wrappedLinesAreIndentedUnderTheText()
    {
        ContentStore store;
        ContentLayout layout(store);
        layout.setColumns(50);
        store.appendHex(std::string(16, 'x'));
        layout.setTimeColumn(true);
        const std::uint64_t row = store.firstRow(), start = layout.rowStart(row);
        // 101 characters: the column and four groups on the first line, four groups on each
        // of the others.
        QCOMPARE(layout.wrapIndent(), std::uint64_t(TimeColumn::Width));
        QCOMPARE(layout.linesOfRow(row), std::uint64_t(6));
        QCOMPARE(layout.lineStart({row, 1}), start + 48);
        QCOMPARE(layout.lineEnd({row, 1}), start + 60);
        QCOMPARE(layout.lineStart({row, 5}), start + 96);
        QCOMPARE(layout.lineEnd({row, 5}), start + 101);
        QCOMPARE(layout.columnOf(start + 47), std::uint64_t(47));
        QCOMPARE(layout.columnOf(start + 48), std::uint64_t(TimeColumn::Width));
        QCOMPARE(layout.lineOf(start + 60).line, std::uint64_t(2));
        QCOMPARE(layout.positionAt({row, 1}, TimeColumn::Width + 3), start + 51);
        QCOMPARE(layout.positionAt({row, 1}, 2), start + 48); // in the indent: its first
        // Narrower than the column: no indent, lines of the full width.
        layout.setColumns(30);
        QCOMPARE(layout.wrapIndent(), std::uint64_t(0));
        QCOMPARE(layout.linesOfRow(row), std::uint64_t(4));
    }

    // A hex row with the column on never wraps between the two digits of a byte, at any
    // width the column fits in.
    void aHexRowWrapsOnlyBetweenGroups()
    {
        ContentStore store;
        ContentLayout layout(store);
        store.appendHex(std::string(40, 'x'));
        layout.setTimeColumn(true);
        for (int columns = TimeColumn::Width + 3; columns <= 110; ++columns) {
            layout.setColumns(columns);
            for (std::uint64_t row = store.firstRow(); row < store.endRow(); ++row) {
                const std::uint64_t text = layout.rowStart(row) + TimeColumn::Width;
                for (std::uint64_t k = 1; k < layout.linesOfRow(row); ++k) {
                    const std::uint64_t at = layout.lineStart({row, k});
                    QVERIFY2((at - text) % 3 == 0,
                             qPrintable(QStringLiteral("%1 columns, line %2 starts at %3")
                                            .arg(columns)
                                            .arg(k)
                                            .arg(at - text)));
                }
            }
        }
    }

    // Find's segments: the read steps of a connection are one stream of their peer, a datagram
    // and a literal row segments of their own, a wide literal its code page bytes.
    void entriesAreSegmentsAsTheyCame()
    {
        ContentStore store;
        fill(store);
        drelmon::StoreSegments source(store);
        QCOMPARE(source.segmentCount(), std::size_t(5));
        const std::uint64_t peer = store.peerId("10.0.0.1:1");
        QCOMPARE(source.segment(0).stream, peer);
        QCOMPARE(source.segment(1).stream, peer);
        QCOMPARE(source.segment(2).stream, std::uint64_t(0));
        QCOMPARE(source.segment(3).stream, std::uint64_t(0));
        const drelmon::ByteSegment wide = source.segment(4);
        QCOMPARE(std::string(wide.data, wide.size), std::string("\xCF\xF0\xE8\xE2\xE5\xF2 echo"));

        drelmon::ByteFinder finder(drelmon::textPattern("\xEF\xF0\xE8\xE2\xE5\xF2", false));
        finder.countAll();
        finder.run(source);
        QCOMPARE(finder.count(), std::uint64_t(1));
        // An entry trimmed after the source was made is an empty segment.
        store.setByteLimit(1);
        QCOMPARE(source.segment(0).size, std::size_t(0));
    }

    // A chunk that a snapshot shares is not written again when its last piece goes.
    void aSharedChunkIsNeverReused()
    {
        drelmon::ChunkArena arena;
        const drelmon::ChunkArena::Piece a = arena.reserve(100);
        std::memset(a.data, 'a', 100);
        const std::shared_ptr<const char[]> held = arena.share(a.chunk);
        arena.release(a);
        const drelmon::ChunkArena::Piece b = arena.reserve(100);
        std::memset(b.data, 'b', 100);
        QVERIFY(b.data != a.data);
        QCOMPARE(held.get()[0], 'a');
        QCOMPARE(held.get()[99], 'a');
        arena.release(b);
    }
};

QTEST_APPLESS_MAIN(TimeColumnTest)

#include "test_timecolumn.moc"
