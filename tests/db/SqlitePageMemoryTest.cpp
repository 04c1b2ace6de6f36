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
    EXPECT_EQ(sqlite3_msize(probe), 4400u);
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
    const HeldInUse large(8176);
    const HeldInUse journal(1024);
    struct Case {
        int from;
        int to;
        bool fromSlab;
    };
    // Sizes on both sides of the slab range (a block with its 16-byte prefix
    // above 4096 bytes and up to 8192), within one block size and across.
    const Case cases[] = {
        {100, 4400, false},  {4400, 100, true},    {4400, 4410, true},  {4400, 8176, true},
        {8176, 8177, true},  {8177, 4400, false},  {4080, 4081, false}, {100000, 4400, false},
        {4400, 100000, true}, {1, 3, false},      {1024, 1008, true},   {1008, 1024, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        void* block = pageMemoryAllocate(c.from);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(pageMemorySize(block), c.from);
        EXPECT_EQ(pageMemoryFromSlab(block), c.fromSlab);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 8, 0u);
        fill(block, c.from, static_cast<std::uint8_t>(c.from));
        void* resized = pageMemoryResize(block, c.to);
        ASSERT_NE(resized, nullptr);
        EXPECT_EQ(pageMemorySize(resized), c.to);
        EXPECT_TRUE(holds(resized, std::min(c.from, c.to), static_cast<std::uint8_t>(c.from)));
        fill(resized, c.to, 3);
        EXPECT_TRUE(holds(resized, c.to, 3));
        pageMemoryRelease(resized);
    }
    EXPECT_EQ(pageMemoryAllocate(0), nullptr);
    EXPECT_EQ(pageMemoryResize(nullptr, 0), nullptr);
    pageMemoryRelease(nullptr);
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
