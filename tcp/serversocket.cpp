#include "serversocket.h"

#include <QPointer>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Accepted per turn of the event loop, so that a burst of clients leaves the window painting.
constexpr int AcceptStep = 32;
// When descriptors run out, accepting pauses this long instead of spinning on the listener.
constexpr int AcceptRetryMs = 100;
// Descriptors that accepting leaves free for the rest of the program: a name look-up, a file to
// save to, a new client or UDP socket, the runtime's own pipes. A process with none left fails
// wherever it next needs one, so a burst of clients stops this short of the limit and the rest
// waits in the kernel's queue until connections end. An eighth of the limit, at most this many,
// so that a low limit still leaves room to accept.
constexpr rlim_t MostReserved = 32;

rlim_t reserveFor(rlim_t limit)
{
    return std::min<rlim_t>(MostReserved, limit / 8);
}

// The process's descriptor limit; 0 when there is none.
rlim_t descriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 0;
    return limit.rlim_cur;
}
// As long a queue of connections waiting to be accepted as the system allows. With a short one
// a burst of connects overflows it, the kernel answers with SYN cookies, and on loopback a
// peer's handshake ACK that its own FIN overtook can then pass the cookie check after the first
// connection has ended and become a second connection that no peer holds: its peer, in
// TIME_WAIT, answers every probe, so nothing would ever end it.
constexpr int Backlog = SOMAXCONN;

// Whether a descriptor numbered fd reaches into the reserve. Descriptors are handed out lowest
// first, so when fd is the lowest free one, every one below it is taken.
bool inReserve(int fd)
{
    const rlim_t limit = descriptorLimit();
    return limit != 0 && rlim_t(fd) + reserveFor(limit) >= limit;
}

// Whether the lowest free descriptor already lies in the reserve (or none is free at all).
bool reserveReached(int anyFd)
{
    const int lowest = ::fcntl(anyFd, F_DUPFD_CLOEXEC, 0);
    if (lowest < 0)
        return true;
    ::close(lowest);
    return inReserve(lowest);
}

} // namespace

struct TServerSocket::Private
{
    drelmon::UniqueFd listening;
    QSocketNotifier *acceptNotifier = nullptr; // child of the component
    TCustomWinSocket *listener = nullptr;      // passed to OnListen
    std::vector<TServerClientWinSocket *> clients;
    std::vector<TServerClientWinSocket *> handshaking; // TLS connections not in the list yet
    std::shared_ptr<const drelmon::tls::TlsContext> tls;
    int handshakeTimeout = drelmon::DefaultHandshakeTimeoutMs;
    quint64 generation = 0; // counts activations: tells a handler's restart from this one
    int32_t port = 0;
    int closeTimeout = drelmon::DefaultCloseTimeoutMs;
    drelmon::UndeliveredEvent undelivered;
    drelmon::AcceptPausedEvent acceptPaused;
    // Accepting waited for descriptors: reported once until the kernel's queue has been taken
    // to its end, however often a descriptor that the rest of the program let go of lets one
    // more client in meanwhile.
    bool paused = false;
    int keepAlive = drelmon::DefaultKeepAliveSeconds;
    bool active = false;
};

TServerSocket::TServerSocket(QObject *parent) : QObject(parent), d(std::make_unique<Private>())
{
    d->listener = new TCustomWinSocket(this);
}

TServerSocket::~TServerSocket()
{
    closeAll(false);
}

int32_t TServerSocket::Port() const
{
    return d->port;
}

void TServerSocket::setPort(int32_t port)
{
    drelmon::refuseWhileActive(d->active);
    d->port = port;
}

bool TServerSocket::Active() const
{
    return d->active;
}

void TServerSocket::setActive(bool active)
{
    if (!active) {
        closeAll(true);
        return;
    }
    if (d->active)
        return;

    d->listening = bindAny(static_cast<uint16_t>(d->port & 0xFFFF));
    d->active = true;
    const quint64 generation = ++d->generation;
    try {
        if (OnListen)
            OnListen(this, d->listener);
    } catch (...) {
        closeAll(false);
        throw;
    }
    if (!d->active || d->generation != generation)
        return; // the handler switched the server off again
    if (::listen(d->listening.get(), Backlog) != 0) {
        const int error = errno;
        closeAll(false);
        throw ESocketError::fromCode(error, "listen");
    }
    d->acceptNotifier = new QSocketNotifier(d->listening.get(), QSocketNotifier::Read, this);
    connect(d->acceptNotifier, &QSocketNotifier::activated, this, &TServerSocket::acceptPending);
}

drelmon::UniqueFd TServerSocket::bindAny(uint16_t port)
{
    // One socket for both families: IPv6 with IPV6_V6ONLY off takes IPv4 clients too, as
    // ::ffff:a.b.c.d (which PeerAddress reads as the plain IPv4 address). A machine without
    // IPv6 (no such socket, or the address family switched off) gets an IPv4 socket alone.
    const int one = 1;
    const int off = 0;
    drelmon::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.valid()) {
        // A restart right after clients left must not be refused because of TIME_WAIT.
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(port);
        any.sin6_addr = in6addr_any;
        if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
            ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&any), sizeof any) == 0)
            return fd;
        if (errno != EADDRNOTAVAIL && errno != EAFNOSUPPORT && errno != EINVAL)
            throw ESocketError::fromCode(errno, "bind");
    } else if (errno != EAFNOSUPPORT) {
        throw ESocketError("Can't create new socket");
    }
    fd = drelmon::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        throw ESocketError("Can't create new socket");
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0)
        throw ESocketError::fromCode(errno, "bind");
    return fd;
}

void TServerSocket::setCloseTimeout(int timeoutMs)
{
    d->closeTimeout = timeoutMs;
}

void TServerSocket::setUndeliveredHandler(drelmon::UndeliveredEvent handler)
{
    d->undelivered = std::move(handler);
}

void TServerSocket::setAcceptPausedHandler(drelmon::AcceptPausedEvent handler)
{
    d->acceptPaused = std::move(handler);
}

void TServerSocket::setKeepAliveTime(int seconds)
{
    d->keepAlive = seconds;
}

void TServerSocket::setTls(std::shared_ptr<const drelmon::tls::TlsContext> context)
{
    d->tls = std::move(context);
}

void TServerSocket::setHandshakeTimeout(int timeoutMs)
{
    d->handshakeTimeout = timeoutMs;
}

void TServerSocket::closeAll(bool gracefully)
{
    for (TServerClientWinSocket *client : std::exchange(d->handshaking, {})) {
        client->close();
        client->deleteLater();
    }
    std::vector<TServerClientWinSocket *> clients;
    clients.swap(d->clients);
    for (TServerClientWinSocket *client : clients) {
        if (gracefully)
            client->closeGracefully(this, d->closeTimeout, d->undelivered);
        else
            client->close();
        // A handler of this connection may be on the stack.
        client->deleteLater();
    }
    if (d->acceptNotifier) {
        d->acceptNotifier->setEnabled(false);
        d->acceptNotifier->deleteLater();
        d->acceptNotifier = nullptr;
    }
    d->listening.reset();
    d->active = false;
    d->paused = false;
}

uint16_t TServerSocket::LocalPort() const
{
    if (!d->listening.valid())
        return 0;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(d->listening.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return drelmon::PeerAddress(reinterpret_cast<const sockaddr *>(&address), length).port();
}

int TServerSocket::ActiveConnections() const
{
    return static_cast<int>(d->clients.size());
}

TServerClientWinSocket *TServerSocket::Connections(int index) const
{
    if (index < 0 || index >= ActiveConnections())
        throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
    return d->clients[static_cast<size_t>(index)];
}

void TServerSocket::acceptPending()
{
    const quint64 generation = d->generation;
    const auto running = [this, generation] { return d->active && d->generation == generation; };
    if (reserveReached(d->listening.get())) {
        pauseAccepting(0);
        return;
    }
    for (int i = 0; i < AcceptStep && running(); ++i) {
        const int fd =
            ::accept4(d->listening.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            const bool intoReserve = inReserve(fd);
            addClient(drelmon::UniqueFd(fd));
            if (!intoReserve)
                continue;
            if (running())
                pauseAccepting(0);
            return;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            pauseAccepting(errno);
        else if (errno == EAGAIN || errno == EWOULDBLOCK)
            d->paused = false; // every waiting client is in
        return;
    }
}

void TServerSocket::pauseAccepting(int code)
{
    QSocketNotifier *notifier = d->acceptNotifier;
    if (!notifier)
        return;
    notifier->setEnabled(false);
    QTimer::singleShot(AcceptRetryMs, notifier, [notifier] { notifier->setEnabled(true); });
    if (d->paused)
        return;
    d->paused = true;
    if (!d->acceptPaused)
        return;
    const rlim_t limit = descriptorLimit();
    d->acceptPaused(code, qint64(limit), int(reserveFor(limit)));
}

void TServerSocket::addClient(drelmon::UniqueFd fd)
{
    auto *client = new TServerClientWinSocket(this);
    drelmon::ConnectionEvents events;
    events.read = [this, client] {
        if (OnClientRead)
            OnClientRead(this, client);
    };
    events.closed = [this, client] { endClient(client); };
    events.failed = [this, client](TErrorEvent kind, int code, const char *api) {
        if (dropHandshaking(client))
            return; // never joined: the TLS notice said why
        QPointer<TServerSocket> self(this);
        const int left = drelmon::raiseErrorEvent(OnClientError, this, client, kind, code,
                                                  [this, client] { endClient(client); });
        if (self)
            drelmon::reportLeftSet(OnSocketError, this, kind, left, api);
    };
    events.tlsNotice = [this, client](const QString &line) {
        if (OnTlsMessage)
            OnTlsMessage(this, client, line);
    };
    if (d->tls)
        events.connected = [this, client] { joinClient(client); };
    client->setEvents(std::move(events));
    client->setTls(d->tls, {}, d->handshakeTimeout);
    client->open(std::move(fd));
    client->setKeepAlive(d->keepAlive);
    if (d->tls) {
        d->handshaking.push_back(client);
        return;
    }
    joinClient(client);
}

void TServerSocket::joinClient(TServerClientWinSocket *client)
{
    const auto it = std::find(d->handshaking.begin(), d->handshaking.end(), client);
    if (it != d->handshaking.end())
        d->handshaking.erase(it);
    d->clients.push_back(client);
    if (OnClientConnect)
        OnClientConnect(this, client);
}

bool TServerSocket::dropHandshaking(TServerClientWinSocket *client)
{
    const auto it = std::find(d->handshaking.begin(), d->handshaking.end(), client);
    if (it == d->handshaking.end())
        return false;
    d->handshaking.erase(it);
    client->close();
    client->deleteLater();
    return true;
}

void TServerSocket::endClient(TServerClientWinSocket *client)
{
    if (std::find(d->clients.begin(), d->clients.end(), client) == d->clients.end() ||
        client->ending())
        return;
    const quint64 generation = client->generation();
    client->setEnding(true);
    auto cleanup = qScopeGuard([this, client, generation] {
        client->setEnding(false);
        if (client->generation() == generation)
            client->closeGracefully(this, d->closeTimeout, d->undelivered);
        const auto it = std::find(d->clients.begin(), d->clients.end(), client);
        if (it != d->clients.end())
            d->clients.erase(it);
        client->deleteLater();
    });
    if (OnClientDisconnect)
        OnClientDisconnect(this, client);
}
