#pragma once

// The UDP layer: a sending socket bound to an ephemeral port, a listening socket served by a
// receive thread that queues what arrives and hands it to the GUI thread in batches, and the
// endpoint that joins the two, splits long sends into 8100-byte datagrams and shows the replies
// that come back to its sending socket like any received datagram. Both sockets take IPv4 and
// IPv6 where the machine has IPv6 (one IPv6 socket with IPv4-mapped addresses), IPv4 alone
// where it has none; a datagram of any size UDP carries arrives whole.
//
// Failures raise std::runtime_error carrying only a message (UTF-8); failures on a receive
// thread are reported through OnError instead. Every operation runs on the GUI thread.

#include "udpsocketerror.h"
#include "udptypes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class TReceiveThread;

namespace drelmon {

// The sender's own reading of a host text, for what must tell before a send whether it would go
// out and where (the send preview, the echo): whether the text counts as given, and the address
// it names, if it names one the sender takes.
bool udpHostGiven(const std::string &host);
std::optional<PeerAddress> udpAddressOf(const std::string &host, int32_t port);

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

    // The same for Len bytes (0 to LargestDatagram) from Data, taken where they are: one
    // datagram, no pause. A host is a dotted IPv4 address in the forms inet_addr takes, or a
    // numeric IPv6 address with or without brackets and scope; never a name.
    int32_t SendDatagram(const char *Data, int32_t Len, const std::string &DestHost = {},
                         int32_t DestPort = 0);
    // One datagram to an address as it is, such as the sender of a datagram that arrived.
    int32_t SendDatagramTo(const drelmon::PeerAddress &To, const char *Data, int32_t Len);

    TSocket Socket = INVALID_SOCKET;
    std::string Host;
    int32_t Port = 0;

private:
    // The socket is IPv6 and sends to IPv4 through mapped addresses; else it is IPv4 alone.
    bool m_dualStack = false;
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
