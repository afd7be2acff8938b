#include "udpfixtures.h"

#include <QTest>

#include <cstddef>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

using namespace udptests;

namespace {

#if defined(__x86_64__)
constexpr unsigned ThisArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned ThisArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned ThisArch = 0;
#endif

// Makes every IPv6 socket of this process fail as on a machine whose kernel has no IPv6
// (EAFNOSUPPORT), for all its threads, from now on. False where that cannot be arranged.
bool withoutIPv6Sockets()
{
    if (ThisArch == 0)
        return false;
    sock_filter rules[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ThisArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof rules / sizeof rules[0]), rules};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0)
        return false;
    drelmon::UniqueFd probe(::socket(AF_INET6, SOCK_DGRAM, 0));
    return !probe.valid() && errno == EAFNOSUPPORT;
}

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
