#include "stampedreceiver.h"
#include "testbytes.h"
#include "udppacer.h"

#include <QTest>
#include <QTimer>

#include <stdexcept>

using namespace drelmon;
using testpeers::StampedReceiver;

namespace {

constexpr int WaitMs = 10000;

// Sends each datagram from a socket of the test's own; the datagram numbered failAt (from 1)
// raises instead of going out.
struct TestSender
{
    explicit TestSender(quint16 to) : port(to) {}
    UniqueFd fd{::socket(AF_INET, SOCK_DGRAM, 0)};
    quint16 port;
    int attempts = 0;
    int failAt = 0;

    void operator()(const TDatagramBuffer &block, int size, const Route::Destination &)
    {
        if (++attempts == failAt)
            throw std::runtime_error("the datagram could not go");
        const sockaddr_in to = testpeers::loopbackAddress(port);
        if (::sendto(fd.get(), block.data(), size_t(size), 0,
                     reinterpret_cast<const sockaddr *>(&to), sizeof to) != size)
            throw std::runtime_error("sendto failed");
    }
};

// A receiver, a sender to it and the pacer under test, with the reports it gave.
struct Rig
{
    StampedReceiver peer;
    TestSender sender{peer.port()};
    UdpPacer pacer{std::ref(sender)};
    QList<SendOutcome> outcomes;
};

UdpPacer::Series series(quint64 id, const QByteArray &bytes, QList<SendOutcome> *outcomes)
{
    UdpPacer::Series s;
    s.id = id;
    s.source = ByteSource::fromBytes(bytes);
    s.finished = [outcomes](const SendOutcome &o) { outcomes->append(o); };
    return s;
}

QList<int> sizesOf(const std::vector<StampedReceiver::Datagram> &got)
{
    QList<int> sizes;
    for (const auto &d : got)
        sizes.append(int(d.bytes.size()));
    return sizes;
}

// Every pause between two datagrams, as the receiving kernel saw them, is at least 10 ms.
void verifyPauses(const std::vector<StampedReceiver::Datagram> &got)
{
    for (std::size_t i = 1; i < got.size(); ++i) {
        const auto gap = got[i].arrived - got[i - 1].arrived;
        QVERIFY2(gap >= std::chrono::milliseconds(10),
                 qPrintable(QStringLiteral("datagram %1 came %2 us after the one before")
                                .arg(i)
                                .arg(qint64(gap.count() / 1000))));
    }
}

} // namespace

// The one pacer of UDP sends: the datagrams of a series, their order and the pause after each,
// kept from the event loop.
class TestUdpPacer : public QObject
{
    Q_OBJECT

private slots:
    void seriesKeepsItsDatagramsAndPauses_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QList<int>>("sizes");
        QTest::newRow("an empty payload sends nothing") << 0 << QList<int>{};
        QTest::newRow("8100 bytes go out as one datagram") << 8100 << QList<int>{8100};
        QTest::newRow("8101 bytes go out as 8100 and 1") << 8101 << QList<int>{8100, 1};
        QTest::newRow("20000 bytes go out as 8100, 8100 and 3800")
            << 20000 << QList<int>{8100, 8100, 3800};
        QTest::newRow("ten full datagrams and a short one")
            << 10 * 8100 + 5
            << QList<int>{8100, 8100, 8100, 8100, 8100, 8100, 8100, 8100, 8100, 8100, 5};
    }

    void seriesKeepsItsDatagramsAndPauses()
    {
        QFETCH(int, size);
        QFETCH(QList<int>, sizes);
        Rig rig;
        QVERIFY(rig.peer.valid());
        StampedReceiver &peer = rig.peer;
        UdpPacer &pacer = rig.pacer;
        QList<SendOutcome> &outcomes = rig.outcomes;
        // Ticks of the event loop while the series goes out: the GUI thread never sleeps.
        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
        ticker.start(0);

        const QByteArray bytes = testpeers::pattern(size);
        pacer.enqueue(series(1, bytes, &outcomes));
        // The first datagram goes at once; the rest wait for the event loop.
        std::vector<StampedReceiver::Datagram> got;
        peer.drain(got);
        QCOMPARE(int(got.size()), std::min<int>(int(sizes.size()), 1));
        QCOMPARE(pacer.isIdle(), sizes.size() <= 1);

        QVERIFY(QTest::qWaitFor([&] { return pacer.isIdle(); }, WaitMs));
        QTest::qWait(30); // nothing more comes
        peer.drain(got);
        QCOMPARE(sizesOf(got), sizes);
        QByteArray joined;
        for (const auto &d : got)
            joined += d.bytes;
        QVERIFY(joined == bytes);
        verifyPauses(got);
        if (sizes.size() > 1)
            QVERIFY2(ticks >= int(sizes.size()) - 1, qPrintable(QString::number(ticks)));
        QCOMPARE(outcomes.size(), 1);
        QVERIFY(!outcomes[0].failed());
        QCOMPARE(outcomes[0].sent, quint64(size));
    }

    // A series queued while another goes out waits for it, the pause after its last datagram
    // included.
    void secondSeriesWaitsForTheFirst()
    {
        Rig rig;
        QVERIFY(rig.peer.valid());
        StampedReceiver &peer = rig.peer;
        UdpPacer &pacer = rig.pacer;
        QList<SendOutcome> &outcomes = rig.outcomes;
        pacer.enqueue(series(1, QByteArray(3 * 8100, 'a'), &outcomes));
        pacer.enqueue(series(2, QByteArray(8100 + 10, 'b'), &outcomes));
        pacer.enqueue(series(3, QByteArray("d"), &outcomes));

        const std::vector<StampedReceiver::Datagram> got = peer.receive(6, WaitMs);
        QCOMPARE(sizesOf(got), (QList<int>{8100, 8100, 8100, 8100, 10, 1}));
        QVERIFY(got[2].bytes == QByteArray(8100, 'a'));
        QVERIFY(got[3].bytes == QByteArray(8100, 'b'));
        QCOMPARE(got[5].bytes, QByteArray("d"));
        verifyPauses(got);
        QVERIFY(QTest::qWaitFor([&] { return pacer.isIdle(); }, WaitMs));
        QCOMPARE(outcomes.size(), 3);
        QCOMPARE(outcomes[0].id, 1u);
        QCOMPARE(outcomes[1].id, 2u);
        QCOMPARE(outcomes[2].id, 3u);
    }

    void seriesQueuedFromAReportFollowsTheWaitingOnes()
    {
        Rig rig;
        QVERIFY(rig.peer.valid());
        StampedReceiver &peer = rig.peer;
        UdpPacer &pacer = rig.pacer;
        QList<SendOutcome> &outcomes = rig.outcomes;
        UdpPacer::Series first = series(1, QByteArray(2 * 8100, 'a'), &outcomes);
        first.finished = [&](const SendOutcome &o) {
            outcomes.append(o);
            pacer.enqueue(series(3, QByteArray("late"), &outcomes));
        };
        pacer.enqueue(std::move(first));
        pacer.enqueue(series(2, QByteArray("waiting"), &outcomes));
        const std::vector<StampedReceiver::Datagram> got = peer.receive(4, WaitMs);
        QCOMPARE(sizesOf(got), (QList<int>{8100, 8100, 7, 4}));
        QCOMPARE(got[3].bytes, QByteArray("late"));
        verifyPauses(got);
    }

    // A failing datagram ends its series at once: what went before stays sent, nothing of the
    // series comes after it, and the next series goes on.
    void failedDatagramEndsItsSeries()
    {
        Rig rig;
        QVERIFY(rig.peer.valid());
        StampedReceiver &peer = rig.peer;
        UdpPacer &pacer = rig.pacer;
        QList<SendOutcome> &outcomes = rig.outcomes;
        rig.sender.failAt = 2;
        pacer.enqueue(series(1, QByteArray(3 * 8100, 'a'), &outcomes));
        pacer.enqueue(series(2, QByteArray("after"), &outcomes));
        const std::vector<StampedReceiver::Datagram> got = peer.receive(2, WaitMs);
        QTest::qWait(50);
        std::vector<StampedReceiver::Datagram> all = got;
        peer.drain(all);
        QCOMPARE(sizesOf(all), (QList<int>{8100, 5}));
        QCOMPARE(all[1].bytes, QByteArray("after"));
        QCOMPARE(outcomes.size(), 2);
        QCOMPARE(outcomes[0].error, std::string("the datagram could not go"));
        QCOMPARE(outcomes[0].sent, 8100u);
        QCOMPARE(outcomes[0].size, 3u * 8100);
        QVERIFY(!outcomes[1].failed());
    }

    void cancelledSeriesStopsAndTheNextGoesOn()
    {
        Rig rig;
        QVERIFY(rig.peer.valid());
        StampedReceiver &peer = rig.peer;
        UdpPacer &pacer = rig.pacer;
        QList<SendOutcome> &outcomes = rig.outcomes;
        pacer.enqueue(series(1, QByteArray(50 * 8100, 'a'), &outcomes));
        pacer.enqueue(series(2, QByteArray("queued, then cancelled"), &outcomes));
        pacer.enqueue(series(3, QByteArray("after"), &outcomes));
        QVERIFY(pacer.cancel(2));
        QVERIFY(!pacer.cancel(2));
        QVERIFY(peer.receive(3, WaitMs).size() == 3);
        QVERIFY(pacer.cancel(1));
        std::vector<StampedReceiver::Datagram> got = peer.receive(1, WaitMs);
        QVERIFY(QTest::qWaitFor([&] { return pacer.isIdle(); }, WaitMs));
        peer.drain(got);
        QVERIFY(!got.empty());
        QCOMPARE(got.back().bytes, QByteArray("after"));
        QCOMPARE(outcomes.size(), 3);
        QVERIFY(outcomes[0].cancelled && outcomes[0].id == 2);
        QVERIFY(outcomes[1].cancelled && outcomes[1].id == 1);
        QVERIFY(outcomes[1].sent >= 3u * 8100 && outcomes[1].sent < 50u * 8100);
        QVERIFY(!outcomes[2].cancelled);
    }
};

QTEST_GUILESS_MAIN(TestUdpPacer)
#include "test_udppacer.moc"
