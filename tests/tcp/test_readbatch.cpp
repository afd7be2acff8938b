// Read steps during a flood: several run in one turn of the event loop, and still every other
// event gets its turn between them, each step sees what a step sees, and the rules of the read
// notice hold inside a batch (a step that takes nothing is not repeated, a handler that runs
// an event loop of its own is never entered again, a handler that ends the connection ends the
// steps).

#include "rawtcp.h"
#include "socketcomponents.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <memory>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int WaitMs = 20000;
constexpr int FloodWaitMs = 120000;
constexpr int HexStep = 8192;

std::unique_ptr<QTcpServer> listeningPeer()
{
    auto server = std::make_unique<QTcpServer>();
    if (!server->listen(QHostAddress::LocalHost, 0))
        qFatal("cannot listen on loopback: %s", qPrintable(server->errorString()));
    return server;
}

QByteArray counting(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7) & 0xFF);
    return bytes;
}

// Sends bytes from a thread of its own as fast as the connection takes them, so that the
// window's side finds bytes waiting at every step; then closes.
class ThreadedSender
{
public:
    explicit ThreadedSender(QByteArray bytes) : m_bytes(std::move(bytes))
    {
        m_listen = testpeers::rawListener(m_port);
        m_thread = std::thread([this] { run(); });
    }
    ~ThreadedSender()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
    }
    quint16 port() const { return m_port; }

private:
    void run()
    {
        const int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0)
            return;
        // A reader that stopped must not keep this thread for long.
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        for (qsizetype at = 0; at < m_bytes.size();) {
            const ssize_t n =
                ::send(fd, m_bytes.constData() + at, size_t(m_bytes.size() - at), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            at += n;
        }
        ::close(fd);
    }

    QByteArray m_bytes;
    quint16 m_port = 0;
    int m_listen = -1;
    std::thread m_thread;
};

} // namespace

class TestReadBatch : public QObject
{
    Q_OBJECT
private slots:
    void otherEventsRunDuringAFlood();
    void stepThatTakesNothingIsNotRepeated();
    void handlerWithItsOwnEventLoopIsNotEnteredAgain();
    void handlerThatEndsTheConnectionEndsTheSteps();

private:
    // Connects client to a new peer; the peer's side of the connection is returned.
    QTcpSocket *connectTo(TClientSocket &client, QTcpServer &peer)
    {
        client.setHost(QStringLiteral("127.0.0.1"));
        client.setPort(peer.serverPort());
        client.setActive(true);
        if (!QTest::qWaitFor([&] { return peer.hasPendingConnections() && client.Active(); },
                             WaitMs))
            return nullptr;
        return peer.nextPendingConnection();
    }
};

void TestReadBatch::otherEventsRunDuringAFlood()
{
    const QByteArray sent = counting(32 * 1024 * 1024);
    ThreadedSender sender(sent);
    TClientSocket client;
    QByteArray received;
    bool stepTooLarge = false, ended = false;
    qint64 receivedWhenTimerRan = -1;
    int timersRun = 0;
    client.OnRead = [&](QObject *, TCustomWinSocket *s) {
        char buffer[HexStep];
        const int n = s->ReceiveBuf(buffer, std::min(s->ReceiveLength(), HexStep));
        stepTooLarge = stepTooLarge || n > HexStep;
        if (n > 0)
            received.append(buffer, n);
        // A step that takes its time, as painting a window's rows would: the sender stays
        // ahead, so the bytes never run out and only the window's own rule ends a batch.
        QElapsedTimer step;
        step.start();
        while (step.nsecsElapsed() < 50000) {
        }
        if (received.size() == n && n > 0) {
            // Started at the first step: runs at the event loop's next turn.
            QTimer::singleShot(0, [&] {
                receivedWhenTimerRan = received.size();
                ++timersRun;
            });
        }
    };
    client.OnDisconnect = [&](QObject *, TCustomWinSocket *) { ended = true; };
    client.setHost(QStringLiteral("127.0.0.1"));
    client.setPort(sender.port());
    client.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(ended, FloodWaitMs);
    QCOMPARE(received.size(), sent.size());
    QVERIFY2(received == sent, "the bytes must arrive unchanged and in order");
    QVERIFY(!stepTooLarge);
    QCOMPARE(timersRun, 1);
    QVERIFY2(receivedWhenTimerRan < sent.size(),
             "a timer started during a flood must run before the flood ends");
}

void TestReadBatch::stepThatTakesNothingIsNotRepeated()
{
    auto peer = listeningPeer();
    TClientSocket client;
    int notices = 0;
    bool take = false;
    QByteArray received;
    client.OnRead = [&](QObject *, TCustomWinSocket *s) {
        ++notices;
        if (take)
            received += s->ReceiveText();
    };
    QTcpSocket *accepted = connectTo(client, *peer);
    QVERIFY(accepted);
    // Less than the read-ahead holds, so that the bytes after it are read ahead and noticed.
    accepted->write(counting(1000));
    QTRY_VERIFY_WITH_TIMEOUT(notices >= 1, WaitMs);
    QTest::qWait(100);
    QCOMPARE(notices, 1);
    // New bytes raise the notice again; now it takes everything.
    take = true;
    accepted->write("more");
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1004, WaitMs);
    QCOMPARE(received.right(4), QByteArray("more"));
}

void TestReadBatch::handlerWithItsOwnEventLoopIsNotEnteredAgain()
{
    auto peer = listeningPeer();
    TClientSocket client;
    QByteArray received;
    int depth = 0, deepest = 0, steps = 0;
    client.OnRead = [&](QObject *, TCustomWinSocket *s) {
        ++depth;
        deepest = std::max(deepest, depth);
        char buffer[HexStep];
        const int n = s->ReceiveBuf(buffer, std::min(s->ReceiveLength(), HexStep));
        if (n > 0)
            received.append(buffer, n);
        if (++steps % 16 == 1) {
            // As a modal dialog would: more bytes arrive while this step waits.
            QEventLoop loop;
            QTimer::singleShot(5, &loop, &QEventLoop::quit);
            loop.exec();
        }
        --depth;
    };
    QTcpSocket *accepted = connectTo(client, *peer);
    QVERIFY(accepted);
    const QByteArray sent = counting(4 * 1024 * 1024);
    accepted->write(sent);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), sent.size(), FloodWaitMs);
    QVERIFY(received == sent);
    QCOMPARE(deepest, 1);
}

void TestReadBatch::handlerThatEndsTheConnectionEndsTheSteps()
{
    auto peer = listeningPeer();
    TClientSocket client;
    int steps = 0, disconnects = 0;
    client.OnDisconnect = [&](QObject *, TCustomWinSocket *) { ++disconnects; };
    client.OnRead = [&](QObject *, TCustomWinSocket *s) {
        char buffer[HexStep];
        s->ReceiveBuf(buffer, std::min(s->ReceiveLength(), HexStep));
        if (++steps == 3)
            client.setActive(false);
    };
    QTcpSocket *accepted = connectTo(client, *peer);
    QVERIFY(accepted);
    accepted->write(counting(8 * 1024 * 1024));
    QTRY_VERIFY_WITH_TIMEOUT(steps >= 3, WaitMs);
    QTest::qWait(100);
    QCOMPARE(steps, 3);
    QCOMPARE(disconnects, 1);
    QVERIFY(!client.Active());
}

QTEST_MAIN(TestReadBatch)
#include "test_readbatch.moc"
