#pragma once

// The peers the Content store's entries came from, each an "address:port" text under a small
// id (0 is none), shared by all entries from that peer. A peer goes once no entry uses it, so
// a flood from ever new ports holds only the peers of the entries kept; bytes() is what the
// table holds, for the store's bound.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace drelmon {

class PeerTable
{
public:
    // The id of a peer, added when new (with no users yet); 0 for an empty text.
    std::uint32_t id(std::string_view addressPort);
    // The text of an id; empty for 0 or an id not in use.
    std::string_view text(std::uint32_t id) const;
    // An entry starts or stops using a peer; a peer that no entry uses any more goes.
    void use(std::uint32_t id);
    void release(std::uint32_t id);
    void clear();

    std::uint64_t bytes() const { return m_bytes; }

private:
    // What a peer costs beside its text: its slot, its place in the index, the index's node.
    static constexpr std::uint64_t RecordBytes = 64;

    struct Peer
    {
        std::string text;
        std::uint64_t users = 0;
    };
    std::vector<Peer> m_peers; // id - 1
    std::vector<std::uint32_t> m_free;
    std::unordered_map<std::string, std::uint32_t> m_ids;
    std::uint64_t m_bytes = 0;
    std::uint32_t m_last = 0; // the id last asked for, while in use or new
};

} // namespace drelmon
