// The TCP client component alone taking a loopback flood in the window's two kinds of read
// step, one step per read notice, against a QTcpSocket with the same read-ahead that reads in
// the same sizes until it is empty: what a read step costs below the window. Hex steps take at most
// 8192 bytes of the 64 KiB read ahead, text steps everything at once. 1 GiB a run (128 MiB with
// --quick), bounded in time. The hex flood is also taken from ::1, beside the same flood from
// 127.0.0.1, where ::1 can be bound.

#include "benchreport.h"
#include "peeraddress.h"
#include "socketcomponents.h"

#include <QCoreApplication>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int HexStep = 8192;
constexpr double FloodSeconds = 30;

// Accepts one client on 127.0.0.1 (or ::1) and sends total bytes, then closes.
class Flood
{
public:
    explicit Flood(std::size_t total, bool ipv6 = false) : m_total(total)
    {
        m_listen = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        const drelmon::PeerAddress loopback = ipv6 ? drelmon::PeerAddress::ipv6Loopback()
                                                   : drelmon::PeerAddress::ipv4(INADDR_LOOPBACK);
        const drelmon::PeerAddress::SystemAddress a = loopback.toSystem();
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        if (::bind(m_listen, a.get(), a.length) != 0 || ::listen(m_listen, 1) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
            std::perror("bench_tcpread: loopback socket");
            std::exit(2);
        }
        m_port = drelmon::PeerAddress(reinterpret_cast<const sockaddr *>(&bound), length).port();
        m_thread = std::thread([this] { run(); });
    }

    // Whether a TCP socket can listen on ::1 here.
    static bool ipv6Available()
    {
        const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        const drelmon::PeerAddress::SystemAddress a =
            drelmon::PeerAddress::ipv6Loopback().toSystem();
        const bool ok = fd >= 0 && ::bind(fd, a.get(), a.length) == 0;
        if (fd >= 0)
            ::close(fd);
        return ok;
    }
    ~Flood()
    {
        m_thread.join();
        ::close(m_listen);
    }
    uint16_t port() const { return m_port; }
    std::size_t total() const { return m_total; }

private:
    void run()
    {
        pollfd p{m_listen, POLLIN, 0};
        const int fd = ::poll(&p, 1, 10000) > 0 ? ::accept(m_listen, nullptr, nullptr) : -1;
        if (fd < 0)
            return;
        const std::string block = bench::randomBytes(64 * 1024, 7);
        const double end = bench::nowSeconds() + FloodSeconds;
        for (std::size_t sent = 0; sent < m_total && bench::nowSeconds() < end;) {
            const ssize_t w =
                ::send(fd, block.data(), std::min(block.size(), m_total - sent), MSG_NOSIGNAL);
            if (w <= 0)
                break;
            sent += std::size_t(w);
        }
        ::close(fd);
    }

    std::size_t m_total;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

// MB/s of the component taking the flood in read steps.
double componentMBps(std::size_t total, bool hex, bool ipv6 = false)
{
    Flood flood(total, ipv6);
    TClientSocket client;
    std::vector<char> step(HexStep);
    std::size_t got = 0;
    bool ended = false;
    client.OnRead = [&](QObject *, TCustomWinSocket *socket) {
        if (hex) {
            const int n =
                socket->ReceiveBuf(step.data(), std::min(socket->ReceiveLength(), HexStep));
            got += std::size_t(std::max(n, 0));
        } else {
            got += std::size_t(socket->ReceiveText().size());
        }
    };
    client.OnDisconnect = [&](QObject *, TCustomWinSocket *) { ended = true; };
    client.setHost(ipv6 ? QStringLiteral("::1") : QStringLiteral("127.0.0.1"));
    client.setPort(flood.port());
    const double t0 = bench::nowSeconds();
    client.setActive(true);
    while (!ended && bench::nowSeconds() - t0 < FloodSeconds + 10)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double seconds = bench::nowSeconds() - t0;
    if (got != total)
        std::fprintf(stderr, "bench_tcpread: %zu of %zu bytes arrived\n", got, total);
    return double(got) / 1e6 / seconds;
}

// MB/s of a QTcpSocket with the same read-ahead, reading in the same sizes until empty.
double qtSocketMBps(std::size_t total, bool hex)
{
    Flood flood(total);
    QTcpSocket socket;
    socket.setReadBufferSize(TCustomWinSocket::ReadBufferSize);
    std::vector<char> step(HexStep);
    std::size_t got = 0;
    bool ended = false;
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] {
        if (hex) {
            for (qint64 n; (n = socket.read(step.data(), HexStep)) > 0;)
                got += std::size_t(n);
        } else {
            got += std::size_t(socket.readAll().size());
        }
    });
    QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [&] { ended = true; });
    const double t0 = bench::nowSeconds();
    socket.connectToHost(QHostAddress::LocalHost, flood.port());
    while (!ended && bench::nowSeconds() - t0 < FloodSeconds + 10)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return double(got) / 1e6 / (bench::nowSeconds() - t0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bench::Options options = bench::parseOptions(argc, argv);
    bench::Report report("tcpread", options);
    const std::size_t total = (options.quick ? std::size_t(128) : std::size_t(1024)) << 20;
    for (const bool hex : {true, false}) {
        const char *kind = hex ? "hex steps of 8 KiB" : "text steps of everything held";
        const double qt = qtSocketMBps(total, hex);
        const double ours = componentMBps(total, hex);
        report.figure(std::string("TCP client component, ") + kind, ours, "MB/s",
                      hex ? "QTcpSocket, 8 KiB reads until empty" : "QTcpSocket, readAll", qt);
        if (hex && Flood::ipv6Available())
            report.figure("TCP client component, hex steps of 8 KiB, from ::1",
                          componentMBps(total, hex, true), "MB/s", "the same from 127.0.0.1",
                          componentMBps(total, hex));
    }
    return 0;
}
