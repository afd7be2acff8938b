#include "udpfixtures.h"
#include "udpsocketerror.h"
#include "withoutipv6.h"

#include <QTest>

using namespace udptests;
using testpeers::withoutIPv6Sockets;

namespace {

int familyOf(TSocket socket)
{
    sockaddr_storage own{};
    socklen_t length = sizeof own;
    if (::getsockname(socket, reinterpret_cast<sockaddr *>(&own), &length) != 0)
        return -1;
    return own.ss_family;
}

} // namespace

// On a machine without IPv6 the endpoint and its listener work on IPv4 alone, without an
// error of their own; only a send to an IPv6 address fails, with the system's reason.
class TestUdpWithoutIPv6 : public UdpTestCase
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!withoutIPv6Sockets())
            QSKIP("SKIP: IPv6 sockets cannot be taken away from this process here");
    }

    void listensAndSendsOnIPv4Alone()
    {
        auto events = std::make_shared<Events>();
        TUDP udp;
        QCOMPARE(familyOf(udp.Socket), int(AF_INET));
        attach(udp, events);
        QVERIFY(udp.Listen());
        QCOMPARE(familyOf(udp.Listener->Socket), int(AF_INET));

        udp.Host = "127.0.0.1";
        udp.Port = localPort(udp.Listener->Socket);
        udp.SendString("hello");
        QTRY_VERIFY2_WITH_TIMEOUT(events->received.size() == 1, "the datagram was not delivered",
                                  WaitMs);
        QCOMPARE(events->received.first(), QByteArray("hello"));
        QCOMPARE(events->fromTexts.first(),
                 "127.0.0.1:" + QByteArray::number(localPort(udp.Socket)));
        QVERIFY(events->errors.isEmpty());

        udp.StopListen();
        QTRY_VERIFY2_WITH_TIMEOUT(events->stops == 1, "listening did not stop", WaitMs);
    }

    void sendToIPv6SaysWhy()
    {
        TUDP udp;
        udp.Host = "::1";
        udp.Port = 9;
        QByteArray raised;
        try {
            udp.SendString("x");
        } catch (const std::runtime_error &e) {
            raised = e.what();
        }
        QCOMPARE(raised, fromUtf8("Ошибка при отправке сообщения:\r\n") +
                             QByteArray::fromStdString(drelmon::socketErrorTextFor(EAFNOSUPPORT)));
    }
};

QTEST_GUILESS_MAIN(TestUdpWithoutIPv6)
#include "test_udpwithoutipv6.moc"
