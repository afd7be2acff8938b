#include "bytechars.h"
#include "contentcursor.h"
#include "contentlayout.h"
#include "contentstore.h"

#include <QTest>

#include <malloc.h>

#include <string>

using drelmon::ContentLayout;
using drelmon::ContentStore;

namespace {

QString textOf(const ContentLayout &layout, const ContentStore &store)
{
    return QString::fromStdU16String(layout.text(store.firstChar(), store.endChar()));
}

// Bytes the allocator hands out at this moment; -1 where it cannot tell (a sanitizer's own
// allocator stands in for malloc).
qint64 allocatedBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return -1;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return -1;
#endif
#endif
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    return qint64(mallinfo2().uordblks) + qint64(mallinfo2().hblkhd);
#else
    return -1;
#endif
}

} // namespace

class TestContentLayout : public QObject
{
    Q_OBJECT

private slots:
    // A row wraps into ceil(length / columns) screen lines, an empty one takes one; every
    // screen line maps back to its row and where it starts.
    void rowsWrapIntoScreenLines_data()
    {
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("textLength");
        QTest::addColumn<int>("hexBytes");
        QTest::newRow("wide enough: a line per row") << 80 << 20 << 40;
        QTest::newRow("a hex row does not wrap at 65 columns") << 65 << 130 << 48;
        QTest::newRow("a hex row wraps in two below 65, between two groups") << 64 << 64 << 33;
        QTest::newRow("one column: a line per character") << 1 << 7 << 16;
        QTest::newRow("a text row of exactly two lines") << 10 << 20 << 0;
    }
    void rowsWrapIntoScreenLines()
    {
        QFETCH(int, columns);
        QFETCH(int, textLength);
        QFETCH(int, hexBytes);
        ContentStore store;
        store.appendLiteral("UDPClient 127.0.0.1:5");
        store.appendText(std::string(std::size_t(textLength), 'x') + "\n\nend", false);
        store.appendHex(std::string(std::size_t(hexBytes), 'h'));
        ContentLayout layout(store);
        layout.setColumns(columns);
        const std::uint64_t firstHexRow =
            hexBytes > 0 ? store.entry(store.endEntry() - 1).firstRow : store.endRow();
        std::uint64_t line = layout.firstLine();
        for (std::uint64_t r = store.firstRow(); r < store.endRow(); ++r) {
            const std::size_t length = store.rowLength(r);
            // A hex row that wraps breaks only between its groups of three.
            const std::size_t per = r >= firstHexRow && int(length) > columns && columns >= 3
                                        ? std::size_t(columns - columns % 3)
                                        : std::size_t(columns);
            const std::uint64_t lines = length == 0 ? 1 : (length + per - 1) / per;
            QCOMPARE(layout.linesOfRow(r), lines);
            QCOMPARE(layout.lineNumber({r, 0}), line);
            for (std::uint64_t k = 0; k < lines; ++k) {
                const ContentLayout::Line at = layout.lineAt(line + k);
                QCOMPARE(at.row, r);
                QCOMPARE(at.line, k);
                QCOMPARE(layout.lineStart(at), store.rowStart(r) + k * per);
            }
            line += lines;
        }
        QCOMPARE(layout.endLine(), line);
    }

    // The count follows appends and trims, and is rebuilt for a new width and after an edit.
    void theLineCountFollowsTheStore()
    {
        ContentStore store(10 * (100 + ContentStore::RecordBytes));
        ContentLayout layout(store);
        layout.setColumns(10);
        for (int i = 0; i < 30; ++i)
            store.appendText(std::string(100, char('a' + i % 26)), false);
        QCOMPARE(store.rowCount(), 10u);
        QCOMPARE(layout.lineCount(), 100u);
        const std::uint64_t firstRow = store.firstRow();
        QCOMPARE(layout.lineAt(layout.firstLine() + 15).row, firstRow + 1);
        layout.setColumns(50);
        QCOMPARE(layout.lineCount(), 20u);
        QCOMPARE(layout.lineAt(layout.firstLine() + 15).row, firstRow + 7);
        store.replaceRows(firstRow + 2, firstRow + 3, u"short");
        QCOMPARE(layout.lineCount(), 19u);
        QCOMPARE(layout.lineAt(layout.firstLine() + 4).row, firstRow + 2);
        QCOMPARE(layout.lineAt(layout.firstLine() + 5).row, firstRow + 3);
        store.clear();
        QCOMPARE(layout.lineCount(), 0u);
        store.appendText("again", false);
        QCOMPARE(layout.lineCount(), 1u);
    }

    // A cell holds one character: any column of it gives that character, not the boundary
    // after it; past the end of a row's last line comes its line break.
    void theCellUnderAColumnHoldsItsCharacter()
    {
        ContentStore store;
        store.appendText("abcdefghij", false);
        store.appendText("k", false);
        ContentLayout layout(store);
        layout.setColumns(4);
        const std::uint64_t row = store.firstRow();
        QCOMPARE(layout.positionAt({row, 0}, 0), 0u);
        QCOMPARE(layout.positionAt({row, 0}, 3), 3u);
        QCOMPARE(layout.positionAt({row, 0}, 9), 3u); // a wrapped line ends at its last cell
        QCOMPARE(layout.positionAt({row, 0}, 4, true), 4u);
        QCOMPARE(layout.positionAt({row, 2}, 1), 9u);
        QCOMPARE(layout.positionAt({row, 2}, 7), 10u); // the line break
        QCOMPARE(layout.positionAt({row + 1, 0}, 0), 11u);
        QCOMPARE(layout.lineOf(10).line, 2u);
        QCOMPARE(layout.columnOf(10), 2u);
    }

    // Down from the first character reaches the end in as many steps as there are screen
    // lines, one screen line at a time; Up comes back the same way.
    void theCaretMovesByScreenLines()
    {
        ContentStore store;
        store.appendLiteral("UDPClient 127.0.0.1:5");
        store.appendText(std::string(3000, 'x'), false);
        ContentLayout layout(store);
        layout.setColumns(67);
        drelmon::ContentCursor cursor(store, layout);
        const std::uint64_t lines = layout.lineCount();
        QCOMPARE(lines, 1u + (3000u + 66u) / 67u);
        cursor.moveTo(cursor.documentStart());
        std::uint64_t presses = 0;
        while (cursor.caret() != cursor.documentEnd() && presses < 1000) {
            const std::uint64_t before = layout.lineNumber(layout.lineOf(cursor.caret()));
            cursor.moveTo(cursor.vertical(1));
            ++presses;
            const std::uint64_t after = layout.lineNumber(layout.lineOf(cursor.caret()));
            QVERIFY(after == before + 1 || cursor.caret() == cursor.documentEnd());
        }
        QCOMPARE(presses, lines);
        cursor.moveTo(store.rowStart(store.firstRow() + 1) + 5 * 67 + 3);
        QCOMPARE(cursor.lineHome(), store.rowStart(store.firstRow() + 1) + 5 * 67);
        QCOMPARE(cursor.lineEnd(), store.rowStart(store.firstRow() + 1) + 6 * 67 - 1);
        cursor.moveTo(cursor.vertical(-2));
        QCOMPARE(cursor.caret(), store.rowStart(store.firstRow() + 1) + 3 * 67 + 3);
        cursor.moveTo(cursor.vertical(-100));
        QCOMPARE(cursor.caret(), cursor.documentStart());
    }

    // What each byte shows as, in a text entry and in a hex row's character column: one table.
    void everyByteShowsOneCharacter_data()
    {
        QTest::addColumn<int>("byte");
        for (int b = 0; b < 256; ++b)
            QTest::addRow("byte %02X", b) << b;
    }
    void everyByteShowsOneCharacter()
    {
        QFETCH(int, byte);
        const char c = char(byte);
        ContentStore store;
        store.appendText(std::string(1, c), false);
        store.appendHex(std::string(1, c));
        ContentLayout layout(store);
        layout.setColumns(80);
        const QString text = textOf(layout, store);
        const QChar expected = QChar(drelmon::shownByte(static_cast<unsigned char>(byte)));
        const bool breaks = byte == '\r' || byte == '\n';
        const QStringList rows = text.split(QLatin1Char('\n'));
        if (breaks) {
            QCOMPARE(rows.at(0), QString());
            QCOMPARE(rows.at(1), QString());
        } else {
            QCOMPARE(rows.at(0), QString(expected));
        }
        const QString hexRow = rows.last();
        QCOMPARE(hexRow.size(), 50);
        // The character column shows "." below 0x20, the byte's character otherwise.
        QCOMPARE(hexRow.at(49), byte < 0x20 ? QChar(u'.') : expected);
        QCOMPARE(drelmon::pictureByte(expected.unicode()), byte < 0x20 || byte == 0x7F ? byte : -1);
    }

    // The bound counts every entry's record, so a flood of the smallest entries stops where
    // the bound says, in the store's accounting and in what the allocator holds.
    void smallEntriesStopAtTheBound_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::newRow("one-byte text reads") << "text";
        QTest::newRow("one-byte datagrams, each with its header line") << "datagram";
        QTest::newRow("sixteen-byte hex reads") << "hex";
    }
    void smallEntriesStopAtTheBound()
    {
        QFETCH(QString, shape);
        constexpr std::uint64_t Bound = 8u << 20;
        const qint64 before = allocatedBytes();
        {
            ContentStore store(Bound);
            auto appendOne = [&](int i) {
                if (shape == QLatin1String("text")) {
                    store.appendText(std::string(1, char('a' + i % 26)), false);
                } else if (shape == QLatin1String("datagram")) {
                    const std::uint32_t peer = store.peerId("127.0.0.1:40000");
                    store.appendLiteral("UDPClient 127.0.0.1:40000", {0, peer});
                    store.appendText(std::string(1, char(i)), false, {i, peer});
                } else {
                    store.appendHex(std::string(16, char(i)));
                }
            };
            int i = 0;
            while (store.bytes() + 256 < Bound)
                appendOne(i++);
            const std::size_t entries = store.entryCount();
            const qint64 atBound = allocatedBytes();
            for (int k = 0; k < 3 * i; ++k)
                appendOne(k);
            QVERIFY(store.bytes() <= Bound);
            QVERIFY2(store.entryCount() <= entries + 8,
                     qPrintable(QStringLiteral("%1 entries at the bound, %2 after three times as "
                                               "many appends")
                                    .arg(entries)
                                    .arg(store.entryCount())));
            const qint64 after = allocatedBytes();
            if (before >= 0) {
                const double growth = double(after - before);
                QVERIFY2(
                    growth <= 1.5 * double(Bound),
                    qPrintable(
                        QStringLiteral("%1 bytes held for a bound of %2").arg(growth).arg(Bound)));
                // Past the bound the allocator holds no more than it did when the bound was
                // reached (a chunk and the record blocks in flight aside).
                QVERIFY2(after - atBound <= qint64(2 * drelmon::ChunkArena::ChunkSize),
                         qPrintable(
                             QStringLiteral("grew %1 bytes past the bound").arg(after - atBound)));
            }
        }
    }

    // Received bytes can be read back whole, line breaks included, with when and from whom.
    void receivedEntriesKeepTheirBytesAndOrigin()
    {
        ContentStore store;
        const std::uint32_t peer = store.peerId("10.0.0.1:7");
        QCOMPARE(store.peerId("10.0.0.1:7"), peer);
        QVERIFY(peer != 0);
        store.appendLiteral("UDPClient 10.0.0.1:7", {1000, peer});
        store.appendText("a\r\nb\nc\r", true, {1001, peer});
        store.appendHex("xyz", {1002, 0});
        QCOMPARE(store.entryCount(), std::size_t(3));
        const ContentStore::EntryView text = store.entry(store.firstEntry() + 1);
        QCOMPARE(text.kind, ContentStore::RowKind::Text);
        QCOMPARE(QByteArray(text.bytes.data(), qsizetype(text.bytes.size())),
                 QByteArray("a\r\nb\nc\r"));
        QCOMPARE(text.origin.timeMs, 1001);
        QCOMPARE(store.peerText(text.origin.peer), std::string_view("10.0.0.1:7"));
        QCOMPARE(store.entry(store.firstEntry() + 2).origin.peer, 0u);
        ContentLayout layout(store);
        QCOMPARE(textOf(layout, store), QStringLiteral("UDPClient 10.0.0.1:7\n[a\nb\nc\n]\n") +
                                            QStringLiteral("78 79 7A ").leftJustified(49, u' ') +
                                            QStringLiteral("xyz"));
        // An edit keeps the other rows' bytes; the peer goes with its last entry.
        store.replaceRows(store.firstRow() + 1, store.firstRow() + 2, u"edited");
        const ContentStore::EntryView rest = store.entry(store.firstEntry() + 2);
        QCOMPARE(QByteArray(rest.bytes.data(), qsizetype(rest.bytes.size())), QByteArray("b\nc\r"));
        store.clear();
        QCOMPARE(store.bytes(), 0u);
        QVERIFY(store.peerText(peer).empty());
    }
};

QTEST_APPLESS_MAIN(TestContentLayout)
#include "test_contentlayout.moc"
