#include "db/SqlitePageMemory.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tv::db {
namespace {

// Every block starts with its requested size and a tag telling a slab's
// block from the C library's, so that the size and the owner never have to
// be looked up elsewhere.
struct Prefix {
    std::uint64_t bytes;
    std::uint64_t tag;
};
static_assert(sizeof(Prefix) == 16);

constexpr std::uint64_t kSlabTag = 0x54765061676553ULL;  // "TvPageS"
constexpr std::uint64_t kHeapTag = 0x54765061676548ULL;  // "TvPageH"

constexpr std::size_t kSlabBytes = std::size_t{2} << 20;  // one huge page
constexpr std::size_t kSlabHeader = 64;
constexpr std::size_t kGrain = 64;
// Blocks (prefix included) above 1 KiB and up to 8 KiB: a page cache block
// of a database with 4 KiB pages is one of them, and so is a chunk of an
// in-memory journal, which holds a copy of every page a savepoint changes.
constexpr std::size_t kSmallestBlock = 1024 + kGrain;
constexpr std::size_t kLargestBlock = 8192;
constexpr std::size_t kClasses = (kLargestBlock - kSmallestBlock) / kGrain + 1;

struct Slab {
    Slab* previous = nullptr;
    Slab* next = nullptr;
    void* freeBlocks = nullptr;  // each free block's first bytes point to the next
    std::uint32_t used = 0;
    std::uint32_t carved = 0;
    std::uint32_t capacity = 0;
    std::uint32_t blockBytes = 0;
    bool listed = false;  // in its class's list of slabs with room
};
static_assert(sizeof(Slab) <= kSlabHeader);

struct SizeClass {
    std::mutex mutex;
    Slab* withRoom = nullptr;
    bool emptyKept = false;
};

std::array<SizeClass, kClasses> classes;
// A size is served from slabs while this many blocks of it are in use: a
// page cache holds thousands, while a size in use now and then (a long
// text, say) would hold a slab of its own for a few blocks.
constexpr std::int64_t kSlabFromBlocksInUse = 256;
std::array<std::atomic<std::int64_t>, kClasses> inUse{};
// Empty slabs kept for the next growth, over all sizes (one a size at most):
// the others go back at once.
constexpr int kEmptySlabsKept = 4;
std::atomic<int> emptySlabs{0};
std::atomic<std::size_t> slabsMapped{0};
std::atomic<bool> installed{false};
std::atomic<int> slabScopes{0};

std::size_t blockBytesFor(std::size_t requested) {
    const std::size_t total = requested + sizeof(Prefix);
    if (total <= kSmallestBlock - kGrain || total > kLargestBlock) return 0;
    return (total + kGrain - 1) / kGrain * kGrain;
}

std::size_t classOf(std::size_t blockBytes) { return (blockBytes - kSmallestBlock) / kGrain; }

Slab* slabOf(const void* block) {
    return reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(block) & ~(std::uintptr_t{kSlabBytes} - 1));
}

void link(SizeClass& sizeClass, Slab* slab) {
    slab->previous = nullptr;
    slab->next = sizeClass.withRoom;
    if (slab->next != nullptr) slab->next->previous = slab;
    sizeClass.withRoom = slab;
    slab->listed = true;
}

void unlink(SizeClass& sizeClass, Slab* slab) {
    if (slab->previous != nullptr) slab->previous->next = slab->next;
    if (slab->next != nullptr) slab->next->previous = slab->previous;
    if (sizeClass.withRoom == slab) sizeClass.withRoom = slab->next;
    slab->previous = slab->next = nullptr;
    slab->listed = false;
}

#if defined(__linux__)
// A slab aligned to its size, so that a block finds its slab by masking.
Slab* mapSlab(std::size_t blockBytes) {
    void* raw = ::mmap(nullptr, 2 * kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t base = (start + kSlabBytes - 1) & ~(std::uintptr_t{kSlabBytes} - 1);
    if (base > start) ::munmap(raw, base - start);
    const std::uintptr_t end = start + 2 * kSlabBytes;
    if (end > base + kSlabBytes) ::munmap(reinterpret_cast<void*>(base + kSlabBytes), end - base - kSlabBytes);
#if defined(MADV_HUGEPAGE)
    ::madvise(reinterpret_cast<void*>(base), kSlabBytes, MADV_HUGEPAGE);  // advice only
#endif
    auto* slab = new (reinterpret_cast<void*>(base)) Slab();
    slab->blockBytes = static_cast<std::uint32_t>(blockBytes);
    slab->capacity = static_cast<std::uint32_t>((kSlabBytes - kSlabHeader) / blockBytes);
    slabsMapped.fetch_add(1, std::memory_order_relaxed);
    return slab;
}

void unmapSlab(Slab* slab) {
    ::munmap(slab, kSlabBytes);
    slabsMapped.fetch_sub(1, std::memory_order_relaxed);
}
#else
Slab* mapSlab(std::size_t) { return nullptr; }
void unmapSlab(Slab*) {}
#endif

// A block of the slab class, or null when no slab can be mapped.
void* slabBlock(std::size_t blockBytes) {
    SizeClass& sizeClass = classes[classOf(blockBytes)];
    const std::lock_guard lock(sizeClass.mutex);
    Slab* slab = sizeClass.withRoom;
    if (slab == nullptr) {
        slab = mapSlab(blockBytes);
        if (slab == nullptr) return nullptr;
        link(sizeClass, slab);
    } else if (slab->used == 0 && sizeClass.emptyKept) {
        sizeClass.emptyKept = false;
        emptySlabs.fetch_sub(1, std::memory_order_relaxed);
    }
    void* block = slab->freeBlocks;
    if (block != nullptr) {
        std::memcpy(&slab->freeBlocks, block, sizeof(void*));
    } else {
        block = reinterpret_cast<char*>(slab) + kSlabHeader + std::size_t{slab->carved} * blockBytes;
        ++slab->carved;
    }
    ++slab->used;
    if (slab->freeBlocks == nullptr && slab->carved == slab->capacity) unlink(sizeClass, slab);
    return block;
}

void releaseSlabBlock(void* block) {
    Slab* slab = slabOf(block);
    SizeClass& sizeClass = classes[classOf(slab->blockBytes)];
    const std::lock_guard lock(sizeClass.mutex);
    std::memcpy(block, &slab->freeBlocks, sizeof(void*));
    slab->freeBlocks = block;
    --slab->used;
    if (!slab->listed) link(sizeClass, slab);
    if (slab->used != 0) return;
    if (!sizeClass.emptyKept && emptySlabs.fetch_add(1, std::memory_order_relaxed) < kEmptySlabsKept) {
        sizeClass.emptyKept = true;
        return;
    }
    if (!sizeClass.emptyKept) emptySlabs.fetch_sub(1, std::memory_order_relaxed);
    unlink(sizeClass, slab);
    unmapSlab(slab);
}

Prefix* prefixOf(void* user) { return reinterpret_cast<Prefix*>(static_cast<char*>(user) - sizeof(Prefix)); }

void* userOf(void* block, std::size_t bytes, std::uint64_t tag) {
    auto* prefix = static_cast<Prefix*>(block);
    prefix->bytes = bytes;
    prefix->tag = tag;
    return static_cast<char*>(block) + sizeof(Prefix);
}

// A block of the size given back, slab or heap.
void countOut(std::size_t requested) {
    if (const std::size_t blockBytes = blockBytesFor(requested); blockBytes != 0) {
        inUse[classOf(blockBytes)].fetch_sub(1, std::memory_order_relaxed);
    }
}

int roundUp(int bytes) { return (bytes + 7) & ~7; }
int initialize(void*) { return SQLITE_OK; }
void shutDown(void*) {}

}  // namespace

void* pageMemoryAllocate(int bytes) {
    if (bytes <= 0) return nullptr;
    const auto requested = static_cast<std::size_t>(bytes);
    const std::size_t blockBytes = blockBytesFor(requested);
    if (blockBytes != 0 &&
        inUse[classOf(blockBytes)].fetch_add(1, std::memory_order_relaxed) + 1 >= kSlabFromBlocksInUse &&
        slabScopes.load(std::memory_order_relaxed) > 0) {
        if (void* block = slabBlock(blockBytes)) return userOf(block, requested, kSlabTag);
    }
    void* block = std::malloc(requested + sizeof(Prefix));
    if (block == nullptr) {
        countOut(requested);
        return nullptr;
    }
    return userOf(block, requested, kHeapTag);
}

void pageMemoryRelease(void* user) {
    if (user == nullptr) return;
    Prefix* prefix = prefixOf(user);
    countOut(prefix->bytes);
    if (prefix->tag == kSlabTag) {
        releaseSlabBlock(prefix);
    } else {
        std::free(prefix);
    }
}

void* pageMemoryResize(void* user, int bytes) {
    if (user == nullptr) return pageMemoryAllocate(bytes);
    if (bytes <= 0) {
        pageMemoryRelease(user);
        return nullptr;
    }
    const auto requested = static_cast<std::size_t>(bytes);
    Prefix* prefix = prefixOf(user);
    const std::size_t blockBytes = blockBytesFor(requested);
    if (prefix->tag == kSlabTag && blockBytes == slabOf(prefix)->blockBytes) {
        prefix->bytes = requested;
        return user;
    }
    if (prefix->tag == kHeapTag && blockBytes == 0) {
        const std::size_t before = prefix->bytes;
        void* block = std::realloc(prefix, requested + sizeof(Prefix));
        if (block == nullptr) return nullptr;
        countOut(before);
        return userOf(block, requested, kHeapTag);
    }
    // Between a slab and the heap, or between slab sizes: SQLite keeps the
    // old block when this fails, as realloc does.
    void* moved = pageMemoryAllocate(bytes);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, user, std::min<std::size_t>(prefix->bytes, requested));
    pageMemoryRelease(user);
    return moved;
}

int pageMemorySize(void* user) { return user == nullptr ? 0 : static_cast<int>(prefixOf(user)->bytes); }

bool pageMemoryFromSlab(const void* user) {
    return user != nullptr && prefixOf(const_cast<void*>(user))->tag == kSlabTag;
}

std::size_t pageMemorySlabs() { return slabsMapped.load(std::memory_order_relaxed); }

SqlitePageMemoryScope::SqlitePageMemoryScope() { slabScopes.fetch_add(1, std::memory_order_relaxed); }

SqlitePageMemoryScope::~SqlitePageMemoryScope() { slabScopes.fetch_sub(1, std::memory_order_relaxed); }

bool installSqlitePageMemory() {
#if defined(__linux__)
    static const sqlite3_mem_methods methods{&pageMemoryAllocate, &pageMemoryRelease, &pageMemoryResize,
                                             &pageMemorySize,     &roundUp,           &initialize,
                                             &shutDown,           nullptr};
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) return false;
    installed.store(true);
    return true;
#else
    return false;
#endif
}

bool sqlitePageMemoryInstalled() { return installed.load(); }

}  // namespace tv::db
