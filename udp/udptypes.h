#pragma once

// The types that the parts of the UDP layer share: the socket handle, the datagram block and
// the events a listener and the endpoint raise. Every header of the layer takes them from here,
// so none of them needs the endpoint's header.

#include "datagramsize.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

// The system's IPv4 socket address; only the layer's sources need its definition.
struct sockaddr_in;

using TSocket = int;
constexpr TSocket INVALID_SOCKET = -1;

using TDatagramBuffer = std::array<char, DatagramSize>;

class TUdpListener;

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
