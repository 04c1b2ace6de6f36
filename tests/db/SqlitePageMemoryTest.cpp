#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "db/SqlitePageMemory.h"

namespace {

using namespace tv::db;

void fill(void* block, int bytes, std::uint8_t seed) {
    auto* p = static_cast<std::uint8_t*>(block);
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 7);
}

bool holds(const void* block, int bytes, std::uint8_t seed) {
    const auto* p = static_cast<const std::uint8_t*>(block);
    for (int i = 0; i < bytes; ++i) {
        if (p[i] != static_cast<std::uint8_t>(seed + i * 7)) return false;
    }
    return true;
}

// Blocks of one size held in use, as a page cache holds them: while they
// are, that size comes from slabs.
struct HeldInUse {
    HeldInUse(int bytes) {
        for (int i = 0; i < 300; ++i) blocks.push_back(pageMemoryAllocate(bytes));
    }
    ~HeldInUse() {
        for (void* block : blocks) pageMemoryRelease(block);
    }
    std::vector<void*> blocks;
};

TEST(SqlitePageMemory, SqliteAllocatesThroughItAndKeepsEveryRow) {
    ASSERT_TRUE(sqlitePageMemoryInstalled());
    const SqlitePageMemoryScope slabs;
    void* probe = sqlite3_malloc(4400);
    ASSERT_NE(probe, nullptr);
    EXPECT_GE(sqlite3_msize(probe), 4400u);
    EXPECT_LT(sqlite3_msize(probe), 4400u + 64u);
    sqlite3_free(probe);

    // An in-memory database grown over many pages, then shrunk and read back.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
                           "INSERT INTO t SELECT i, randomblob(100 + i % 900) FROM n;"
                           "CREATE TABLE s AS SELECT id, hex(b) AS h FROM t;"
                           "DELETE FROM t WHERE id % 3 = 0;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT count(*), sum(length(b)), sum(hex(b) = h) FROM t JOIN s USING (id);", -1,
                                 &check, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    std::int64_t expectedBytes = 0;
    for (int i = 1; i <= 6000; ++i) {
        if (i % 3 != 0) expectedBytes += 100 + i % 900;
    }
    EXPECT_EQ(sqlite3_column_int64(check, 0), 6000 - 6000 / 3);
    EXPECT_EQ(sqlite3_column_int64(check, 1), expectedBytes);
    EXPECT_EQ(sqlite3_column_int64(check, 2), 6000 - 6000 / 3);
    sqlite3_finalize(check);
    sqlite3_close(db);
}

TEST(SqlitePageMemory, BlocksKeepTheirBytesThroughEveryResize) {
    const SqlitePageMemoryScope slabs;
    const HeldInUse pages(4400);
    const HeldInUse large(8184);
    const HeldInUse journal(1024);
    struct Case {
        int from;
        int to;
        bool fromSlab;
    };
    // Sizes on both sides of the slab range (above 1016 bytes and up to
    // 8184), within one block size and across.
    const Case cases[] = {
        {100, 4400, false},   {4400, 100, true},  {4400, 4410, true},  {4400, 8176, true},
        {8176, 8184, true},   {8184, 8185, true}, {8185, 4400, false}, {4080, 4081, false},
        {100000, 4400, false}, {4400, 100000, true}, {1, 3, false},    {1024, 1000, true},
        {1017, 1024, true},   {1016, 1024, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        void* block = pageMemoryAllocate(c.from);
        ASSERT_NE(block, nullptr);
        // All of the size given is the caller's: SQLite may write up to it.
        const int size = pageMemorySize(block);
        EXPECT_GE(size, c.from);
        EXPECT_LT(size, c.from + 64);
        EXPECT_EQ(pageMemoryFromSlab(block), c.fromSlab);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 8, 0u);
        fill(block, size, static_cast<std::uint8_t>(c.from));
        void* resized = pageMemoryResize(block, c.to);
        ASSERT_NE(resized, nullptr);
        const int resizedSize = pageMemorySize(resized);
        EXPECT_GE(resizedSize, c.to);
        EXPECT_LT(resizedSize, c.to + 64);
        EXPECT_TRUE(holds(resized, std::min(c.from, c.to), static_cast<std::uint8_t>(c.from)));
        fill(resized, resizedSize, 3);
        EXPECT_TRUE(holds(resized, resizedSize, 3));
        pageMemoryRelease(resized);
    }
    EXPECT_EQ(pageMemoryAllocate(0), nullptr);
    EXPECT_EQ(pageMemoryResize(nullptr, 0), nullptr);
    pageMemoryRelease(nullptr);
}

// Blocks taken on one side of a scope and resized or freed on the other go
// back where they came from, and leave no count behind: afterwards a size
// comes from slabs again only once many blocks of it are in use.
TEST(SqlitePageMemory, BlocksCrossScopesAndGoBackWhereTheyCameFrom) {
    constexpr int kBytes = 5000;
    constexpr int kBlocks = 300;
    const std::size_t slabsBefore = pageMemorySlabs();
    std::vector<void*> heap;
    for (int i = 0; i < kBlocks; ++i) {
        heap.push_back(pageMemoryAllocate(kBytes));
        ASSERT_FALSE(pageMemoryFromSlab(heap.back()));
        fill(heap.back(), kBytes, static_cast<std::uint8_t>(i));
    }
    std::vector<void*> slab;
    {
        const SqlitePageMemoryScope scope;
        for (int i = 0; i < kBlocks; ++i) {
            slab.push_back(pageMemoryAllocate(kBytes));
            ASSERT_TRUE(pageMemoryFromSlab(slab.back())) << i;
            fill(slab.back(), kBytes, static_cast<std::uint8_t>(i + 100));
        }
        // Heap blocks taken before the scope: every other one freed, the
        // rest resized within their block size, which moves them to a slab.
        for (std::size_t i = 0; i < heap.size(); ++i) {
            if (i % 2 == 0) {
                pageMemoryRelease(heap[i]);
                heap[i] = nullptr;
                continue;
            }
            heap[i] = pageMemoryResize(heap[i], kBytes + 10);
            ASSERT_NE(heap[i], nullptr);
            EXPECT_TRUE(pageMemoryFromSlab(heap[i]));
            EXPECT_TRUE(holds(heap[i], kBytes, static_cast<std::uint8_t>(i))) << i;
        }
    }
    // Slab blocks after their scope: resized beyond the slab range (onto the
    // heap), within their block size (kept), or freed.
    for (std::size_t i = 0; i < slab.size(); ++i) {
        switch (i % 3) {
        case 0:
            slab[i] = pageMemoryResize(slab[i], 20000);
            ASSERT_NE(slab[i], nullptr);
            EXPECT_FALSE(pageMemoryFromSlab(slab[i]));
            break;
        case 1: {
            void* resized = pageMemoryResize(slab[i], kBytes + 20);
            EXPECT_EQ(resized, slab[i]);
            break;
        }
        default:
            EXPECT_TRUE(holds(slab[i], kBytes, static_cast<std::uint8_t>(i + 100))) << i;
            pageMemoryRelease(slab[i]);
            slab[i] = nullptr;
        }
        if (slab[i] != nullptr) {
            EXPECT_TRUE(holds(slab[i], kBytes, static_cast<std::uint8_t>(i + 100))) << i;
        }
    }
    for (void* block : heap) pageMemoryRelease(block);
    for (void* block : slab) pageMemoryRelease(block);
    EXPECT_LE(pageMemorySlabs(), slabsBefore + 1);

    const SqlitePageMemoryScope again;
    std::vector<void*> few;
    for (int i = 0; i < 200; ++i) {
        few.push_back(pageMemoryAllocate(kBytes));
        EXPECT_FALSE(pageMemoryFromSlab(few.back())) << i;
    }
    for (void* block : few) pageMemoryRelease(block);
}

// Heap blocks in use count for their own size alone, whatever the C library
// rounds them to: a size that is rarely used never takes a slab because of
// its neighbour's blocks.
TEST(SqlitePageMemory, BlocksInUseMakeOnlyTheirOwnSizeComeFromSlabs) {
    for (const int bytes : {1024, 1030, 4090, 4400, 8000}) {
        SCOPED_TRACE(bytes);
        const HeldInUse held(bytes);
        for (void* block : held.blocks) EXPECT_FALSE(pageMemoryFromSlab(block));
        const SqlitePageMemoryScope slabs;
        void* same = pageMemoryAllocate(bytes);
        ASSERT_TRUE(pageMemoryFromSlab(same));
        // Block sizes are 64 bytes apart; this one's largest request is its size.
        const int largest = pageMemorySize(same);
        for (const int other : {bytes - 64, bytes - 16, bytes + 16, bytes + 64}) {
            void* block = pageMemoryAllocate(other);
            EXPECT_EQ(pageMemoryFromSlab(block), other <= largest && other > largest - 64) << other;
            pageMemoryRelease(block);
        }
        pageMemoryRelease(same);
    }
}

TEST(SqlitePageMemory, SlabsOfFreedBlocksGoBackButOne) {
    constexpr int kBytes = 4800;
    const std::size_t before = pageMemorySlabs();
    std::vector<void*> blocks;
    {
        // Outside every scope no block comes from a slab, however many are in use.
        for (int i = 0; i < 600; ++i) blocks.push_back(pageMemoryAllocate(kBytes));
        for (void* block : blocks) EXPECT_FALSE(pageMemoryFromSlab(block));
        EXPECT_EQ(pageMemorySlabs(), before);
        for (void* block : blocks) pageMemoryRelease(block);
        blocks.clear();
    }
    const SqlitePageMemoryScope slabs;
    int fromSlabs = 0;
    for (int i = 0; i < 2000; ++i) {  // the first few from the heap, then over 4 slabs
        blocks.push_back(pageMemoryAllocate(kBytes));
        fromSlabs += pageMemoryFromSlab(blocks.back()) ? 1 : 0;
        fill(blocks.back(), kBytes, static_cast<std::uint8_t>(i));
    }
    EXPECT_GE(fromSlabs, 2000 - 256);
    EXPECT_GE(pageMemorySlabs(), before + 4);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(holds(blocks[static_cast<std::size_t>(i)], kBytes, static_cast<std::uint8_t>(i))) << i;
    }
    // Freed out of order: every other block first, then the rest.
    for (std::size_t i = 0; i < blocks.size(); i += 2) pageMemoryRelease(blocks[i]);
    for (std::size_t i = 1; i < blocks.size(); i += 2) pageMemoryRelease(blocks[i]);
    EXPECT_LE(pageMemorySlabs(), before + 1);
}

TEST(SqlitePageMemory, ThreadsShareTheSlabsWithoutMixingBlocks) {
    const SqlitePageMemoryScope slabs;
    constexpr int kBytes = 4416 - 16;
    std::vector<std::thread> threads;
    std::vector<int> damaged(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &damaged] {
            std::vector<void*> mine;
            for (int round = 0; round < 4; ++round) {
                for (int i = 0; i < 200; ++i) {
                    mine.push_back(pageMemoryAllocate(kBytes));
                    fill(mine.back(), kBytes, static_cast<std::uint8_t>(t * 50 + i));
                }
                for (int i = 0; i < 200; ++i) {
                    if (!holds(mine[static_cast<std::size_t>(i)], kBytes, static_cast<std::uint8_t>(t * 50 + i))) {
                        ++damaged[static_cast<std::size_t>(t)];
                    }
                }
                for (void* block : mine) pageMemoryRelease(block);
                mine.clear();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(damaged, std::vector<int>(4, 0));
}

}  // namespace
