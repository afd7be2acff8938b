#include "batchqueue.h"

#include <QTest>

#include <chrono>
#include <string>

#include <arpa/inet.h>

using drelmon::BatchQueue;
using drelmon::DatagramBatch;

namespace {

drelmon::PeerAddress senderAt(quint16 port)
{
    return drelmon::PeerAddress::ipv4(INADDR_LOOPBACK, port);
}

// An arrival time of its own for every datagram, so that a mix-up shows.
TArrivalTime arrival(int second = 0)
{
    return TArrivalTime(std::chrono::seconds(1700000000 + second));
}

// A batch of count datagrams of size bytes each, every one filled with its own number.
DatagramBatch batchOf(int count, std::size_t size, quint16 port = 1)
{
    DatagramBatch batch;
    for (int i = 0; i < count; ++i) {
        const std::string bytes(size, char('a' + i % 26));
        batch.append(senderAt(port), arrival(), bytes.data(), bytes.size());
    }
    return batch;
}

QByteArray bytesOf(const DatagramBatch &batch, std::size_t index)
{
    const DatagramBatch::Datagram &datagram = batch.datagram(index);
    return QByteArray(batch.bytes(datagram), datagram.Len);
}

// Offers batch to the queue and takes what the hand-off carries, as the GUI thread would.
std::deque<DatagramBatch> handOver(BatchQueue &queue, DatagramBatch batch)
{
    queue.offer(batch, false);
    std::deque<DatagramBatch> taken;
    queue.take(taken);
    return taken;
}

// Room the queue should report with this much queued, counting what is to come as the largest
// datagrams UDP carries.
std::size_t roomFor(std::size_t datagrams, std::size_t bytes)
{
    return std::min(drelmon::MaxQueuedDatagrams - datagrams,
                    (drelmon::MaxQueuedBytes - bytes) / std::size_t(drelmon::LargestDatagram));
}

} // namespace

// The bounded queue between a receive thread and the GUI thread, driven from one thread.
class TestBatchQueue : public QObject
{
    Q_OBJECT
private slots:
    void datagramsAreReadInPlace();
    void overlongDatagramIsMarked();
    void firstBatchGoesOverAndTheRestGathers();
    void largeGatheringGoesOverAtOnce_data();
    void largeGatheringGoesOverAtOnce();
    void roomCountsEveryDatagramToComeAsFull();
    void fullQueueWakesTheThreadOnceRoomIsMade();
    void batchesAreTakenInOrder();
    void leftoverAsksForAnotherHandOff();
    void givenBackHandOffIsAskedForAgain();
    void endsOnlyOnceEverythingIsHandled();
    void finishedBatchIsReusedWithItsStorage();
};

void TestBatchQueue::datagramsAreReadInPlace()
{
    DatagramBatch batch;
    const QByteArray first("one\0two", 7);
    const QByteArray largest(drelmon::LargestDatagram, 'x');
    const QByteArray last("end");
    batch.append(senderAt(5), arrival(1), first.constData(), std::size_t(first.size()));
    batch.append(drelmon::PeerAddress::ipv6Loopback(6), arrival(2), largest.constData(),
                 std::size_t(largest.size()));
    batch.append(senderAt(7), arrival(3), last.constData(), std::size_t(last.size()));
    QCOMPARE(batch.datagramCount(), std::size_t(3));
    QCOMPARE(batch.byteCount(), std::size_t(first.size() + largest.size() + last.size()));
    QCOMPARE(bytesOf(batch, 0), first);
    QCOMPARE(bytesOf(batch, 1), largest);
    QCOMPARE(bytesOf(batch, 2), last);
    QCOMPARE(QByteArray::fromStdString(batch.datagram(1).From.text()), QByteArray("[::1]:6"));
    for (int i = 0; i < 3; ++i)
        QVERIFY(batch.datagram(std::size_t(i)).Arrived == arrival(i + 1));
}

void TestBatchQueue::overlongDatagramIsMarked()
{
    DatagramBatch batch;
    batch.appendOverlong(senderAt(7), arrival());
    batch.append(senderAt(8), arrival(), "after", 5);
    QCOMPARE(batch.datagramCount(), std::size_t(2));
    QVERIFY(batch.datagram(0).Len < 0);
    QCOMPARE(batch.byteCount(), std::size_t(5));
    QCOMPARE(bytesOf(batch, 1), QByteArray("after"));
}

void TestBatchQueue::firstBatchGoesOverAndTheRestGathers()
{
    BatchQueue queue;
    DatagramBatch batch = batchOf(1, 10);
    const BatchQueue::Offer first = queue.offer(batch, false);
    QVERIFY2(first.post, "the first batch asked for no hand-off");
    QVERIFY(batch.empty());

    // A hand-off is on its way: what follows gathers in the thread's batch.
    batch = batchOf(3, 10);
    const BatchQueue::Offer second = queue.offer(batch, false);
    QVERIFY(!second.post);
    QCOMPARE(batch.datagramCount(), std::size_t(3));

    // Forced (the socket is empty and the thread is about to sleep): it goes over, and the
    // hand-off already on its way takes it.
    const BatchQueue::Offer forced = queue.offer(batch, true);
    QVERIFY(!forced.post);
    QVERIFY(batch.empty());
    std::deque<DatagramBatch> taken;
    queue.take(taken);
    QCOMPARE(taken.size(), std::size_t(2));

    // Nothing gathered: nothing to hand over, no hand-off asked for.
    const BatchQueue::Offer idle = queue.offer(batch, true);
    QVERIFY(!idle.post);
}

void TestBatchQueue::largeGatheringGoesOverAtOnce_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("size");
    QTest::newRow("4096 small datagrams go over while a hand-off is on its way") << 4096 << 1;
    QTest::newRow("1 MiB of datagrams goes over while a hand-off is on its way") << 130 << 8100;
}

void TestBatchQueue::largeGatheringGoesOverAtOnce()
{
    QFETCH(int, count);
    QFETCH(int, size);
    BatchQueue queue;
    DatagramBatch batch = batchOf(1, 1);
    QVERIFY(queue.offer(batch, false).post);
    batch = batchOf(count - 1, std::size_t(size));
    queue.offer(batch, false);
    QVERIFY2(!batch.empty(), "a gathering below the threshold went over");
    batch.append(senderAt(1), arrival(), std::string(std::size_t(size), 'z').data(),
                 std::size_t(size));
    queue.offer(batch, false);
    QVERIFY2(batch.empty(), "a gathering at the threshold stayed with the thread");
}

void TestBatchQueue::roomCountsEveryDatagramToComeAsFull()
{
    BatchQueue queue;
    DatagramBatch batch;
    QCOMPARE(queue.offer(batch, false).room, roomFor(0, 0));
    batch = batchOf(5, 100);
    QCOMPARE(queue.offer(batch, false).room, roomFor(5, 500));
    // What the thread still gathers counts too.
    batch = batchOf(2, 8100);
    QCOMPARE(queue.offer(batch, false).room, roomFor(7, 500 + 16200));
}

void TestBatchQueue::fullQueueWakesTheThreadOnceRoomIsMade()
{
    BatchQueue queue;
    DatagramBatch batch = batchOf(int(drelmon::MaxQueuedBytes / DatagramSize), DatagramSize);
    const BatchQueue::Offer full = queue.offer(batch, false);
    QCOMPARE(full.room, std::size_t(0));

    std::deque<DatagramBatch> taken;
    queue.take(taken);
    std::vector<DatagramBatch> finished;
    finished.push_back(std::move(taken.front()));
    const BatchQueue::Release release = queue.release(finished, false);
    QVERIFY2(release.wake, "the thread waiting for room was not woken");
    QCOMPARE(queue.offer(batch, false).room, roomFor(0, 0));

    // A release that finished nothing made no room.
    std::vector<DatagramBatch> none;
    QVERIFY(!queue.release(none, false).wake);
}

void TestBatchQueue::batchesAreTakenInOrder()
{
    BatchQueue queue;
    for (quint16 port : {1, 2, 3}) {
        DatagramBatch batch = batchOf(1, 4, port);
        queue.offer(batch, true);
    }
    std::deque<DatagramBatch> taken;
    queue.take(taken);
    QCOMPARE(taken.size(), std::size_t(3));
    for (quint16 i = 0; i < 3; ++i)
        QCOMPARE(taken[i].datagram(0).From.port(), quint16(i + 1));
}

void TestBatchQueue::leftoverAsksForAnotherHandOff()
{
    BatchQueue queue;
    const std::deque<DatagramBatch> taken = handOver(queue, batchOf(2, 4));
    QCOMPARE(taken.size(), std::size_t(1));
    std::vector<DatagramBatch> finished;
    // The handlers ran out of time with the batch unfinished.
    const BatchQueue::Release partly = queue.release(finished, true);
    QVERIFY(partly.post);
    QVERIFY(!partly.ended);
    // A hand-off is on its way now: the next release asks for none.
    QVERIFY(!queue.release(finished, true).post);
}

void TestBatchQueue::givenBackHandOffIsAskedForAgain()
{
    BatchQueue queue;
    DatagramBatch batch = batchOf(1, 4);
    QVERIFY(queue.offer(batch, false).post);
    // The hand-off arrives while a handler runs a nested event loop.
    queue.giveBack();
    std::deque<DatagramBatch> taken;
    std::vector<DatagramBatch> finished;
    const BatchQueue::Release release = queue.release(finished, !taken.empty());
    QVERIFY2(release.post, "the queued batch was left without a hand-off");
    queue.take(taken);
    QCOMPARE(taken.size(), std::size_t(1));
}

void TestBatchQueue::endsOnlyOnceEverythingIsHandled()
{
    BatchQueue queue;
    DatagramBatch batch = batchOf(1, 4);
    queue.offer(batch, false);
    DatagramBatch last = batchOf(1, 4);
    queue.close(last);
    std::deque<DatagramBatch> taken;
    queue.take(taken);
    QCOMPARE(taken.size(), std::size_t(2));
    std::vector<DatagramBatch> finished;
    finished.push_back(std::move(taken.front()));
    taken.pop_front();
    QVERIFY(!queue.release(finished, !taken.empty()).ended);
    finished.push_back(std::move(taken.front()));
    taken.pop_front();
    QVERIFY(queue.release(finished, !taken.empty()).ended);

    // A thread that ends with nothing gathered.
    BatchQueue idle;
    DatagramBatch empty;
    idle.close(empty);
    std::vector<DatagramBatch> none;
    QVERIFY(idle.release(none, false).ended);
}

void TestBatchQueue::finishedBatchIsReusedWithItsStorage()
{
    BatchQueue queue;
    std::deque<DatagramBatch> taken = handOver(queue, batchOf(3, 1000));
    const char *storage = taken.front().bytes(taken.front().datagram(0));
    std::vector<DatagramBatch> finished;
    finished.push_back(std::move(taken.front()));
    queue.release(finished, false);

    DatagramBatch batch = batchOf(1, 10);
    queue.offer(batch, false);
    QVERIFY(batch.empty());
    batch.append(senderAt(9), arrival(), "reused", 6);
    QVERIFY2(batch.bytes(batch.datagram(0)) == storage, "the finished batch was not reused");
    QCOMPARE(bytesOf(batch, 0), QByteArray("reused"));
}

QTEST_APPLESS_MAIN(TestBatchQueue)
#include "test_batchqueue.moc"
