#pragma once

// The program's connections and where its sends go, free of widgets: the TCP client cs, the
// TCP server ss, the UDP endpoint udp and the count of accepted clients, ConnectedClients.
//
// The route of a send is decided once, from the window's choice read at that moment and the
// connections' state (route()), and every send goes by it: a typed message, a file, and whatever
// sends on its own (saved messages, repeats, replies). TCP sends go through one queue, in
// order, so a message never lands among the bytes of a file going out on the same
// connections; UDP sends go through one pacer, which keeps a pause of 10 ms after every
// datagram without stopping the GUI thread. Each send is told how it ended, once, through its
// own callback and then sendFinished(); a send that goes at once (a message with nothing ahead
// of it, a first datagram) is told before the call returns.
//
// GUI thread only. Nothing here shows anything: failures come back as values.

#include "bytesource.h"
#include "route.h"
#include "sendoutcome.h"
#include "udptransfer.h"

#include <QByteArray>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>

class TClientSocket;
class TCustomWinSocket;
class TServerSocket;

// Number of accepted TCP clients that a server send addresses; lives for the whole run and is
// kept by the session. It neither wraps nor resets: a disconnect at 0 leaves 0.
extern uint32_t ConnectedClients;

namespace drelmon {

class TcpFeeder;
class UdpPacer;

class Session : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void(const SendOutcome &)>;
    using Progress = std::function<void(quint64 sent)>;

    // What the window has chosen: the protocol, and for UDP the destination of the connection
    // row. Read at the moment of every route().
    struct Choice
    {
        bool tcp = true;
        Route::Destination destination;
    };

    // The message of a UDP send when the endpoint could not be created at start.
    static const char UdpUnavailable[];

    explicit Session(QObject *parent = nullptr);
    // Drops what is still queued without a report; the components close their connections
    // without raising events.
    ~Session() override;

    TClientSocket *cs() const { return m_cs; }
    TServerSocket *ss() const { return m_ss; }
    TUDP *udp() const { return m_udp.get(); }
    // The endpoint, created by the window at start (none when that failed); an empty one frees
    // it, and UDP sends still queued are dropped.
    void setEndpoint(std::unique_ptr<TUDP> endpoint);

    // The count of accepted clients: reset at start, one more per accepted client, one less per
    // client that left.
    void resetClientCount();
    void clientConnected();
    void clientDisconnected();

    void setChoice(std::function<Choice()> choice);
    // Where a send would go now. The server's connections are those at the indices 0 to
    // ConnectedClients - 1 that exist, in accept order.
    Route route() const;

    // Sends bytes by the route of this moment; returns the send's id.
    quint64 send(const QByteArray &bytes, Done done = {});
    // Sends bytes by a route decided before.
    quint64 send(const Route &route, const QByteArray &bytes, Done done = {});
    // Sends bytes to one connection only (a reply to the peer that asked).
    quint64 sendTo(TCustomWinSocket *connection, const QByteArray &bytes, Done done = {});
    // Sends bytes as datagrams to one destination (a reply to a UDP sender).
    quint64 sendTo(const Route::Destination &destination, const QByteArray &bytes, Done done = {});
    // Sends a long payload read from source as it goes out (a file); progress tells the bytes
    // sent so far.
    quint64 stream(const Route &route, std::unique_ptr<ByteSource> source, Done done = {},
                   Progress progress = {});
    // Ends a send that is queued or going out; what went out stays sent. False when it has
    // already ended.
    bool cancel(quint64 id);
    // Something is queued or going out.
    bool isSending() const;

signals:
    // Every send's end, after its own callback.
    void sendFinished(const drelmon::SendOutcome &outcome);

private:
    quint64 start(const Route &route, std::unique_ptr<ByteSource> source, bool stream, Done done,
                  Progress progress);
    // Sends one datagram through the endpoint to destination, which becomes the endpoint's
    // Host and Port, as every UDP send leaves them.
    void sendDatagram(const TDatagramBuffer &block, int size, const Route::Destination &to);

    TClientSocket *m_cs;
    TServerSocket *m_ss;
    std::unique_ptr<TUDP> m_udp;
    TcpFeeder *m_feeder;
    UdpPacer *m_pacer;
    std::function<Choice()> m_choice;
    quint64 m_lastId = 0;
};

} // namespace drelmon
