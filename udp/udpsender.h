#pragma once

// The sending half of the UDP layer: one socket bound to an ephemeral port, which sends one
// datagram per call to a host text and port (the connection row's, or the defaults Host and
// Port), or to an address as it is. The socket takes IPv4 and IPv6 where the machine has IPv6
// (one IPv6 socket with IPv4-mapped addresses), IPv4 alone where it has none. A host is always
// numeric: no name is ever looked up.
//
// The sender owns its socket and closes it when it goes. Failures raise std::runtime_error
// carrying only a message (UTF-8). GUI thread only.

#include "udptypes.h"

#include <cstdint>
#include <optional>
#include <string>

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
