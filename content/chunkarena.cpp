#include "chunkarena.h"

#include <algorithm>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace drelmon {

namespace {

// A piece this large gets a chunk of its own.
constexpr std::size_t OwnChunkFrom = ChunkArena::ChunkSize / 8;

// A new chunk's pages are made present in one call rather than faulted in one by one as the
// bytes are copied there: at flood rates the faults cost more than the copy. Where the system
// does not know the call, the pages come one by one as before.
void populate(char *data, std::size_t size)
{
#ifdef MADV_POPULATE_WRITE
    static const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t from = (std::uintptr_t(data) + page - 1) & ~(page - 1);
    const std::uintptr_t to = (std::uintptr_t(data) + size) & ~(page - 1);
    if (to > from)
        ::madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)size;
#endif
}

} // namespace

ChunkArena::Piece ChunkArena::reserve(std::size_t bytes)
{
    const std::size_t size = (bytes + 1) & ~std::size_t(1);
    Chunk *target = nullptr;
    std::uint64_t index = 0;
    if (size >= OwnChunkFrom) {
        index = m_base + m_chunks.size();
        m_chunks.emplace_back();
        target = &m_chunks.back();
        target->data.reset(new char[size], std::default_delete<char[]>());
        target->capacity = size;
        m_capacity += size;
    } else {
        if (m_current >= m_base && m_current < m_base + m_chunks.size()) {
            Chunk &c = m_chunks[m_current - m_base];
            if (c.data && c.capacity - c.used >= size) {
                target = &c;
                index = m_current;
            }
        }
        if (!target) {
            index = m_base + m_chunks.size();
            m_chunks.emplace_back();
            target = &m_chunks.back();
            if (m_spare) {
                target->data = std::move(m_spare);
            } else {
                target->data.reset(new char[ChunkSize], std::default_delete<char[]>());
                populate(target->data.get(), ChunkSize);
            }
            target->capacity = ChunkSize;
            m_capacity += ChunkSize;
            m_current = index;
        }
    }
    Piece p;
    p.data = target->data.get() + target->used;
    p.chunk = std::uint32_t(index);
    target->used += size;
    ++target->refs;
    return p;
}

ChunkArena::Piece ChunkArena::reserveUpTo(std::size_t wanted, std::size_t least, std::size_t &got)
{
    got = (wanted + 1) & ~std::size_t(1);
    if (got < OwnChunkFrom && m_current >= m_base && m_current < m_base + m_chunks.size()) {
        const Chunk &c = m_chunks[m_current - m_base];
        const std::size_t left = (c.capacity - c.used) & ~std::size_t(1);
        if (c.data && left >= least && left > 0)
            got = std::min(got, left);
    }
    return reserve(got);
}

void ChunkArena::shrink(const Piece &piece, std::size_t size, std::size_t keep)
{
    const std::size_t reserved = (size + 1) & ~std::size_t(1);
    const std::size_t kept = (keep + 1) & ~std::size_t(1);
    const std::uint64_t index =
        m_base + std::uint32_t(std::uint32_t(piece.chunk) - std::uint32_t(m_base));
    if (index != m_current || index - m_base >= m_chunks.size())
        return; // a chunk of its own keeps its size
    Chunk &c = m_chunks[index - m_base];
    if (piece.data + reserved == c.data.get() + c.used)
        c.used -= reserved - kept;
}

std::shared_ptr<const char[]> ChunkArena::share(std::uint32_t chunk)
{
    const std::uint64_t index = m_base + std::uint32_t(chunk - std::uint32_t(m_base));
    return m_chunks[index - m_base].data;
}

void ChunkArena::release(const Piece &piece)
{
    // Chunk numbers are kept in 32 bits; they are compared within the span of kept chunks.
    const std::uint64_t index =
        m_base + std::uint32_t(std::uint32_t(piece.chunk) - std::uint32_t(m_base));
    Chunk &c = m_chunks[index - m_base];
    if (--c.refs == 0) {
        if (index == m_current && c.data.use_count() == 1) {
            c.used = 0; // reused for the next small pieces
        } else {
            m_capacity -= c.capacity;
            // A chunk still shared is left to its sharers.
            if (c.capacity == ChunkSize && !m_spare && c.data.use_count() == 1)
                m_spare = std::move(c.data);
            c.data.reset();
            c.capacity = c.used = 0;
            if (index == m_current)
                m_current = ~0ull;
        }
    }
    while (!m_chunks.empty() && !m_chunks.front().data) {
        m_chunks.pop_front();
        ++m_base;
    }
}

void ChunkArena::clear()
{
    std::deque<Chunk>().swap(m_chunks);
    m_spare.reset();
    m_base = 0;
    m_current = ~0ull;
    m_capacity = 0;
}

} // namespace drelmon
