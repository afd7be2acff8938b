#pragma once

// The non-blocking TCP server component.
//
// - it binds every local address of both families at Port (one IPv6 socket with IPV6_V6ONLY
//   off; IPv4 alone on a machine without IPv6), raises OnListen, then listens; an IPv4 client
//   reads as its dotted address; deactivating it closes every accepted connection without
//   raising any event;
// - OnClientConnect runs after the connection joined Connections; disconnect events run while
//   the peer address and name can still be read, and before the connection leaves the list;
// - a reset or a failing send or receive on an accepted connection: OnClientError, then the
//   component closes that connection with OnClientDisconnect; a code the handler left set goes
//   to OnSocketError;
// - it shows nothing: handlers entered from the event loop must not raise (the owner guards
//   them); activation raises ESocketError to its caller.

#include "serverclientwinsocket.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>

namespace drelmon {
// Accepting has paused for want of descriptors: code is the system's error code of the failed
// accept, or 0 when accepting stopped at the reserve, reserve descriptors short of limit (the
// process's descriptor limit).
using AcceptPausedEvent = std::function<void(int code, qint64 limit, int reserve)>;
} // namespace drelmon

class TServerSocket : public QObject
{
    Q_OBJECT
public:
    explicit TServerSocket(QObject *parent = nullptr);
    ~TServerSocket() override; // closes every connection without raising events

    int32_t Port() const;
    void setPort(int32_t port);

    bool Active() const;
    // true: socket, bind [::]:Port (or 0.0.0.0:Port), OnListen, listen (the system's longest
    // backlog); failures raise ESocketError. false: closes every accepted connection and the
    // listening socket silently.
    void setActive(bool active);
    void Open() { setActive(true); }
    void Close() { setActive(false); }

    // The port actually listened on (useful when Port's low 16 bits are 0).
    uint16_t LocalPort() const;

    // Closing an accepted connection, or stopping the server, hands over what is still queued
    // and then ends it; a peer that has not taken everything after timeoutMs gets a reset, and
    // handler is told how many bytes it never acknowledged. Destroying the component drops
    // what is queued.
    void setCloseTimeout(int timeoutMs);
    void setUndeliveredHandler(drelmon::UndeliveredEvent handler);
    // Accepting stops short of the process's descriptor limit, keeping an eighth of it (at most
    // 32) free for the rest of the program; the clients beyond wait in the kernel's queue and
    // are accepted as connections end. handler is told once each time accepting pauses, and
    // why.
    void setAcceptPausedHandler(drelmon::AcceptPausedEvent handler);
    // A connection silent for this long probes its peer (TCP keep-alive), so that one whose
    // peer vanished without a word ends as a reset instead of staying forever.
    void setKeepAliveTime(int seconds);
    // TLS for the connections accepted from now on (null: plain TCP). A connection joins
    // Connections, with OnClientConnect, only once its handshake is done; one whose handshake
    // fails or takes longer than the time-out raises OnTlsMessage with the reason and is
    // dropped without any other event.
    void setTls(std::shared_ptr<const drelmon::tls::TlsContext> context);
    void setHandshakeTimeout(int timeoutMs);

    // Accepted connections in accept order; Connections(i) raises std::out_of_range outside.
    int ActiveConnections() const;
    TServerClientWinSocket *Connections(int index) const;

    TSocketNotifyEvent OnListen;
    TSocketNotifyEvent OnClientConnect;
    TSocketNotifyEvent OnClientDisconnect;
    TSocketNotifyEvent OnClientRead;
    TSocketErrorEvent OnClientError;
    TSocketFailureEvent OnSocketError;
    TSocketTextEvent OnTlsMessage;

private:
    // The listening socket's bind; raises ESocketError naming "bind" when the port is taken.
    static drelmon::UniqueFd bindAny(uint16_t port);
    void acceptPending();
    void addClient(drelmon::UniqueFd fd);
    // A connection whose handshake is done joins the list.
    void joinClient(TServerClientWinSocket *client);
    // Closes a connection still in its handshake; false when it is not one.
    bool dropHandshaking(TServerClientWinSocket *client);
    // Stops watching the listener for a moment, so that a queue the program cannot take from
    // does not spin the event loop.
    void pauseAccepting(int code);
    // Raises OnClientDisconnect, then closes the connection and takes it off the list.
    void endClient(TServerClientWinSocket *client);
    // Closes every accepted connection and the listening socket without raising anything;
    // gracefully hands over what the connections still have queued.
    void closeAll(bool gracefully);

    struct Private;
    std::unique_ptr<Private> d;
};
