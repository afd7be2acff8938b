#pragma once

// Non-blocking TCP client and server components with their connection objects.
//
// Rules the window relies on:
// - every event runs on the GUI thread, one at a time; an exception escaping a handler that
//   the event loop entered goes to the default error dialog;
// - the client's Active is true only while connected: set just before OnConnect, cleared just
//   before OnDisconnect; activation returns at once and the outcome comes later as an event;
// - an empty Host raises OnError (eeLookup, code 1110) inside the activation, then
//   OnDisconnect; a failed look-up: OnError (eeLookup), then OnDisconnect; a refused or timed
//   out connection: OnError (eeConnect) only;
// - ErrorCode is passed by reference: unless the handler sets it to 0 the component raises
//   ESocketError afterwards;
// - the server binds 0.0.0.0 at Port, raises OnListen, then listens; deactivating it closes
//   every accepted connection without raising any event;
// - OnClientConnect runs after the connection joined Connections; disconnect events run while
//   the peer address and name can still be read, and before the connection leaves the list;
// - the read notice is raised again, through the event loop, while unread bytes remain; bytes
//   still unread when the peer closes are offered through read notices before OnDisconnect;
// - each connection reads at most ReadBufferSize bytes ahead of the window: the rest waits in
//   the kernel under TCP flow control;
// - a send hands every byte to the connection, which sends them in order as it drains.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class QHostInfo;
class QTcpSocket;
class QTcpServer;

enum TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept, eeLookup };

// "Windows socket error: <text> (<code>), on API '<api>'", or "Can't create new socket".
class ESocketError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
    static ESocketError fromCode(int code, const char *api);
};

class TCustomWinSocket;
using TSocketNotifyEvent = std::function<void(QObject *Sender, TCustomWinSocket *Socket)>;
using TSocketErrorEvent = std::function<void(QObject *Sender, TCustomWinSocket *Socket,
                                             TErrorEvent ErrorEvent, int &ErrorCode)>;

// One TCP connection, as passed to the events.
class TCustomWinSocket : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 ReadBufferSize = 64 * 1024;

    ~TCustomWinSocket() override;

    bool Connected() const;
    // Dotted IPv4 address of the remote end; empty when not connected.
    QString RemoteAddress() const;
    // Name from a reverse look-up of the remote address (blocking); empty when there is none
    // or when not connected.
    QString RemoteHost() const;

    // All bytes pending on the connection (empty when none, or not connected).
    QByteArray ReceiveText();
    // Bytes that can be received at once without waiting.
    int ReceiveLength() const;
    // Up to n bytes into buf; 0 when not connected, negative when nothing could be received.
    int ReceiveBuf(char *buf, int n);

    // Hand bytes to the connection; returns the count accepted (all of them while connected,
    // 0 when not connected).
    int SendText(const QByteArray &text);
    int SendBuf(const char *buf, int n);

    // Bytes handed over but not yet taken by the kernel.
    qint64 PendingWrite() const;

protected:
    friend class TClientSocket;
    friend class TServerSocket;
    explicit TCustomWinSocket(QObject *parent = nullptr);
    void attach(QTcpSocket *socket); // takes ownership
    QTcpSocket *socket() const { return m_socket; }

    QTcpSocket *m_socket = nullptr;
    QString m_peerAddress;
    bool m_disconnecting = false; // inside the disconnect event: peer still readable

private:
    // Closes the connection without raising anything; the object stays reusable.
    void detach();
    // The socket said bytes arrived.
    void onReadyRead();
    // One read notice through the owner's read event, then at most one more queued.
    void raiseReadNotice();
    void postReadNotice();
    // Before a peer close is reported: offers what is still buffered, synchronously.
    void deliverBuffered();

    std::function<void()> m_readEvent; // raises the owner's read event for this connection
    quint64 m_consumed = 0;            // bytes taken by the window, to tell a read step did work
    bool m_inNotice = false;
    bool m_noticePosted = false;
    bool m_arrivedDuringNotice = false;
    bool m_ending = false; // its disconnect event is being raised
};

// A connection accepted by a TServerSocket.
class TServerClientWinSocket : public TCustomWinSocket
{
    Q_OBJECT
public:
    explicit TServerClientWinSocket(QObject *parent = nullptr) : TCustomWinSocket(parent) {}
};

class TClientSocket : public QObject
{
    Q_OBJECT
public:
    explicit TClientSocket(QObject *parent = nullptr);
    ~TClientSocket() override; // closes without raising events

    // Setting either while Active raises ESocketError "Can't change value while socket is
    // active".
    QString Host() const { return m_host; }
    void setHost(const QString &host);
    int32_t Port() const { return m_port; } // used through its low 16 bits
    void setPort(int32_t port);

    bool Active() const { return m_active; }
    void setActive(bool active);
    void Open() { setActive(true); }
    void Close() { setActive(false); }

    // The client's own connection (always the same object).
    TCustomWinSocket *Socket() const;

    TSocketNotifyEvent OnConnect;
    TSocketNotifyEvent OnDisconnect;
    TSocketNotifyEvent OnRead;
    TSocketErrorEvent OnError;

private:
    void onLookedUp(quint64 attempt, const QHostInfo &info);
    void onConnected();
    void onSocketError(int qtError);
    void onPeerClosed();
    // Raises OnDisconnect (already inactive), then closes the connection.
    void endConnection();
    // Forgets a look-up or connection attempt without raising anything.
    void dropAttempt();

    struct Impl;
    std::unique_ptr<Impl> d;
    QString m_host;
    int32_t m_port = 0;
    bool m_active = false;
};

class TServerSocket : public QObject
{
    Q_OBJECT
public:
    explicit TServerSocket(QObject *parent = nullptr);
    ~TServerSocket() override; // closes every connection without raising events

    int32_t Port() const { return m_port; }
    void setPort(int32_t port);

    bool Active() const { return m_active; }
    // true: socket, bind 0.0.0.0:Port, OnListen, listen (backlog 5); failures raise
    // ESocketError. false: closes every accepted connection and the listening socket silently.
    void setActive(bool active);
    void Open() { setActive(true); }
    void Close() { setActive(false); }

    // The port actually listened on (useful when Port's low 16 bits are 0).
    uint16_t LocalPort() const;

    // Accepted connections in accept order; Connections(i) raises std::out_of_range outside.
    int ActiveConnections() const;
    TServerClientWinSocket *Connections(int index) const;

    TSocketNotifyEvent OnListen;
    TSocketNotifyEvent OnClientConnect;
    TSocketNotifyEvent OnClientDisconnect;
    TSocketNotifyEvent OnClientRead;
    TSocketErrorEvent OnClientError;

private:
    void acceptPending();
    void onClientError(TServerClientWinSocket *client, int qtError);
    // Raises OnClientDisconnect, then closes the connection and takes it off the list.
    void endClient(TServerClientWinSocket *client);
    // Closes every accepted connection and the listening socket without raising anything.
    void closeAll();

    struct Impl;
    std::unique_ptr<Impl> d;
    int32_t m_port = 0;
    bool m_active = false;
};
