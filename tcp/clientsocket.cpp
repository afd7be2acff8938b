#include "clientsocket.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QPointer>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>

struct TClientSocket::Private
{
    TCustomWinSocket *connection = nullptr; // child of the component
    drelmon::UniqueFd pending;              // created at activation, connected after the look-up
    QString host;
    int32_t port = 0;
    int closeTimeout = drelmon::DefaultCloseTimeoutMs;
    drelmon::UndeliveredEvent undelivered;
    int keepAlive = drelmon::DefaultKeepAliveSeconds;
    std::shared_ptr<const drelmon::tls::TlsContext> tls;
    int handshakeTimeout = drelmon::DefaultHandshakeTimeoutMs;
    quint64 attempt = 0; // tells a stale look-up answer from the current one
    bool established = false;
    bool active = false;
};

TClientSocket::TClientSocket(QObject *parent) : QObject(parent), d(std::make_unique<Private>())
{
    d->connection = new TCustomWinSocket(this);
    drelmon::ConnectionEvents events;
    events.read = [this] {
        if (OnRead)
            OnRead(this, d->connection);
    };
    events.connected = [this] { onConnected(); };
    events.closed = [this] { endConnection(); };
    events.failed = [this](TErrorEvent kind, int code, const char *api) {
        onFailed(kind, code, api);
    };
    events.tlsNotice = [this](const QString &line) {
        if (OnTlsMessage)
            OnTlsMessage(this, d->connection, line);
    };
    d->connection->setEvents(std::move(events));
}

TClientSocket::~TClientSocket()
{
    dropAttempt();
    d->active = false;
}

QString TClientSocket::Host() const
{
    return d->host;
}

void TClientSocket::setHost(const QString &host)
{
    drelmon::refuseWhileActive(d->active);
    d->host = host;
}

int32_t TClientSocket::Port() const
{
    return d->port;
}

void TClientSocket::setPort(int32_t port)
{
    drelmon::refuseWhileActive(d->active);
    d->port = port;
}

bool TClientSocket::Active() const
{
    return d->active;
}

bool TClientSocket::Connecting() const
{
    return attemptPending();
}

TCustomWinSocket *TClientSocket::Socket() const
{
    return d->connection;
}

bool TClientSocket::attemptPending() const
{
    // A connection whose disconnect event is running is no attempt.
    return !d->established &&
           (d->pending.valid() || (d->connection->isOpen() && !d->connection->ending()));
}

void TClientSocket::setCloseTimeout(int timeoutMs)
{
    d->closeTimeout = timeoutMs;
}

void TClientSocket::setUndeliveredHandler(drelmon::UndeliveredEvent handler)
{
    d->undelivered = std::move(handler);
}

void TClientSocket::setKeepAliveTime(int seconds)
{
    d->keepAlive = seconds;
}

void TClientSocket::setTls(std::shared_ptr<const drelmon::tls::TlsContext> context)
{
    d->tls = std::move(context);
}

void TClientSocket::setHandshakeTimeout(int timeoutMs)
{
    d->handshakeTimeout = timeoutMs;
}

void TClientSocket::dropAttempt()
{
    // A look-up is left to finish rather than aborted: Qt's abort drops the pending call
    // without freeing it. Its late answer is told apart by the attempt counter.
    ++d->attempt;
    d->pending.reset();
    d->established = false;
    d->connection->close();
}

void TClientSocket::setActive(bool active)
{
    if (!active) {
        if (d->active)
            endConnection();
        else if (attemptPending())
            dropAttempt(); // given up: nothing of it is raised later
        return;
    }
    if (d->active)
        return;
    dropAttempt();

    drelmon::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        throw ESocketError("Can't create new socket");
    d->pending = std::move(fd);

    if (d->host.isEmpty()) {
        // Reported inside the activation: what the handler raises, or leaves set, reaches the
        // caller.
        drelmon::raiseIfSet(failLookup(drelmon::NoHost), drelmon::LookupApi);
        return;
    }

    const quint64 attempt = d->attempt;
    QPointer<TClientSocket> self(this);
    QHostAddress literal;
    if (literal.setAddress(d->host)) {
        // An address needs no look-up, and Qt's would ask a name server for its name. The
        // outcome still arrives later, from the event loop, as a look-up's would.
        QHostInfo info;
        if (literal.protocol() == QAbstractSocket::IPv4Protocol)
            info.setAddresses({literal});
        else
            info.setError(QHostInfo::HostNotFound);
        QMetaObject::invokeMethod(
            this,
            [self, attempt, info] {
                if (self)
                    self->onLookedUp(attempt, info);
            },
            Qt::QueuedConnection);
        return;
    }
    // Qt frees the pending call only when it delivers the answer, and it delivers none to a
    // context object that is gone; so the application is the context, and a component that
    // went away in the meantime simply misses the answer.
    QHostInfo::lookupHost(d->host, QCoreApplication::instance(),
                          [self, attempt](const QHostInfo &info) {
                              if (self)
                                  self->onLookedUp(attempt, info);
                          });
}

int TClientSocket::failLookup(int code)
{
    TCustomWinSocket *connection = d->connection;
    d->pending.reset();
    connection->close();
    return drelmon::raiseErrorEvent(OnError, this, connection, eeLookup, code, [&] {
        if (OnDisconnect)
            OnDisconnect(this, connection);
    });
}

void TClientSocket::onLookedUp(quint64 attempt, const QHostInfo &info)
{
    if (attempt != d->attempt || !d->pending.valid())
        return;
    QHostAddress target;
    if (info.error() == QHostInfo::NoError) {
        const QList<QHostAddress> addresses = info.addresses();
        const auto it = std::find_if(addresses.begin(), addresses.end(), [](const QHostAddress &a) {
            return a.protocol() == QAbstractSocket::IPv4Protocol;
        });
        if (it != addresses.end())
            target = *it;
    }
    if (target.isNull()) {
        QPointer<TClientSocket> self(this);
        const int left = failLookup(drelmon::HostNotFound);
        if (self)
            drelmon::reportLeftSet(OnSocketError, this, eeLookup, left, drelmon::LookupApi);
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(d->port & 0xFFFF));
    address.sin_addr.s_addr = htonl(target.toIPv4Address());
    drelmon::UniqueFd fd = std::move(d->pending);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        // Failed at once (an unreachable network, a broadcast address): the client closes its
        // socket, raising its disconnect event, and the failure itself goes to OnSocketError,
        // as no error event carries it.
        const int code = errno;
        fd.reset();
        TCustomWinSocket *connection = d->connection;
        connection->close();
        QPointer<TClientSocket> self(this);
        if (OnDisconnect)
            OnDisconnect(this, connection);
        if (self)
            drelmon::reportLeftSet(OnSocketError, this, eeConnect, code, "connect");
        return;
    }
    d->connection->setTls(d->tls, d->host, d->handshakeTimeout);
    d->connection->startConnecting(std::move(fd));
    d->connection->setKeepAlive(d->keepAlive);
}

void TClientSocket::onConnected()
{
    d->established = true;
    d->active = true;
    if (OnConnect)
        OnConnect(this, d->connection);
}

void TClientSocket::onFailed(TErrorEvent kind, int code, const char *api)
{
    TCustomWinSocket *connection = d->connection;
    QPointer<TClientSocket> self(this);
    int left = 0;
    if (!d->established) {
        // A failed attempt: the error event only, Active never became true.
        connection->close();
        left = drelmon::raiseErrorEvent(OnError, this, connection, kind, code, {});
    } else {
        left = drelmon::raiseErrorEvent(OnError, this, connection, kind, code,
                                        [this] { endConnection(); });
    }
    if (self)
        drelmon::reportLeftSet(OnSocketError, this, kind, left, api);
}

void TClientSocket::endConnection()
{
    if (!d->established)
        return;
    TCustomWinSocket *connection = d->connection;
    const quint64 generation = connection->generation();
    d->established = false;
    d->active = false;
    connection->setEnding(true);
    // A handler may already have started a new attempt on the same connection object.
    auto cleanup = qScopeGuard([this, connection, generation] {
        connection->setEnding(false);
        if (connection->generation() == generation)
            connection->closeGracefully(this, d->closeTimeout, d->undelivered);
    });
    if (OnDisconnect)
        OnDisconnect(this, connection);
}
