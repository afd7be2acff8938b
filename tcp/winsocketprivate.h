#pragma once

// The inside of a connection object (winsocket.h), shared by its two sources: winsocket.cpp
// (descriptor, sending, TLS, closing) and winsocketread.cpp (read-ahead and read steps). For
// those two only.

#include "winsocket.h"

#include "reentryguard.h"
#include "handshakeclock.h"
#include "sendqueue.h"
#include "tlslayer.h"

#include <QSocketNotifier>

#include <deque>
#include <memory>

#include <sys/types.h>

struct TCustomWinSocket::Private
{
    // A TLS connection is Handshaking between its TCP connect (or accept) and Connected.
    enum class State { Closed, Handshaking, Connected };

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
