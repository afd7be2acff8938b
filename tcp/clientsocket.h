#pragma once

// The non-blocking TCP client component.
//
// - Active is true only while connected: set just before OnConnect, cleared just before
//   OnDisconnect; activation returns at once and the outcome comes later as an event;
// - Host is a name, a dotted IPv4 address or an IPv6 address ("::1", "[::1]", "fe80::1%eth0");
//   an address is used as it is, without asking a name server, its outcome still raised from
//   the event loop; a name is looked up for both families off the GUI thread, and its
//   addresses are tried as ConnectRace tries them, so a refused first address never hides a
//   working second one;
// - an empty Host raises OnError (eeLookup, code 1110) inside the activation, then
//   OnDisconnect; a look-up that finds no address this machine can use (none of either
//   family, only IPv6 without IPv6, a scope that names no interface): OnError (eeLookup, code
//   11001), then OnDisconnect; every address refused or timed out: OnError (eeConnect, the last
//   code) only; every connect call failing at once: OnDisconnect, then OnSocketError
//   (eeConnect, the code, "connect"); an attempt dropped by setActive(false) before it
//   connected raises nothing; AttemptReport() says what was tried and why each failed;
// - a reset or a failing send or receive on the live connection: OnError (eeDisconnect for a
//   reset, eeSend, eeReceive) while still Active, then OnDisconnect unless the handler has
//   closed the client already;
// - ErrorCode is passed by reference: unless the handler sets it to 0 the component raises
//   ESocketError afterwards to its caller inside the activation, and hands it to OnSocketError
//   from the event loop;
// - it shows nothing: handlers entered from the event loop must not raise (the owner guards
//   them), and every failure is an event;
// - bytes still unread when the peer closes are offered through read notices before
//   OnDisconnect;
// - closing hands over what is still queued (setCloseTimeout).

#include "hostlookup.h"
#include "winsocket.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

class TClientSocket : public QObject
{
    Q_OBJECT
public:
    explicit TClientSocket(QObject *parent = nullptr);
    ~TClientSocket() override; // closes without raising events

    // Setting either while Active raises ESocketError "Can't change value while socket is
    // active".
    QString Host() const;
    void setHost(const QString &host);
    int32_t Port() const; // used through its low 16 bits
    void setPort(int32_t port);

    bool Active() const;
    // A look-up or connection attempt is under way (the client is not Active yet).
    bool Connecting() const;
    // false also drops an attempt still under way: it raises nothing later.
    void setActive(bool active);
    void Open() { setActive(true); }
    void Close() { setActive(false); }

    // The client's own connection (always the same object).
    TCustomWinSocket *Socket() const;

    // What the last connection attempt tried and why each address failed, one line each, for
    // a log: "Tried [::1]:777: Connection refused (111)", "Tried name:777: Host not found, ...".
    QStringList AttemptReport() const;

    // Closing a live connection hands over what is still queued and then ends it; a peer that
    // has not taken everything after timeoutMs gets a reset, and handler is told how many
    // bytes it never acknowledged. Destroying the component drops what is queued.
    void setCloseTimeout(int timeoutMs);
    void setUndeliveredHandler(drelmon::UndeliveredEvent handler);
    // A connection silent for this long probes its peer (TCP keep-alive), so that one whose
    // peer vanished without a word ends as a reset instead of staying forever.
    void setKeepAliveTime(int seconds);
    // TLS for the next activation (null: plain TCP): OnConnect comes once the handshake is done;
    // a failed or timed-out handshake raises OnTlsMessage with the reason, then OnError
    // (eeConnect) as a failed attempt does. The host is the name checked and sent as SNI.
    void setTls(std::shared_ptr<const drelmon::tls::TlsContext> context);
    void setHandshakeTimeout(int timeoutMs);

    TSocketNotifyEvent OnConnect;
    TSocketNotifyEvent OnDisconnect;
    TSocketNotifyEvent OnRead;
    TSocketErrorEvent OnError;
    TSocketFailureEvent OnSocketError;
    TSocketTextEvent OnTlsMessage;

private:
    void onLookedUp(quint64 attempt, const drelmon::HostLookup::Answer &answer);
    void onConnected();
    // The race's addresses and how each failed.
    QStringList raceReport() const;
    // Whether this machine has sockets of the address's family.
    static bool familySupported(const drelmon::PeerAddress &address);
    void dropRace();
    void onFailed(TErrorEvent kind, int code, const char *api);
    // The host text gave no address: OnError (eeLookup), then OnDisconnect. Returns the code
    // the handler left set.
    int failLookup(int code);
    // Raises OnDisconnect (already inactive), then closes the connection.
    void endConnection();
    // A look-up or connection attempt is under way.
    bool attemptPending() const;
    // Forgets a look-up or connection attempt without raising anything.
    void dropAttempt();

    struct Private;
    std::unique_ptr<Private> d;
};
