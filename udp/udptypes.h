#pragma once

// The types that the parts of the UDP layer share: the socket handle, the datagram block, the
// events a listener and the endpoint raise, and the gate a receive thread checks its owner by.
// Every header of the layer takes them from here, so none of them needs the endpoint's header.

#include "datagramsize.h"
#include "peeraddress.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

using TSocket = int;
constexpr TSocket INVALID_SOCKET = -1;

// The block of one datagram that the sender sends.
using TDatagramBuffer = std::array<char, DatagramSize>;

namespace drelmon {

// The largest datagram UDP carries: 65 507 bytes over IPv4, 65 527 over IPv6. Everything up to
// it is received whole.
constexpr int LargestDatagram = 65527;

} // namespace drelmon

// When a datagram reached this machine, by the wall clock.
using TArrivalTime = std::chrono::system_clock::time_point;

class TUdpListener;

// A datagram of Len bytes (1 to LargestDatagram) from From, its bytes from Buf on, and when it
// arrived. From and Buf belong to the receive thread and are valid only during the call.
using TUdpReceiveEvent = std::function<void(const drelmon::PeerAddress &From, const char *Buf,
                                            int32_t Len, TArrivalTime Arrived)>;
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

// Whether the owner that started a thread still exists. Read and written on the GUI thread
// only: the thread merely carries it into its hand-offs.
struct TListenerGate
{
    bool attached = true;
};
