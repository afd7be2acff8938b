// The read side of a connection object: the read-ahead, the read steps and their batches,
// and the end or failure found while reading.

#include "winsocketprivate.h"

#include <QDateTime>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <sys/socket.h>

void TCustomWinSocket::Private::callReadHandler()
{
    const drelmon::ReentryLocker lock(reading);
    events.read();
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
