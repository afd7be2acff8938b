#include "contentview.h"
#include "dialogrecorder.h"
#include "loopbackudp.h"
#include "mainwindow.h"
#include "outputmemo.h"
#include "sendpreviewer.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>

#include <QAction>
#include <QDateTime>
#include <QLabel>

#include <chrono>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using testpeers::localPort;
using testpeers::LoopbackUdp;

Q_DECLARE_METATYPE(LoopbackUdp::Family)

namespace {

QStringList contentLines(const TForm1 &form)
{
    const QString text = form.Memo1->text();
    // Splitting an empty string gives one empty line, so an empty area is mapped to an empty list.
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

// UDP chosen and listening on a port the system picks.
bool listenOnAnyPort(TForm1 &form)
{
    if (!form.endpoint())
        return false;
    form.rbUDP->click();
    form.Ported->setValue(0);
    form.ActiveCb->click();
    return form.endpoint()->IsListening();
}

} // namespace

// A request from the window to an echo peer on loopback: the peer answers to the port the
// request came from, the sending socket's, and the window shows the answer in the Content area
// like any received datagram, headed by the peer's address.
class UdpRepliesTest : public QObject
{
    Q_OBJECT

    std::optional<DialogRecorder> m_dialogs;

private slots:
    void init() { m_dialogs.emplace(); }
    void cleanup() { m_dialogs.reset(); }

    void replyToASendIsShown_data()
    {
        QTest::addColumn<LoopbackUdp::Family>("family");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("listening");
        QTest::addColumn<bool>("hex");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("header");
        const auto v4 = LoopbackUdp::Family::IPv4;
        const auto v6 = LoopbackUdp::Family::IPv6;
        const QString hexPong = QStringLiteral("70 6F 6E 67") +
                                QString(12 * 3 + 2, QLatin1Char(' ')) + QStringLiteral("pong");
        QTest::newRow("a reply is shown as text while the window does not listen")
            << v4 << QStringLiteral("127.0.0.1") << false << false << QStringLiteral("pong")
            << QStringLiteral("UDPClient 127.0.0.1:%1");
        QTest::newRow("a reply is shown as a hex dump while the window listens elsewhere")
            << v4 << QStringLiteral("127.0.0.1") << true << true << hexPong
            << QStringLiteral("UDPClient 127.0.0.1:%1");
        QTest::newRow("a reply to a send to ::1 is headed by the peer in brackets")
            << v6 << QStringLiteral("::1") << false << false << QStringLiteral("pong")
            << QStringLiteral("UDPClient [::1]:%1");
        QTest::newRow("a reply to a send to [::1] while the window listens, as a hex dump")
            << v6 << QStringLiteral("[::1]") << true << true << hexPong
            << QStringLiteral("UDPClient [::1]:%1");
    }

    void replyToASendIsShown()
    {
        QFETCH(LoopbackUdp::Family, family);
        QFETCH(QString, host);
        QFETCH(bool, listening);
        QFETCH(bool, hex);
        QFETCH(QString, shown);
        QFETCH(QString, header);

        LoopbackUdp echo(family);
        if (family == LoopbackUdp::Family::IPv6 && !echo.valid())
            QSKIP("SKIP: ::1 cannot be bound on this machine");
        QVERIFY2(echo.port() != 0, "the echo peer could not be bound on loopback");
        TForm1 form;
        QVERIFY2(form.endpoint(), "the window has no UDP endpoint");
        form.rbUDP->click();
        if (hex)
            form.Rhexrb->click();
        form.Iped->setText(host);
        if (listening) {
            form.Ported->setValue(0);
            form.ActiveCb->click();
            QVERIFY(form.endpoint()->IsListening());
        }

        form.Ported->setValue(echo.port());
        form.Memo3->setPlainText(QStringLiteral("ping"));
        form.SpeedButton1->click();
        QCOMPARE(echo.receive(5000), QByteArray("ping"));
        echo.sendTo(localPort(form.endpoint()->Socket), QByteArray("pong"));

        const QStringList expected{header.arg(echo.port()), shown};
        QTRY_COMPARE(contentLines(form), expected);
        QTest::qWait(50);
        QCOMPARE(contentLines(form), expected);
        QVERIFY2(m_dialogs->shown.isEmpty(), qPrintable(m_dialogs->shown.join(QLatin1Char('\n'))));
        QCOMPARE(form.endpoint()->IsListening(), listening);
    }

    void datagramsOfAnySizeAreShownWhole_data()
    {
        QTest::addColumn<LoopbackUdp::Family>("family");
        QTest::addColumn<bool>("asReplies");
        QTest::addColumn<QString>("peerText");
        const auto v4 = LoopbackUdp::Family::IPv4;
        const auto v6 = LoopbackUdp::Family::IPv6;
        QTest::newRow("to the listening port from 127.0.0.1")
            << v4 << false << QStringLiteral("127.0.0.1:%1");
        QTest::newRow("to the listening port from ::1")
            << v6 << false << QStringLiteral("[::1]:%1");
        QTest::newRow("as replies from 127.0.0.1") << v4 << true << QStringLiteral("127.0.0.1:%1");
        QTest::newRow("as replies from ::1") << v6 << true << QStringLiteral("[::1]:%1");
    }

    // A datagram longer than the ones the window sends, between two short ones: all three show
    // whole and in order, each headed by its peer, and listening goes on.
    void datagramsOfAnySizeAreShownWhole()
    {
        QFETCH(LoopbackUdp::Family, family);
        QFETCH(bool, asReplies);
        QFETCH(QString, peerText);

        LoopbackUdp peer(family);
        if (family == LoopbackUdp::Family::IPv6 && !peer.valid())
            QSKIP("SKIP: ::1 cannot be bound on this machine");
        QVERIFY2(peer.valid(), "the peer could not be bound on loopback");
        TForm1 form;
        QVERIFY2(listenOnAnyPort(form), "the window did not listen");

        const quint16 to = asReplies ? localPort(form.endpoint()->Socket)
                                     : localPort(form.endpoint()->Listener->Socket);
        QByteArray large(9000, '\0');
        for (int i = 0; i < large.size(); ++i)
            large[i] = char('a' + i % 26);
        QVERIFY(peer.sendTo(to, "before"));
        QVERIFY(peer.sendTo(to, large));
        QVERIFY(peer.sendTo(to, "after"));

        const QString header = QStringLiteral("UDPClient ") + peerText.arg(peer.port());
        const QStringList expected{header, QStringLiteral("before"),
                                   header, QString::fromLatin1(large),
                                   header, QStringLiteral("after")};
        QTRY_COMPARE(contentLines(form), expected);
        QVERIFY(form.ActiveCb->isChecked());
        QVERIFY(form.endpoint()->IsListening());
        QCOMPARE(form.Memo2->toPlainText(), QString());
        QVERIFY2(m_dialogs->shown.isEmpty(), qPrintable(m_dialogs->shown.join(QLatin1Char('\n'))));
    }

    void sendToIPv6IsPreviewedAndEchoedAsSent_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("where");
        QTest::addColumn<QByteArray>("echoPeer");
        QTest::newRow("::1 is written in brackets and goes out")
            << QStringLiteral("::1") << QStringLiteral("5 bytes to [::1]:%1 over UDP, 1 datagram")
            << QByteArray("sent");
        QTest::newRow("[::1] as typed goes out too")
            << QStringLiteral("[::1]") << QStringLiteral("5 bytes to [::1]:%1 over UDP, 1 datagram")
            << QByteArray("sent");
        QTest::newRow("an IPv4-mapped address is written as IPv4")
            << QStringLiteral("::ffff:127.0.0.1")
            << QStringLiteral("5 bytes to 127.0.0.1:%1 over UDP, 1 datagram") << QByteArray("sent");
        QTest::newRow("a scope this machine has not is no address and is not sent")
            << QStringLiteral("fe80::1%nosuchif0")
            << QStringLiteral("\"fe80::1%nosuchif0\" is not an IP address: Send shows an error")
            << QByteArray("not sent");
    }

    // The preview and the echo ask the endpoint's own reading of the host, so what they say is
    // what Send does.
    void sendToIPv6IsPreviewedAndEchoedAsSent()
    {
        QFETCH(QString, host);
        QFETCH(QString, where);
        QFETCH(QByteArray, echoPeer);

        LoopbackUdp peer(LoopbackUdp::Family::IPv6);
        if (!peer.valid())
            QSKIP("SKIP: ::1 cannot be bound on this machine");
        LoopbackUdp peer4;
        QVERIFY2(peer4.valid(), "the peer could not be bound on 127.0.0.1");
        const quint16 port =
            host.contains(QStringLiteral("127.0.0.1")) ? peer4.port() : peer.port();
        TForm1 form;
        QVERIFY2(form.endpoint(), "the window has no UDP endpoint");
        form.rbUDP->click();
        form.CheckBox3->setChecked(true);
        form.ShowSendPreviewAction->setChecked(true);
        form.Iped->setText(host);
        form.Ported->setValue(port);
        form.Memo3->setPlainText(QStringLiteral("hello"));
        QVERIFY(QTest::qWaitFor([&] { return form.sendPreviewer()->isReady(); }, 5000));
        QCOMPARE(form.SendPreview->text(), where.arg(port));

        const bool goes = echoPeer == "sent";
        form.SpeedButton1->click();
        if (goes) {
            const LoopbackUdp &to = port == peer.port() ? peer : peer4;
            QCOMPARE(to.receive(), QByteArray("hello"));
        }
        if (goes) {
            QVERIFY2(m_dialogs->shown.isEmpty(), qPrintable(m_dialogs->shown.join(u'\n')));
        } else {
            QCOMPARE(m_dialogs->shown.size(), 1);
            QVERIFY(m_dialogs->shown.first().contains(QString::fromUtf8("не является IP-адресом")));
        }
        const drelmon::ContentStore &store = form.Memo1->store();
        QCOMPARE(store.endEntry() - store.firstEntry(), std::uint64_t(1));
        const std::string_view echoedBy =
            store.peerText(store.entry(store.firstEntry()).origin.peer);
        QCOMPARE(QByteArray(echoedBy.data(), qsizetype(echoedBy.size())), echoPeer);
    }

    // The time a datagram is shown with is when it reached the machine, not when the window,
    // busy meanwhile, got to it.
    void arrivalTimeIsWhenTheDatagramCame()
    {
        LoopbackUdp peer;
        QVERIFY2(peer.valid(), "the peer could not be bound on 127.0.0.1");
        TForm1 form;
        QVERIFY2(listenOnAnyPort(form), "the window did not listen");

        const qint64 sentMs = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(peer.sendTo(localPort(form.endpoint()->Listener->Socket), "stamped"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        QTRY_COMPARE(contentLines(form).size(), 2);

        const drelmon::ContentStore &store = form.Memo1->store();
        QCOMPARE(store.endEntry() - store.firstEntry(), std::uint64_t(2));
        for (std::uint64_t e = store.firstEntry(); e < store.endEntry(); ++e) {
            const qint64 late = store.entry(e).origin.timeMs - sentMs;
            QVERIFY2(late >= 0 && late <= 10,
                     qPrintable(QStringLiteral("entry %1 is timed %2 ms after the send")
                                    .arg(e - store.firstEntry())
                                    .arg(late)));
        }
    }
};

QTEST_MAIN(UdpRepliesTest)
#include "test_udpreplies.moc"
