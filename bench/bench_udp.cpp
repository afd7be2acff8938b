// The UDP layer alone: a listener receives datagrams from 127.0.0.1 (and the smallest at the
// highest rate from ::1 as well, on the same port) at a fixed rate while its GUI thread is busy
// now and then (it sleeps 20 ms every 100 ms, as a window does while it paints a large update).
// Counts what the handlers saw against what was sent: datagrams lost, shown out of order or
// shown twice. The handler itself does nothing but check a sequence number.
//   bench_udp [--quick] [--json FILE] [--rcvbuf BYTES]
// --rcvbuf sets the listening socket's receive buffer after Listen (212992 is the usual system
// default), to see what the queue alone carries where the system allows no larger buffer.
// Everything runs on loopback and is bounded: 5 s per rate (1 s with --quick).

#include "benchreport.h"
#include "udptransfer.h"

#include <QCoreApplication>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::fmt;
using bench::nowSeconds;

// The GUI thread's busy spells: every BusyEveryMs it does nothing for BusyForMs.
constexpr int BusyEveryMs = 100;
constexpr int BusyForMs = 20;

uint16_t boundPort(TSocket socket)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(socket, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return 0;
    return drelmon::PeerAddress(reinterpret_cast<const sockaddr *>(&a), len).port();
}

int receiveBufferSize(TSocket socket)
{
    int size = 0;
    socklen_t len = sizeof size;
    ::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, &len);
    return size;
}

// Sends rate datagrams a second of size bytes for the given time from a socket on from's
// address to the same loopback family at port, numbered from 0 in their first bytes; paced per
// millisecond so that high rates do not hinge on the sleep's grain. -2 when the sending socket
// cannot be bound there.
long sendAtRate(const drelmon::PeerAddress &from, uint16_t port, int size, int rate, double seconds)
{
    const int fd = ::socket(from.isIPv6() ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    const drelmon::PeerAddress::SystemAddress local = from.toSystem();
    if (fd < 0 || ::bind(fd, local.get(), local.length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -2;
    }
    drelmon::PeerAddress target = from;
    target.setPort(port);
    const drelmon::PeerAddress::SystemAddress to = target.toSystem();
    std::string payload = bench::randomBytes(std::size_t(size), 7);
    const long count = long(rate * seconds);
    long sent = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        const auto due = t0 + std::chrono::microseconds(i * 1'000'000LL / rate / 1000 * 1000);
        if (std::chrono::steady_clock::now() < due)
            std::this_thread::sleep_until(due);
        const uint32_t number = uint32_t(i);
        std::memcpy(payload.data(), &number, sizeof number);
        if (::sendto(fd, payload.data(), payload.size(), 0, to.get(), to.length) ==
            ssize_t(payload.size()))
            ++sent;
    }
    ::close(fd);
    return sent;
}

struct Tally
{
    long received = 0;
    long outOfOrder = 0;
    long badLength = 0;
    long next = 0; // the number expected next
    std::vector<bool> seen;
    long duplicates = 0;
};

// Returns the goal verdict of the rate: nothing lost, nothing out of order or twice. from is
// the loopback address the datagrams come from; figures from ::1 say so in their names.
std::string runRate(bench::Report &rep, const bench::Options &opt, int size, int rate, int rcvbuf,
                    const drelmon::PeerAddress &from = drelmon::PeerAddress::ipv4(INADDR_LOOPBACK))
{
    const double seconds = opt.quick ? 1.0 : 5.0;
    const long count = long(rate * seconds);
    Tally tally;
    tally.seen.assign(std::size_t(count), false);

    TUdpListener listener;
    listener.OnReceive = [&tally, size](const drelmon::PeerAddress &, const char *Buf, int32_t Len,
                                        TArrivalTime) {
        if (Len != size) {
            ++tally.badLength;
            return;
        }
        uint32_t number = 0;
        std::memcpy(&number, Buf, sizeof number);
        ++tally.received;
        // A gap is a loss; going backwards is a datagram shown out of order.
        if (long(number) < tally.next)
            ++tally.outOfOrder;
        tally.next = long(number) + 1;
        if (number < tally.seen.size()) {
            if (tally.seen[number])
                ++tally.duplicates;
            tally.seen[number] = true;
        }
    };
    if (!listener.Listen(0)) {
        rep.note("listening did not start");
        return "goal MISSED: UDP layer: listening did not start";
    }
    const uint16_t port = boundPort(listener.Socket);
    if (rcvbuf > 0)
        ::setsockopt(listener.Socket, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    const int granted = receiveBufferSize(listener.Socket);

    QTimer busy;
    busy.setInterval(BusyEveryMs);
    QObject::connect(&busy, &QTimer::timeout,
                     [] { std::this_thread::sleep_for(std::chrono::milliseconds(BusyForMs)); });
    busy.start();

    std::atomic<long> sent{-1};
    const double t0 = nowSeconds();
    const std::string what =
        fmt("UDP %.0f B at %.0f/s", size, rate) + (from.isIPv6() ? " from ::1" : "");
    std::thread sender([&] { sent = sendAtRate(from, port, size, rate, seconds); });
    while (sent.load() == -1)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    sender.join();
    if (sent.load() < 0) {
        listener.StopListen();
        rep.note(what + ": the sending socket could not be bound; no figures");
        return "goal MISSED: " + what + ": nothing could be sent";
    }
    const double sendEnd = nowSeconds();
    // Whatever is still on its way arrives within a second once the sending has ended.
    long lastCount = -1;
    double lastChange = nowSeconds();
    while (tally.received < sent && nowSeconds() - lastChange < 1.0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (tally.received != lastCount) {
            lastCount = tally.received;
            lastChange = nowSeconds();
        }
    }
    busy.stop();
    listener.StopListen();

    const double lost = double(sent.load() - tally.received);
    rep.figure(what + ": lost", lost, "dgram", fmt("of %.0f sent", double(sent.load())), 0,
               fmt("%.1f %% lost", 100.0 * lost / double(std::max(1L, sent.load()))));
    rep.figure(what + ": received", double(tally.received), "dgram", "sent", double(sent.load()),
               fmt("in %.2f s of sending, SO_RCVBUF %.0f", sendEnd - t0, granted));
    rep.figure(what + ": out of order / twice", double(tally.outOfOrder), "dgram",
               fmt("shown twice %.0f, wrong length %.0f", double(tally.duplicates),
                   double(tally.badLength)),
               0);
    const bool held =
        lost == 0 && tally.outOfOrder == 0 && tally.duplicates == 0 && tally.badLength == 0;
    return std::string(held ? "goal held:   " : "goal MISSED: ") + what +
           fmt(" with the GUI thread busy: %.0f lost, %.0f out of order or twice (none)", lost,
               double(tally.outOfOrder + tally.duplicates));
}

} // namespace

int main(int argc, char **argv)
{
    const bench::Options opt = bench::parseOptions(argc, argv);
    QCoreApplication app(argc, argv);
    bench::Report rep("udplayer", opt);
    int rcvbuf = 0;
    for (std::size_t i = 0; i + 1 < opt.rest.size(); ++i) {
        if (opt.rest[i] == "--rcvbuf")
            rcvbuf = std::atoi(opt.rest[i + 1].c_str());
    }
    rep.note(fmt("GUI thread busy %.0f ms in every %.0f ms", BusyForMs, BusyEveryMs));
    std::vector<std::string> verdicts;
    verdicts.push_back(runRate(rep, opt, 8100, 5000, rcvbuf));
    verdicts.push_back(runRate(rep, opt, 1400, 20000, rcvbuf));
    verdicts.push_back(runRate(rep, opt, 64, 100000, rcvbuf));
    verdicts.push_back(runRate(rep, opt, 64, 100000, rcvbuf, drelmon::PeerAddress::ipv6Loopback()));
    for (const std::string &verdict : verdicts)
        rep.note(verdict);
    return 0;
}
