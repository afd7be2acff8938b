#pragma once

// The UDP layer: a sending socket bound to an ephemeral port, a listening socket served by a
// receive thread that queues what arrives and hands it to the GUI thread in batches, and the
// endpoint that joins the two, splits long sends into 8100-byte datagrams and shows the replies
// that come back to its sending socket like any received datagram.
//
// Failures raise std::runtime_error carrying only a message (UTF-8); failures on a receive
// thread are reported through OnError instead. Every operation runs on the GUI thread.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The system's IPv4 socket address; only the layer's sources need its definition.
struct sockaddr_in;

using TSocket = int;
constexpr TSocket INVALID_SOCKET = -1;

constexpr int DatagramSize = 8100;
using TDatagramBuffer = std::array<char, DatagramSize>;

class TUdpListener;
class TReceiveThread;

// From and Buf belong to the receive thread and are valid only during the call.
using TUdpReceiveEvent =
    std::function<void(const sockaddr_in &From, const TDatagramBuffer &Buf, int32_t Len)>;
using TUdpSocketEvent = std::function<void(TUdpListener *Sender, TSocket Socket)>;
using TUdpErrorEvent = std::function<void(const std::string &Msg)>;

// The four events of a listener; the endpoint holds the same four and hands them to its
// listener as a whole at every Listen. A receive thread raises OnReceive and OnError from the
// events it was started with (a listener's copy taken at Listen, or the endpoint's own).
struct TUdpEvents
{
    TUdpReceiveEvent OnReceive;
    TUdpSocketEvent OnListen;
    TUdpSocketEvent OnStop;
    TUdpErrorEvent OnError;
};

// Nothing to start on POSIX sockets; every socket owner still calls it first, so that a platform
// whose socket library does need starting has one place for it.
void SocketStartup();

// strerror(errno) of the calling thread, then " (", the code, ")".
std::string SocketErrorText();

namespace drelmon {

// The same text for a given error code.
std::string socketErrorTextFor(int code);

// "a.b.c.d:port", the port in host order and without leading zeros.
std::string addressText(const sockaddr_in &address);

} // namespace drelmon

class TUDPSender
{
public:
    TUDPSender();
    virtual ~TUDPSender();
    TUDPSender(const TUDPSender &) = delete;
    TUDPSender &operator=(const TUDPSender &) = delete;

    // Sends the first Len bytes of Buf as one datagram; DestHost of fewer than 5 characters
    // and DestPort 0 fall back to Host and Port. Returns the count sent.
    int32_t SendBuf(const TDatagramBuffer &Buf, int32_t Len, const std::string &DestHost,
                    int32_t DestPort);

    TSocket Socket = INVALID_SOCKET;
    std::string Host;
    int32_t Port = 0;
};

class TUdpListener : public TUdpEvents
{
public:
    TUdpListener();
    virtual ~TUdpListener();
    TUdpListener(const TUdpListener &) = delete;
    TUdpListener &operator=(const TUdpListener &) = delete;

    bool IsListening();
    bool Listen(int32_t Port);
    void StopListen();
    void ThreadStopped(TReceiveThread *Sender);

    TReceiveThread *Thread = nullptr; // not owning: a receive thread releases itself
    TSocket Socket = INVALID_SOCKET;

private:
    struct Link; // shared with the threads; cut when the listener goes
    std::shared_ptr<Link> m_link;
};

class TUDP : public TUDPSender, public TUdpEvents
{
public:
    TUDP();
    ~TUDP() override;

    bool Listen();
    void StopListen();
    bool IsListening();
    void SendString(const std::string &S);
    void SendBuffer(const void *Buf, int32_t Len);

    std::unique_ptr<TUdpListener> Listener;

private:
    // The reader of the sending socket's replies: its stop signal and the gate that is cut
    // when the endpoint goes. It raises the endpoint's current OnReceive and OnError.
    struct Replies;
    std::shared_ptr<Replies> m_replies;
};
