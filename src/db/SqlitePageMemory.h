#pragma once

// SQLite's memory, with the blocks of its page caches and in-memory journals
// taken from 2 MiB slabs the kernel is asked to back with huge pages.
//
// A cut grows the shared in-memory copy by hundreds of megabytes, one page
// cache block (a database page and its header) at a time, and a savepoint's
// journal keeps a copy of each page it changes in 1 KiB chunks. From the C
// library's heap every 4 KiB page of that growth is a fault of its own when
// first written, and on a virtual machine those faults cost more than the
// inserts that cause them; a slab is one fault. A block size (1 to 8 KiB)
// comes from slabs only while many blocks of it are in use; other blocks
// come from the C library as they are, with nothing added. What SQLite
// stores is the same either way.

#include <cstddef>

namespace tv::db {

// Installs the allocator as SQLite's. Only takes before SQLite's first use
// (it is called before main); false, and nothing changed, when refused.
bool installSqlitePageMemory();

// Whether SQLite allocates through it in this process.
bool sqlitePageMemoryInstalled();

// The allocator's own calls, as SQLite makes them through its methods; a
// block from allocate goes back through release (or resize) alone. A block's
// size is at least what was asked for: a slab block's size is its slab's,
// a heap block's what the C library made usable.
void* pageMemoryAllocate(int bytes);
void pageMemoryRelease(void* block);
void* pageMemoryResize(void* block, int bytes);
int pageMemorySize(void* block);

// Whether the block lies in a slab.
bool pageMemoryFromSlab(const void* block);

// While one lives anywhere in the process, sizes in heavy use come from
// slabs; outside, every block comes from the C library. A cut's in-memory
// copy grows by hundreds of megabytes and gains from slabs; an import's many
// small page caches gain nothing, and the slabs they leave partly used would
// only raise its peak.
class SqlitePageMemoryScope {
public:
    SqlitePageMemoryScope();
    ~SqlitePageMemoryScope();
    SqlitePageMemoryScope(const SqlitePageMemoryScope&) = delete;
    SqlitePageMemoryScope& operator=(const SqlitePageMemoryScope&) = delete;
};

// Slabs mapped now, over every block size: a slab whose blocks are all free
// is given back, but for a few kept for the next growth (one a size).
std::size_t pageMemorySlabs();

}  // namespace tv::db
