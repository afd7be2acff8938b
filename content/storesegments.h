#pragma once

// The Content store's entries as Find's segments, in arrival order: received bytes as they
// came, the read steps of one TCP connection as one stream (keyed by its peer), a datagram a
// segment of its own; a literal row (a header, an echo, an edit) as its code page text, also a
// segment of its own. The entries are those kept when the source is made, so that a job sees
// the same segments while new ones arrive; one trimmed meanwhile shows as an empty segment.

#include "bytesearch.h"
#include "contentstore.h"

#include <cstdint>
#include <string>

namespace drelmon {

class StoreSegments final : public SegmentSource
{
public:
    explicit StoreSegments(const ContentStore &store);
    // Only the entries [first, end).
    StoreSegments(const ContentStore &store, std::uint64_t first, std::uint64_t end);

    // The entry of segment 0.
    std::uint64_t base() const { return m_base; }
    std::size_t segmentCount() const override { return m_count; }
    ByteSegment segment(std::size_t index) const override;

    // The stream key of an entry: its peer for the read steps of a connection, else 0.
    static std::uint64_t streamOf(const ContentStore::EntryView &e);
    // Writes the code page bytes of a wide literal's bytes to out.
    static void narrow(std::string_view wide, std::string &out);

private:
    const ContentStore &m_store;
    std::uint64_t m_base;
    std::size_t m_count;
    mutable std::string m_scratch; // a wide literal as code page bytes
};

} // namespace drelmon
