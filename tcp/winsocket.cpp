#include "winsocket.h"
#include "winsocketprivate.h"

#include "reentryguard.h"
#include "handshakeclock.h"
#include "sendqueue.h"
#include "tlslayer.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// The remote end of fd as the system reports it (an IPv4 peer of a dual-stack socket as its
// plain IPv4 address); none when the descriptor has none (it was reset before it could be asked).
drelmon::PeerAddress peerAddressOf(int fd)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
        return {};
    return drelmon::PeerAddress(reinterpret_cast<const sockaddr *>(&peer), length);
}

} // namespace

TCustomWinSocket::TCustomWinSocket(QObject *parent)
    : QObject(parent), d(std::make_unique<Private>(this))
{}

TCustomWinSocket::~TCustomWinSocket()
{
    close();
}

void TCustomWinSocket::setEvents(drelmon::ConnectionEvents events)
{
    d->events = std::move(events);
}

void TCustomWinSocket::setTls(std::shared_ptr<const drelmon::tls::TlsContext> context,
                              const QString &peerHost, int timeoutMs)
{
    d->tlsContext = std::move(context);
    d->tlsHost = peerHost;
    d->handshakeTimeoutMs = timeoutMs;
}

QStringList TCustomWinSocket::TlsInfo() const
{
    return UsesTls() ? d->tls->describe() : QStringList();
}

bool TCustomWinSocket::UsesTls() const
{
    return d->tls && d->tls->established();
}

void TCustomWinSocket::open(drelmon::UniqueFd fd)
{
    close();
    ++d->generation;
    d->fd = std::move(fd);
    d->state = Private::State::Connected;
    if (d->tlsContext)
        d->tls = std::make_unique<drelmon::TlsLayer>(d->tlsContext, d->tlsHost);
    d->peer = peerAddressOf(d->fd.get());
    d->readNotifier = new QSocketNotifier(d->fd.get(), QSocketNotifier::Read, this);
    connect(d->readNotifier, &QSocketNotifier::activated, this, [this] { d->onReadable(); });
    d->writeNotifier = new QSocketNotifier(d->fd.get(), QSocketNotifier::Write, this);
    d->writeNotifier->setEnabled(false);
    connect(d->writeNotifier, &QSocketNotifier::activated, this, [this] { d->onWritable(); });
    if (d->tls)
        d->startHandshake(); // a client sends its hello now; a server waits for one
}

void TCustomWinSocket::setKeepAlive(int idleSeconds)
{
    if (!d->fd.valid())
        return;
    const int on = 1;
    const int idle = std::max(1, idleSeconds);
    const int interval = std::max(1, idle / 4);
    const int probes = 3;
    ::setsockopt(d->fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(d->fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(d->fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(d->fd.get(), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

bool TCustomWinSocket::isOpen() const
{
    return d->fd.valid();
}

quint64 TCustomWinSocket::generation() const
{
    return d->generation;
}

void TCustomWinSocket::setEnding(bool ending)
{
    d->ending = ending;
}

bool TCustomWinSocket::ending() const
{
    return d->ending;
}

void TCustomWinSocket::Private::dropNotifiers()
{
    // We may be inside one of their signals, and the descriptor is about to close.
    for (QSocketNotifier *notifier : {readNotifier, writeNotifier}) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    readNotifier = nullptr;
    writeNotifier = nullptr;
}

ssize_t TCustomWinSocket::Private::rawRead(char *into, size_t size)
{
    if (!tls)
        return ::recv(fd.get(), into, size, 0);
    QByteArray records;
    const ssize_t got = tls->receive(fd.get(), into, size, records);
    const int error = errno;
    sendRecords(records);
    errno = error;
    return got;
}

int TCustomWinSocket::Private::rawFlush()
{
    return queue.writeTo(fd.get());
}

void TCustomWinSocket::Private::rawClose()
{
    if (tls && state == State::Connected && fd.valid())
        tls->closeQuietly(fd.get());
    tls.reset();
    fd.reset();
}

void TCustomWinSocket::close()
{
    drelmon::HandshakeClock::dispose(d->handshakeClock);
    d->dropNotifiers();
    d->rawClose();
    d->queue.clear();
    d->readBuffer.clear();
    d->readStart = 0;
    d->arrivals.clear();
    d->readTotal = d->consumed;
    d->roomStep = d->askedKernel = d->kernelAhead = false;
    d->deferredRead = -1;
    d->peer = drelmon::PeerAddress();
    d->state = Private::State::Closed;
    d->reported = false;
}

void TCustomWinSocket::closeGracefully(QObject *keeper, int timeoutMs,
                                       const drelmon::UndeliveredEvent &report)
{
    if (d->state == Private::State::Connected && d->fd.valid()) {
        d->dropNotifiers();
        if (d->tls)
            d->queue.append(d->tls->closeNotify());
        new drelmon::ClosingConnection(std::move(d->fd), std::move(d->queue), RemoteAddress(),
                                       timeoutMs, report, keeper);
    }
    close();
}

bool TCustomWinSocket::Connected() const
{
    return d->ending || d->readable();
}

drelmon::PeerAddress TCustomWinSocket::RemotePeer() const
{
    return Connected() ? d->peer : drelmon::PeerAddress();
}

QString TCustomWinSocket::RemoteAddress() const
{
    return QString::fromStdString(RemotePeer().addressText());
}

int TCustomWinSocket::RemotePort() const
{
    return RemotePeer().port();
}

QString TCustomWinSocket::RemoteHost() const
{
    const drelmon::PeerAddress peer = RemotePeer();
    if (peer.isNull())
        return {};
    const drelmon::PeerAddress::SystemAddress address = peer.toSystem();
    char host[NI_MAXHOST] = {};
    if (getnameinfo(address.get(), address.length, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return {};
    return QString::fromUtf8(host);
}

int TCustomWinSocket::SendText(const QByteArray &text)
{
    if (!d->readable() || d->reported || text.isEmpty())
        return 0;
    d->queue.append(d->tls ? d->tls->encrypt(text) : text);
    d->flush();
    return int(std::min<qsizetype>(text.size(), std::numeric_limits<int>::max()));
}

int TCustomWinSocket::SendBuf(const char *buf, int n)
{
    if (!d->readable() || d->reported || n <= 0)
        return 0;
    return SendText(QByteArray(buf, n));
}

qint64 TCustomWinSocket::PendingWrite() const
{
    return d->queue.size();
}

void TCustomWinSocket::Private::flush()
{
    const int error = rawFlush();
    if (error != 0) {
        // The queue stays: the close counts what never went out.
        // A send may run inside any handler of the window; the failure is reported from the
        // event loop, never inside the call.
        const quint64 sending = generation;
        QTimer::singleShot(0, q, [this, sending, error] {
            if (generation == sending && fd.valid())
                reportFailure(eeSend, error, "send");
        });
        reported = true;
        dropNotifiers();
        return;
    }
    if (writeNotifier)
        writeNotifier->setEnabled(!queue.isEmpty());
}

void TCustomWinSocket::Private::onWritable()
{
    flush();
}

void TCustomWinSocket::Private::startHandshake()
{
    state = State::Handshaking;
    handshakeClock = new drelmon::HandshakeClock(
        handshakeTimeoutMs,
        [this] {
            tlsNotice(drelmon::tlsHandshakeTimedOut(QString::fromStdString(peer.addressText()),
                                                    handshakeTimeoutMs));
            reportFailure(eeConnect, ETIMEDOUT, "SSL_do_handshake");
        },
        [this] { handshakeStep(); }, q);
    if (!tlsContext->isServer())
        handshakeStep();
}

void TCustomWinSocket::Private::handshakeStep()
{
    if (state != State::Handshaking || reported || !fd.valid())
        return;
    if (!handshakeClock->mayStep(readNotifier))
        return;
    QByteArray out;
    const auto started = std::chrono::steady_clock::now();
    const drelmon::TlsLayer::Step step = tls->handshake(fd.get(), out);
    const int error = errno;
    handshakeClock->stepped(std::chrono::steady_clock::now() - started);
    // A failing write shows up as the end of the handshake's input.
    sendRecords(out);
    if (step == drelmon::TlsLayer::Step::Pending)
        return;
    handshakeClock->stop();
    if (step == drelmon::TlsLayer::Step::Failed) {
        // The engine's reason, or the kernel's when the connection itself failed.
        tlsNotice(tls->failureLine(QString::fromStdString(peer.addressText()), error));
        reportFailure(eeConnect, tls->failureReason().isEmpty() ? error : EPROTO,
                      "SSL_do_handshake");
        return;
    }
    state = State::Connected;
    QPointer<TCustomWinSocket> self(q);
    const quint64 current = generation;
    if (events.connected)
        events.connected();
    // Data that came with the handshake's last flight waits in the layer, not in the kernel.
    if (self && generation == current)
        resumeReading();
}

void TCustomWinSocket::Private::tlsNotice(const QString &line)
{
    if (events.tlsNotice)
        events.tlsNotice(line);
}

void TCustomWinSocket::Private::sendRecords(const QByteArray &records)
{
    if (records.isEmpty())
        return;
    queue.append(records);
    if (rawFlush() == 0 && writeNotifier)
        writeNotifier->setEnabled(!queue.isEmpty());
}

void TCustomWinSocket::Private::reportEnd()
{
    if (readNotifier)
        readNotifier->setEnabled(false);
    reported = true;
    QPointer<TCustomWinSocket> self(q);
    const quint64 current = generation;
    q->deliverBuffered();
    if (self && generation == current && tls) {
        tlsNotice(drelmon::tlsEndLine(tls->closeNotifyReceived()));
        if (!self || generation != current)
            return;
    }
    if (self && generation == current && events.closed)
        events.closed();
}

void TCustomWinSocket::Private::reportFailure(TErrorEvent kind, int code, const char *api)
{
    reported = true;
    dropNotifiers();
    QPointer<TCustomWinSocket> self(q);
    const quint64 current = generation;
    if (state == State::Connected)
        q->deliverBuffered();
    if (self && generation == current && events.failed)
        events.failed(kind, code, api);
}
