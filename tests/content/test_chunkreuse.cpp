// The chunk arena at the bound: a chunk that goes is the next that comes, so a store that trims
// as fast as it grows keeps its memory instead of handing it back and faulting it in again.

#include "chunkarena.h"

#include <QTest>

#include <cstring>
#include <vector>

using drelmon::ChunkArena;

class TestChunkReuse : public QObject
{
    Q_OBJECT
private slots:
    void freedChunkIsTheNextChunk()
    {
        ChunkArena arena;
        constexpr std::size_t Piece = 4096;
        constexpr std::size_t PerChunk = ChunkArena::ChunkSize / Piece;
        std::vector<ChunkArena::Piece> pieces;
        // Three chunks' worth, each piece written as the store writes received bytes.
        for (std::size_t i = 0; i < 3 * PerChunk; ++i) {
            pieces.push_back(arena.reserve(Piece));
            std::memset(pieces.back().data, int(i & 0xFF), Piece);
        }
        QCOMPARE(arena.capacity(), 3 * ChunkArena::ChunkSize);
        char *const first = pieces.front().data;
        for (std::size_t i = 0; i < PerChunk; ++i)
            arena.release(pieces[i]);
        QCOMPARE(arena.capacity(), 2 * ChunkArena::ChunkSize);
        // The next chunk is the one just freed, and its bytes are what is written there now.
        const ChunkArena::Piece next = arena.reserve(Piece);
        QCOMPARE(next.data, first);
        std::memset(next.data, 0x5A, Piece);
        QCOMPARE(next.data[Piece - 1], char(0x5A));
        QCOMPARE(pieces[PerChunk].data[0], char(PerChunk & 0xFF));
        QCOMPARE(arena.capacity(), 3 * ChunkArena::ChunkSize);
    }

    void sharedChunkIsNeverWrittenAgain()
    {
        ChunkArena arena;
        constexpr std::size_t Piece = 4096;
        constexpr std::size_t PerChunk = ChunkArena::ChunkSize / Piece;
        std::vector<ChunkArena::Piece> pieces;
        for (std::size_t i = 0; i < 2 * PerChunk; ++i) {
            pieces.push_back(arena.reserve(Piece));
            std::memset(pieces.back().data, 0x11, Piece);
        }
        // As a save or a search holds it while the store trims.
        const std::shared_ptr<const char[]> held = arena.share(pieces.front().chunk);
        for (std::size_t i = 0; i < PerChunk; ++i)
            arena.release(pieces[i]);
        for (std::size_t i = 0; i < PerChunk; ++i) {
            const ChunkArena::Piece next = arena.reserve(Piece);
            QVERIFY(next.data < held.get() || next.data >= held.get() + ChunkArena::ChunkSize);
            std::memset(next.data, 0x22, Piece);
        }
        for (std::size_t i = 0; i < ChunkArena::ChunkSize; ++i)
            QCOMPARE(held[i], char(0x11));
    }

    void boundedWhileTrimmingAsFastAsGrowing()
    {
        ChunkArena arena;
        constexpr std::size_t Piece = 1000;
        std::vector<ChunkArena::Piece> kept;
        std::size_t oldest = 0, most = 0;
        for (std::size_t i = 0; i < 20000; ++i) {
            kept.push_back(arena.reserve(Piece));
            std::memset(kept.back().data, 1, Piece);
            if (kept.size() - oldest > 3000)
                arena.release(kept[oldest++]);
            most = std::max(most, arena.capacity());
        }
        QVERIFY(most <= 5 * ChunkArena::ChunkSize);
        arena.clear();
        QCOMPARE(arena.capacity(), std::size_t(0));
    }
};

QTEST_MAIN(TestChunkReuse)
#include "test_chunkreuse.moc"
