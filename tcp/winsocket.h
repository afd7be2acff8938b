#pragma once

// The connection object of the TCP components: one non-blocking stream socket, as passed to
// their events.
//
// - it reads ahead of the window into a bounded buffer, and raises the read notice again,
//   through the event loop, while unread bytes remain; a read handler that runs an event loop of
//   its own is not entered again meanwhile;
// - read steps run in batches of up to ReadTurnBudget per turn of the event loop;
// - sends are queued and drained as the kernel takes them; a failing send is reported from the
//   event loop, never inside the call;
// - it shows nothing and raises nothing from the event loop: every failure goes to its owner
//   through ConnectionEvents::failed.

#include "closingconnection.h"
#include "connectionevents.h"
#include "peeraddress.h"
#include "socketerror.h"
#include "uniquefd.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace drelmon {

namespace tls {
class TlsContext;
}

// How long a TLS handshake may take before the connection gives up on it, by default.
constexpr int DefaultHandshakeTimeoutMs = 10000;

// Silence after which a connection probes its peer, by default: a peer that vanished without
// a word is found out within about twice this.
constexpr int DefaultKeepAliveSeconds = 60;

} // namespace drelmon

class TCustomWinSocket : public QObject
{
    Q_OBJECT
public:
    // How far a connection reads ahead of the window: the rest waits in the kernel, so a
    // flooding peer is slowed by TCP flow control instead of filling memory.
    static constexpr qint64 ReadBufferSize = 64 * 1024;
    // How long one turn of the event loop runs read steps of one connection before the
    // others, painting and input get their turn.
    static constexpr std::chrono::microseconds ReadTurnBudget{1000};

    explicit TCustomWinSocket(QObject *parent = nullptr);
    ~TCustomWinSocket() override; // closes without raising anything

    bool Connected() const;
    // The remote end; none when not connected. An IPv4 peer of a dual-stack socket is its plain
    // IPv4 address, never ::ffff:a.b.c.d.
    drelmon::PeerAddress RemotePeer() const;
    // Address of the remote end: dotted IPv4, or IPv6 in RFC 5952 text (with its %scope);
    // empty when not connected.
    QString RemoteAddress() const;
    // Port of the remote end; 0 when not connected.
    int RemotePort() const;
    // Name from a reverse look-up of the remote address (blocking); empty when there is none
    // or when not connected.
    QString RemoteHost() const;

    // All bytes pending on the connection (empty when none, or not connected).
    QByteArray ReceiveText();
    // Bytes that can be received at once without waiting.
    int ReceiveLength() const;
    // Up to n bytes into buf: those read ahead, then, once they are all taken, what the kernel
    // holds, received straight into buf; 0 when not connected, negative when nothing could be
    // received.
    int ReceiveBuf(char *buf, int n);
    // When the next byte a receive would take left the kernel (wall clock, ms since the epoch:
    // the time of the recv that read it ahead), however long it then waited for the window; 0
    // when none is pending.
    qint64 ReceivedAt() const;

    // Hand bytes to the connection; returns the count accepted (all of them while connected,
    // 0 when not connected). What the kernel does not take at once is sent as it drains; a
    // failing send is reported through the owner's error event from the event loop.
    int SendText(const QByteArray &text);
    int SendBuf(const char *buf, int n);

    // Bytes handed over but not yet taken by the kernel.
    qint64 PendingWrite() const;

    // The Log's lines about the TLS session (version and cipher, the peer's certificate);
    // empty without TLS or before the handshake is done.
    QStringList TlsInfo() const;
    // Whether the connection carries TLS (its handshake is done).
    bool UsesTls() const;

    // --- for the component that owns the connection ---

    void setEvents(drelmon::ConnectionEvents events);
    // TLS from the next descriptor on (null: plain TCP); peerHost names the server for SNI and
    // the certificate check. The connection counts as connected only once the handshake is
    // done (ConnectionEvents::connected), and all reading and sending is in plaintext. A
    // handshake not done within timeoutMs fails.
    void setTls(std::shared_ptr<const drelmon::tls::TlsContext> context, const QString &peerHost,
                int timeoutMs = drelmon::DefaultHandshakeTimeoutMs);
    // An established descriptor: an accepted connection, or the client's once it connected.
    void open(drelmon::UniqueFd fd);
    // Probes the peer after idleSeconds of silence, so that a peer that vanished without a
    // word (its FIN or reset never arrived) is found out and ends the connection as a reset.
    void setKeepAlive(int idleSeconds);
    // Whether a descriptor is attached, connecting or connected.
    bool isOpen() const;
    // Counts the descriptors attached so far: tells a handler's new attempt from this one.
    quint64 generation() const;
    // While its disconnect event runs, the connection still reads as connected.
    void setEnding(bool ending);
    bool ending() const;
    // Before an end is reported: offers what is still buffered through read events.
    void deliverBuffered();
    // Closes the descriptor without raising anything; the object stays reusable.
    void close();
    // Ends the connection without raising anything, but hands over what is still queued
    // first, through a ClosingConnection that keeper owns.
    void closeGracefully(QObject *keeper, int timeoutMs, const drelmon::UndeliveredEvent &report);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
