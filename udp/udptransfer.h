#pragma once

// The UDP endpoint: the sender (udpsender.h) and a listener (udplistener.h) joined in one
// object, which splits long sends into datagrams of DatagramSize bytes and shows the replies
// that come back to its sending socket like any received datagram, through its own events.
// Both sockets take IPv4 and IPv6 where the machine has IPv6 (one IPv6 socket with IPv4-mapped
// addresses), IPv4 alone where it has none; a datagram of any size UDP carries arrives whole.
//
// The endpoint owns its listener and the reader of its replies; when it goes, neither reaches
// its handlers again. Failures raise std::runtime_error carrying only a message (UTF-8);
// failures on a receive thread are reported through OnError instead. Every operation runs on
// the GUI thread.

#include "udplistener.h"
#include "udpsender.h"
#include "udptypes.h"

#include <cstdint>
#include <memory>
#include <string>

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
