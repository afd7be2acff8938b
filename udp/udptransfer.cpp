#include "udptransfer.h"

#include "receivethread.h"
#include "uniquefd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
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

std::string drelmon::addressText(const sockaddr_in &address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    std::string result(text);
    result += ':';
    result += std::to_string(ntohs(address.sin_port));
    return result;
}

// ---- TUDPSender ----

TUDPSender::TUDPSender()
{
    SocketStartup();

    // Held by the owner until the socket is bound, so a failed step closes it on the way out.
    drelmon::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!socket.valid()) {
        const std::string error = SocketErrorText();
        throw std::runtime_error("Can't create new socket (" + error + ")");
    }

    const sockaddr_in local = ipv4Address(htonl(INADDR_ANY), 0);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
        raiseWithSocketError("Ошибка при привязке отправляющего сокета к адресу:\r\n");

    sockaddr_in bound{};
    socklen_t boundLen = sizeof bound;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr *>(&bound), &boundLen) != 0)
        raiseWithSocketError("Ошибка при получении адреса отправляющего сокета:\r\n");

    Socket = socket.release();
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
    if (Socket == INVALID_SOCKET)
        throw std::runtime_error("Ошибка отправки: Socket = INVALID_SOCKET");

    const std::string *host = nullptr;
    if (DestHost.size() >= MinHostLength)
        host = &DestHost;
    else if (Host.size() >= MinHostLength)
        host = &Host;
    else
        throw std::runtime_error("Укажите хост назначения");

    int32_t port = DestPort;
    if (port == 0)
        port = Port;
    if (port == 0)
        throw std::runtime_error("Укажите порт назначения");

    // inet_addr reports failure with the all-ones address, so 255.255.255.255 is refused too.
    const in_addr_t address = ::inet_addr(host->c_str());
    if (address == INADDR_NONE)
        throw std::runtime_error("\"" + *host + "\" не является IP-адресом");

    if (Len < 0 || Len > static_cast<int32_t>(Buf.size()))
        throw std::runtime_error("Ошибка отправки: недопустимая длина сообщения");

    const sockaddr_in dest = ipv4Address(address, port);
    // A signal that arrives while the send waits for room in the socket interrupts it before
    // anything went out; that is no failure of the send.
    ssize_t sent = -1;
    do {
        sent = ::sendto(Socket, Buf.data(), static_cast<std::size_t>(Len), 0,
                        reinterpret_cast<const sockaddr *>(&dest), sizeof dest);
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

    drelmon::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    Socket = socket.get();
    if (!socket.valid())
        raiseWithSocketError("Ошибка при создании сокета:\r\n");

    const sockaddr_in local = ipv4Address(htonl(INADDR_ANY), Port);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        // A port in use is what the fixed text says; any other cause (a port below 1024 without
        // the privilege for it, say) gets the system's reason on a line of its own.
        const int cause = errno;
        std::string message = "Ошибка при привязке сокета к адресу:\r\nВозмножно порт не свободен!";
        if (cause != EADDRINUSE)
            message += "\r\n" + drelmon::socketErrorTextFor(cause);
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
        m_replies->Stop, m_replies, drelmon::OverlongDatagram::IsReported);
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
