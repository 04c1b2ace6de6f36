#include "db/SqlitePageMemory.h"

#include <malloc.h>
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

// Blocks carry nothing but what SQLite asked for: a slab's block is told by
// its address (every slab lies in one range reserved for them), and a heap
// block's size is the C library's. A prefix naming size and owner added 16
// bytes to each of SQLite's blocks, slab or heap, and had every release
// read the block's own memory first.
// Slabs ask for no huge pages. A huge page is taken whole from the
// system's free blocks of that size, and under a hypervisor those are the
// blocks handed back to the host, so every first write of one waited for the
// host: the cut of a million polygons spent a fifth of its time there,
// several times what the same memory costs in ordinary pages.
constexpr std::size_t kSlabBytes = std::size_t{2} << 20;
constexpr std::size_t kSlabHeader = 64;
constexpr std::size_t kGrain = 64;
// Block sizes fall 8 bytes short of a multiple of 64. The C library makes
// usable 8 bytes short of a multiple of 16, so what it makes usable for a
// request never leaves the request's block size, and a heap block counts
// under the same size as the request it serves.
constexpr std::size_t kShort = 8;
// Blocks above 1016 bytes and up to 8184: a page cache block of a database
// with 4 KiB pages is one of them, and so is a chunk of an in-memory journal
// (1 KiB), which holds a copy of every page a savepoint changes.
constexpr std::size_t kSmallestBlock = 1024 + kGrain - kShort;
constexpr std::size_t kLargestBlock = 8192 - kShort;
constexpr std::size_t kClasses = (kLargestBlock - kSmallestBlock) / kGrain + 1;
// Address space for slabs, taken once and never given back, so that a block
// from the C library can never lie in it; a slab's memory is given back
// within it. Past it, blocks come from the C library.
constexpr std::size_t kReservedBytes = std::size_t{64} << 30;
constexpr std::size_t kFewestReservedBytes = std::size_t{256} << 20;
constexpr std::size_t kSlots = kReservedBytes / kSlabBytes;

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
// Blocks in use by block size: a slab's block under its slab's size, a heap
// block under the size of what the C library made usable.
std::array<std::atomic<std::int64_t>, kClasses> inUse{};
// Empty slabs kept for the next growth, over all sizes (one a size at most):
// the others go back at once.
constexpr int kEmptySlabsKept = 4;
std::atomic<int> emptySlabs{0};
std::atomic<std::size_t> slabsMapped{0};
std::atomic<bool> installed{false};
std::atomic<int> slabScopes{0};

// The range reserved for slabs; base 0 until a slab is first needed.
std::atomic<std::uintptr_t> reservedBase{0};
std::atomic<std::size_t> reservedSize{0};
std::once_flag reserveOnce;
// Slots of the range: those never used yet start at unusedSlot, those given
// back are stacked.
std::mutex slotMutex;
std::size_t unusedSlot = 0;
std::array<std::uint32_t, kSlots> freeSlots{};
std::size_t freeSlotCount = 0;

bool inSlabs(const void* block) {
    const std::uintptr_t base = reservedBase.load(std::memory_order_acquire);
    return base != 0 && reinterpret_cast<std::uintptr_t>(block) - base < reservedSize.load(std::memory_order_relaxed);
}

// 0 for a size that never comes from slabs.
std::size_t blockBytesFor(std::size_t bytes) {
    if (bytes <= kSmallestBlock - kGrain || bytes > kLargestBlock) return 0;
    return (bytes + kShort + kGrain - 1) / kGrain * kGrain - kShort;
}

std::size_t classOf(std::size_t blockBytes) { return (blockBytes - kSmallestBlock) / kGrain; }

Slab* slabOf(const void* block) {
    return reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(block) & ~(std::uintptr_t{kSlabBytes} - 1));
}

// The same when the block is taken and when it goes back.
void countHeapBlock(void* block, int change) {
    if (const std::size_t blockBytes = blockBytesFor(::malloc_usable_size(block)); blockBytes != 0) {
        inUse[classOf(blockBytes)].fetch_add(change, std::memory_order_relaxed);
    }
}

// Whether a block of the size comes from slabs now.
bool slabsServe(std::size_t blockBytes) {
    return blockBytes != 0 && slabScopes.load(std::memory_order_relaxed) > 0 &&
           inUse[classOf(blockBytes)].load(std::memory_order_relaxed) + 1 >= kSlabFromBlocksInUse;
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
// Inaccessible address space aligned to a slab, halved while the system
// refuses it; a failure leaves base 0 and every block on the heap.
void reserve() {
    for (std::size_t bytes = kReservedBytes; bytes >= kFewestReservedBytes; bytes /= 2) {
        void* raw = ::mmap(nullptr, bytes + kSlabBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (raw == MAP_FAILED) continue;
        const auto start = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t base = (start + kSlabBytes - 1) & ~(std::uintptr_t{kSlabBytes} - 1);
        if (base > start) ::munmap(raw, base - start);
        if (start + kSlabBytes > base) ::munmap(reinterpret_cast<void*>(base + bytes), start + kSlabBytes - base);
        reservedSize.store(bytes, std::memory_order_relaxed);
        reservedBase.store(base, std::memory_order_release);
        return;
    }
}

void returnSlot(std::size_t slot) {
    const std::lock_guard lock(slotMutex);
    freeSlots[freeSlotCount++] = static_cast<std::uint32_t>(slot);
}

// A slab made writable in a free slot of the range, or null.
Slab* mapSlab(std::size_t blockBytes) {
    std::call_once(reserveOnce, reserve);
    const std::uintptr_t base = reservedBase.load(std::memory_order_acquire);
    if (base == 0) return nullptr;
    std::size_t slot = 0;
    {
        const std::lock_guard lock(slotMutex);
        if (freeSlotCount > 0) {
            slot = freeSlots[--freeSlotCount];
        } else if (unusedSlot < reservedSize.load(std::memory_order_relaxed) / kSlabBytes) {
            slot = unusedSlot++;
        } else {
            return nullptr;
        }
    }
    void* at = reinterpret_cast<void*>(base + slot * kSlabBytes);
    if (::mmap(at, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
        returnSlot(slot);
        return nullptr;
    }
    auto* slab = new (at) Slab();
    slab->blockBytes = static_cast<std::uint32_t>(blockBytes);
    slab->capacity = static_cast<std::uint32_t>((kSlabBytes - kSlabHeader) / blockBytes);
    slabsMapped.fetch_add(1, std::memory_order_relaxed);
    return slab;
}

// Its memory goes back to the system; its addresses stay reserved.
void unmapSlab(Slab* slab) {
    ::mmap(slab, kSlabBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    returnSlot((reinterpret_cast<std::uintptr_t>(slab) - reservedBase.load(std::memory_order_relaxed)) / kSlabBytes);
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
    inUse[classOf(blockBytes)].fetch_add(1, std::memory_order_relaxed);
    return block;
}

void releaseSlabBlock(void* block) {
    Slab* slab = slabOf(block);
    SizeClass& sizeClass = classes[classOf(slab->blockBytes)];
    inUse[classOf(slab->blockBytes)].fetch_sub(1, std::memory_order_relaxed);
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

int roundUp(int bytes) { return (bytes + 7) & ~7; }
int initialize(void*) { return SQLITE_OK; }
void shutDown(void*) {}

}  // namespace

void* pageMemoryAllocate(int bytes) {
    if (bytes <= 0) return nullptr;
    const auto requested = static_cast<std::size_t>(bytes);
    if (const std::size_t blockBytes = blockBytesFor(requested); slabsServe(blockBytes)) {
        if (void* block = slabBlock(blockBytes)) return block;
    }
    void* block = std::malloc(requested);
    if (block != nullptr) countHeapBlock(block, 1);
    return block;
}

void pageMemoryRelease(void* block) {
    if (block == nullptr) return;
    if (inSlabs(block)) {
        releaseSlabBlock(block);
    } else {
        countHeapBlock(block, -1);
        std::free(block);
    }
}

void* pageMemoryResize(void* block, int bytes) {
    if (block == nullptr) return pageMemoryAllocate(bytes);
    if (bytes <= 0) {
        pageMemoryRelease(block);
        return nullptr;
    }
    const auto requested = static_cast<std::size_t>(bytes);
    const std::size_t blockBytes = blockBytesFor(requested);
    const bool fromSlab = inSlabs(block);
    if (fromSlab && blockBytes == slabOf(block)->blockBytes) return block;
    if (!fromSlab && !slabsServe(blockBytes)) {
        countHeapBlock(block, -1);
        void* moved = std::realloc(block, requested);
        // On failure the old block stays, in use, as SQLite keeps it.
        countHeapBlock(moved != nullptr ? moved : block, 1);
        return moved;
    }
    // Between a slab and the heap, or between slab sizes: SQLite keeps the
    // old block when this fails, as realloc does.
    void* moved = pageMemoryAllocate(bytes);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, std::min<std::size_t>(static_cast<std::size_t>(pageMemorySize(block)), requested));
    pageMemoryRelease(block);
    return moved;
}

int pageMemorySize(void* block) {
    if (block == nullptr) return 0;
    if (inSlabs(block)) return static_cast<int>(slabOf(block)->blockBytes);
    return static_cast<int>(::malloc_usable_size(block));
}

bool pageMemoryFromSlab(const void* block) { return block != nullptr && inSlabs(block); }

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
