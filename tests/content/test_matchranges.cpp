#include "contentlayout.h"
#include "contentstore.h"
#include "matchranges.h"
#include "receivedbytes.h"

#include <QTest>

#include <string>

using drelmon::ContentLayout;
using drelmon::ContentStore;
using drelmon::MatchRange;
using Received = drelmon::ContentOrigin::Received;

namespace {

QString shown(const ContentLayout &layout, const MatchRange &r)
{
    return QString::fromStdU16String(layout.text(r.start, r.end));
}

} // namespace

// Where Find's matches show, and which bytes a save of the received bytes takes: both read the
// store alone, without the area.
class TestMatchRanges : public QObject
{
    Q_OBJECT

private slots:
    // A match over two hex rows shows as its digits and its character cells in each row, with
    // or without the time-and-peer column; in a text entry as its characters.
    void aMatchShowsWhereItsBytesAre_data()
    {
        QTest::addColumn<bool>("column");
        QTest::newRow("without the column") << false;
        QTest::newRow("with the column") << true;
    }
    void aMatchShowsWhereItsBytesAre()
    {
        QFETCH(bool, column);
        ContentStore store;
        ContentLayout layout(store);
        layout.setColumns(120);
        layout.setTimeColumn(column);
        store.appendHex("0123456789abcdefXYZ", {1, store.peerId("1.1.1.1:1"), Received::Stream});
        store.appendText("one\r\ntwo", false, {1, store.peerId("1.1.1.1:1"), Received::Stream});
        std::vector<MatchRange> out;
        drelmon::matchRanges(layout, {store.firstEntry(), 14}, 3, true, out);
        QCOMPARE(out.size(), std::size_t(4));
        QCOMPARE(shown(layout, out[0]), QStringLiteral("65 66"));
        QCOMPARE(shown(layout, out[1]), QStringLiteral("ef"));
        QCOMPARE(shown(layout, out[2]), QStringLiteral("58"));
        QCOMPARE(shown(layout, out[3]), QStringLiteral("X"));
        QVERIFY(out[0].current);
        out.clear();
        drelmon::matchRanges(layout, {store.firstEntry() + 1, 1}, 6, false, out);
        // One range over the row break: with the column it covers the next row's (blank)
        // column cells too, as a selection over two rows does.
        QCOMPARE(out.size(), std::size_t(1));
        QCOMPARE(shown(layout, out[0]),
                 QStringLiteral("ne\n") + QString(int(layout.columnWidth()), u' ') + "tw");
    }

    // The matches of the rows asked for, and those a match from just outside them reaches.
    void matchesInRowsFindsThoseOnScreen()
    {
        ContentStore store;
        ContentLayout layout(store);
        store.appendHex(std::string(16 * 10, '.') + "ab" + std::string(16 * 10, '.') + "ab");
        drelmon::ByteFinder finder(drelmon::textPattern("ab", true));
        const std::uint64_t first = store.firstRow();
        std::vector<MatchRange> out;
        drelmon::matchesInRows(layout, finder, first, first + 11, nullptr, 100, out);
        QCOMPARE(out.size(), std::size_t(2)); // the first match: digits and characters
        out.clear();
        const drelmon::MatchPlace current{store.firstEntry(), 16 * 20 + 2};
        drelmon::matchesInRows(layout, finder, first + 12, store.endRow(), &current, 100, out);
        QCOMPARE(out.size(), std::size_t(2));
        QVERIFY(out[0].current && out[1].current);
    }

    // Received bytes in arrival order, one peer's alone, and never a header or an echo; bytes
    // that lie one after another are one piece.
    void receivedBytesAreThoseThatCame()
    {
        ContentStore store;
        const std::uint32_t a = store.peerId("1.1.1.1:1"), b = store.peerId("2.2.2.2:2");
        store.appendLiteral("UDPClient 1.1.1.1:1", {1, a});
        store.appendText("first", false, {1, a, Received::Datagram});
        store.appendHex("second", {1, b, Received::Datagram});
        store.appendWideLiteral(u"typed");
        store.appendText("third", true, {1, a, Received::Datagram});
        const auto joined = [](const drelmon::ReceivedBytes &r) {
            std::string s;
            for (std::string_view piece : r.pieces)
                s += piece;
            return s;
        };
        const drelmon::ReceivedBytes all = drelmon::receivedBytes(store, 0);
        QCOMPARE(joined(all), std::string("firstsecondthird"));
        QCOMPARE(all.total, std::uint64_t(16));
        QVERIFY(!all.chunks.empty());
        QCOMPARE(joined(drelmon::receivedBytes(store, a)), std::string("firstthird"));
        QCOMPARE(joined(drelmon::receivedBytes(store, b)), std::string("second"));
    }
};

QTEST_MAIN(TestMatchRanges)
#include "test_matchranges.moc"
