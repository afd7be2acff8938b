#include "receivedbytes.h"

namespace drelmon {

ReceivedBytes receivedBytes(ContentStore &store, std::uint32_t peer)
{
    using Received = ContentOrigin::Received;
    using RowKind = ContentStore::RowKind;
    ReceivedBytes out;
    const char *lastChunk = nullptr;
    for (std::uint64_t i = store.firstEntry(); i < store.endEntry(); ++i) {
        const ContentStore::EntryView e = store.entry(i);
        if (e.origin.received == Received::No ||
            (e.kind != RowKind::Hex && e.kind != RowKind::Text) ||
            (peer != 0 && e.origin.peer != peer) || e.bytes.empty())
            continue;
        std::shared_ptr<const char[]> chunk = store.shareBytes(i);
        if (chunk.get() != lastChunk) {
            lastChunk = chunk.get();
            out.chunks.push_back(std::move(chunk));
        }
        std::vector<std::string_view> &pieces = out.pieces;
        if (!pieces.empty() && pieces.back().data() + pieces.back().size() == e.bytes.data())
            pieces.back() =
                std::string_view(pieces.back().data(), pieces.back().size() + e.bytes.size());
        else
            pieces.push_back(e.bytes);
        out.total += e.bytes.size();
    }
    return out;
}

} // namespace drelmon
