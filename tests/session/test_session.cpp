#include "loopbackudp.h"
#include "session.h"
#include "socketcomponents.h"
#include "testbytes.h"

#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <vector>

using namespace drelmon;

namespace {

constexpr int WaitMs = 20000;

// A long payload made as it is read, in pieces, as a file is.
class PatternSource : public ByteSource
{
public:
    explicit PatternSource(qint64 size) : m_size(size) {}
    quint64 size() const override { return quint64(m_size); }
    bool atEnd() const override { return m_at >= m_size; }
    qint64 read(char *buffer, qint64 n) override
    {
        n = std::min(n, m_size - m_at);
        for (qint64 i = 0; i < n; ++i)
            buffer[i] = char(((m_at + i) * 7 + (m_at + i) / 251) & 0xFF);
        m_at += n;
        return n;
    }

private:
    qint64 m_size;
    qint64 m_at = 0;
};

QByteArray patternOf(qint64 size)
{
    PatternSource source(size);
    QByteArray bytes(qsizetype(size), '\0');
    source.read(bytes.data(), size);
    return bytes;
}

} // namespace

// The session alone: where a send goes, the TCP queue behind a long send, one connection, one
// UDP destination, and a report for every send.
class TestSession : public QObject
{
    Q_OBJECT

    std::unique_ptr<Session> m_session;
    std::vector<std::unique_ptr<QTcpSocket>> m_clients;
    QList<SendOutcome> m_outcomes;

    // The session's server on a port the system picks, with count clients connected one after
    // the other and counted as the window counts them.
    void serve(int count)
    {
        TServerSocket *ss = m_session->ss();
        ss->OnClientConnect = [this](QObject *, TCustomWinSocket *) {
            m_session->clientConnected();
        };
        ss->OnClientDisconnect = [this](QObject *, TCustomWinSocket *) {
            m_session->clientDisconnected();
        };
        ss->OnClientError = [](QObject *, TCustomWinSocket *, TErrorEvent, int &code) { code = 0; };
        ss->setPort(0);
        ss->setActive(true);
        QVERIFY(ss->Active());
        for (int i = 0; i < count; ++i) {
            m_clients.push_back(std::make_unique<QTcpSocket>());
            m_clients.back()->connectToHost(QHostAddress::LocalHost, ss->LocalPort());
            QVERIFY(m_clients.back()->waitForConnected(WaitMs));
            QTRY_COMPARE_WITH_TIMEOUT(ConnectedClients, uint32_t(i + 1), WaitMs);
        }
    }

    Session::Done record()
    {
        return [this](const SendOutcome &o) { m_outcomes.append(o); };
    }

    static QByteArray readAtLeast(QTcpSocket &socket, qint64 size)
    {
        QByteArray got;
        // A short count shows in the caller's comparison.
        (void)QTest::qWaitFor(
            [&] {
                got += socket.readAll();
                return got.size() >= size;
            },
            WaitMs);
        QTest::qWait(20);
        return got + socket.readAll();
    }

    void choose(bool tcp, const std::string &host = {}, int32_t port = 0,
                const std::string &typed = {})
    {
        m_session->setChoice([=] {
            return Session::Choice{tcp, {host, typed.empty() ? host : typed, port, {}}};
        });
    }

private slots:
    void init()
    {
        m_session = std::make_unique<Session>();
        m_session->resetClientCount();
        m_outcomes.clear();
    }
    void cleanup()
    {
        m_clients.clear();
        m_session.reset();
    }

    void nothingActiveGoesNowhere()
    {
        choose(true);
        const Route route = m_session->route();
        QCOMPARE(route.kind, Route::Kind::Nothing);
        QCOMPARE(route.reason, Route::Reason::NotConnected);
        QVERIFY(!route.delivers());
        QCOMPARE(route.preview().kind, SendRoute::Kind::TcpIdle);
        m_session->send(QByteArray("lost"), record());
        QCOMPARE(m_outcomes.size(), 1);
        QVERIFY(!m_outcomes[0].failed());
        QCOMPARE(m_outcomes[0].sent, 0u);
    }

    void udpWithoutAnEndpointSaysSo()
    {
        choose(false, "127.0.0.1", 9);
        const Route route = m_session->route();
        QCOMPARE(route.kind, Route::Kind::Nothing);
        QCOMPARE(route.reason, Route::Reason::NoEndpoint);
        QVERIFY(!route.preview().udpAvailable);
        m_session->send(QByteArray("x"), record());
        QCOMPARE(m_outcomes.size(), 1);
        QCOMPARE(m_outcomes[0].error, std::string(Session::UdpUnavailable));
    }

    // The server's route: the connections at the indices 0 to ConnectedClients - 1 that exist,
    // in accept order; the count is never compared with the list otherwise.
    void serverRouteTakesTheFirstCountedConnections_data()
    {
        QTest::addColumn<uint32_t>("counted");
        QTest::addColumn<int>("targets");
        QTest::newRow("two of three counted: the first two") << 2u << 2;
        QTest::newRow("a count beyond the list: the three there are") << 5u << 3;
        QTest::newRow("none counted: nothing goes out") << 0u << 0;
    }

    void serverRouteTakesTheFirstCountedConnections()
    {
        QFETCH(uint32_t, counted);
        QFETCH(int, targets);
        serve(3);
        if (QTest::currentTestFailed())
            return;
        choose(true);
        ConnectedClients = counted;
        const Route route = m_session->route();
        QCOMPARE(route.kind, Route::Kind::AllClients);
        QCOMPARE(int(route.targets.size()), targets);
        for (int i = 0; i < targets; ++i)
            QCOMPARE(route.targets[size_t(i)].peer,
                     "127.0.0.1:" + std::to_string(m_clients[size_t(i)]->localPort()));
        QCOMPARE(route.delivers(), targets > 0);
        QCOMPARE(route.preview().clients, uint32_t(targets));

        m_session->send(route, QByteArray("to the counted"), record());
        for (int i = 0; i < 3; ++i) {
            const QByteArray got =
                i < targets ? readAtLeast(*m_clients[size_t(i)], 14) : QByteArray();
            QCOMPARE(got, i < targets ? QByteArray("to the counted") : QByteArray());
        }
        QTest::qWait(20);
        for (int i = targets; i < 3; ++i)
            QCOMPARE(m_clients[size_t(i)]->readAll(), QByteArray());
    }

    // A message sent while a long send goes out on the same connections follows it whole,
    // never among its bytes, also when it is sent to one connection only.
    void messageWaitsForALongSend_data()
    {
        QTest::addColumn<bool>("toOne");
        QTest::newRow("by the route") << false;
        QTest::newRow("to one connection") << true;
    }

    void messageWaitsForALongSend()
    {
        QFETCH(bool, toOne);
        serve(2);
        if (QTest::currentTestFailed())
            return;
        choose(true);
        const qint64 size = 8 * 1024 * 1024 + 3;
        const Route route = m_session->route();
        m_session->stream(route, std::make_unique<PatternSource>(size), record());
        QVERIFY(m_session->isSending());
        if (toOne)
            m_session->sendTo(m_session->ss()->Connections(1), QByteArray("HELLO"), record());
        else
            m_session->send(QByteArray("HELLO"), record());
        QVERIFY(m_outcomes.isEmpty());

        const QByteArray expected = patternOf(size);
        for (int i = 0; i < 2; ++i) {
            const bool gets = !toOne || i == 1;
            const QByteArray got = readAtLeast(*m_clients[size_t(i)], size + (gets ? 5 : 0));
            QCOMPARE(got.size(), size + (gets ? 5 : 0));
            QVERIFY(got.left(size) == expected);
            QCOMPARE(got.mid(size), gets ? QByteArray("HELLO") : QByteArray());
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_outcomes.size(), 2, WaitMs);
        QCOMPARE(m_outcomes[0].size, quint64(size));
        QCOMPARE(m_outcomes[0].sent, quint64(size));
        QVERIFY(m_outcomes[0].shortfalls.empty());
        QCOMPARE(m_outcomes[1].size, 5u);
        QVERIFY(!m_session->isSending());
    }

    // A connection that leaves in the middle of a long send is reported with what it got; the
    // others get all of it.
    void connectionThatLeavesIsReported()
    {
        serve(2);
        if (QTest::currentTestFailed())
            return;
        choose(true);
        const qint64 size = 64 * 1024 * 1024;
        quint64 progress = 0;
        m_session->stream(m_session->route(), std::make_unique<PatternSource>(size), record(),
                          [&progress](quint64 sent) { progress = sent; });
        // The second client reads nothing, so the send waits for it; then it goes.
        QByteArray first;
        QVERIFY(QTest::qWaitFor(
            [&] {
                first += m_clients[0]->readAll();
                return progress >= 2 * 1024 * 1024 && first.size() >= qsizetype(progress) / 2;
            },
            WaitMs));
        const std::string leaving = "127.0.0.1:" + std::to_string(m_clients[1]->localPort());
        m_clients[1]->abort();
        first += readAtLeast(*m_clients[0], size - first.size());
        QCOMPARE(first.size(), size);
        QVERIFY(first == patternOf(size));
        QTRY_COMPARE_WITH_TIMEOUT(m_outcomes.size(), 1, WaitMs);
        const SendOutcome &outcome = m_outcomes[0];
        QVERIFY(!outcome.failed());
        QCOMPARE(outcome.shortfalls.size(), 1u);
        QCOMPARE(outcome.shortfalls[0].peer, leaving);
        QVERIFY(outcome.shortfalls[0].sent < quint64(size));
        QCOMPARE(outcome.shortfalls[0].sent + outcome.shortfalls[0].missing, quint64(size));
    }

    void cancelledLongSendReportsWhatEachGot()
    {
        serve(1);
        if (QTest::currentTestFailed())
            return;
        choose(true);
        const qint64 size = 256 * 1024 * 1024;
        const quint64 id =
            m_session->stream(m_session->route(), std::make_unique<PatternSource>(size), record());
        QTest::qWait(50); // the client reads nothing: the send stalls
        QVERIFY(m_session->cancel(id));
        QCOMPARE(m_outcomes.size(), 1);
        QVERIFY(m_outcomes[0].cancelled);
        QCOMPARE(m_outcomes[0].shortfalls.size(), 1u);
        QCOMPARE(m_outcomes[0].shortfalls[0].sent + m_outcomes[0].shortfalls[0].missing,
                 quint64(size));
        QVERIFY(!m_session->isSending());
        QVERIFY(!m_session->cancel(id));
    }

    // A send to one UDP destination, whatever the window has chosen; the endpoint's checks and
    // messages, the host quoted as typed.
    void sendToAUdpDestination_data()
    {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("error");
        QTest::newRow("a numeric address") << QByteArray("127.0.0.1") << QString() << QString();
        QTest::newRow("a host too short to count")
            << QByteArray("1.2") << QString() << QString::fromUtf8("Укажите хост назначения");
        QTest::newRow("a name, quoted as typed")
            << QByteArray("\xE8\xEC\xFF.ru") << QString::fromUtf8("имя.ru")
            << QString::fromUtf8("\"имя.ru\" не является IP-адресом");
    }

    void sendToAUdpDestination()
    {
        QFETCH(QByteArray, host);
        QFETCH(QString, typed);
        QFETCH(QString, error);
        testpeers::LoopbackUdp peer;
        QVERIFY(peer.valid());
        m_session->setEndpoint(std::make_unique<TUDP>());
        choose(true);
        QSignalSpy finished(m_session.get(), &Session::sendFinished);
        const Route::Destination to{host.toStdString(),
                                    typed.isEmpty() ? host.toStdString() : typed.toStdString(),
                                    peer.port(),
                                    {}};
        m_session->sendTo(to, QByteArray(9000, 'u'), record());
        if (error.isEmpty()) {
            QCOMPARE(peer.receiveRunning(WaitMs).size(), 8100);
            QCOMPARE(peer.receiveRunning(WaitMs).size(), 900);
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_outcomes.size(), 1, WaitMs);
        QCOMPARE(QString::fromStdString(m_outcomes[0].error), error);
        QCOMPARE(finished.size(), 1);
        // The endpoint's defaults are those of the last send.
        QCOMPARE(m_session->udp()->Host, host.toStdString());
        QCOMPARE(m_session->udp()->Port, int32_t(peer.port()));
    }

    // A reply goes to the sender's address as it is, paced like any UDP send, and leaves the
    // endpoint's defaults (the connection row's destination) alone.
    void sendToAnAddressAsItIs()
    {
        testpeers::LoopbackUdp peer;
        QVERIFY(peer.valid());
        m_session->setEndpoint(std::make_unique<TUDP>());
        m_session->udp()->Host = "10.1.2.3";
        m_session->udp()->Port = 9;
        m_session->sendTo(Route::Destination::to(PeerAddress::ipv4(INADDR_LOOPBACK, peer.port())),
                          QByteArray(8100 + 1, 'r'), record());
        QCOMPARE(peer.receiveRunning(WaitMs).size(), 8100);
        QCOMPARE(peer.receiveRunning(WaitMs), QByteArray("r"));
        QTRY_COMPARE_WITH_TIMEOUT(m_outcomes.size(), 1, WaitMs);
        QVERIFY(!m_outcomes[0].failed());
        QCOMPARE(m_session->udp()->Host, std::string("10.1.2.3"));
        QCOMPARE(m_session->udp()->Port, 9);
    }
};

QTEST_GUILESS_MAIN(TestSession)
#include "test_session.moc"
