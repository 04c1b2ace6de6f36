#include "platform/gdsii/GdsArena.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <mutex>

// Chunks are fixed-size slots of one address range reserved once per process
// (inaccessible and without memory until a chunk is opened), so a block's
// chunk is its offset in the range divided by the chunk size, and any block
// outside the range came from the heap.
//
// A chunk's live count is the number of its blocks not yet released plus a
// large hold while its arena still hands blocks out of it; closing the chunk
// turns the hold into the number of blocks it handed out. Whoever brings the
// count to zero, the arena or the last release, gives the chunk back.

namespace tv::gdsii {
namespace {

constexpr std::size_t kChunkBytes = std::size_t{4} << 20;
constexpr std::uint32_t kSlots = 16384;  // 64 GiB of addresses
constexpr std::size_t kRegionBytes = kSlots * kChunkBytes;
constexpr std::size_t kLargestBlock = std::size_t{256} << 10;  // larger blocks are rare: heap
// Memory is filled a huge page at a time (where the kernel gives them on
// advice), each with one call that makes it present, instead of one fault per
// 4 KiB page at first touch. What a closed chunk leaves unused of its last
// run goes back at once.
constexpr std::size_t kFillBytes = std::size_t{2} << 20;
constexpr std::size_t kPageBytes = 4096;
constexpr std::int64_t kOpenHold = std::int64_t{1} << 50;
constexpr std::uint32_t kNoSlot = ~std::uint32_t{0};

#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels refuse it and pages fault in as before
#endif

struct Slot {
    std::atomic<std::int64_t> live{0};
    std::atomic<std::uint64_t> filled{0};
    std::uint32_t nextFree = kNoSlot;  // under gSlotMutex
};

constinit Slot gSlots[kSlots];
std::atomic<char*> gBase{nullptr};
std::atomic<std::uint64_t> gHeld{0};
constinit std::mutex gSlotMutex;
std::uint32_t gFreeHead = kNoSlot;  // under gSlotMutex
std::uint32_t gUnused = 0;          // under gSlotMutex: slots from here on were never used
thread_local ElementArena* tCurrent = nullptr;

char* region() {
    static char* const base = []() -> char* {
        void* reserved = ::mmap(nullptr, kRegionBytes + kChunkBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (reserved == MAP_FAILED) return nullptr;
        void* range = reinterpret_cast<void*>((reinterpret_cast<std::uintptr_t>(reserved) + kChunkBytes - 1) & ~(kChunkBytes - 1));
        ::madvise(range, kRegionBytes, MADV_HUGEPAGE);
        gBase.store(static_cast<char*>(range), std::memory_order_release);
        return static_cast<char*>(range);
    }();
    return base;
}

char* chunkAt(char* base, std::uint32_t slot) { return base + std::size_t{slot} * kChunkBytes; }

void pushFree(std::uint32_t slot) {
    const std::lock_guard lock(gSlotMutex);
    gSlots[slot].nextFree = gFreeHead;
    gFreeHead = slot;
}

std::uint32_t acquireSlot() {
    char* const base = region();
    if (base == nullptr) return kNoSlot;
    std::uint32_t slot = kNoSlot;
    {
        const std::lock_guard lock(gSlotMutex);
        if (gFreeHead != kNoSlot) {
            slot = gFreeHead;
            gFreeHead = gSlots[slot].nextFree;
        } else if (gUnused < kSlots) {
            slot = gUnused++;
        } else {
            return kNoSlot;
        }
    }
    if (::mprotect(chunkAt(base, slot), kChunkBytes, PROT_READ | PROT_WRITE) != 0) {
        pushFree(slot);
        return kNoSlot;
    }
    gSlots[slot].filled.store(0, std::memory_order_relaxed);
    gSlots[slot].live.store(kOpenHold, std::memory_order_relaxed);
    return slot;
}

void releaseSlot(std::uint32_t slot) {
    char* const chunk = chunkAt(gBase.load(std::memory_order_acquire), slot);
    gHeld.fetch_sub(gSlots[slot].filled.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
    // A fresh mapping in its place drops the pages and makes the chunk
    // inaccessible again. Should that fail, the slot stays out of use.
    if (::mmap(chunk, kChunkBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) ==
        MAP_FAILED) {
        ::madvise(chunk, kChunkBytes, MADV_DONTNEED);
        return;
    }
    pushFree(slot);
}

}  // namespace

void* allocateElementBlock(std::size_t bytes) {
    if (ElementArena* arena = tCurrent) {
        if (void* block = arena->allocate(bytes)) return block;
    }
    return ::operator new(bytes);
}

void releaseElementBlock(void* block) noexcept {
    if (block == nullptr) return;
    char* const base = gBase.load(std::memory_order_acquire);
    const auto offset = reinterpret_cast<std::uintptr_t>(block) - reinterpret_cast<std::uintptr_t>(base);
    if (base != nullptr && offset < kRegionBytes) {
        const auto slot = static_cast<std::uint32_t>(offset / kChunkBytes);
        if (gSlots[slot].live.fetch_sub(1, std::memory_order_acq_rel) == 1) releaseSlot(slot);
        return;
    }
    ::operator delete(block);
}

std::uint64_t elementArenaBytes() noexcept { return gHeld.load(std::memory_order_relaxed); }

ElementArena::ElementArena() noexcept : previous_(tCurrent), slot_(kNoSlot) { tCurrent = this; }

ElementArena::~ElementArena() {
    closeChunk();
    tCurrent = previous_;
}

void* ElementArena::allocate(std::size_t bytes) noexcept {
    bytes = std::max<std::size_t>((bytes + 7) & ~std::size_t{7}, 8);
    if (bytes > kLargestBlock) return nullptr;
    if (bytes > static_cast<std::size_t>(chunkEnd_ - next_) && !openChunk()) return nullptr;
    if (bytes > static_cast<std::size_t>(filledEnd_ - next_)) {
        const std::size_t wanted = static_cast<std::size_t>(next_ + bytes - filledEnd_);
        const std::size_t run = std::min((wanted + kFillBytes - 1) / kFillBytes * kFillBytes,
                                         static_cast<std::size_t>(chunkEnd_ - filledEnd_));
#if defined(__linux__)
        ::madvise(filledEnd_, run, MADV_POPULATE_WRITE);  // advice only: without it the pages fault in on use
#endif
        gSlots[slot_].filled.fetch_add(run, std::memory_order_relaxed);
        gHeld.fetch_add(run, std::memory_order_relaxed);
        filledEnd_ += run;
    }
    void* block = next_;
    next_ += bytes;
    ++handedOut_;
    return block;
}

bool ElementArena::openChunk() noexcept {
    closeChunk();
    if (exhausted_) return false;
    slot_ = acquireSlot();
    if (slot_ == kNoSlot) {
        exhausted_ = true;
        return false;
    }
    next_ = filledEnd_ = chunkAt(gBase.load(std::memory_order_relaxed), slot_);
    chunkEnd_ = next_ + kChunkBytes;
    return true;
}

void ElementArena::closeChunk() noexcept {
    if (slot_ == kNoSlot) return;
    char* const unused = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(next_) + kPageBytes - 1) &
                                                 ~std::uintptr_t{kPageBytes - 1});
    if (unused < filledEnd_ && ::madvise(unused, static_cast<std::size_t>(filledEnd_ - unused), MADV_DONTNEED) == 0) {
        const auto returned = static_cast<std::uint64_t>(filledEnd_ - unused);
        gSlots[slot_].filled.fetch_sub(returned, std::memory_order_relaxed);
        gHeld.fetch_sub(returned, std::memory_order_relaxed);
    }
    const std::int64_t drop = kOpenHold - handedOut_;
    if (gSlots[slot_].live.fetch_sub(drop, std::memory_order_acq_rel) == drop) releaseSlot(slot_);
    slot_ = kNoSlot;
    next_ = filledEnd_ = chunkEnd_ = nullptr;
    handedOut_ = 0;
}

}  // namespace tv::gdsii
