#pragma once

// Where the Content store keeps the bytes of its entries: small pieces share chunks of 1 MiB,
// a large one gets a chunk of its own, so every piece is contiguous and a chunk wastes at most
// a small piece's worth at its end. A chunk is freed once every piece in it was released;
// since pieces go roughly in the order they came, memory follows the kept bytes closely. The last
// small-piece chunk freed is kept for the next one: at the bound, where a chunk goes for every
// chunk that comes, its pages are not handed back to the system and faulted in again.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace drelmon {

class ChunkArena
{
public:
    static constexpr std::size_t ChunkSize = std::size_t(1) << 20;

    struct Piece
    {
        char *data = nullptr;
        std::uint32_t chunk = 0; // which chunk, for release()
    };

    ChunkArena() = default;
    ChunkArena(const ChunkArena &) = delete;
    ChunkArena &operator=(const ChunkArena &) = delete;

    // Room for size bytes (rounded up to an even count, so 16-bit text stays aligned).
    Piece reserve(std::size_t size);
    // Room for up to wanted bytes, got of them: what is left of the current chunk when that is
    // least or more, so a room of any size from least up leaves no gap at a chunk's end.
    Piece reserveUpTo(std::size_t wanted, std::size_t least, std::size_t &got);
    void release(const Piece &piece);
    // The piece just reserved with size bytes holds only keep of them (0 < keep <= size): the
    // rest is given back to its chunk when no piece was reserved after it.
    void shrink(const Piece &piece, std::size_t size, std::size_t keep);
    // The chunk of a piece, kept alive by the result: a chunk still shared when its last piece
    // goes is left to its sharers and never written again.
    std::shared_ptr<const char[]> share(std::uint32_t chunk);
    void clear();

    // Bytes held in chunks, for memory figures.
    std::size_t capacity() const { return m_capacity; }

private:
    struct Chunk
    {
        std::shared_ptr<char[]> data;
        std::size_t capacity = 0;
        std::size_t used = 0;
        std::size_t refs = 0;
    };

    std::deque<Chunk> m_chunks;
    std::shared_ptr<char[]> m_spare; // a freed chunk of ChunkSize, for the next one
    std::uint64_t m_base = 0;        // number of m_chunks.front()
    std::uint64_t m_current = ~0ull; // the chunk small pieces go to
    std::size_t m_capacity = 0;
};

} // namespace drelmon
