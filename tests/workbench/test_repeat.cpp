#include "fakeclock.h"
#include "repeatrunner.h"
#include "repeatschedule.h"

#include <QSignalSpy>
#include <QTest>

#include <stdexcept>

using drelmon::RepeatRunner;
using drelmon::RepeatSchedule;
using namespace std::chrono_literals;

class TestRepeat : public QObject
{
    Q_OBJECT
private slots:
    void scheduleSkipsWhatItMissed_data();
    void scheduleSkipsWhatItMissed();
    void runnerSendsItsCountOnAbsoluteTimes();
    void slowSendsDoNotMoveTheSchedule();
    void failingSendEndsWithItsReason();
    void untilStoppedRunsUntilStopped();
    void sendStillGoingOutSkipsTheNext();
};

void TestRepeat::scheduleSkipsWhatItMissed_data()
{
    // The times (ms after the start) at which the schedule is asked, and what it answers.
    QTest::addColumn<QList<int>>("asked");
    QTest::addColumn<QList<bool>>("sends");
    QTest::addColumn<int>("skipped");
    QTest::addColumn<bool>("finished");
    QTest::newRow("on time: every interval one send, the count ends it")
        << QList<int>{0, 10, 20, 30, 40} << QList<bool>{true, true, true, true, true} << 0 << true;
    QTest::newRow("early: nothing is due before its time")
        << QList<int>{0, 5, 9, 10} << QList<bool>{true, false, false, true} << 0 << false;
    QTest::newRow("a little late: the send goes, no skip")
        << QList<int>{0, 19, 25} << QList<bool>{true, true, true} << 0 << false;
    QTest::newRow("late by more than an interval: one send, the missed counted")
        << QList<int>{0, 35, 40} << QList<bool>{true, true, true} << 2 << true;
    QTest::newRow("far behind: the count bounds the skips")
        << QList<int>{0, 1000} << QList<bool>{true, true} << 3 << true;
    QTest::newRow("after the last, nothing")
        << QList<int>{0, 10, 20, 30, 40, 50, 60}
        << QList<bool>{true, true, true, true, true, false, false} << 0 << true;
}

void TestRepeat::scheduleSkipsWhatItMissed()
{
    QFETCH(QList<int>, asked);
    QFETCH(QList<bool>, sends);
    QFETCH(int, skipped);
    QFETCH(bool, finished);
    RepeatSchedule s;
    const std::chrono::nanoseconds start = 5s;
    s.start(start, 10ms, 5);
    int sent = 0;
    for (int i = 0; i < asked.size(); ++i) {
        const bool due = s.due(start + std::chrono::milliseconds(asked[i]));
        QVERIFY2(due == sends[i], qPrintable(QStringLiteral("at %1 ms").arg(asked[i])));
        sent += due ? 1 : 0;
    }
    QCOMPARE(s.sent(), std::uint64_t(sent));
    QCOMPARE(s.skipped(), std::uint64_t(skipped));
    QCOMPARE(s.finished(), finished);
}

void TestRepeat::runnerSendsItsCountOnAbsoluteTimes()
{
    FakeClock clock;
    RepeatRunner runner(clock);
    QSignalSpy ended(&runner, &RepeatRunner::ended);
    QList<std::chrono::nanoseconds> at;
    runner.start(10, 3, [&] {
        at << clock.now();
        return true;
    });
    const auto start = clock.now();
    // The first goes out at once.
    QCOMPARE(at.size(), 1);
    runner.tick();
    QCOMPARE(at.size(), 1);
    clock.advance(10ms);
    runner.tick();
    clock.advance(10ms);
    runner.tick();
    QCOMPARE(at, (QList<std::chrono::nanoseconds>{start, start + 10ms, start + 20ms}));
    QCOMPARE(ended.size(), 1);
    QCOMPARE(ended[0][0].toULongLong(), 3u);
    QCOMPARE(ended[0][1].toULongLong(), 0u);
    QCOMPARE(ended[0][2].toString(), QString());
    QVERIFY(!runner.isRunning());
    clock.advance(10ms);
    runner.tick();
    QCOMPARE(at.size(), 3);
}

void TestRepeat::slowSendsDoNotMoveTheSchedule()
{
    FakeClock clock;
    RepeatRunner runner(clock);
    int sends = 0;
    // Each send takes 4 ms of a 10 ms interval.
    runner.start(10, 0, [&] {
        ++sends;
        clock.advance(4ms);
        return true;
    });
    const auto start = clock.now() - 4ms;
    for (int k = 1; k <= 100; ++k) {
        clock.set(start + k * 10ms);
        runner.tick();
    }
    QCOMPARE(sends, 101);
    QCOMPARE(runner.schedule().skipped(), 0u);
    QCOMPARE(runner.schedule().nextDue(), start + 1010ms);
    // A stall of 35 ms skips the three sends it covered and sends the one due last.
    clock.set(start + 1045ms);
    runner.tick();
    QCOMPARE(sends, 102);
    QCOMPARE(runner.schedule().skipped(), 3u);
    QCOMPARE(runner.schedule().nextDue(), start + 1050ms);
    runner.stop(QStringLiteral("stopped by the user"));
}

void TestRepeat::failingSendEndsWithItsReason()
{
    FakeClock clock;
    RepeatRunner runner(clock);
    QSignalSpy ended(&runner, &RepeatRunner::ended);
    int sends = 0;
    runner.start(5, 10, [&] {
        if (++sends == 2)
            throw std::runtime_error("Укажите хост назначения");
        return true;
    });
    clock.advance(5ms);
    runner.tick();
    QCOMPARE(ended.size(), 1);
    QCOMPARE(ended[0][0].toULongLong(), 2u);
    QCOMPARE(ended[0][2].toString(), QStringLiteral("the send failed: Укажите хост назначения"));
    QVERIFY(!runner.isRunning());
}

void TestRepeat::untilStoppedRunsUntilStopped()
{
    FakeClock clock;
    RepeatRunner runner(clock);
    QSignalSpy ended(&runner, &RepeatRunner::ended);
    int sends = 0;
    runner.start(1, 0, [&] {
        ++sends;
        return true;
    });
    for (int i = 0; i < 5000; ++i) {
        clock.advance(1ms);
        runner.tick();
    }
    QCOMPARE(sends, 5001);
    QVERIFY(runner.isRunning());
    runner.stop(QStringLiteral("the connection ended"));
    runner.stop(QStringLiteral("twice"));
    QCOMPARE(ended.size(), 1);
    QCOMPARE(ended[0][2].toString(), QStringLiteral("the connection ended"));
}

void TestRepeat::sendStillGoingOutSkipsTheNext()
{
    FakeClock clock;
    RepeatRunner runner(clock);
    QSignalSpy ended(&runner, &RepeatRunner::ended);
    // A route that takes 25 ms for each send of a 10 ms repeat.
    std::chrono::nanoseconds busyUntil{0};
    int sends = 0;
    runner.start(10, 10, [&] {
        if (clock.now() < busyUntil)
            return false;
        busyUntil = clock.now() + 25ms;
        ++sends;
        return true;
    });
    for (int k = 1; k < 10; ++k) {
        clock.advance(10ms);
        runner.tick();
    }
    // Sends at 0, 30, 60 and 90 ms; the six between are skipped, none waits in a queue.
    QCOMPARE(sends, 4);
    QCOMPARE(ended.size(), 1);
    QCOMPARE(ended[0][0].toULongLong(), 4u);
    QCOMPARE(ended[0][1].toULongLong(), 6u);
}

QTEST_GUILESS_MAIN(TestRepeat)
#include "test_repeat.moc"
