#include "peers.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QFile>
#include <QTextDocument>

#include <map>

using namespace stress;

namespace {

// Printable bytes that the Content area shows one character each in text mode.
std::string textPayload(size_t size)
{
    // 95 characters from 0x20 to 0x7E and 64 from 0xC0 to 0xFF, 159 in all. Control characters
    // must stay out: bytesOfTextEntries() strips every line feed, so one in the payload would be
    // lost in the comparison.
    static const std::string alphabet = [] {
        std::string a;
        for (int c = 0x20; c <= 0x7E; ++c)
            a.push_back(char(c));
        for (int c = 0xC0; c <= 0xFF; ++c)
            a.push_back(char(c));
        return a;
    }();
    std::string bytes(size, '\0');
    // Stepping by 7 visits all 159 characters before repeating, and i / 251 moves the walk on by
    // one every 251 bytes, so a lost or swapped block shows up. Bytes 0 and 159 are both index 0,
    // but byte 318 gives 2226 + 1, which is index 1.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = alphabet[(i * 7 + i / 251) % alphabet.size()];
    return bytes;
}

// Every byte value, in an order that does not repeat every 256 bytes.
std::string binaryPayload(size_t size)
{
    std::string bytes(size, '\0');
    // 131 is odd, so each block of 256 holds every byte value once, and i / 256 shifts the next
    // block by one: byte 0 is 0, byte 1 is 131, byte 256 is 1. The sequence repeats only after
    // 65536 bytes.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 256) & 0xFF);
    return bytes;
}

// Characters held by an area, line breaks not counted.
qint64 charactersShown(ContentView *memo)
{
    // An empty area has no breaks to subtract; without this case the formula below would take away
    // -1 and report one character too many.
    if (memo->lineCount() == 0)
        return 0;
    // N lines are separated by N - 1 breaks: three lines of ten characters count 32, less 2, which
    // gives 30.
    return memo->characterCount() - (memo->lineCount() - 1);
}

// The Content area's text entries joined back into the bytes they show.
std::string bytesOfTextEntries(ContentView *memo)
{
    // Where the area broke its lines does not matter here. The payloads contain no line feed, so
    // each one found was added by the display.
    QString text = memo->text();
    text.remove(QLatin1Char('\n'));
    return drelmon::fromScreen(text).toStdString();
}

// States of this machine's TCP sockets on a local port, from the kernel's table.
QString socketStates(quint16 port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return {};
    std::map<QString, int> counts;
    // The table writes ports as four upper-case hex digits, so 8080 is looked up as ":1F90". Only
    // the local address is matched, which leaves out the clients' own ends, where this port is the
    // remote one.
    const QString local = QStringLiteral(":%1").arg(port, 4, 16, QLatin1Char('0')).toUpper();
    for (const QByteArray &line : table.readAll().split('\n')) {
        // simplified() drops the leading blanks, so field 1 is the local address and field 3 the
        // state, kept as the kernel's hex code. The heading line has no such port and falls
        // through.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && QString::fromLatin1(fields[1]).endsWith(local))
            ++counts[QString::fromLatin1(fields[3])];
    }
    QStringList parts;
    for (const auto &[state, n] : counts)
        parts << QStringLiteral("state %1: %2").arg(state).arg(n);
    return parts.join(QLatin1String(", "));
}

// Vanish happens before the server has accepted the peer; the other kinds act on a connection that
// is already counted.
enum class Misbehaviour { Reset, HalfClose, Vanish, Bulk, Trickle, ResetDuringSend };

} // namespace

// Lets QTest carry the enum in a data column. The macro specialises a Qt template, so it has to
// stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Misbehaviour)

class StressServer : public QObject
{
    Q_OBJECT

    std::unique_ptr<TForm1> m_form;
    std::unique_ptr<DialogRecorder> m_dialogs;

    // The read mode and port are set before ActiveCb is ticked, because ticking it starts the
    // server. Returns the port actually bound, which the peers need since 0 was asked for.
    quint16 startServer(bool hexMode)
    {
        m_form->Srb->setChecked(true);
        (hexMode ? m_form->Rhexrb : m_form->Rtextrb)->setChecked(true);
        setPort(*m_form, 0); // the system picks a free port
        m_form->ActiveCb->setChecked(true);
        return m_form->ss->LocalPort();
    }

    // Connects a few peers at a time, each accepted before the next ones start.
    bool connectPeers(std::vector<std::unique_ptr<Peer>> &peers, int count, quint16 port,
                      const std::function<void(Peer &)> &onAccepted = {})
    {
        for (int i = 0; i < count; ++i) {
            peers.push_back(Peer::connectTo(port));
            if (peers.back()->failed())
                return false;
            // The loop has not turned since connectTo(), so the new peer cannot be in this count
            // yet and one more is the right target. The wait is for equality: a client leaving
            // meanwhile would make it time out.
            const int expected = m_form->ss->ActiveConnections() + 1;
            if (!spinUntil([&] { return m_form->ss->ActiveConnections() == expected; }, 20000))
                return false;
            if (onAccepted)
                onAccepted(*peers.back());
        }
        return true;
    }

private slots:
    void initTestCase() { raiseDescriptorLimit(); }
    // QTest runs init() and cleanup() around every test function and every data row, so each
    // starts with a new window and an empty log. The exact counts of log lines depend on that.
    void init()
    {
        // The recorder exists before the window and outlives it, so dialogs raised while the
        // window is built or torn down are covered too.
        m_dialogs = std::make_unique<DialogRecorder>();
        m_form = std::make_unique<TForm1>();
        m_form->show();
    }
    void cleanup()
    {
        m_form.reset();
        m_dialogs.reset();
    }

    // 500 clients come and go in waves of 100 while the window sends to every counted one.
    void clientsComeAndGoInWavesWhileTheWindowSends()
    {
        const quint16 port = startServer(false);
        QVERIFY2(port != 0, "the server did not start listening");

        // What each living client should have received so far, keyed by address.
        std::map<Peer *, std::string> expected;
        int sends = 0;
        // Payloads are numbered and end in a bar ("send-0|", "send-1|"), so a lost, doubled or
        // reordered send changes the joined text. Clients that have left are null in the vector
        // and are owed nothing.
        auto sendToAll = [&](std::vector<std::unique_ptr<Peer>> &peers) {
            const std::string payload = "send-" + std::to_string(sends++) + "|";
            typeAndSend(*m_form, QString::fromLatin1(payload.c_str()));
            for (auto &p : peers)
                if (p)
                    expected[p.get()] += payload;
        };
        constexpr int Waves = 5;
        constexpr int PerWave = 100;
        for (int wave = 0; wave < Waves; ++wave) {
            std::vector<std::unique_ptr<Peer>> peers;
            for (int batch = 0; batch < PerWave / 10; ++batch) {
                std::vector<std::unique_ptr<Peer>> fresh;
                QVERIFY2(
                    connectPeers(fresh, 10, port),
                    qPrintable(
                        QStringLiteral("wave %1: the server did not accept a client").arg(wave)));
                for (auto &p : fresh) {
                    // Creates an empty entry: a client is owed only what is sent after it has
                    // joined.
                    expected[p.get()];
                    peers.push_back(std::move(p));
                }
                // The window's counter must already include the new batch, or the send that
                // follows would miss some of its clients.
                QCOMPARE(ConnectedClients, uint32_t(peers.size()));
                sendToAll(peers);
            }
            // Every other client leaves first, then the rest; each only after it has read
            // everything sent to it, so that it closes instead of resetting.
            for (int pass = 0; pass < 2; ++pass) {
                for (size_t i = size_t(pass); i < peers.size(); i += 2) {
                    Peer *p = peers[i].get();
                    // Only this client is pumped. What the others were sent waits in their sockets
                    // until their own turn.
                    const bool complete =
                        spinUntil([&] { return p->received().size() >= expected[p].size(); }, 20000,
                                  [p] { p->pump(); });
                    QVERIFY2(complete,
                             qPrintable(QStringLiteral("wave %1: client %2 got %3 of %4 bytes")
                                            .arg(wave)
                                            .arg(i)
                                            .arg(p->received().size())
                                            .arg(expected[p].size())));
                    // The wait ends at "at least" the expected size, so this comparison is what
                    // catches extra bytes.
                    QCOMPARE(p->received(), expected[p]);
                    // Must come before the peer is destroyed: a later Peer may be allocated at the
                    // same address and would inherit the old text.
                    expected.erase(p);
                    peers[i].reset();
                    // With 100 clients the even pass gets here once, at i = 98 with 50 left, and
                    // the odd pass at 9, 19 and so on to 99, with 45, 40 and finally 0 left. The
                    // last send of a wave therefore goes out with no client connected.
                    if (i % 10 == 9 || i + 2 >= peers.size()) {
                        size_t left = 0;
                        for (auto &q : peers)
                            left += q ? 1 : 0;
                        // The server learns of a closed socket only as the loop turns, so the
                        // counter is awaited before the next send.
                        QVERIFY2(spinUntil([&] { return ConnectedClients == left; }, 20000),
                                 qPrintable(QStringLiteral("counter %1, clients still connected %2")
                                                .arg(ConnectedClients)
                                                .arg(left)));
                        QCOMPARE(m_form->ss->ActiveConnections(), int(left));
                        sendToAll(peers);
                    }
                }
            }
        }
        QCOMPARE(ConnectedClients, 0u);
        const QStringList log = linesOf(m_form->Memo2);
        QCOMPARE(countStartingWith(log, QStringLiteral("Client connected: ")), Waves * PerWave);
        QCOMPARE(countStartingWith(log, QStringLiteral("Client DISconnected: ")), Waves * PerWave);
        QCOMPARE(countStartingWith(log, QStringLiteral("Client error ")), 0);
        QVERIFY(m_dialogs->shown.isEmpty());
    }

    void misbehavingPeerLeavesTheServerWorking_data()
    {
        QTest::addColumn<Misbehaviour>("how");
        QTest::newRow("a peer that resets instead of closing") << Misbehaviour::Reset;
        QTest::newRow("a peer that half-closes and keeps reading") << Misbehaviour::HalfClose;
        QTest::newRow("a peer that connects and vanishes") << Misbehaviour::Vanish;
        QTest::newRow("a peer that sends 16 MiB at once") << Misbehaviour::Bulk;
        QTest::newRow("a peer that sends one byte at a time") << Misbehaviour::Trickle;
        QTest::newRow("a peer that resets while the window sends to it")
            << Misbehaviour::ResetDuringSend;
    }

    void misbehavingPeerLeavesTheServerWorking()
    {
        QFETCH(Misbehaviour, how);
        const quint16 port = startServer(false);
        std::vector<std::unique_ptr<Peer>> peers;
        // A well-behaved client that must keep being served, before and after.
        QVERIFY(connectPeers(peers, 1, port));
        // Refers to the Peer itself, not to the vector's element, so it stays valid when the
        // second peer is added and the vector reallocates.
        Peer &bystander = *peers[0];

        // What the Content area must show in the end. It stays empty for Vanish and
        // ResetDuringSend, which skips that comparison.
        std::string sent;
        if (how == Misbehaviour::Vanish) {
            // Gone before the server even turned its loop to accept it.
            auto p = Peer::connectTo(port);
            p->reset();
            // The log is awaited rather than the counter, because the counter reads 1 both before
            // the vanished client is accepted and after it is gone.
            QVERIFY2(spinUntil(
                         [&] {
                             return countStartingWith(linesOf(m_form->Memo2),
                                                      QStringLiteral("Client DISconnected: ")) == 1;
                         },
                         20000),
                     "the vanished client was never reported as gone");
        } else {
            QVERIFY(connectPeers(peers, 1, port));
            Peer &bad = *peers[1];
            switch (how) {
            case Misbehaviour::Reset:
                bad.send("last words");
                // The bytes must be shown before the reset, since a reset can discard data the
                // receiver has not read yet.
                QVERIFY(spinUntil([&] { return m_form->Memo1->lineCount() > 0; }, 20000));
                sent = "last words";
                bad.reset();
                break;
            case Misbehaviour::HalfClose:
                sent = textPayload(100000);
                bad.send(sent);
                // Nothing more can be written after this, so the whole payload has to leave the
                // peer's queue within send() above.
                bad.halfClose();
                // The window is done with it once the peer has said its last; what the
                // peer reads is the end of the stream, not a reset.
                QVERIFY2(spinUntil([&] { return bad.sawEnd() || bad.sawReset(); }, 20000,
                                   [&] { bad.pump(); }),
                         "the half-closed connection was never ended by the server");
                QVERIFY2(!bad.sawReset(),
                         "the server reset a connection that closed only its sending side");
                break;
            case Misbehaviour::Bulk:
                sent = textPayload(16 * 1024 * 1024);
                bad.send(sent);
                // 16 MiB is more than one pump may get rid of, so the peer keeps writing as the
                // window reads. The area must hold all 16777216 characters at once; if it dropped
                // old text, this wait would time out.
                QVERIFY2(spinUntil(
                             [&] {
                                 return bad.unsent() == 0 &&
                                        charactersShown(m_form->Memo1) >= qint64(sent.size());
                             },
                             90000, [&] { bad.pump(); }),
                         qPrintable(QStringLiteral("%1 of %2 bytes shown")
                                        .arg(charactersShown(m_form->Memo1))
                                        .arg(sent.size())));
                bad.closeNow();
                break;
            case Misbehaviour::Trickle:
                sent = textPayload(3000);
                for (char c : sent) {
                    bad.send(std::string(1, c));
                    // Turning the loop after each byte gives the window the chance to read it
                    // alone; otherwise the bytes would pile up in the kernel and arrive in large
                    // pieces.
                    QCoreApplication::processEvents();
                }
                QVERIFY(spinUntil(
                    [&] { return charactersShown(m_form->Memo1) >= qint64(sent.size()); }, 20000));
                bad.closeNow();
                break;
            case Misbehaviour::ResetDuringSend: {
                // The reset is on its way while the window hands the send to every client.
                bad.reset();
                const QString big = QString(60000, QLatin1Char('x'));
                typeAndSend(*m_form, big);
                QVERIFY(spinUntil([&] { return bystander.received().size() >= 60000; }, 20000,
                                  [&] { bystander.pump(); }));
                bystander.send("");
                break;
            }
            // Handled before the switch; listed so that the switch names every value.
            case Misbehaviour::Vanish:
                break;
            }
            QVERIFY2(
                spinUntil(
                    [&] { return ConnectedClients == 1 && m_form->ss->ActiveConnections() == 1; },
                    30000),
                qPrintable(QStringLiteral("counter %1, connections %2")
                               .arg(ConnectedClients)
                               .arg(m_form->ss->ActiveConnections())));
        }
        if (!sent.empty())
            QCOMPARE(bytesOfTextEntries(m_form->Memo1), sent);

        // Still serving: the bystander gets the next send, exactly once.
        const size_t before = bystander.received().size();
        // "still here" is 10 bytes, hence before + 10. Comparing everything from there on also
        // exposes a second copy that has already arrived.
        typeAndSend(*m_form, QStringLiteral("still here"));
        QVERIFY(spinUntil([&] { return bystander.received().size() >= before + 10; }, 20000,
                          [&] { bystander.pump(); }));
        QCOMPARE(bystander.received().substr(before), std::string("still here"));

        // The totals are the same for every kind: the bystander and the bad peer connected, and
        // only the bad one left.
        const QStringList log = linesOf(m_form->Memo2);
        QCOMPARE(countStartingWith(log, QStringLiteral("Client connected: ")), 2);
        QCOMPARE(countStartingWith(log, QStringLiteral("Client DISconnected: ")), 1);
        QCOMPARE(ConnectedClients, 1u);
        QVERIFY2(m_dialogs->shown.isEmpty(), qPrintable(m_dialogs->shown.join(QLatin1Char('|'))));
    }

    // 2000 clients in waves of 500 connect all at once and leave again, half of them by a
    // reset, while the window is still accepting the wave; afterwards nothing is left behind.
    // Run in parallel with other loads, this left connections that no peer held whenever the
    // listening backlog was short (see the server's Backlog).
    void clientStormLeavesNoConnectionBehind()
    {
        const quint16 port = startServer(false);
        constexpr int Waves = 4;
        constexpr int PerWave = 500;
        for (int wave = 0; wave < Waves; ++wave) {
            std::vector<std::unique_ptr<Peer>> peers;
            for (int i = 0; i < PerWave; ++i)
                peers.push_back(Peer::connectTo(port));
            // Until each peer's kernel has connected it, or given up for now.
            spinUntil(
                [&] {
                    // With a zero timeout poll() returns 0 while a connection is still being made,
                    // and nonzero once it is writable or has failed. The outcome of the wait is
                    // ignored on purpose: after 3 seconds the wave ends with whatever state the
                    // peers have reached.
                    for (auto &p : peers) {
                        pollfd pfd{p->fd(), POLLOUT, 0};
                        if (::poll(&pfd, 1, 0) == 0)
                            return false;
                    }
                    return true;
                },
                3000);
            for (size_t i = 0; i < peers.size(); ++i) {
                // Even peers reset and odd ones close, 250 of each per wave. Both leave the
                // descriptor at -1, so destroying the peers does not close it again.
                if (i % 2 == 0)
                    peers[i]->reset();
                else
                    peers[i]->closeNow();
            }
            peers.clear();
        }
        // Kept in a variable so that the log can be counted first and a failure can report where
        // the connections stand.
        const bool drained = spinUntil([&] { return m_form->ss->ActiveConnections() == 0; }, 60000);
        const QStringList log = linesOf(m_form->Memo2);
        const int connected = countStartingWith(log, QStringLiteral("Client connected: "));
        const int gone = countStartingWith(log, QStringLiteral("Client DISconnected: "));
        QVERIFY2(drained, qPrintable(QStringLiteral(
                                         "%1 connections left of %2 accepted, %3 reported gone; %4")
                                         .arg(m_form->ss->ActiveConnections())
                                         .arg(connected)
                                         .arg(gone)
                                         .arg(socketStates(port))));
        // Compared with each other and not with 2000, because a peer that gave up early may never
        // have been accepted.
        QCOMPARE(gone, connected);
        QCOMPARE(ConnectedClients, 0u);
        QVERIFY(m_dialogs->shown.isEmpty());
    }

    // Every byte a peer sends is in the Content area, in both read modes.
    void nothingIsLost_data()
    {
        QTest::addColumn<bool>("hex");
        QTest::addColumn<int>("size");
        QTest::newRow("text mode keeps every one of 4 MiB") << false << 4 * 1024 * 1024;
        // The hex size must be a multiple of 16: 1 MiB gives exactly 65536 full lines, and a
        // partial last line would break the line count checked below.
        QTest::newRow("hex mode keeps every one of 1 MiB") << true << 1024 * 1024;
    }

    void nothingIsLost()
    {
        QFETCH(bool, hex);
        QFETCH(int, size);
        const quint16 port = startServer(hex);
        std::vector<std::unique_ptr<Peer>> peers;
        QVERIFY(connectPeers(peers, 1, port));
        Peer &peer = *peers[0];
        const std::string sent = hex ? binaryPayload(size_t(size)) : textPayload(size_t(size));
        peer.send(sent);
        // Arriving and shown: in hex mode 16 bytes per line, in text mode one character each.
        const qint64 wanted = hex ? qint64(sent.size() / 16) : qint64(sent.size());
        QVERIFY2(spinUntil(
                     [&] {
                         return peer.unsent() == 0 &&
                                (hex ? m_form->Memo1->lineCount()
                                     : charactersShown(m_form->Memo1)) >= wanted;
                     },
                     90000, [&] { peer.pump(); }),
                 "the Content area never showed everything the peer sent");
        peer.closeNow();
        QVERIFY(spinUntil([&] { return ConnectedClients == 0; }, 20000));
        if (hex) {
            // A row is short only where a read step found the peer's bytes run out for the
            // moment (the peer here writes what the socket takes, in pieces of any size).
            const QStringList lines = linesOf(m_form->Memo1);
            QVERIFY(lines.size() >= qsizetype(sent.size() / 16));
            QVERIFY(bytesOfHexLines(lines) == sent);
        } else {
            QVERIFY(bytesOfTextEntries(m_form->Memo1) == sent);
        }
    }
};

// The Q_OBJECT class is defined in this source file, so the generated moc code has to be included
// here, after the class.
QTEST_MAIN(StressServer)
#include "stress_server.moc"
