#include "peers.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <thread>

using namespace stress;

namespace {

// Gives 0 when the form does not listen: no endpoint, no listener, or a listener whose socket is
// already invalid. The tests start listening with port 0 in the field, so asking the socket itself
// is how they learn which port the system chose.
quint16 listeningPort(TForm1 &form)
{
    TUDP *udp = form.endpoint();
    if (!udp || !udp->Listener || udp->Listener->Socket == INVALID_SOCKET)
        return 0;
    return localPort(udp->Listener->Socket);
}

// The result of the send is ignored on purpose: UDP promises no delivery, and while listening
// restarts there may be nobody at the port. A size of 0 still sends a real datagram, only without
// content.
void sendDatagram(int fd, quint16 port, const char *data, size_t size)
{
    const sockaddr_in to = loopbackAddress(port);
    ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

// The input box's text for many bytes: short lines, as a user would paste them.
QString linesOf64(const QString &unit, int units)
{
    QString text;
    // Counts one line break for every 64 characters, so that a text of a mebibyte is built without
    // moving it again and again.
    text.reserve(units * unit.size() + units * unit.size() / 64 + 1);
    for (int i = 0; i < units; ++i) {
        text += unit;
        // A full line takes 64 characters and its break, so the size modulo 65 is the column. With
        // a unit of 8 characters the eighth unit gives 64, the break 65, and the next line is full
        // at 129, which is 64 again. The unit's length must divide 64, or the column can step over
        // 64 and the break is missed.
        if (text.size() % 65 == 64)
            text += QLatin1Char('\n');
    }
    return text;
}

enum class Running { ClientConnecting, ServerWithClients, UdpListening };

} // namespace

// QTest::addColumn and QFETCH carry the value in a QVariant, which needs the type declared. The
// macro specializes a Qt template and therefore has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Running)

class StressWindow : public QObject
{
    Q_OBJECT

    int m_baseFds = 0;
    // Taken once in initTestCase together with m_baseFds. Until then both are 0, a level that a
    // running process cannot get back to.
    int m_baseThreads = 0;

    bool backToBaseline() { return backTo(m_baseFds, m_baseThreads); }
    // Compares with "at most", since a count may also drop below its start when something older
    // goes away; only growth means that something was left behind. Threads and sockets may end a
    // little after their window, hence the wait of up to 20 seconds.
    static bool backTo(int fds, int threads)
    {
        return spinUntil([&] { return openDescriptors() <= fds && runningThreads() <= threads; },
                         20000);
    }

private slots:
    // QtTest calls this once before the first test. The descriptor limit is raised first, then one
    // window is shown and destroyed, and only after that are the two counts taken.
    void initTestCase()
    {
        raiseDescriptorLimit();
        // Whatever Qt sets up once for the first window stays; count from after it.
        {
            DialogRecorder quiet;
            TForm1 warmUp;
            warmUp.show();
            QVERIFY(QTest::qWaitForWindowExposed(&warmUp));
        }
        // The condition never holds, so this is a plain pause of 200 ms in which threads and
        // descriptors of the destroyed window can go before they are counted.
        spinUntil([] { return false; }, 200);
        m_baseFds = openDescriptors();
        m_baseThreads = runningThreads();
    }

    // Datagrams of every size while listening stops and starts again and again.
    void udpFloodWhileListeningRestarts()
    {
        DialogRecorder dialogs;
        auto form = std::make_unique<TForm1>();
        form->rbUDP->setChecked(true);
        setPort(*form, 0);
        form->ActiveCb->setChecked(true);
        // Atomic because the flood thread reads it while this thread stores a new port after each
        // restart. Between the two the flood may still aim at the old port, which does no harm.
        std::atomic<quint16> port{listeningPort(*form)};
        QVERIFY2(port != 0, "UDP listening did not start");

        std::atomic<bool> stop{false};
        std::atomic<long> sent{0};
        std::thread flood([&] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            std::string block(DatagramSize, 'u');
            while (!stop.load()) {
                // Sizes run 1, 8, 15 and so on up to DatagramSize at most, so no datagram here is
                // over-long and none may end listening. The stop flag is looked at before each
                // send, so that join does not wait for a whole round.
                for (size_t size = 1; size <= block.size() && !stop.load(); size += 7) {
                    sendDatagram(fd, port.load(), block.data(), size);
                    sent.fetch_add(1);
                }
            }
            ::close(fd);
        });
        constexpr int Restarts = 40;
        for (int i = 0; i < Restarts; ++i) {
            // Gives the form 40 ms under the flood, so that each stop meets a receiver that is
            // busy with datagrams.
            spinUntil([] { return false; }, 40);
            form->ActiveCb->setChecked(false);
            form->ActiveCb->setChecked(true);
            // The field still says 0, so the system may choose a different port at every restart;
            // without this store the flood would miss the new socket.
            port = listeningPort(*form);
            QVERIFY2(port != 0, qPrintable(QStringLiteral("restart %1 did not listen: %2")
                                               .arg(i)
                                               .arg(dialogs.shown.join(QLatin1Char('|')))));
        }
        // The window goes while datagrams still pour in; nothing may reach it afterwards.
        form.reset();
        // The flood ends only after the window is gone. It must be joined before the counts are
        // compared, because its own thread and descriptor are part of them.
        stop = true;
        flood.join();
        QVERIFY2(backToBaseline(),
                 qPrintable(QStringLiteral("descriptors %1 (before %2), threads %3 (before %4)")
                                .arg(openDescriptors())
                                .arg(m_baseFds)
                                .arg(runningThreads())
                                .arg(m_baseThreads)));
        QVERIFY(dialogs.shown.isEmpty());
        qInfo("%ld datagrams sent during %d restarts", sent.load(), Restarts);
    }

    void longAndEmptyDatagrams()
    {
        DialogRecorder dialogs;
        TForm1 form;
        form.rbUDP->setChecked(true);
        setPort(form, 0);
        form.ActiveCb->setChecked(true);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // An empty datagram shows nothing; the next one shows as usual.
        sendDatagram(fd, listeningPort(form), "", 0);
        sendDatagram(fd, listeningPort(form), "after", 5);
        QVERIFY(spinUntil([&] { return form.Memo1->lineCount() >= 2; }, 10000));
        const QStringList content = linesOf(form.Memo1);
        QCOMPARE(content.size(), 2);
        QVERIFY(content[0].startsWith(QStringLiteral("UDPClient 127.0.0.1:")));
        QCOMPARE(content[1], QStringLiteral("after"));
        // Datagrams longer than a sent one, up to the largest UDP carries, show whole as one
        // entry each, and listening goes on.
        for (const std::size_t size : {std::size_t(DatagramSize + 1), std::size_t(65000)}) {
            const int before = form.Memo1->lineCount();
            const std::string big(size, 'b');
            sendDatagram(fd, listeningPort(form), big.data(), big.size());
            QVERIFY2(spinUntil([&] { return form.Memo1->lineCount() >= before + 2; }, 10000),
                     "a long datagram was not shown");
            QVERIFY(form.ActiveCb->isChecked());
            QCOMPARE(linesOf(form.Memo1).last(), QString::fromStdString(big));
        }
        QVERIFY(linesOf(form.Memo2).isEmpty());
        ::close(fd);
        QVERIFY(dialogs.shown.isEmpty());
    }

    void destroyingTheWindowWhileSomethingRuns_data()
    {
        QTest::addColumn<Running>("running");
        QTest::newRow("the client is still connecting") << Running::ClientConnecting;
        QTest::newRow("the server has clients") << Running::ServerWithClients;
        QTest::newRow("UDP listens") << Running::UdpListening;
    }

    // Starts one of three activities, destroys the window in the middle of it, and then lets the
    // event loop turn so that anything still aimed at the window would arrive.
    void destroyingTheWindowWhileSomethingRuns()
    {
        QFETCH(Running, running);
        // Qt's host-name look-up threads of an earlier row may still idle in their pool.
        const int fds = openDescriptors();
        const int threads = runningThreads();
        DialogRecorder dialogs;
        auto listener = std::make_unique<Listener>();
        Listener &server = *listener;
        std::vector<std::unique_ptr<Peer>> peers;
        {
            // The window lives only inside this block and is destroyed at its end. The listener
            // and the peers are declared outside, because they must outlive it to see how their
            // connections end.
            auto form = std::make_unique<TForm1>();
            form->show();
            switch (running) {
            case Running::ClientConnecting:
                setPort(*form, server.port());
                form->ActiveCb->setChecked(true); // the look-up has not even answered yet
                break;
            case Running::ServerWithClients: {
                form->Srb->setChecked(true);
                setPort(*form, 0);
                form->ActiveCb->setChecked(true);
                for (int i = 0; i < 20; ++i) {
                    peers.push_back(Peer::connectTo(form->ss->LocalPort()));
                    // Each client is awaited before the next one connects, so the count goes 1, 2,
                    // 3 up to 20 and all of them are accepted when the window goes.
                    QVERIFY(
                        spinUntil([&] { return form->ss->ActiveConnections() == i + 1; }, 10000));
                    peers.back()->send(std::string(1000, 'p'));
                }
                break;
            }
            case Running::UdpListening:
                form->rbUDP->setChecked(true);
                setPort(*form, 0);
                form->ActiveCb->setChecked(true);
                QVERIFY(listeningPort(*form) != 0);
                break;
            }
        }
        // Late answers of the look-up, the peers and the receive thread find no window.
        spinUntil([] { return false; }, 300,
                  [&] {
                      for (auto &p : peers)
                          p->pump();
                  });
        // Both endings count: a socket closed while some of the 1000 bytes from its peer are still
        // unread sends a reset instead of an orderly end. In the other two rows the list is empty.
        for (auto &p : peers)
            QVERIFY2(
                spinUntil([&] { return p->sawEnd() || p->sawReset(); }, 10000, [&] { p->pump(); }),
                "a client of the destroyed server was never disconnected");
        peers.clear();
        listener.reset();
        QVERIFY(dialogs.shown.isEmpty());
        // Only the UDP row is compared, since idle look-up threads may blur the counts of the
        // others. The peers and the listener were released just before, because fds was counted
        // before they existed.
        if (running == Running::UdpListening)
            QVERIFY2(backTo(fds, threads), "the receive thread or its socket outlived the window");
    }

    // The window's client keeps answering while its server never reads, sends or closes.
    void clientOfAServerThatNeverAnswers()
    {
        DialogRecorder dialogs;
        Listener server;
        TForm1 form;
        form.show();
        setPort(form, server.port());
        form.ActiveCb->setChecked(true);
        std::unique_ptr<Peer> silent;
        // accept gives nothing until a connection waits, so it is asked again on each round; once
        // silent is set, the left side of the "or" keeps it from being asked for a second one.
        QVERIFY(spinUntil(
            [&] { return (silent || (silent = server.accept())) && form.cs->Active(); }, 10000));

        int ticks = 0;
        QTimer heartbeat;
        // Counts turns of the event loop: at 10 ms each, the 300 ms below leave room for about 30.
        // One is enough, so a slow machine passes, while a send that blocked the loop would leave
        // 0.
        QObject::connect(&heartbeat, &QTimer::timeout, [&] { ++ticks; });
        heartbeat.start(10);
        const QString mebibyte = linesOf64(QStringLiteral("silence "), 128 * 1024);
        for (int i = 0; i < 3; ++i)
            typeAndSend(form, mebibyte);
        spinUntil([] { return false; }, 300);
        QVERIFY2(ticks > 0, "the event loop stopped turning while sends were queued");
        QVERIFY(form.cs->Active());

        form.ActiveCb->setChecked(false);
        QVERIFY(!form.cs->Active());
        // The 19 characters are the fixed part of the line; what follows names the server and is
        // not compared.
        QCOMPARE(linesOf(form.Memo2).last().left(19), QStringLiteral("Disconnected from: "));
        QVERIFY(dialogs.shown.isEmpty());
    }

    // Host texts that the client refuses without asking anyone but this machine.
    void clientHostFieldBadInput_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("an empty host") << QString();
        QTest::newRow("a name longer than any DNS label") << QString(300, QLatin1Char('a'));
        QTest::newRow("an IPv6 address whose scope names no interface")
            << QStringLiteral("fe80::1%drelmon-no-if");
    }

    void clientHostFieldBadInput()
    {
        QFETCH(QString, host);
        DialogRecorder dialogs;
        TForm1 form;
        form.Iped->setText(host);
        setPort(form, 9);
        form.ActiveCb->setChecked(true);
        QVERIFY2(spinUntil([&] { return !form.ActiveCb->isChecked(); }, 20000),
                 "the attempt never ended");
        // Exactly the connection lines; why is in the Log's details.
        const QStringList log = linesOf(form.Memo2);
        QCOMPARE(log, (QStringList{QStringLiteral("Error connecting to:  ()"),
                                   QStringLiteral("Disconnected from:  ()")}));
        QVERIFY(dialogs.shown.isEmpty());
    }

    // UDP takes only numeric IPv4 and IPv6 addresses, so every other host text is refused at
    // once.
    void udpHostFieldBadInput_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("message");
        const QString notAnAddress = QString::fromUtf8(" не является IP-адресом");
        QTest::newRow("spaces only")
            << QStringLiteral("   ") << QString::fromUtf8("Укажите хост назначения");
        QTest::newRow("spaces around an address") << QStringLiteral(" 127.0.0.1 ") << notAnAddress;
        QTest::newRow("a very long name") << QString(5000, QLatin1Char('n')) << notAnAddress;
        QTest::newRow("non-ASCII text") << QString::fromUtf8("сервер.пример") << notAnAddress;
        QTest::newRow("an IPv6 address with a port") << QStringLiteral("[::1]:9") << notAnAddress;
        QTest::newRow("an IPv6 address with a scope the machine has not")
            << QStringLiteral("fe80::1%nosuchif0") << notAnAddress;
        QTest::newRow("a name that does not resolve")
            << QStringLiteral("no-such-host.invalid") << notAnAddress;
    }

    void udpHostFieldBadInput()
    {
        QFETCH(QString, host);
        QFETCH(QString, message);
        DialogRecorder dialogs;
        TForm1 form;
        form.rbUDP->setChecked(true);
        form.Iped->setText(host);
        setPort(form, 9);
        // Something to send, so that the host is the only thing left to refuse.
        form.Memo3->setPlainText(QStringLiteral("x"));
        // The handler is called directly instead of by a click, so it runs inside guarded; the
        // refusal is then expected as exactly one dialog.
        drelmon::guarded([&] { form.SpeedButton1Click(form.SpeedButton1); });
        QCOMPARE(dialogs.shown.size(), 1);
        QVERIFY2(dialogs.shown[0].contains(message), qPrintable(dialogs.shown[0]));
    }

    void portFieldBadInput_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::newRow("an emptied field") << QString();
        QTest::newRow("pasted text") << QStringLiteral("port seven");
        QTest::newRow("a number out of range") << QStringLiteral("9999999999999");
        QTest::newRow("a negative number") << QStringLiteral("-5");
    }

    // Whatever the field holds, the server starts on a port in range and the window goes on.
    void portFieldBadInput()
    {
        QFETCH(QString, typed);
        DialogRecorder dialogs;
        TForm1 form;
        form.Srb->setChecked(true);
        setPort(form, 0);
        // Writes into the spin box's inner line edit, because setText on a QLineEdit does not ask
        // the validator that would stop such keys. The value was set to 0 before, so a text
        // without a usable number can fall back to it.
        form.Ported->findChild<QLineEdit *>()->setText(typed);
        const int port = form.portValue();
        QVERIFY2(port >= 0 && port <= 65535, qPrintable(QString::number(port)));
        // Any other port might be taken or need privileges, so only 0, where the system picks a
        // free one, is really opened.
        if (port != 0)
            return; // a value the field itself mended into range: nothing more to try safely
        form.ActiveCb->setChecked(true);
        QVERIFY(form.ss->Active());
        QCOMPARE(linesOf(form.Memo2), QStringList{QStringLiteral("Server listening...")});
        QVERIFY(dialogs.shown.isEmpty());
    }

    void tenMebibytesOfHexInput()
    {
        DialogRecorder dialogs;
        Listener server;
        TForm1 form;
        setPort(form, server.port());
        form.ActiveCb->setChecked(true);
        std::unique_ptr<Peer> peer;
        QVERIFY(spinUntil([&] { return (peer || (peer = server.accept())) && form.cs->Active(); },
                          10000));
        form.WHexRb->setChecked(true);
        // 10 MiB typed as lines of 21 pairs; each line break is sent as CR LF, which is one
        // more pair, of value 0.
        const QString line = QStringLiteral("4A ").repeated(21) + QLatin1Char('\n');
        // A line is 21 times 3 characters and a break, 64 in all, so this gives 163840 lines. At
        // 22 bytes each the peer must receive 3604480 bytes.
        const int lines = 10 * 1024 * 1024 / int(line.size());
        typeAndSend(form, line.repeated(lines));
        std::string expected;
        for (int i = 0; i < lines; ++i)
            expected += std::string(21, '\x4A') + std::string(1, '\0');
        const size_t pairs = expected.size();
        // The peer reads only when it is pumped, so the pump runs along with the wait; otherwise
        // the sending side would fill its buffers and stop.
        QVERIFY2(
            spinUntil([&] { return peer->received().size() >= pairs; }, 60000,
                      [&] { peer->pump(); }),
            qPrintable(
                QStringLiteral("%1 of %2 bytes arrived").arg(peer->received().size()).arg(pairs)));
        QVERIFY(peer->received() == expected);
        QVERIFY(dialogs.shown.isEmpty());
    }

    void decimalRowBadInput_data()
    {
        QTest::addColumn<QString>("dec");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("wholeField");
        QString many;
        // The groups run from 32 to 121 and start over after 90 of them, which makes texts of two
        // and of three digits.
        for (int i = 0; i < 100000; ++i)
            many += QString::number(32 + i % 90) + QLatin1Char(' ');
        QTest::newRow("100 000 groups") << many << QString() << true;
        // One more than the largest signed 64-bit integer, so the conversion itself has to refuse
        // it.
        QTest::newRow("2 to the 63rd")
            << QStringLiteral("9223372036854775808")
            << QStringLiteral("'9223372036854775808' is not a valid integer value") << false;
        QTest::newRow("2 to the 63rd after a valid group")
            << QStringLiteral("65 9223372036854775808 66")
            << QStringLiteral("'9223372036854775808' is not a valid integer value") << false;
    }

    void decimalRowBadInput()
    {
        QFETCH(QString, dec);
        QFETCH(QString, message);
        QFETCH(bool, wholeField);
        DialogRecorder dialogs;
        TForm1 form;
        form.DecTrEd->setText(dec);
        form.SpeedButton5->click();
        // The field holds the whole text, and every group is converted.
        QCOMPARE(form.DecTrEd->text(), dec);
        // Every converted group ends in one space, so spaces count groups. In the failing rows at
        // most the "65" before the bad group may have been converted, and the "66" after it must
        // not be.
        if (wholeField)
            QCOMPARE(form.HexTrEd->text().count(QLatin1Char(' ')),
                     form.DecTrEd->text().split(QLatin1Char(' '), Qt::SkipEmptyParts).size());
        else
            QVERIFY(form.HexTrEd->text().count(QLatin1Char(' ')) <= 1);
        QCOMPARE(dialogs.shown.size(), message.isEmpty() ? 0 : 1);
        if (!message.isEmpty())
            QVERIFY2(dialogs.shown[0].startsWith(message), qPrintable(dialogs.shown[0]));
    }
};

QTEST_MAIN(StressWindow)
#include "stress_window.moc"
