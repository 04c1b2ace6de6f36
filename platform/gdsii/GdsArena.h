#pragma once

// Storage for the elements a read creates and for their point arrays.
//
// A read makes hundreds of thousands of small blocks, and a fresh process met
// each new 4 KiB page of the heap with a page fault, which on a virtual
// machine costs more than the parsing. While an ElementArena is open on a
// thread, element blocks made on that thread come from its chunks instead:
// memory the kernel fills in runs of many pages per call. Without one (a
// caller making or copying elements later, another thread) blocks come from
// the heap as before.
//
// Every block is released one by one, from any thread, through
// releaseElementBlock, which tells the two kinds apart by address. A chunk
// goes back to the system when the last of its blocks is released and its
// arena is closed, so destroying a library returns all of its memory; blocks
// moved out of a library keep their chunk alive alone.

#include <cstddef>
#include <cstdint>

namespace tv::gdsii {

// A block of bytes (8-byte aligned) for one element or point array: from the
// thread's open arena when it has one and the block is not too large for it,
// from the heap otherwise. Throws std::bad_alloc as operator new does.
void* allocateElementBlock(std::size_t bytes);

// Gives back a block of allocateElementBlock, from whichever thread.
void releaseElementBlock(void* block) noexcept;

// Bytes the arenas of every thread hold from the system now (whole filled
// runs, including what no block uses yet).
std::uint64_t elementArenaBytes() noexcept;

// While alive, the arena of the thread that made it; the one it replaced
// comes back when it closes. Not movable: it is found through the thread.
class ElementArena {
public:
    ElementArena() noexcept;
    ~ElementArena();
    ElementArena(const ElementArena&) = delete;
    ElementArena& operator=(const ElementArena&) = delete;

    // A block from this arena's chunks; null when it is larger than a chunk
    // takes or no chunk can be had (the caller then uses the heap).
    void* allocate(std::size_t bytes) noexcept;

private:
    bool openChunk() noexcept;
    void closeChunk() noexcept;

    ElementArena* previous_;
    std::uint32_t slot_;
    char* next_ = nullptr;
    char* filledEnd_ = nullptr;
    char* chunkEnd_ = nullptr;
    std::int64_t handedOut_ = 0;  // blocks of the current chunk
    bool exhausted_ = false;      // no chunk could be had: the heap for the rest of the read
};

}  // namespace tv::gdsii
