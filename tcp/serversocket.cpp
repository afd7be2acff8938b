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
// waits in the kernel's queue until connections end.
constexpr rlim_t DescriptorReserve = 32;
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
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return false;
    return rlim_t(fd) + DescriptorReserve >= limit.rlim_cur;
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
    bool paused = false; // accepting waits for descriptors; reported once until it succeeds again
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

    drelmon::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        throw ESocketError("Can't create new socket");
    // A restart right after clients left must not be refused because of TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(d->port & 0xFFFF));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        throw ESocketError::fromCode(errno, "bind");
    d->listening = std::move(fd);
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
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(d->listening.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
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
        pauseAccepting(EMFILE);
        return;
    }
    for (int i = 0; i < AcceptStep && running(); ++i) {
        const int fd =
            ::accept4(d->listening.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            const bool intoReserve = inReserve(fd);
            if (!intoReserve)
                d->paused = false;
            addClient(drelmon::UniqueFd(fd));
            if (!intoReserve)
                continue;
            if (running())
                pauseAccepting(EMFILE);
            return;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            pauseAccepting(errno);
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
    if (d->acceptPaused)
        d->acceptPaused(code);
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
