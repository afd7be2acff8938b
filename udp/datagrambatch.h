#pragma once

// The datagrams of one or more receive calls, packed one after another in one buffer, each with
// its sender and its arrival time, so that a receive thread hands many datagrams over in one
// move and the GUI thread hands each to a handler in place, with no copy. A batch belongs to
// one thread at a time: the receive thread fills it, the queue moves it, the GUI thread reads it.

#include "udptypes.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace drelmon {

class DatagramBatch
{
public:
    struct Datagram
    {
        PeerAddress From;
        TArrivalTime Arrived;
        std::size_t Offset;
        int32_t Len; // negative: a datagram larger than the receive could take, reported
    };

    void append(const PeerAddress &from, TArrivalTime arrived, const char *data,
                std::size_t length);
    void appendOverlong(const PeerAddress &from, TArrivalTime arrived);
    // Empties the batch and keeps its storage, so that a reused batch allocates nothing.
    void clear();

    bool empty() const { return m_datagrams.empty(); }
    std::size_t datagramCount() const { return m_datagrams.size(); }
    std::size_t byteCount() const { return m_payload; }
    const Datagram &datagram(std::size_t index) const { return m_datagrams[index]; }
    // The datagram's bytes from its first one; valid as long as the batch is neither changed
    // nor freed.
    const char *bytes(const Datagram &datagram) const { return m_bytes.data() + datagram.Offset; }

private:
    std::vector<Datagram> m_datagrams;
    std::vector<char> m_bytes; // the datagrams' bytes, one after another
    std::size_t m_payload = 0;
};

} // namespace drelmon
