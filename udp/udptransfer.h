#pragma once

// The UDP layer: a sending socket bound to an ephemeral port, a listening socket served by a
// receive thread that queues what arrives and hands it to the GUI thread in batches, and the
// endpoint that joins the two, splits long sends into 8100-byte datagrams and shows the replies
// that come back to its sending socket like any received datagram.
//
// Failures raise std::runtime_error carrying only a message (UTF-8); failures on a receive
// thread are reported through OnError instead. Every operation runs on the GUI thread.

#include "udpsocketerror.h"
#include "udptypes.h"

#include <cstdint>
#include <memory>
#include <string>

class TReceiveThread;

namespace drelmon {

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
