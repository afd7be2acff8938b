#include "dialogrecorder.h"
#include "mainwindow.h"
#include "outputmemo.h"
#include "rawtcp.h"

#include <QCheckBox>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace testpeers;

namespace {

// The test's own ends of the connections are kept above every limit the test sets, where it
// does not count them: a descriptor opened before the limit was lowered stays usable.
constexpr int ClientDescriptorsFrom = 1024;
constexpr int MostClients = 592;

int logLinesStartingWith(TForm1 &form, const QString &prefix)
{
    int count = 0;
    for (const QString &line : form.Memo2->text().split(QLatin1Char('\n')))
        count += line.startsWith(prefix) ? 1 : 0;
    return count;
}

// A non-blocking client socket, numbered from ClientDescriptorsFrom up; -1 on failure.
int highClientSocket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, ClientDescriptorsFrom);
    ::close(fd);
    return high;
}

} // namespace

// The TCP server at the process's descriptor limit.
class DescriptorLimitTest : public QObject
{
    Q_OBJECT
private slots:
    void serverKeepsRunningAtTheDescriptorLimit_data();
    void serverKeepsRunningAtTheDescriptorLimit();
};

void DescriptorLimitTest::serverKeepsRunningAtTheDescriptorLimit_data()
{
    // above: how far the limit lies above the descriptors the window holds when the burst
    // comes; 0 gives a limit of 512.
    QTest::addColumn<int>("above");
    QTest::addColumn<int>("burst");
    QTest::newRow("a limit far below a burst of clients") << 0 << MostClients;
    // The window holds a few dozen descriptors: a fixed reserve of 32 would accept none here.
    QTest::newRow("a low limit, a few descriptors above those in use") << 16 << 24;
}

void DescriptorLimitTest::serverKeepsRunningAtTheDescriptorLimit()
{
    QFETCH(int, above);
    QFETCH(int, burst);
    const int Clients = burst;
    rlimit original{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &original) == 0);
    const rlim_t needed = ClientDescriptorsFrom + MostClients + 64;
    if (original.rlim_max < needed)
        QSKIP("the hard descriptor limit is too low to hold the test's own client ends");
    auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &original); });
    rlimit raised = original;
    raised.rlim_cur = std::max(original.rlim_cur, needed);
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &raised) == 0);

    DialogRecorder dialogs;
    TForm1 form;
    form.Srb->click();
    form.Ported->setValue(0); // the system picks a free port
    form.ActiveCb->click();
    const quint16 port = form.ss->LocalPort();
    QVERIFY2(port != 0, "the server did not start listening");

    std::vector<int> clients;
    auto closeClients = qScopeGuard([&] {
        for (int fd : clients)
            ::close(fd);
        clients.clear();
    });
    for (int i = 0; i < Clients; ++i) {
        const int fd = highClientSocket();
        QVERIFY2(fd >= 0, strerror(errno));
        clients.push_back(fd);
    }
    const int inUse = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    QVERIFY2(inUse >= 0, strerror(errno));
    ::close(inUse);
    const rlim_t Limit = above == 0 ? 512 : rlim_t(inUse + above);
    QVERIFY2(Limit <= rlim_t(ClientDescriptorsFrom) && rlim_t(inUse) < Limit,
             qPrintable(QStringLiteral("%1 descriptors in use").arg(inUse)));
    rlimit low = raised;
    low.rlim_cur = Limit;
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &low) == 0);
    const int reserve = int(std::min<rlim_t>(32, Limit / 8));

    // Every client at once: the kernel completes each handshake into the listener's queue.
    const sockaddr_in address = loopbackAddress(port);
    for (int fd : clients) {
        const int result =
            ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        QVERIFY2(result == 0 || errno == EINPROGRESS, strerror(errno));
    }
    const QString paused = QStringLiteral("Accepting paused: ");
    QTRY_VERIFY_WITH_TIMEOUT(logLinesStartingWith(form, paused) == 1, PeerWaitMs);
    QTest::qWait(300); // several retries at the limit
    const int accepted = form.ss->ActiveConnections();
    QVERIFY2(accepted > 0 && accepted < Clients, qPrintable(QString::number(accepted)));
    QCOMPARE(logLinesStartingWith(form, QStringLiteral("Client connected: ")), accepted);
    QCOMPARE(logLinesStartingWith(form, paused), 1);
    // The line says why: the reserve, not a shortage the system reported.
    QVERIFY2(form.Memo2->text().contains(
                 QStringLiteral("Accepting paused: %1 of the limit of %2 open files are kept free "
                                "for the program; new clients wait until connections end")
                     .arg(reserve)
                     .arg(Limit)),
             qPrintable(form.Memo2->text().right(300)));
    // Accepting went on up to the reserve.
    // Descriptors stay free for the rest of the program, and accepting went on up to them.
    const int spare = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    QVERIFY2(spare >= 0, strerror(errno));
    ::close(spare);
    QVERIFY2(rlim_t(spare) + rlim_t(reserve) >= Limit,
             qPrintable(QStringLiteral("descriptor %1 free below the reserve").arg(spare)));

    // Once the clients leave, the ones that waited are accepted and end too.
    closeClients.dismiss();
    for (int fd : clients)
        ::close(fd);
    clients.clear();
    QTRY_COMPARE_WITH_TIMEOUT(logLinesStartingWith(form, QStringLiteral("Client connected: ")),
                              Clients, PeerWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(form.ss->ActiveConnections(), 0, PeerWaitMs);
    QCOMPARE(logLinesStartingWith(form, QStringLiteral("Client DISconnected: ")), Clients);

    // And a new client is accepted.
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE_WITH_TIMEOUT(form.ss->ActiveConnections(), 1, PeerWaitMs);
    QCOMPARE(logLinesStartingWith(form, QStringLiteral("Client connected: ")), Clients + 1);
    QVERIFY(form.ActiveCb->isChecked());
    QVERIFY2(dialogs.shown.isEmpty(), qPrintable(dialogs.shown.join(QLatin1Char('\n'))));
}

QTEST_MAIN(DescriptorLimitTest)
#include "test_descriptorlimit.moc"
