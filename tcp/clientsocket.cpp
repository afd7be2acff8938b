#include "clientsocket.h"

#include "connectrace.h"
#include "hostlookup.h"
#include "hosttext.h"

#include <QPointer>
#include <QScopeGuard>

#include <cerrno>

#include <sys/socket.h>

struct TClientSocket::Private
{
    TCustomWinSocket *connection = nullptr; // child of the component
    // Created at activation, so that a process out of descriptors is told at once; closed
    // when the attempt ends or its race begins.
    drelmon::UniqueFd pending;
    drelmon::ConnectRace *race = nullptr; // child of the component while an attempt connects
    QString host;
    int32_t port = 0;
    int closeTimeout = drelmon::DefaultCloseTimeoutMs;
    drelmon::UndeliveredEvent undelivered;
    int keepAlive = drelmon::DefaultKeepAliveSeconds;
    std::shared_ptr<const drelmon::tls::TlsContext> tls;
    int handshakeTimeout = drelmon::DefaultHandshakeTimeoutMs;
    quint64 attempt = 0; // tells a stale look-up answer from the current one
    QStringList report;  // what the last attempt tried, and why it failed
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
    events.closed = [this] { endConnection(); };
    events.failed = [this](TErrorEvent kind, int code, const char *api) {
        onFailed(kind, code, api);
    };
    // With TLS the connection is made once its handshake is done.
    events.connected = [this] { onConnected(); };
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
    // A connection whose disconnect event is running is no attempt; one still in its TLS
    // handshake is.
    return !d->established &&
           (d->pending.valid() || d->race || (d->connection->isOpen() && !d->connection->ending()));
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

QStringList TClientSocket::AttemptReport() const
{
    return d->report;
}

void TClientSocket::dropAttempt()
{
    // A look-up is left to finish rather than aborted; its late answer is told apart by the
    // attempt counter.
    ++d->attempt;
    d->pending.reset();
    dropRace();
    d->established = false;
    d->connection->close();
}

void TClientSocket::dropRace()
{
    if (!d->race)
        return;
    // It may be the one calling us.
    d->race->connected = nullptr;
    d->race->failed = nullptr;
    d->race->deleteLater();
    d->race = nullptr;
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
    d->report.clear();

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

    const uint16_t port = static_cast<uint16_t>(d->port & 0xFFFF);
    const quint64 attempt = d->attempt;
    QPointer<TClientSocket> self(this);
    const drelmon::HostText target = drelmon::HostText::parse(d->host, port);
    if (target.kind == drelmon::HostText::Kind::Name) {
        drelmon::HostLookup::start(d->host, port, this,
                                   [this, attempt](const drelmon::HostLookup::Answer &answer) {
                                       onLookedUp(attempt, answer);
                                   });
        return;
    }
    // An address needs no look-up. The outcome still arrives later, from the event loop, as a
    // look-up's would.
    drelmon::HostLookup::Answer answer;
    if (target.kind == drelmon::HostText::Kind::Address)
        answer.addresses.push_back(target.address);
    else
        answer.error = QStringLiteral("unknown scope, no such interface on this machine");
    QMetaObject::invokeMethod(
        this,
        [self, attempt, answer] {
            if (self)
                self->onLookedUp(attempt, answer);
        },
        Qt::QueuedConnection);
}

int TClientSocket::failLookup(int code)
{
    if (code == drelmon::NoHost)
        d->report = {QStringLiteral("No host name given")};
    TCustomWinSocket *connection = d->connection;
    d->pending.reset();
    connection->close();
    return drelmon::raiseErrorEvent(OnError, this, connection, eeLookup, code, [&] {
        if (OnDisconnect)
            OnDisconnect(this, connection);
    });
}

void TClientSocket::onLookedUp(quint64 attempt, const drelmon::HostLookup::Answer &answer)
{
    if (attempt != d->attempt || !d->pending.valid())
        return;
    // An address of a family this machine has no sockets for is no address to try.
    std::vector<drelmon::PeerAddress> usable;
    for (const drelmon::PeerAddress &address : answer.addresses) {
        if (familySupported(address))
            usable.push_back(address);
        else
            d->report << QStringLiteral("Tried %1: this machine has no IPv6")
                             .arg(QString::fromStdString(address.text()));
    }
    if (usable.empty()) {
        if (d->report.isEmpty())
            d->report << QStringLiteral("Tried %1: Host not found, %2")
                             .arg(drelmon::HostText::attemptText(
                                      d->host, static_cast<uint16_t>(d->port & 0xFFFF)),
                                  answer.error);
        QPointer<TClientSocket> self(this);
        const int left = failLookup(drelmon::HostNotFound);
        if (self)
            drelmon::reportLeftSet(OnSocketError, this, eeLookup, left, drelmon::LookupApi);
        return;
    }
    d->pending.reset();
    d->race = new drelmon::ConnectRace(usable, this);
    d->race->connected = [this](drelmon::UniqueFd fd, const drelmon::PeerAddress &) {
        d->report << raceReport();
        dropRace();
        d->connection->setTls(d->tls, d->host, d->handshakeTimeout);
        d->connection->open(std::move(fd));
        d->connection->setKeepAlive(d->keepAlive);
        if (!d->tls)
            onConnected();
    };
    d->race->failed = [this](int code, bool allAtOnce) {
        d->report << raceReport();
        dropRace();
        if (!allAtOnce) {
            onFailed(eeConnect, code, "connect");
            return;
        }
        // Every connect failed at once (an unreachable network, a broadcast address): the
        // client closes its socket, raising its disconnect event, and the failure itself goes
        // to OnSocketError, as no error event carries it.
        TCustomWinSocket *connection = d->connection;
        connection->close();
        QPointer<TClientSocket> self(this);
        if (OnDisconnect)
            OnDisconnect(this, connection);
        if (self)
            drelmon::reportLeftSet(OnSocketError, this, eeConnect, code, "connect");
    };
    d->race->start();
}

bool TClientSocket::familySupported(const drelmon::PeerAddress &address)
{
    if (!address.isIPv6())
        return true;
    const drelmon::UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return probe.valid() || errno != EAFNOSUPPORT;
}

QStringList TClientSocket::raceReport() const
{
    QStringList lines;
    for (const drelmon::ConnectRace::Tried &tried : d->race->tried()) {
        if (tried.code == 0)
            continue; // connected, or never needed
        const QString reason =
            QStringLiteral("%1 (%2)")
                .arg(QString::fromStdString(drelmon::socketErrorText(tried.code)))
                .arg(tried.code);
        lines << QStringLiteral("Tried %1: %2")
                     .arg(QString::fromStdString(tried.address.text()), reason);
    }
    return lines;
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
