#pragma once

// Where the received bytes of the Content store lie, in arrival order: those of every peer, or
// of one. Received bytes only: header lines, echoes and edited rows are literal rows and are
// left out. The chunks that hold them are shared, so the pieces stay valid after the entries
// are trimmed (a save's snapshot); pieces that lie one after another in a chunk are one.

#include "contentstore.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace drelmon {

struct ReceivedBytes
{
    std::vector<std::shared_ptr<const char[]>> chunks;
    std::vector<std::string_view> pieces;
    std::uint64_t total = 0;
};

// peer 0: the bytes of every peer.
ReceivedBytes receivedBytes(ContentStore &store, std::uint32_t peer);

} // namespace drelmon
