#pragma once

// Large arrays that a layout build fills at once (millions of records) fault
// in one 4 KiB page at a time, and on a virtual machine the faults cost more
// than the copying. Where the kernel leaves huge pages to madvise, this asks
// for them over the whole 2 MiB pages inside a block; anywhere else, and for
// blocks too small to hold one, it does nothing. The memory stays the
// caller's, with the same contents.

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tv::gdsii {

inline void adviseHugePages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
    if (data == nullptr || end <= begin) return;
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // advice only: failure changes nothing
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace tv::gdsii
