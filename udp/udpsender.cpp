#include "udpsender.h"

#include "udpsocket.h"
#include "udpsocketerror.h"
#include "uniquefd.h"

#include <cerrno>
#include <stdexcept>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Shortest host text that counts as given; anything shorter falls back to the default.
constexpr std::size_t MinHostLength = 5;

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
    return drelmon::PeerAddress(drelmon::ipv4Address(address, port));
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

TUDPSender::TUDPSender()
{
    SocketStartup();

    // Held by the owner until the socket is bound, so a failed step closes it on the way out.
    drelmon::OpenedSocket socket = drelmon::openUdpSocket(0);
    if (!socket.fd.valid()) {
        errno = socket.error;
        if (socket.bindFailed)
            drelmon::raiseWithSocketError("Ошибка при привязке отправляющего сокета к адресу:\r\n");
        const std::string error = SocketErrorText();
        throw std::runtime_error("Can't create new socket (" + error + ")");
    }

    sockaddr_storage bound{};
    socklen_t boundLen = sizeof bound;
    if (::getsockname(socket.fd.get(), reinterpret_cast<sockaddr *>(&bound), &boundLen) != 0)
        drelmon::raiseWithSocketError("Ошибка при получении адреса отправляющего сокета:\r\n");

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
        drelmon::raiseWithSocketError("Ошибка при отправке сообщения:\r\n");
    return static_cast<int32_t>(sent);
}
