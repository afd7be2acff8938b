/*
 * Wraps Qt's asynchronous TCP sockets in client and server components that report through On...
 * handlers. Received bytes stay in the QTcpSocket until a handler reads them, and a running count
 * of consumed bytes decides whether another read notice is posted. When the peer closes, the
 * buffered bytes are handed over first, then the disconnect handler runs, then the socket is
 * dropped. Handlers may close or restart a component while its code is still on the stack, so
 * state is cleared before they run and checked again after.
 */
#include "socketcomponents.h"

#include "dialogs.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The code of a look-up that finds no usable address, and of an empty host text: the values
// the window's users know from the original socket layer.
constexpr int kHostNotFound = 11001;
constexpr int kNoHost = 1110;
// Serves only as the API name in exception texts; the look-up itself goes through QHostInfo.
constexpr const char *kLookupApi = "WSAASyncGetHostByName";

// strerror_r comes in a GNU and a POSIX flavour; these pick the text from either.
[[maybe_unused]] const char *errorTextOf(int result, const char *buffer)
{
    return result == 0 ? buffer : "Unknown error";
}
// The GNU flavour may return a constant string and leave the buffer untouched, so the buffer is
// ignored.
[[maybe_unused]] const char *errorTextOf(const char *result, const char *)
{
    return result;
}

std::string systemText(int code)
{
    // 11001 is not an errno value, so strerror_r has no text for it.
    if (code == kHostNotFound)
        return "Host not found";
    char buffer[256] = {};
    return errorTextOf(strerror_r(code, buffer, sizeof buffer), buffer);
}

// Qt folds several system errors into NetworkError; its message still tells them apart.
int errnoFor(QAbstractSocket::SocketError error, const QString &text)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return ECONNREFUSED;
    case QAbstractSocket::RemoteHostClosedError:
        return ECONNRESET;
    case QAbstractSocket::HostNotFoundError:
        return kHostNotFound;
    case QAbstractSocket::SocketAccessError:
        return EACCES;
    case QAbstractSocket::SocketResourceError:
        return ENOBUFS;
    case QAbstractSocket::SocketTimeoutError:
        return ETIMEDOUT;
    case QAbstractSocket::DatagramTooLargeError:
        return EMSGSIZE;
    case QAbstractSocket::AddressInUseError:
        return EADDRINUSE;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return EADDRNOTAVAIL;
    case QAbstractSocket::UnsupportedSocketOperationError:
        return EOPNOTSUPP;
    case QAbstractSocket::NetworkError:
        // The texts are tried in turn: "Network unreachable" fails the first test and matches the
        // second, giving ENETUNREACH.
        if (text.contains(QLatin1String("host unreachable"), Qt::CaseInsensitive))
            return EHOSTUNREACH;
        if (text.contains(QLatin1String("network unreachable"), Qt::CaseInsensitive))
            return ENETUNREACH;
        if (text.contains(QLatin1String("timed out"), Qt::CaseInsensitive))
            return ETIMEDOUT;
        if (text.contains(QLatin1String("reset"), Qt::CaseInsensitive))
            return ECONNRESET;
        return ENETDOWN;
    // Errors without a case become EIO, never 0, because raiseIfSet() would take 0 for "nothing to
    // raise".
    default:
        return EIO;
    }
}

// Callers run OnError first and pass the code afterwards, so the value it holds when the handler
// has returned decides whether anything is raised.
void raiseIfSet(int code, const char *api)
{
    if (code != 0)
        throw ESocketError::fromCode(code, api);
}

// The peer as dotted IPv4, also when the socket reports it IPv4-mapped.
QString dottedPeer(const QTcpSocket *socket)
{
    const QHostAddress address = socket->peerAddress();
    bool ok = false;
    // The conversion fails for an IPv6 peer that has no IPv4 form. The address is then empty, and
    // RemoteHost() gives up without a look-up.
    const quint32 v4 = address.toIPv4Address(&ok);
    return ok ? QHostAddress(v4).toString() : QString();
}

// The socket error does not say which direction failed, so unsent bytes decide: with 1 or more
// queued it counts as a send error, with 0 as a receive error. This has to be asked before the
// socket is aborted, since that discards the queue.
TErrorEvent kindOf(const QTcpSocket *socket)
{
    return socket->bytesToWrite() > 0 ? eeSend : eeReceive;
}

// Runs the clean-up when leaving the scope, also when an event handler raised.
template <class F>
class ScopeExit
{
public:
    explicit ScopeExit(F f) : m_f(std::move(f)) {}
    // Also runs while an exception unwinds, and a destructor is noexcept by default, so the
    // clean-up must not let an exception out: that would end the program.
    ~ScopeExit() { m_f(); }
    // A copy would run the clean-up a second time.
    ScopeExit(const ScopeExit &) = delete;
    ScopeExit &operator=(const ScopeExit &) = delete;

private:
    F m_f;
};

} // namespace

// --- ESocketError ---------------------------------------------------------------------------

ESocketError ESocketError::fromCode(int code, const char *api)
{
    // A failed look-up, for example, reads "Windows socket error: Host not found (11001), on API
    // 'WSAASyncGetHostByName'".
    return ESocketError("Windows socket error: " + systemText(code) + " (" + std::to_string(code)
                        + "), on API '" + api + "'");
}

// --- TCustomWinSocket -----------------------------------------------------------------------

TCustomWinSocket::TCustomWinSocket(QObject *parent) : QObject(parent) {}

TCustomWinSocket::~TCustomWinSocket()
{
    if (m_socket) {
        // Signals are cut first, because abort() can emit disconnected and would call into an
        // object that is being destroyed.
        QObject::disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
        delete m_socket;
    }
}

// Takes ownership of the socket. One that is still attached is aborted first, so this object holds
// at most one at a time.
void TCustomWinSocket::attach(QTcpSocket *socket)
{
    detach();
    m_socket = socket;
    socket->setParent(this);
    // The rest waits in the kernel, so a flooding peer is slowed by TCP flow control instead
    // of filling memory.
    socket->setReadBufferSize(ReadBufferSize);
}

// May be called with no socket attached; then only the peer address is cleared.
void TCustomWinSocket::detach()
{
    m_peerAddress.clear();
    if (!m_socket)
        return;
    QTcpSocket *socket = m_socket;
    // Cleared before abort(), so that code running from here on sees no socket. The clean-ups in
    // endConnection() and endClient() compare m_socket with the socket they started with to learn
    // whether this has happened.
    m_socket = nullptr;
    // Without this, the disconnected signal from abort() would start the end of the connection
    // from inside the detach.
    QObject::disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    // We may be inside one of its signals.
    socket->deleteLater();
}

bool TCustomWinSocket::Connected() const
{
    // Stays true during the disconnect event even if the socket has closed, so that handlers can
    // still read the last bytes and the peer's address.
    return m_disconnecting || (m_socket && m_socket->state() == QAbstractSocket::ConnectedState);
}

QString TCustomWinSocket::RemoteAddress() const
{
    return Connected() ? m_peerAddress : QString();
}

// A reverse look-up on the calling thread, which waits until the resolver answers. NI_NAMEREQD
// makes an address without a name fail, giving an empty result, where the digits would otherwise
// come back as the name.
QString TCustomWinSocket::RemoteHost() const
{
    const QString address = RemoteAddress();
    if (address.isEmpty())
        return {};
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.toLatin1().constData(), &peer.sin_addr) != 1)
        return {};
    char host[NI_MAXHOST] = {};
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&peer), sizeof peer, host, sizeof host,
                    nullptr, 0, NI_NAMEREQD)
        != 0)
        return {};
    return QString::fromUtf8(host);
}

QByteArray TCustomWinSocket::ReceiveText()
{
    if (!m_socket || !Connected())
        return {};
    QByteArray bytes = m_socket->readAll();
    // Every read has to be counted here: raiseReadNotice() and deliverBuffered() compare the count
    // before and after a handler to see whether it took anything.
    m_consumed += bytes.size();
    return bytes;
}

int TCustomWinSocket::ReceiveLength() const
{
    if (!m_socket || !Connected())
        return 0;
    // Clamped because Qt counts in 64 bits and the result is an int.
    return static_cast<int>(std::min<qint64>(m_socket->bytesAvailable(), INT32_MAX));
}

// Returns 0 only when there is no connection. On a live one, an n of 0 or less, a read error and
// an empty buffer all give -1, so -1 does not mean that the peer has gone.
int TCustomWinSocket::ReceiveBuf(char *buf, int n)
{
    if (!m_socket || !Connected())
        return 0;
    if (n <= 0)
        return -1;
    const qint64 got = m_socket->read(buf, n);
    if (got <= 0)
        return -1;
    m_consumed += got;
    return static_cast<int>(got);
}

int TCustomWinSocket::SendText(const QByteArray &text)
{
    return SendBuf(text.constData(), static_cast<int>(text.size()));
}

int TCustomWinSocket::SendBuf(const char *buf, int n)
{
    // Asks the socket itself, because Connected() can still be true in the disconnect event after
    // the socket has closed.
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState || n <= 0)
        return 0;
    // Qt queues the bytes and sends them later, so the result is the number accepted, not the
    // number sent; PendingWrite() tells how many still wait.
    const qint64 written = m_socket->write(buf, n);
    return written < 0 ? -1 : static_cast<int>(written);
}

qint64 TCustomWinSocket::PendingWrite() const
{
    return m_socket ? m_socket->bytesToWrite() : 0;
}

void TCustomWinSocket::onReadyRead()
{
    if (m_inNotice) {
        // A handler that runs a nested event loop: the notice after it picks these up.
        m_arrivedDuringNotice = true;
        return;
    }
    // The queued notice will offer these bytes together with the earlier ones.
    if (m_noticePosted)
        return;
    raiseReadNotice();
}

void TCustomWinSocket::raiseReadNotice()
{
    // Without a handler the bytes stay buffered.
    if (!m_readEvent || !m_socket)
        return;
    // The handler may delete this object. The pointer is then null, and no member may be touched
    // any more.
    QPointer<TCustomWinSocket> self(this);
    const quint64 before = m_consumed;
    m_inNotice = true;
    // Reset before the handler runs, so that only arrivals during this call count as progress.
    m_arrivedDuringNotice = false;
    dialogs::guarded(m_readEvent);
    if (!self)
        return;
    m_inNotice = false;
    // Like the original socket layer, a read step that took nothing is not repeated until new
    // bytes arrive; otherwise the notice would spin.
    const bool progressed = m_consumed != before || m_arrivedDuringNotice;
    // With 100 bytes waiting and a handler that takes 40, the count has moved and 60 remain, so
    // another notice is posted. If it takes none and nothing arrives meanwhile, the 100 bytes wait
    // for the next readyRead.
    if (progressed && m_socket && m_socket->bytesAvailable() > 0)
        postReadNotice();
}

void TCustomWinSocket::postReadNotice()
{
    // At most one notice is queued at a time, however often this is called.
    if (m_noticePosted)
        return;
    m_noticePosted = true;
    // Through the event loop, so that painting and input get their turn during a flood.
    QTimer::singleShot(0, this, [this] {
        // Cleared before the notice is raised, because raiseReadNotice() may need to post the next
        // one.
        m_noticePosted = false;
        // Much can change before the timer fires: the socket may be detached or closed, the bytes
        // already read, or a handler may be running a nested event loop that delivers this very
        // call.
        if (m_socket && Connected() && !m_inNotice && m_socket->bytesAvailable() > 0)
            raiseReadNotice();
    });
}

// Calls the read handler in a direct loop, not through posted notices, because the caller drops
// the socket as soon as this returns. The disconnecting flag is left set; the clean-up in
// endConnection() or endClient() resets it.
void TCustomWinSocket::deliverBuffered()
{
    QPointer<TCustomWinSocket> self(this);
    // The socket already reads as closed; the peer stays readable until the disconnect event
    // is over.
    m_disconnecting = true;
    while (self && m_readEvent && m_socket && m_socket->bytesAvailable() > 0) {
        const quint64 before = m_consumed;
        m_inNotice = true;
        dialogs::guarded(m_readEvent);
        if (!self)
            return;
        m_inNotice = false;
        // A handler that takes nothing would otherwise be called forever. What it leaves is lost
        // when the socket is detached.
        if (m_consumed == before)
            return;
    }
}

// --- TClientSocket --------------------------------------------------------------------------

struct TClientSocket::Impl
{
    TCustomWinSocket *connection = nullptr; // child of the component
    int lookupId = -1;
    quint64 attempt = 0;     // tells a stale look-up result from the current one
    // True from onConnected() until the connection ends. It separates a failed attempt from a
    // broken connection in onSocketError() and lets endConnection() act once per connection.
    bool established = false;
};

TClientSocket::TClientSocket(QObject *parent) : QObject(parent), d(std::make_unique<Impl>())
{
    // One connection object serves every attempt and only the socket inside it changes, so the
    // pointer from Socket() remains the same across reconnects.
    d->connection = new TCustomWinSocket(this);
    // OnRead is looked up at each call, so it may be set or replaced at any time.
    d->connection->m_readEvent = [this] {
        if (OnRead)
            OnRead(this, d->connection);
    };
}

TClientSocket::~TClientSocket()
{
    // Does not go through endConnection(), so OnDisconnect is not raised while the component is
    // being destroyed.
    dropAttempt();
    d->connection->detach();
    m_active = false;
}

void TClientSocket::setHost(const QString &host)
{
    // Active is false until the connection is made, so the host may be changed during an attempt;
    // the look-up already under way keeps the old one.
    if (m_active)
        throw ESocketError("Can't change value while socket is active");
    m_host = host;
}

void TClientSocket::setPort(int32_t port)
{
    // The port is read when the look-up answers, so a change made before then still applies to the
    // attempt in progress.
    if (m_active)
        throw ESocketError("Can't change value while socket is active");
    m_port = port;
}

TCustomWinSocket *TClientSocket::Socket() const
{
    return d->connection;
}

void TClientSocket::dropAttempt()
{
    // The look-up is left to finish rather than aborted: Qt's abort drops the pending call
    // without freeing it. Its late answer is told apart by the attempt counter.
    d->lookupId = -1;
    // Makes pending answers stale: if look-up 4 is still running when the counter becomes 5,
    // onLookedUp() sees 4 and ignores it.
    ++d->attempt;
    d->established = false;
    d->connection->detach();
}

// Activation only begins here. Active turns true in onConnected(), after the look-up and the
// connect have succeeded.
void TClientSocket::setActive(bool active)
{
    if (!active) {
        // An attempt that has not connected yet goes on: only a live connection is closed.
        if (m_active)
            endConnection();
        return;
    }
    if (m_active)
        return;
    // Activating again during an attempt abandons that attempt and starts afresh.
    dropAttempt();

    auto *socket = new QTcpSocket;
    d->connection->attach(socket);
    TCustomWinSocket *connection = d->connection;
    // The connection object is the context of all four connections, which is what lets detach()
    // cut them with a single disconnect.
    connect(socket, &QTcpSocket::connected, connection, [this] { onConnected(); });
    connect(socket, &QTcpSocket::errorOccurred, connection,
            [this](QAbstractSocket::SocketError error) { onSocketError(error); });
    connect(socket, &QTcpSocket::disconnected, connection, [this] { onPeerClosed(); });
    connect(socket, &QTcpSocket::readyRead, connection, [connection] { connection->onReadyRead(); });

    if (m_host.isEmpty()) {
        // Reported inside the activation; the handler's exceptions reach the caller.
        connection->detach();
        int code = kNoHost;
        if (OnError)
            OnError(this, connection, eeLookup, code);
        if (OnDisconnect)
            OnDisconnect(this, connection);
        // Raised last, so that both events have run before the exception leaves the activation.
        raiseIfSet(code, kLookupApi);
        return;
    }

    const quint64 attempt = d->attempt;
    // Qt frees the pending call only when it delivers the answer, and it delivers none to a
    // context object that is gone; so the application is the context, and a component that
    // went away in the meantime simply misses the answer.
    QPointer<TClientSocket> self(this);
    d->lookupId = QHostInfo::lookupHost(m_host, QCoreApplication::instance(),
                                        [self, attempt](const QHostInfo &info) {
                                            if (self)
                                                self->onLookedUp(attempt, info);
                                        });
}

void TClientSocket::onLookedUp(quint64 attempt, const QHostInfo &info)
{
    // The answer is stale if a newer attempt has begun, or if this one's socket was dropped in the
    // meantime.
    if (attempt != d->attempt || !d->connection->m_socket)
        return;
    d->lookupId = -1;
    QHostAddress target;
    if (info.error() == QHostInfo::NoError) {
        const QList<QHostAddress> addresses = info.addresses();
        // The first IPv4 address is used. A host with IPv6 addresses only leaves the target null
        // and is reported as not found.
        const auto it = std::find_if(addresses.begin(), addresses.end(), [](const QHostAddress &a) {
            return a.protocol() == QAbstractSocket::IPv4Protocol;
        });
        if (it != addresses.end())
            target = *it;
    }
    if (target.isNull()) {
        dialogs::guarded([&] {
            TCustomWinSocket *connection = d->connection;
            // Detached before the handlers, so that one of them may start a new attempt without
            // having its socket dropped afterwards.
            connection->detach();
            int code = kHostNotFound;
            if (OnError)
                OnError(this, connection, eeLookup, code);
            if (OnDisconnect)
                OnDisconnect(this, connection);
            raiseIfSet(code, kLookupApi);
        });
        return;
    }
    // Only the low 16 bits count: 65537 connects to port 1.
    d->connection->m_socket->connectToHost(target, static_cast<quint16>(m_port & 0xFFFF));
}

void TClientSocket::onConnected()
{
    d->established = true;
    // Kept as text because a closed socket no longer reports its peer, while the last read and
    // disconnect handlers may still ask for it.
    d->connection->m_peerAddress = dottedPeer(d->connection->m_socket);
    // Set before OnConnect, so that the handler sees an active component and can close it again.
    m_active = true;
    dialogs::guarded([this] {
        if (OnConnect)
            OnConnect(this, d->connection);
    });
}

void TClientSocket::onSocketError(int qtError)
{
    TCustomWinSocket *connection = d->connection;
    QTcpSocket *socket = connection->m_socket;
    if (!socket)
        return;
    const auto error = static_cast<QAbstractSocket::SocketError>(qtError);
    // The error text has to be read before detach() aborts the socket.
    int code = errnoFor(error, socket->errorString());
    if (!d->established) {
        // A failed attempt: the error event only, Active never became true.
        dialogs::guarded([&] {
            connection->detach();
            if (OnError)
                OnError(this, connection, eeConnect, code);
            raiseIfSet(code, "connect");
        });
        return;
    }
    // A normal remote close is no error: the disconnect event follows.
    if (error == QAbstractSocket::RemoteHostClosedError)
        return;
    const TErrorEvent kind = kindOf(socket);
    dialogs::guarded([&] {
        // If OnError raises, the connection must still be ended. The exception is held until then
        // and reaches the error dialog in place of the one for the code.
        std::exception_ptr raised;
        try {
            if (OnError)
                OnError(this, connection, kind, code);
        } catch (...) {
            raised = std::current_exception();
        }
        // Its clean-up detaches the socket, so a disconnected signal that follows the error does
        // not raise OnDisconnect again.
        endConnection();
        if (raised)
            std::rethrow_exception(raised);
        raiseIfSet(code, kind == eeSend ? "send" : "recv");
    });
}

void TClientSocket::onPeerClosed()
{
    if (!d->established)
        return;
    dialogs::guarded([this] {
        // Bytes that came before the close go out first, since endConnection() discards the buffer
        // along with the socket.
        d->connection->deliverBuffered();
        endConnection();
    });
}

void TClientSocket::endConnection()
{
    if (!d->established)
        return;
    TCustomWinSocket *connection = d->connection;
    QTcpSocket *socket = connection->m_socket;
    // Both flags drop before OnDisconnect runs: deactivating from the handler then does nothing,
    // and activating starts a new attempt.
    d->established = false;
    m_active = false;
    connection->m_disconnecting = true;
    // A handler may already have started a new attempt on the same connection object.
    ScopeExit cleanup([connection, socket] {
        connection->m_disconnecting = false;
        if (connection->m_socket == socket)
            connection->detach();
    });
    if (OnDisconnect)
        OnDisconnect(this, connection);
}

// --- TServerSocket --------------------------------------------------------------------------

struct TServerSocket::Impl
{
    QTcpServer *server = nullptr;        // child of the component
    TCustomWinSocket *listener = nullptr; // passed to OnListen
    std::vector<TServerClientWinSocket *> clients;
    int fd = -1;
    // Tells who closes fd: QTcpServer once it has taken it over, closeAll() itself until then.
    // Closing it twice could hit an unrelated descriptor that had reused the number.
    bool serverOwnsFd = false;
};

TServerSocket::TServerSocket(QObject *parent) : QObject(parent), d(std::make_unique<Impl>())
{
    d->server = new QTcpServer(this);
    d->listener = new TCustomWinSocket(this);
    connect(d->server, &QTcpServer::newConnection, this, &TServerSocket::acceptPending);
}

TServerSocket::~TServerSocket()
{
    closeAll();
}

void TServerSocket::setPort(int32_t port)
{
    if (m_active)
        throw ESocketError("Can't change value while socket is active");
    m_port = port;
}

void TServerSocket::setActive(bool active)
{
    if (!active) {
        closeAll();
        return;
    }
    if (m_active)
        return;

    // QTcpServer::listen() would bind and listen in one step. With a socket made by hand, OnListen
    // runs in between, when the port is already bound but no client can connect yet.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw ESocketError("Can't create new socket");
    // A restart right after clients left must not be refused because of TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // With port 0 the kernel picks a free one, which LocalPort() then reports.
    address.sin_port = htons(static_cast<uint16_t>(m_port & 0xFFFF));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw ESocketError::fromCode(error, "bind");
    }
    // Stored before OnListen, so that the handler can ask LocalPort() and closeAll() can find the
    // descriptor if a later step fails.
    d->fd = fd;
    d->serverOwnsFd = false;
    m_active = true;
    try {
        if (OnListen)
            OnListen(this, d->listener);
    } catch (...) {
        closeAll();
        throw;
    }
    if (!m_active || d->fd != fd)
        return; // the handler switched the server off again
    if (::listen(fd, 5) != 0) {
        const int error = errno;
        closeAll();
        throw ESocketError::fromCode(error, "listen");
    }
    if (!d->server->setSocketDescriptor(fd)) {
        closeAll();
        // setSocketDescriptor() returns just a bool, so a fixed code is reported.
        throw ESocketError::fromCode(EBADF, "listen");
    }
    d->serverOwnsFd = true;
}

// Works from any state, including a half-finished start. Clients are dropped without
// OnClientDisconnect, unlike those that leave by themselves.
void TServerSocket::closeAll()
{
    std::vector<TServerClientWinSocket *> clients;
    // The member list is empty before the first client is dropped, so an endClient() still on the
    // stack finds nothing left to erase.
    clients.swap(d->clients);
    for (TServerClientWinSocket *client : clients) {
        client->detach();
        // A handler of this connection may be on the stack.
        client->deleteLater();
    }
    if (d->serverOwnsFd)
        d->server->close();
    else if (d->fd >= 0)
        ::close(d->fd);
    d->fd = -1;
    d->serverOwnsFd = false;
    m_active = false;
}

// Asks the kernel, not m_port, so the answer is the port really bound; 0 means there is no socket
// or the query failed.
uint16_t TServerSocket::LocalPort() const
{
    if (d->fd < 0)
        return 0;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(d->fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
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
    // One signal may stand for several connections. m_active is tested each round because
    // OnClientConnect may switch the server off.
    while (m_active && d->server->hasPendingConnections()) {
        QTcpSocket *socket = d->server->nextPendingConnection();
        if (!socket)
            break;
        auto *client = new TServerClientWinSocket(this);
        client->attach(socket);
        client->m_peerAddress = dottedPeer(socket);
        client->m_readEvent = [this, client] {
            if (OnClientRead)
                OnClientRead(this, client);
        };
        connect(socket, &QTcpSocket::errorOccurred, client,
                [this, client](QAbstractSocket::SocketError error) { onClientError(client, error); });
        connect(socket, &QTcpSocket::disconnected, client, [this, client] {
            dialogs::guarded([this, client] {
                // The same order as in the client component: leftover bytes first, then the
                // disconnect event.
                client->deliverBuffered();
                endClient(client);
            });
        });
        connect(socket, &QTcpSocket::readyRead, client, [client] { client->onReadyRead(); });
        // Listed before OnClientConnect, so that the handler finds the client in Connections();
        // endClient() also ignores clients that are not listed.
        d->clients.push_back(client);
        dialogs::guarded([this, client] {
            if (OnClientConnect)
                OnClientConnect(this, client);
        });
    }
}

void TServerSocket::onClientError(TServerClientWinSocket *client, int qtError)
{
    QTcpSocket *socket = client->m_socket;
    const auto error = static_cast<QAbstractSocket::SocketError>(qtError);
    // A normal remote close is no error: the disconnect event follows.
    if (!socket || error == QAbstractSocket::RemoteHostClosedError)
        return;
    int code = errnoFor(error, socket->errorString());
    // Determined while the write queue still exists, since endClient() drops the socket.
    const TErrorEvent kind = kindOf(socket);
    dialogs::guarded([&] {
        // As in the client component, the handler's exception waits until the connection has ended
        // and takes precedence over the one for the code.
        std::exception_ptr raised;
        try {
            if (OnClientError)
                OnClientError(this, client, kind, code);
        } catch (...) {
            raised = std::current_exception();
        }
        endClient(client);
        if (raised)
            std::rethrow_exception(raised);
        raiseIfSet(code, kind == eeSend ? "send" : "recv");
    });
}

void TServerSocket::endClient(TServerClientWinSocket *client)
{
    // Skips a client that closeAll() has removed and one whose disconnect event is already
    // running, so the event is not raised twice for the same client.
    if (std::find(d->clients.begin(), d->clients.end(), client) == d->clients.end()
        || client->m_ending)
        return;
    QTcpSocket *socket = client->m_socket;
    client->m_disconnecting = true;
    client->m_ending = true;
    ScopeExit cleanup([this, client, socket] {
        client->m_disconnecting = false;
        client->m_ending = false;
        // The handler may have called closeAll(), which detaches the client; m_socket is then null
        // and nothing is left to do here.
        if (client->m_socket == socket)
            client->detach();
        // Searched again, because the handler may have changed the list and made an earlier
        // iterator invalid.
        const auto it = std::find(d->clients.begin(), d->clients.end(), client);
        if (it != d->clients.end())
            d->clients.erase(it);
        // Deferred, because this can run inside a signal of the client's own socket.
        client->deleteLater();
    });
    // The client is still listed here: with two connected, ActiveConnections() says 2 in the
    // handler and 1 after the clean-up.
    if (OnClientDisconnect)
        OnClientDisconnect(this, client);
}
