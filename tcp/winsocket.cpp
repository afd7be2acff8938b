#include "winsocket.h"

#include "reentryguard.h"
#include "handshakeclock.h"
#include "sendqueue.h"
#include "tlslayer.h"

#include <QDateTime>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// A TLS connection is Handshaking between its TCP connect (or accept) and Connected.
enum class State { Closed, Handshaking, Connected };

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

struct TCustomWinSocket::Private
{
    explicit Private(TCustomWinSocket *owner) : q(owner) {}

    // The raw socket: every byte in or out of the connection and its close pass through these
    // three, so that a layer (TLS) can sit between them and the descriptor.
    ssize_t rawRead(char *into, size_t size);
    int rawFlush(); // 0, or the errno of the failing send
    void rawClose();

    // Raises the read event; the handler is not entered again while it runs.
    void callReadHandler();
    void onReadable();
    // Reads what the kernel holds into the read-ahead buffer, up to its size.
    ssize_t readAhead();
    // A read step's own receive, once the read-ahead is drained: up to size bytes from the
    // kernel straight into the caller's room, so a flood is copied once, not twice. An end or
    // a failure found here is kept for refill() to report, never inside the step.
    qsizetype receiveDirect(char *into, qsizetype size);
    enum class Refill { Got, Nothing, Ended };
    // Reads ahead from the kernel; an end or a failure found there is reported at once.
    Refill refill();
    Refill failedReceive(int error);
    // Bytes read ahead and not yet taken by the window.
    qsizetype pending() const { return readBuffer.size() - readStart; }
    bool hasPending() const { return readBuffer.size() > readStart; }
    // Whether reading ahead may go on: there is room behind what is held, or enough has been
    // taken from the front that moving the rest there pays for itself.
    bool roomToRead() const
    {
        return readBuffer.size() < ReadBufferSize || readStart >= ReadBufferSize / 2;
    }
    // Takes n bytes from the front; the buffer starts over once everything is taken.
    void consumeFront(qsizetype n);
    // The window took n more bytes.
    void taken(qsizetype n);
    void onWritable();
    void onArrived();
    void raiseReadNotice();
    void postReadNotice();
    void resumeReading();
    // The end of a batch of read steps: the read notifier as the buffer's room says.
    void endBatch();
    void flush();
    // The peer ended its side normally.
    void reportEnd();
    void reportFailure(TErrorEvent kind, int code, const char *api);
    void dropNotifiers();
    // TLS: starts the handshake on a connected descriptor, moves it on as bytes arrive.
    void startHandshake();
    void handshakeStep();
    void tlsNotice(const QString &line);
    // Queues and sends records of the TLS layer (handshake, alerts, close_notify).
    void sendRecords(const QByteArray &records);
    bool readable() const { return state == State::Connected && fd.valid(); }

    TCustomWinSocket *q;
    drelmon::UniqueFd fd;
    QSocketNotifier *readNotifier = nullptr;
    QSocketNotifier *writeNotifier = nullptr;
    drelmon::ConnectionEvents events;
    drelmon::SendQueue queue;
    // Read ahead of the window, at most ReadBufferSize, the bytes before readStart already
    // taken: a read step moves the offset, so the rest is not moved on every step.
    QByteArray readBuffer;
    qsizetype readStart = 0;
    drelmon::PeerAddress peer;
    State state = State::Closed;
    quint64 generation = 0;
    quint64 consumed = 0; // bytes taken by the window, to tell a read step did work
    // When the bytes held left the kernel: for each read ahead (those of one millisecond
    // together), where its bytes end, counted as consumed counts, and the wall clock at its
    // recv. The window's read step asks for the time of the first byte it takes.
    struct Arrival
    {
        quint64 end;
        qint64 ms;
    };
    std::deque<Arrival> arrivals;
    quint64 readTotal = 0; // bytes read from the kernel, counted as consumed counts
    bool ending = false;   // inside the disconnect event: the peer is still readable
    bool reported = false; // the end of this descriptor has been reported to the owner
    // Locked while the read handler runs: one that runs an event loop of its own is not entered
    // again; the bytes that arrive meanwhile are left to the notice after it.
    drelmon::ReentryGuard reading;
    bool noticePosted = false;
    bool batching = false; // inside a batch of read steps: the notifier waits for its end
    bool arrivedDuringNotice = false;
    // The last read step received into a room of its own (ReceiveBuf), asked the kernel when
    // the read-ahead ran dry, and filled the room from there: more may be waiting.
    bool roomStep = false;
    bool askedKernel = false;
    bool kernelAhead = false;
    // What a read step's own receive found instead of bytes: -1 nothing, 0 the peer's end, or
    // the errno of the failure; reported by the next refill().
    int deferredRead = -1;
    std::shared_ptr<const drelmon::tls::TlsContext> tlsContext;
    QString tlsHost;
    std::unique_ptr<drelmon::TlsLayer> tls;            // for the current descriptor
    drelmon::HandshakeClock *handshakeClock = nullptr; // while handshaking
    int handshakeTimeoutMs = drelmon::DefaultHandshakeTimeoutMs;
    bool tlsReadPosted = false;
};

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
    d->state = State::Connected;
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

void TCustomWinSocket::Private::callReadHandler()
{
    const drelmon::ReentryLocker lock(reading);
    events.read();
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
    d->state = State::Closed;
    d->reported = false;
}

void TCustomWinSocket::closeGracefully(QObject *keeper, int timeoutMs,
                                       const drelmon::UndeliveredEvent &report)
{
    if (d->state == State::Connected && d->fd.valid()) {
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

QByteArray TCustomWinSocket::ReceiveText()
{
    if (!Connected())
        return {};
    QByteArray bytes;
    if (d->readStart == 0) {
        bytes.swap(d->readBuffer);
    } else {
        bytes = d->readBuffer.sliced(d->readStart);
        d->consumeFront(d->pending());
    }
    d->taken(bytes.size());
    d->resumeReading();
    return bytes;
}

int TCustomWinSocket::ReceiveLength() const
{
    return Connected() ? int(d->pending()) : 0;
}

int TCustomWinSocket::ReceiveBuf(char *buf, int n)
{
    if (!Connected())
        return 0;
    if (n <= 0)
        return -1;
    d->roomStep = true;
    qsizetype got = 0;
    if (d->hasPending()) {
        got = std::min<qsizetype>(n, d->pending());
        std::copy_n(d->readBuffer.constData() + d->readStart, got, buf);
        d->consumeFront(got);
        d->taken(got);
    }
    if (got < n && !d->hasPending())
        got += d->receiveDirect(buf + got, n - got);
    if (got == 0)
        return -1;
    d->resumeReading();
    return int(got);
}

qsizetype TCustomWinSocket::Private::receiveDirect(char *into, qsizetype size)
{
    if (!readable() || reported || deferredRead >= 0 || size <= 0)
        return 0;
    askedKernel = true;
    const ssize_t got = rawRead(into, size_t(size));
    if (got > 0) {
        // Taken as soon as read: nothing of it waits in the read-ahead.
        readTotal += quint64(got);
        taken(got);
        kernelAhead = got == size;
        return got;
    }
    if (got == 0)
        deferredRead = 0;
    else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        deferredRead = errno;
    return 0;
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

qint64 TCustomWinSocket::ReceivedAt() const
{
    return Connected() && d->hasPending() && !d->arrivals.empty() ? d->arrivals.front().ms : 0;
}

void TCustomWinSocket::Private::taken(qsizetype n)
{
    consumed += quint64(n);
    while (!arrivals.empty() && arrivals.front().end <= consumed)
        arrivals.pop_front();
}

void TCustomWinSocket::Private::consumeFront(qsizetype n)
{
    readStart += n;
    if (readStart >= readBuffer.size()) {
        readBuffer.resize(0); // keeps its storage for the next read
        readStart = 0;
    }
}

ssize_t TCustomWinSocket::Private::readAhead()
{
    if (readBuffer.size() >= ReadBufferSize && readStart > 0) {
        // At most once per half a buffer taken: the rest moves to the front, in place (a
        // remove() would leave the room at the front and the resize below would reallocate).
        const qsizetype rest = readBuffer.size() - readStart;
        std::memmove(readBuffer.data(), readBuffer.constData() + readStart, size_t(rest));
        readBuffer.resize(rest);
        readStart = 0;
    }
    const qsizetype held = readBuffer.size();
    readBuffer.resize(ReadBufferSize);
    const ssize_t got = rawRead(readBuffer.data() + held, size_t(ReadBufferSize - held));
    readBuffer.resize(held + std::max<ssize_t>(got, 0));
    if (got > 0) {
        readTotal += quint64(got);
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (!arrivals.empty() && arrivals.back().ms == now)
            arrivals.back().end = readTotal;
        else
            arrivals.push_back({readTotal, now});
    }
    return got;
}

TCustomWinSocket::Private::Refill TCustomWinSocket::Private::refill()
{
    if (deferredRead >= 0) {
        const int found = deferredRead;
        deferredRead = -1;
        if (found == 0) {
            reportEnd();
            return Refill::Ended;
        }
        return failedReceive(found);
    }
    const ssize_t got = readAhead();
    if (got > 0) {
        if (readNotifier && !batching && !roomToRead())
            readNotifier->setEnabled(false);
        return Refill::Got;
    }
    if (got == 0) {
        reportEnd();
        return Refill::Ended;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return Refill::Nothing;
    return failedReceive(errno);
}

TCustomWinSocket::Private::Refill TCustomWinSocket::Private::failedReceive(int error)
{
    if (tls && error == EPROTO)
        tlsNotice("TLS: " + tls->failureReason());
    // A reset is the peer's end carried with an error; anything else failed the receive.
    reportFailure(error == ECONNRESET ? eeDisconnect : eeReceive, error, "recv");
    return Refill::Ended;
}

void TCustomWinSocket::Private::onReadable()
{
    if (state == State::Handshaking) {
        handshakeStep();
        return;
    }
    if (!readable() || reported)
        return;
    if (!roomToRead()) {
        readNotifier->setEnabled(false);
        return;
    }
    if (refill() == Refill::Got)
        onArrived();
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

void TCustomWinSocket::Private::resumeReading()
{
    if (readNotifier && !batching && !reported && readable() && roomToRead())
        readNotifier->setEnabled(true);
    if (!tls || !tls->hasBuffered() || tlsReadPosted || reported || !readable() || !roomToRead())
        return;
    // The kernel no longer holds these bytes, so its notifier would not wake for them.
    tlsReadPosted = true;
    const quint64 current = generation;
    QTimer::singleShot(0, q, [this, current] {
        tlsReadPosted = false;
        if (generation == current)
            onReadable();
    });
}

void TCustomWinSocket::Private::endBatch()
{
    batching = false;
    if (readNotifier && !reported && readable())
        readNotifier->setEnabled(roomToRead());
}

void TCustomWinSocket::Private::onArrived()
{
    if (reading.isLocked()) {
        // A handler that runs a nested event loop: the notice after it picks these up.
        arrivedDuringNotice = true;
        return;
    }
    if (noticePosted)
        return;
    raiseReadNotice();
}

void TCustomWinSocket::Private::raiseReadNotice()
{
    if (!events.read || !readable())
        return;
    QPointer<TCustomWinSocket> self(q);
    const quint64 current = generation;
    // During a flood one turn of the event loop runs read steps for up to ReadTurnBudget, so
    // the loop's own cost is paid once per batch rather than once per step; then the notice is
    // posted and painting and input get their turn. The read notifier is set once at the end
    // of the batch, not switched off and on with every step and read ahead (each switch costs
    // the event loop a system call).
    const auto until = std::chrono::steady_clock::now() + ReadTurnBudget;
    batching = true;
    for (;;) {
        const quint64 before = consumed;
        arrivedDuringNotice = false;
        roomStep = askedKernel = kernelAhead = false;
        callReadHandler();
        if (!self)
            return;
        if (deferredRead >= 0 && !reported) {
            // The step's own receive found the end or a failure: reported after its bytes.
            refill();
            if (!self)
                return;
            return endBatch();
        }
        // A read step that took nothing is not repeated until new bytes arrive; otherwise the
        // notice would spin.
        const bool progressed = consumed != before || arrivedDuringNotice;
        if (!progressed || !readable() || generation != current)
            return endBatch();
        if (std::chrono::steady_clock::now() >= until) {
            // What is left comes at the posted notice; when nothing is, the read notifier
            // (enabled again at the end of the batch) raises the next one.
            if (hasPending())
                postReadNotice();
            return endBatch();
        }
        // Read ahead again as the notifier would between posted notices, so that a step finds
        // as many bytes as it would have: a step is cut short only where the peer's bytes ran
        // out. Steps that receive into a room of their own take the kernel's bytes themselves once
        // the read-ahead is drained: a read ahead here would only be copied from again. The
        // next such step asks the kernel unless this one found it empty.
        const bool nextAsksKernel = roomStep && !hasPending() && (kernelAhead || !askedKernel);
        if (!reported && !roomStep && pending() <= ReadBufferSize / 2 && roomToRead()) {
            const Refill refilled = refill();
            if (!self)
                return;
            if (refilled == Refill::Ended || generation != current || !readable())
                return endBatch();
        }
        if (!hasPending() && !nextAsksKernel)
            return endBatch();
    }
}

void TCustomWinSocket::Private::postReadNotice()
{
    if (noticePosted)
        return;
    noticePosted = true;
    // Through the event loop, so that painting and input get their turn during a flood.
    QTimer::singleShot(0, q, [this] {
        noticePosted = false;
        if (readable() && !reading.isLocked() && hasPending())
            raiseReadNotice();
    });
}

void TCustomWinSocket::deliverBuffered()
{
    QPointer<TCustomWinSocket> self(this);
    // Also what the kernel still holds: a failed send ends the connection while bytes the
    // peer sent before are still waiting there.
    while (self && d->events.read && Connected() &&
           (d->hasPending() || (d->fd.valid() && d->readAhead() > 0))) {
        const quint64 before = d->consumed;
        d->callReadHandler();
        if (!self)
            return;
        if (d->consumed == before)
            return;
    }
}
