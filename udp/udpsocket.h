#pragma once

// How the UDP layer opens its sockets, shared by the sender and the listener so that both take
// the same families: one IPv6 socket that takes IPv4 too (as IPv4-mapped addresses) where the
// machine has IPv6, an IPv4 socket where it has none. Any thread.

#include "uniquefd.h"

#include <cstdint>

#include <netinet/in.h>

namespace drelmon {

// The IPv4 address (in network order) and the low 16 bits of port as the system takes them.
sockaddr_in ipv4Address(in_addr_t address, int32_t port);

// A socket bound to the wildcard address and the low 16 bits of a port, or why there is none.
struct OpenedSocket
{
    UniqueFd fd;
    bool dualStack = false;
    bool bindFailed = false; // else the socket could not be made
    int error = 0;
};

// On failure the socket is invalid and the result tells the cause and the step.
OpenedSocket openUdpSocket(int32_t port);

} // namespace drelmon
