#include "contentlayout.h"
#include "contentstore.h"

#include <QByteArrayList>
#include <QTest>

#include <algorithm>
#include <string>

using drelmon::ContentStore;

namespace {

// An int, so that the int columns of the trimming table can be multiplied by it before the sum is
// widened to the store's 64-bit limit.
constexpr int Record = int(ContentStore::RecordBytes);

// The rows as the Content area shows them, from its text layer.
QStringList rowsOf(const ContentStore &store)
{
    // A new layout is built on each call, so the rows reflect the store as it is now and no state
    // carries over from an earlier call.
    const drelmon::ContentLayout layout(store);
    QStringList rows;
    for (std::uint64_t r = store.firstRow(); r < store.endRow(); ++r) {
        std::u16string row;
        layout.appendRow(r, row);
        rows << QString::fromStdU16String(row);
    }
    return rows;
}

// Takes an absolute row number and turns it into an index by subtracting firstRow(), which is
// above 0 once rows have been trimmed. The row must still be in the store, as at() asserts on an
// index out of range. Every call lays out the whole store, so it is costly inside a loop over many
// rows.
QString shown(const ContentStore &store, std::uint64_t row)
{
    return rowsOf(store).at(qsizetype(row - store.firstRow()));
}

QStringList fromUtf8(const QByteArrayList &rows)
{
    QStringList out;
    for (const QByteArray &r : rows)
        out << QString::fromUtf8(r);
    return out;
}

// Appends described by a small language: "h:<bytes>" hex, "t:<bytes>" text, "b:<bytes>" text
// in brackets, "l:<bytes>" literal, "w:<bytes>" wide literal.
void apply(ContentStore &store, const QByteArrayList &appends)
{
    for (const QByteArray &a : appends) {
        // Skips the kind letter and the colon, so a description needs at least those two bytes;
        // "h:" gives an empty view. The length comes from the array, so NUL bytes in the payload
        // are kept.
        const std::string_view bytes(a.constData() + 2, size_t(a.size() - 2));
        switch (a.at(0)) {
        case 'h':
            store.appendHex(bytes);
            break;
        case 't':
            store.appendText(bytes, false);
            break;
        case 'b':
            store.appendText(bytes, true);
            break;
        case 'l':
            store.appendLiteral(bytes);
            break;
        case 'w':
            // Widens byte by byte without decoding UTF-8, so "w:" descriptions have to stay ASCII.
            store.appendWideLiteral(std::u16string(bytes.begin(), bytes.end()));
            break;
        // QFAIL returns from this function alone: the test is marked as failed, but its caller
        // carries on with whatever was appended so far.
        default:
            QFAIL("unknown append");
        }
    }
}

// Sixteen bytes at three characters each ("30 ") fill 48 columns, and one more space puts the
// character column at 49. A short row is padded to the same place: "47 " gets 46 spaces before its
// "G".
QByteArray hexRow(const QByteArray &hexColumn, const QByteArray &chars)
{
    return hexColumn.leftJustified(49, ' ') + chars;
}

} // namespace

class TestContentStore : public QObject
{
    Q_OBJECT

private slots:
    void rows_data()
    {
        QTest::addColumn<QByteArrayList>("appends");
        QTest::addColumn<QByteArrayList>("rows");
        QTest::newRow("17 bytes of hex are a full row and a row of one byte")
            << QByteArrayList{"h:0123456789ABCDEFG"}
            << QByteArrayList{
                   hexRow("30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46 ", "0123456789ABCDEF"),
                   hexRow("47 ", "G")};
        QTest::newRow("an empty hex block adds no row")
            << QByteArrayList{"h:", "t:x"} << QByteArrayList{"x"};
        QTest::newRow("an empty text block is one empty row, [] with brackets")
            << QByteArrayList{"t:", "b:"} << QByteArrayList{"", "[]"};
        QTest::newRow("CR LF, LF and a lone CR each end a row of a text entry")
            << QByteArrayList{"t:a\r\nb\nc\rd"} << QByteArrayList{"a", "b", "c", "d"};
        QTest::newRow("a break at the end of a text entry leaves an empty last row")
            << QByteArrayList{"t:a\n", "t:b"} << QByteArrayList{"a", "", "b"};
        QTest::newRow("LF CR is two breaks")
            << QByteArrayList{"t:a\n\rb"} << QByteArrayList{"a", "", "b"};
        QTest::newRow("brackets enclose the whole entry across its rows")
            << QByteArrayList{"b:a\r\nb"} << QByteArrayList{"[a", "b]"};
        // The explicit length of 9 is needed because a QByteArray made from a plain literal would
        // end at the NUL after "a". The expected pictures are written as UTF-8 and decoded by
        // fromUtf8().
        QTest::newRow("control bytes of a text entry stay in its row, as their pictures")
            << QByteArrayList{QByteArray("t:a\0b\x01\tc\x7F", 9)}
            << QByteArrayList{QByteArray("a\u2400b\u2401\u2409c\u2421")};
        QTest::newRow("a literal's line feed starts a row; each entry starts its own")
            << QByteArrayList{"l:UDPClient 127.0.0.1:5", "h:Hi", "w:one\ntwo"}
            << QByteArrayList{"UDPClient 127.0.0.1:5", hexRow("48 69 ", "Hi"), "one", "two"};
    }
    void rows()
    {
        QFETCH(QByteArrayList, appends);
        QFETCH(QByteArrayList, rows);
        ContentStore store;
        apply(store, appends);
        QCOMPARE(rowsOf(store), fromUtf8(rows));
        QCOMPARE(qsizetype(store.rowCount()), rows.size());
        // Lengths are compared after decoding, since the store counts UTF-16 units: the picture of
        // a control byte is one character there but three bytes in the UTF-8 table.
        for (int i = 0; i < rows.size(); ++i)
            QCOMPARE(qsizetype(store.rowLength(store.firstRow() + i)),
                     QString::fromUtf8(rows[i]).size());
    }

    // Character numbers as a reader of the joined text counts them: every row is followed by
    // one line break, and each character maps back to its row.
    void characterNumbersFollowTheRows()
    {
        // A limit this small makes the thirty appends push out old entries, so the numbering is
        // checked from a start other than 0. The first append is an empty hex block and adds no
        // row.
        ContentStore store(200);
        for (int i = 0; i < 30; ++i)
            apply(store, {i % 3 == 0   ? QByteArray("h:") + QByteArray(i, 'x')
                          : i % 3 == 1 ? QByteArray("b:ab\r\ncd")
                                       : QByteArray("w:wide")});
        QVERIFY(store.firstRow() > 0); // trimmed
        QString joined;
        std::uint64_t c = store.firstChar();
        for (std::uint64_t r = store.firstRow(); r < store.endRow(); ++r) {
            QCOMPARE(store.rowStart(r), c);
            const std::size_t len = store.rowLength(r);
            // The upper end is included because the line break at c + len belongs to the row it
            // ends. A row "[ab" starting at c owns c to c + 3, and the next row starts at c + 4.
            for (std::uint64_t k = c; k <= c + len; ++k)
                QCOMPARE(store.rowAt(k), r);
            c += len + 1;
            joined += shown(store, r) + QLatin1Char('\n');
        }
        QCOMPARE(c, store.endChar());
        // A CR LF in received text counts as one character here, like the single line feed that
        // ends each joined row.
        QCOMPARE(qsizetype(store.endChar() - store.firstChar()), joined.size());
        // rowStart() also accepts the row number one past the last and gives the end of the text.
        QCOMPARE(store.rowStart(store.endRow()), store.endChar());
    }

    void trimming_data()
    {
        // The bound: limit bytes beside the records of that many entries.
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("records");
        QTest::addColumn<QByteArrayList>("appends");
        QTest::addColumn<QByteArrayList>("rows");
        // The number of the oldest row left, which in a new store equals the number of rows that
        // have gone.
        QTest::addColumn<int>("firstRow");
        const QByteArray x16(16, 'x'), y16(16, 'y');
        // Together the entries take 48 bytes and two records against a bound of 40 and one. The
        // first goes as a whole, both its rows, although dropping 16 bytes would cover the byte
        // part of the excess.
        QTest::newRow("the oldest whole hex entry goes")
            << 40 << 1 << QByteArrayList{"h:" + x16 + x16, "h:" + y16}
            << QByteArrayList{hexRow(QByteArray("79 ").repeated(16), y16)} << 2;
        // 32 + 16 bytes and two records meet the bound exactly, which still counts as within it.
        QTest::newRow("within the limit nothing goes")
            << 48 << 2 << QByteArrayList{"h:" + x16 + x16, "h:" + y16}
            << QByteArrayList{hexRow(QByteArray("78 ").repeated(16), x16),
                              hexRow(QByteArray("78 ").repeated(16), x16),
                              hexRow(QByteArray("79 ").repeated(16), y16)}
            << 0;
        // "defghij" has 7 bytes against 4, yet stays because nothing newer replaces it; "abc" has
        // gone.
        QTest::newRow("the newest entry stays even beyond the limit")
            << 4 << 1 << QByteArrayList{"t:abc", "t:defghij"} << QByteArrayList{"defghij"} << 1;
        QTest::newRow("the rows of one text entry go together")
            << 5 << 1 << QByteArrayList{"t:a\nb\nc", "t:def"} << QByteArrayList{"def"} << 3;
        // "ef" and "ghi" fill the bound exactly: 2 + 3 bytes beside two records.
        QTest::newRow("several old entries go at once")
            << 5 << 2 << QByteArrayList{"t:ab", "t:cd", "l:ef", "t:ghi"}
            << QByteArrayList{"ef", "ghi"} << 2;
        // Each line break of received text counts its byte and its place in the row table, so
        // empty lines fill the store: five breaks are 5 + 5 * 8 bytes.
        QTest::newRow("a text entry of empty lines counts its line breaks")
            << 45 << 2 << QByteArrayList{"t:\n\n\n\n\n", "t:x"} << QByteArrayList{"x"} << 6;
        // The "x" adds one byte to the 45 of the empty lines, so 46 just holds both entries. One
        // byte less, as in the case above, costs the whole older entry with its six rows.
        QTest::newRow("line breaks within the limit stay")
            << 46 << 2 << QByteArrayList{"t:\n\n\n\n\n", "t:x"}
            << QByteArrayList{"", "", "", "", "", "", "x"} << 0;
    }
    void trimming()
    {
        QFETCH(int, limit);
        QFETCH(int, records);
        QFETCH(QByteArrayList, appends);
        QFETCH(QByteArrayList, rows);
        QFETCH(int, firstRow);
        ContentStore store{std::uint64_t(limit + records * Record)};
        apply(store, appends);
        QCOMPARE(rowsOf(store), fromUtf8(rows));
        QCOMPARE(store.firstRow(), std::uint64_t(firstRow));
        QCOMPARE(store.endRow(), std::uint64_t(firstRow + rows.size()));
    }

    // The two appends make rows 0 to 3, so after clear() the store is empty but its next row is
    // number 4. Row and character numbers are not handed out twice, and a number kept from before
    // the clear cannot come to mean new content.
    void clearKeepsTheNumbersGoing()
    {
        ContentStore store;
        apply(store, {"t:a\nb", "h:0123456789abcdefghij"});
        const std::uint64_t end = store.endRow(), endChar = store.endChar();
        store.clear();
        QVERIFY(store.isEmpty());
        QCOMPARE(store.rowCount(), 0u);
        QCOMPARE(store.bytes(), 0u);
        QCOMPARE(store.firstRow(), end);
        QCOMPARE(store.firstChar(), endChar);
        apply(store, {"t:c"});
        QCOMPARE(rowsOf(store), QStringList{"c"});
        QCOMPARE(store.firstRow(), end);
    }

    void anEditReplacesOnlyItsRows_data()
    {
        QTest::addColumn<QByteArrayList>("appends");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("end");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArrayList>("rows");
        const QByteArray a16(16, 'a'), b16(16, 'b'), c16(16, 'c');
        const QByteArray ra = hexRow(QByteArray("61 ").repeated(16), a16);
        const QByteArray rb = hexRow(QByteArray("62 ").repeated(16), b16);
        const QByteArray rc = hexRow(QByteArray("63 ").repeated(16), c16);
        QTest::newRow("the middle row of a hex entry")
            << QByteArrayList{"h:" + a16 + b16 + c16} << 1 << 2 << "edited"
            << QByteArrayList{ra, "edited", rc};
        QTest::newRow("the first row of a hex entry, into two rows")
            << QByteArrayList{"h:" + a16 + b16 + c16} << 0 << 1 << "x\ny"
            << QByteArrayList{"x", "y", rb, rc};
        QTest::newRow("rows of two entries joined into one")
            << QByteArrayList{"t:one", "h:" + a16 + b16, "t:two"} << 0 << 2 << "onea"
            << QByteArrayList{"onea", rb, "two"};
        // The closing bracket is part of the replaced row's text, so the edit supplies its own;
        // the remaining "[p" keeps its opening bracket and gains no closing one.
        QTest::newRow("the last row of a bracketed text entry")
            << QByteArrayList{"b:p\nq", "t:r"} << 1 << 2 << "q]!"
            << QByteArrayList{"[p", "q]!", "r"};
        QTest::newRow("the middle row of a bracketed text entry")
            << QByteArrayList{"b:p\r\nq\nr"} << 1 << 2 << "x" << QByteArrayList{"[p", "x", "r]"};
        // The entry has four rows, "p", "q" and two empty ones. Replacing the first two leaves a
        // lone CR, which still shows as two empty rows.
        QTest::newRow("the first rows of a text entry, into one")
            << QByteArrayList{"t:p\nq\r\r", "t:s"} << 0 << 2 << "x"
            << QByteArrayList{"x", "", "", "s"};
        QTest::newRow("the last row of one text entry and the first of the next")
            << QByteArrayList{"b:p\nq", "b:r\ns"} << 1 << 3 << "x"
            << QByteArrayList{"[p", "x", "s]"};
        // Row 1 is endRow() here, so the range removes nothing and the text lands after the last
        // row.
        QTest::newRow("an empty range appends")
            << QByteArrayList{"t:p"} << 1 << 1 << "typed" << QByteArrayList{"p", "typed"};
    }
    void anEditReplacesOnlyItsRows()
    {
        QFETCH(QByteArrayList, appends);
        QFETCH(int, first);
        QFETCH(int, end);
        QFETCH(QString, text);
        QFETCH(QByteArrayList, rows);
        ContentStore store;
        apply(store, appends);
        store.replaceRows(std::uint64_t(first), std::uint64_t(end), text.toStdU16String());
        QCOMPARE(rowsOf(store), fromUtf8(rows));
        // Row starts must still follow on without gaps after the edit, each one line break past
        // the end of the row before.
        std::uint64_t c = store.firstChar();
        for (std::uint64_t r = store.firstRow(); r < store.endRow(); ++r) {
            QCOMPARE(store.rowStart(r), c);
            c += store.rowLength(r) + 1;
        }
        QCOMPARE(c, store.endChar());
    }

    // A flood of read steps shares chunks: one entry record per step, not per row.
    void hexReadStepsShareOneRecordEach()
    {
        ContentStore store;
        const std::string step(8192, '\x5A');
        for (int i = 0; i < 100; ++i)
            store.appendHex(step);
        QCOMPARE(store.entryCount(), std::size_t(100));
        // 8192 bytes at 16 to a row are 512 rows. Hex rows add nothing to the byte count below,
        // unlike the line breaks of text.
        QCOMPARE(store.rowCount(), 100u * 512u);
        QCOMPARE(store.bytes(), 100u * (8192u + Record));
    }

    // A hex read step received straight into the store shows, counts and trims as the same
    // bytes appended: only the bytes that came are kept, the rest of the step's room goes back.
    void hexReceivedInPlace_data()
    {
        QTest::addColumn<int>("room");
        QTest::addColumn<int>("received");
        QTest::addColumn<bool>("clearedBetween");
        QTest::newRow("a whole step") << 8192 << 8192 << false;
        QTest::newRow("fewer bytes than the room") << 8192 << 17 << false;
        QTest::newRow("nothing received adds nothing") << 8192 << 0 << false;
        QTest::newRow("more than an entry's room is cut to the room") << 16 << 40 << false;
        QTest::newRow("a clear takes the room back") << 8192 << 100 << true;
    }

    void hexReceivedInPlace()
    {
        QFETCH(int, room);
        QFETCH(int, received);
        QFETCH(bool, clearedBetween);
        std::string bytes(size_t(received), '\0');
        for (int i = 0; i < received; ++i)
            bytes[size_t(i)] = char(i * 37);
        ContentStore inPlace(3 * (8192 + Record)), appended(3 * (8192 + Record));
        for (int step = 0; step < 5; ++step) {
            inPlace.appendLiteral("before");
            appended.appendLiteral("before");
            char *const into = inPlace.reserveHex(size_t(room));
            if (clearedBetween) {
                inPlace.clear();
                appended.clear();
            } else {
                const int n = std::min(room, received);
                std::copy_n(bytes.data(), n, into);
                appended.appendHex(std::string_view(bytes.data(), size_t(n)));
            }
            inPlace.commitHex(size_t(received));
        }
        QCOMPARE(rowsOf(inPlace), rowsOf(appended));
        QCOMPARE(inPlace.bytes(), appended.bytes());
        QCOMPARE(inPlace.entryCount(), appended.entryCount());
        QCOMPARE(inPlace.firstRow(), appended.firstRow());
    }

    // A text read step received straight into the store shows, counts and trims as the same
    // bytes appended, whether its rows stay where they came (the table fits behind them) or
    // are too short for that and move; brackets and the break that ends a step stay.
    void textReceivedInPlace_data()
    {
        QTest::addColumn<QByteArray>("step");
        QTest::addColumn<bool>("brackets");
        const auto rowsOf = [](int count, int length, const char *br) {
            QByteArray s;
            for (int i = 0; i < count; ++i)
                s += QByteArray(length, char('a' + i % 26)) + br;
            return s;
        };
        QTest::newRow("rows of 64 bytes, LF") << rowsOf(1000, 63, "\n") << false;
        QTest::newRow("rows of 64 bytes, CR LF, in brackets") << rowsOf(1000, 62, "\r\n") << true;
        QTest::newRow("the step ends inside a row") << rowsOf(300, 40, "\n") + "tail" << false;
        QTest::newRow("no break at all") << QByteArray(60000, 'x') << true;
        QTest::newRow("rows too short for the table's room") << rowsOf(5000, 1, "\n") << false;
        QTest::newRow("more rows than one entry takes") << rowsOf(30000, 0, "\n") << true;
        QTest::newRow("more rows than one entry takes, room for their table")
            << rowsOf(20000, 19, "\n") << true;
        QTest::newRow("CR LF across 64-byte blocks") << rowsOf(500, 63, "\r\n") + "\r" << false;
        QTest::newRow("nothing received adds nothing") << QByteArray() << false;
    }

    void textReceivedInPlace()
    {
        QFETCH(QByteArray, step);
        QFETCH(bool, brackets);
        const std::string_view whole(step.constData(), size_t(step.size()));
        const std::uint64_t bound = 3 * (std::uint64_t(step.size()) * 9 + 4096);
        ContentStore inPlace(bound), appended(bound);
        for (int i = 0; i < 5; ++i) {
            inPlace.appendLiteral("before");
            appended.appendLiteral("before");
            // The room may be less than asked for where the store's current chunk ends: a
            // read step then takes what fits.
            std::size_t room = 0;
            char *const into = inPlace.reserveText(std::max<std::size_t>(whole.size(), 1), room);
            QVERIFY(room > 0);
            const std::string_view bytes = whole.substr(0, room);
            std::copy_n(bytes.data(), bytes.size(), into);
            const std::shared_ptr<const char[]> kept = inPlace.shareReserved();
            inPlace.commitText(bytes.size(), brackets);
            if (!bytes.empty())
                appended.appendText(bytes, brackets);
            QVERIFY(std::string_view(into, bytes.size()) == bytes);
            // Rows of 16 bytes or more on average are kept where they were received.
            const auto rows = std::size_t(std::count(bytes.begin(), bytes.end(), '\n') + 1);
            if (bytes.size() >= 16 * rows && rows <= 16384)
                QCOMPARE(
                    static_cast<const void *>(inPlace.entry(inPlace.endEntry() - 1).bytes.data()),
                    static_cast<const void *>(into));
        }
        QCOMPARE(rowsOf(inPlace), rowsOf(appended));
        QCOMPARE(inPlace.bytes(), appended.bytes());
        QCOMPARE(inPlace.entryCount(), appended.entryCount());
        QCOMPARE(inPlace.firstRow(), appended.firstRow());
    }

    // So does a text read step, however many rows it has; its bytes are kept as they came, and
    // a row's place in the table costs 8 bytes, counted.
    void textReadStepsAreOneRecordEach()
    {
        ContentStore store;
        std::string step(8192, 'T');
        // Puts a line feed at the end of every 64 bytes, 128 in all, the last at index 8191. That
        // gives 128 rows of 63 characters and an empty row, 129 in each step.
        for (std::size_t i = 63; i < step.size(); i += 64)
            step[i] = '\n';
        for (int i = 0; i < 100; ++i)
            store.appendText(step, false);
        QCOMPARE(store.entryCount(), std::size_t(100));
        QCOMPARE(store.rowCount(), 100u * 129u);
        QCOMPARE(store.bytes(), 100u * (8192u + 128u * 8u + Record));
        QCOMPARE(store.rowLength(store.firstRow() + 5), std::size_t(63));
        QCOMPARE(store.rowLength(store.firstRow() + 128), std::size_t(0));
        // 128 rows of 63 bytes and a line break, then the empty row after the last break.
        QCOMPARE(store.rowStart(store.firstRow() + 128), 8192u);
        QCOMPARE(store.rowStart(store.firstRow() + 129), 8193u);
        // 8191 is the line break of row 127, 8192 the break of the empty row 128, and 8193 the
        // first character of the next entry.
        QCOMPARE(store.rowAt(8191), store.firstRow() + 127);
        QCOMPARE(store.rowAt(8192), store.firstRow() + 128);
        QCOMPARE(store.rowAt(8193), store.firstRow() + 129);
    }

    // A block of very many rows is kept in more than one record; it still shows, counts and
    // goes as one entry.
    void aBlockOfManyRowsStaysOneEntry()
    {
        ContentStore store;
        std::string block;
        for (int i = 0; i < 40000; ++i)
            block += i % 2 ? "ab\r\n" : "c\n";
        store.appendText(block, true);
        QCOMPARE(store.rowCount(), 40001u);
        QCOMPARE(shown(store, 0), QStringLiteral("[c"));
        QCOMPARE(shown(store, 39999), QStringLiteral("ab"));
        QCOMPARE(shown(store, 40000), QStringLiteral("]"));
        QCOMPARE(store.entryCount(), std::size_t(3));
        // 20000 pairs of "c\n" and "ab\r\n" are 120000 bytes. The first row of each of the three
        // records takes no place in the row table, so 40001 - 3 rows cost 8 bytes each.
        QCOMPARE(store.bytes(), 120000u + (40001u - 3u) * 8u + 3u * Record);
        std::uint64_t c = store.firstChar();
        for (std::uint64_t r = store.firstRow(); r < store.endRow(); ++r) {
            QCOMPARE(store.rowStart(r), c);
            QCOMPARE(store.rowAt(c), r);
            c += store.rowLength(r) + 1;
            QCOMPARE(store.rowAt(c - 1), r);
        }
        QCOMPARE(c, store.endChar());

        store.appendText("next", false);
        // The lower limit takes effect at once, without another append. All three records of the
        // block go together, leaving no partial block behind, and "next" stays as the newest
        // entry.
        store.setByteLimit(10);
        QCOMPARE(rowsOf(store), QStringList{"next"});
        QCOMPARE(store.firstRow(), 40001u);
    }
};

QTEST_APPLESS_MAIN(TestContentStore)
#include "test_contentstore.moc"
