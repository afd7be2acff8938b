#include "datagrambatch.h"

#include <algorithm>
#include <cstring>

namespace drelmon {

void DatagramBatch::append(const PeerAddress &from, TArrivalTime arrived, const char *data,
                           std::size_t length)
{
    const std::size_t needed = m_payload + length;
    if (m_bytes.size() < needed)
        m_bytes.resize(std::max(needed, 2 * m_bytes.size()));
    std::memcpy(m_bytes.data() + m_payload, data, length);
    m_datagrams.push_back({from, arrived, m_payload, int32_t(length)});
    m_payload += length;
}

void DatagramBatch::appendOverlong(const PeerAddress &from, TArrivalTime arrived)
{
    m_datagrams.push_back({from, arrived, m_payload, -1});
}

void DatagramBatch::clear()
{
    m_datagrams.clear();
    m_payload = 0;
}

} // namespace drelmon
