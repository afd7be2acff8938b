#include "peertable.h"

namespace drelmon {

std::uint32_t PeerTable::id(std::string_view addressPort)
{
    if (addressPort.empty())
        return 0;
    // Read steps of one connection ask for the same peer again and again.
    if (m_last != 0 && m_peers[m_last - 1].text == addressPort)
        return m_last;
    std::string key(addressPort);
    const auto it = m_ids.find(key);
    if (it != m_ids.end())
        return m_last = it->second;
    std::uint32_t id;
    if (!m_free.empty()) {
        id = m_free.back();
        m_free.pop_back();
    } else {
        m_peers.emplace_back();
        id = std::uint32_t(m_peers.size());
    }
    m_bytes += key.size() + RecordBytes;
    m_peers[id - 1].text = key;
    m_peers[id - 1].users = 0;
    m_ids.emplace(std::move(key), id);
    return m_last = id;
}

std::string_view PeerTable::text(std::uint32_t id) const
{
    if (id == 0 || id > m_peers.size())
        return {};
    return m_peers[id - 1].text;
}

void PeerTable::use(std::uint32_t id)
{
    if (id != 0 && id <= m_peers.size())
        ++m_peers[id - 1].users;
}

void PeerTable::release(std::uint32_t id)
{
    if (id == 0 || id > m_peers.size())
        return;
    Peer &p = m_peers[id - 1];
    if (p.users > 1) {
        --p.users;
        return;
    }
    m_bytes -= p.text.size() + RecordBytes;
    m_ids.erase(p.text);
    if (m_last == id)
        m_last = 0;
    std::string().swap(p.text);
    p.users = 0;
    m_free.push_back(id);
}

void PeerTable::clear()
{
    m_peers.clear();
    m_free.clear();
    m_ids.clear();
    m_bytes = 0;
    m_last = 0;
}

} // namespace drelmon
