/*
 * Presents a fixed range of store entries as search segments, reading each from the store only
 * when asked. Most segments point straight at the store's bytes; wide literals are first narrowed
 * into a scratch buffer.
 */
#include "storesegments.h"

#include "bytechars.h"

#include <cstring>

namespace drelmon {

StoreSegments::StoreSegments(const ContentStore &store)
    : StoreSegments(store, store.firstEntry(), store.endEntry())
{}

// An end before first counts as empty; the unsigned difference would wrap.
StoreSegments::StoreSegments(const ContentStore &store, std::uint64_t first, std::uint64_t end)
    : m_store(store), m_base(first), m_count(std::size_t(end > first ? end - first : 0))
{}

std::uint64_t StoreSegments::streamOf(const ContentStore::EntryView &e)
{
    return e.origin.received == ContentOrigin::Received::Stream ? e.origin.peer : 0;
}

void StoreSegments::narrow(std::string_view wide, std::string &out)
{
    out.resize(wide.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        char16_t unit;
        // Copied because the bytes may not be aligned for char16_t.
        std::memcpy(&unit, wide.data() + 2 * i, 2);
        out[i] = char(codePageByte(unit));
    }
}

ByteSegment StoreSegments::segment(std::size_t index) const
{
    const std::uint64_t abs = m_base + index;
    if (abs < m_store.firstEntry() || abs >= m_store.endEntry())
        return {};
    const ContentStore::EntryView e = m_store.entry(abs);
    if (e.kind == ContentStore::RowKind::WideLiteral) {
        narrow(e.bytes, m_scratch);
        // This view lasts only until the next wide literal overwrites m_scratch.
        return {m_scratch.data(), m_scratch.size(), 0};
    }
    return {e.bytes.data(), e.bytes.size(), streamOf(e)};
}

} // namespace drelmon
