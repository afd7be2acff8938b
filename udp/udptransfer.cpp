#include "udptransfer.h"

#include "receivethread.h"
#include "uniquefd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Shortest host text that counts as given; anything shorter falls back to the default.
constexpr std::size_t MinHostLength = 5;

constexpr std::chrono::milliseconds PauseAfterDatagram{10};

sockaddr_in ipv4Address(in_addr_t address, int32_t port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    result.sin_addr.s_addr = address;
    return result;
}

// A UDP socket bound to the wildcard address and the low 16 bits of a port. Where the machine
// has IPv6 it is one IPv6 socket that takes IPv4 too (as IPv4-mapped addresses); where it has
// none, an IPv4 socket. On failure the socket is invalid and error tells the cause and the step.
struct OpenedSocket
{
    drelmon::UniqueFd fd;
    bool dualStack = false;
    bool bindFailed = false; // else the socket could not be made
    int error = 0;
};

bool noIPv6(int error)
{
    return error == EAFNOSUPPORT || error == EPROTONOSUPPORT || error == EADDRNOTAVAIL;
}

OpenedSocket openUdpSocket(int32_t port)
{
    OpenedSocket result;
    drelmon::UniqueFd v6(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (v6.valid()) {
        // Off is Linux's default, unless the machine was told otherwise.
        const int off = 0;
        ::setsockopt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_addr = in6addr_any;
        local.sin6_port = htons(static_cast<uint16_t>(port & 0xFFFF));
        if (::bind(v6.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0) {
            result.fd = std::move(v6);
            result.dualStack = true;
            return result;
        }
        if (!noIPv6(errno)) {
            result.error = errno;
            result.bindFailed = true;
            return result;
        }
    } else if (!noIPv6(errno)) {
        result.error = errno;
        return result;
    }

    drelmon::UniqueFd v4(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!v4.valid()) {
        result.error = errno;
        return result;
    }
    const sockaddr_in local = ipv4Address(htonl(INADDR_ANY), port);
    if (::bind(v4.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        result.error = errno;
        result.bindFailed = true;
        return result;
    }
    result.fd = std::move(v4);
    return result;
}

// The destination that a host text names: a numeric IPv6 address (with or without brackets
// and scope), or what inet_addr makes of anything else. No name is ever looked up.
std::optional<drelmon::PeerAddress> addressOf(const std::string &host, int32_t port)
{
    const auto wire = static_cast<uint16_t>(port & 0xFFFF);
    if (host.find(':') != std::string::npos || (!host.empty() && host.front() == '['))
        return drelmon::PeerAddress::fromAddressText(host, wire);
    // inet_addr reports failure with the all-ones address, so 255.255.255.255 is refused too.
    const in_addr_t address = ::inet_addr(host.c_str());
    if (address == INADDR_NONE)
        return std::nullopt;
    return drelmon::PeerAddress(ipv4Address(address, port));
}

drelmon::PeerAddress destinationOf(const std::string &host, int32_t port)
{
    if (const std::optional<drelmon::PeerAddress> address = addressOf(host, port))
        return *address;
    throw std::runtime_error("\"" + host + "\" не является IP-адресом");
}

// A host text counts as given when it has at least MinHostLength characters, or when it is a
// numeric IPv6 address, which can be as short as "::1".
bool hostGiven(const std::string &host)
{
    if (host.size() >= MinHostLength)
        return true;
    return host.find(':') != std::string::npos &&
           drelmon::PeerAddress::fromAddressText(host).has_value();
}

} // namespace

bool drelmon::udpHostGiven(const std::string &host)
{
    return hostGiven(host);
}

std::optional<drelmon::PeerAddress> drelmon::udpAddressOf(const std::string &host, int32_t port)
{
    return addressOf(host, port);
}

namespace {

[[noreturn]] void raiseWithSocketError(const char *prefix)
{
    const std::string error = SocketErrorText();
    throw std::runtime_error(prefix + error);
}

// Sends Size bytes from Data as a series of datagrams of at most DatagramSize bytes to the
// sender's defaults, pausing after each so that a slow receiver is not flooded.
void sendSeries(TUDPSender &sender, const char *data, std::size_t size)
{
    TDatagramBuffer block;
    std::size_t remaining = size;
    while (remaining > 0) {
        const std::size_t chunk = std::min(remaining, block.size());
        std::memcpy(block.data(), data + (size - remaining), chunk);
        const int32_t sent = sender.SendBuf(block, static_cast<int32_t>(chunk), std::string(), 0);
        remaining -= std::min(remaining, static_cast<std::size_t>(sent));
        std::this_thread::sleep_for(PauseAfterDatagram);
    }
}

} // namespace

// ---- TUDPSender ----

TUDPSender::TUDPSender()
{
    SocketStartup();

    // Held by the owner until the socket is bound, so a failed step closes it on the way out.
    OpenedSocket socket = openUdpSocket(0);
    if (!socket.fd.valid()) {
        errno = socket.error;
        if (socket.bindFailed)
            raiseWithSocketError("Ошибка при привязке отправляющего сокета к адресу:\r\n");
        const std::string error = SocketErrorText();
        throw std::runtime_error("Can't create new socket (" + error + ")");
    }

    sockaddr_storage bound{};
    socklen_t boundLen = sizeof bound;
    if (::getsockname(socket.fd.get(), reinterpret_cast<sockaddr *>(&bound), &boundLen) != 0)
        raiseWithSocketError("Ошибка при получении адреса отправляющего сокета:\r\n");

    m_dualStack = socket.dualStack;
    Socket = socket.fd.release();
}

TUDPSender::~TUDPSender()
{
    if (Socket != INVALID_SOCKET) {
        ::close(Socket);
        Socket = INVALID_SOCKET;
    }
}

int32_t TUDPSender::SendBuf(const TDatagramBuffer &Buf, int32_t Len, const std::string &DestHost,
                            int32_t DestPort)
{
    if (Len > static_cast<int32_t>(Buf.size()))
        Len = -1; // refused below, after the Part's own checks
    return SendDatagram(Buf.data(), Len, DestHost, DestPort);
}

int32_t TUDPSender::SendDatagram(const char *Data, int32_t Len, const std::string &DestHost,
                                 int32_t DestPort)
{
    if (Socket == INVALID_SOCKET)
        throw std::runtime_error("Ошибка отправки: Socket = INVALID_SOCKET");

    const std::string *host = nullptr;
    if (hostGiven(DestHost))
        host = &DestHost;
    else if (hostGiven(Host))
        host = &Host;
    else
        throw std::runtime_error("Укажите хост назначения");

    int32_t port = DestPort;
    if (port == 0)
        port = Port;
    if (port == 0)
        throw std::runtime_error("Укажите порт назначения");

    return SendDatagramTo(destinationOf(*host, port), Data, Len);
}

int32_t TUDPSender::SendDatagramTo(const drelmon::PeerAddress &To, const char *Data, int32_t Len)
{
    if (Socket == INVALID_SOCKET)
        throw std::runtime_error("Ошибка отправки: Socket = INVALID_SOCKET");
    if (Len < 0 || Len > drelmon::LargestDatagram || (Len > 0 && !Data))
        throw std::runtime_error("Ошибка отправки: недопустимая длина сообщения");

    // A dual-stack socket sends to IPv4 through the mapped form; an IPv4 socket given an IPv6
    // address refuses it, and the system's reason says why.
    const drelmon::PeerAddress::SystemAddress dest =
        m_dualStack ? To.toSystemIPv6() : To.toSystem();
    // A signal that arrives while the send waits for room in the socket interrupts it before
    // anything went out; that is no failure of the send.
    ssize_t sent = -1;
    do {
        sent = ::sendto(Socket, Data, static_cast<std::size_t>(Len), 0, dest.get(), dest.length);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0)
        raiseWithSocketError("Ошибка при отправке сообщения:\r\n");
    return static_cast<int32_t>(sent);
}

// ---- TUdpListener ----

// Shared with every thread this listener started. The gate tells a thread's hand-offs whether
// the listener still exists; ThreadStop is the stop signal of the thread that Thread refers to.
struct TUdpListener::Link : TListenerGate
{
    std::shared_ptr<TStopSignal> ThreadStop;
};

TUdpListener::TUdpListener() : m_link(std::make_shared<Link>())
{
    SocketStartup();
}

TUdpListener::~TUdpListener()
{
    if (Thread) {
        m_link->ThreadStop->request();
        Thread = nullptr;
    }
    m_link->ThreadStop.reset();
    m_link->attached = false;
}

bool TUdpListener::IsListening()
{
    if (!Thread)
        return false;
    if (m_link->ThreadStop->requested()) {
        // Forgotten from here on: its stop notice will find no match.
        Thread = nullptr;
        m_link->ThreadStop.reset();
        return false;
    }
    return true;
}

bool TUdpListener::Listen(int32_t Port)
{
    if (IsListening())
        return false;

    SocketStartup();

    // Datagrams of both families arrive on the one socket where the machine has IPv6.
    OpenedSocket opened = openUdpSocket(Port);
    drelmon::UniqueFd socket = std::move(opened.fd);
    Socket = socket.valid() ? socket.get() : INVALID_SOCKET;
    if (!opened.bindFailed && !socket.valid()) {
        errno = opened.error;
        raiseWithSocketError("Ошибка при создании сокета:\r\n");
    }
    if (!socket.valid()) {
        // A port in use is what the fixed text says; any other cause (a port below 1024 without
        // the privilege for it, say) gets the system's reason on a line of its own.
        std::string message = "Ошибка при привязке сокета к адресу:\r\nВозмножно порт не свободен!";
        if (opened.error != EADDRINUSE)
            message += "\r\n" + drelmon::socketErrorTextFor(opened.error);
        throw std::runtime_error(message);
    }

    auto stop = std::make_shared<TStopSignal>();
    Thread = TReceiveThread::Start(
        std::move(socket), std::make_shared<const TUdpEvents>(*this),
        [this](TReceiveThread *Sender) { ThreadStopped(Sender); }, stop, m_link);
    m_link->ThreadStop = std::move(stop);

    if (OnListen)
        OnListen(this, Socket);
    return true;
}

void TUdpListener::StopListen()
{
    if (IsListening())
        m_link->ThreadStop->request();
}

void TUdpListener::ThreadStopped(TReceiveThread *Sender)
{
    if (!Thread || Sender != Thread)
        return;
    Thread = nullptr;
    m_link->ThreadStop.reset();
    if (OnStop)
        OnStop(this, Socket);
}

// ---- TUDP ----

struct TUDP::Replies : TListenerGate
{
    std::shared_ptr<TStopSignal> Stop = std::make_shared<TStopSignal>();
};

// Replies to what the endpoint sends come back to the sending socket's port. A reader of its
// own serves that socket through a duplicate descriptor, which the reader owns and closes; the
// sender keeps sending through its own. The reader is given the endpoint's events themselves,
// not a copy, since the window sets them after the construction.
TUDP::TUDP() : Listener(std::make_unique<TUdpListener>()), m_replies(std::make_shared<Replies>())
{
    drelmon::UniqueFd replySocket(::fcntl(Socket, F_DUPFD_CLOEXEC, 0));
    if (!replySocket.valid())
        raiseWithSocketError("Ошибка при запуске потока приёма:\r\n");
    // The endpoint's own events, held through the reader's gate: the gate, not the pointer,
    // tells whether the endpoint is still there.
    TReceiveThread::Start(
        std::move(replySocket),
        std::shared_ptr<const TUdpEvents>(m_replies, static_cast<TUdpEvents *>(this)), nullptr,
        m_replies->Stop, m_replies);
}

TUDP::~TUDP()
{
    // The listener and the reader of replies go first, so that no notice reaches this
    // endpoint's handlers while the sending socket is being closed.
    Listener.reset();
    m_replies->Stop->request();
    m_replies->attached = false;
}

bool TUDP::Listen()
{
    static_cast<TUdpEvents &>(*Listener) = *this;
    return Listener->Listen(Port);
}

void TUDP::StopListen()
{
    Listener->StopListen();
}

bool TUDP::IsListening()
{
    return Listener->IsListening();
}

void TUDP::SendString(const std::string &S)
{
    sendSeries(*this, S.data(), S.size());
}

void TUDP::SendBuffer(const void *Buf, int32_t Len)
{
    if (Len <= 0)
        return;
    sendSeries(*this, static_cast<const char *>(Buf), static_cast<std::size_t>(Len));
}
