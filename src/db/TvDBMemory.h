#pragma once

// One in-memory SpatiaLite copy per database file, shared by everything in
// the process that works on that file.
//
// 1. The first acquire of a path loads the whole file into ":memory:"; later
//    acquires of the same path text get the same copy with one more holder.
// 2. Holders work on db.handle, never close it, and finalize their own
//    statements before they release. The connection is not serialised here
//    (the cutting engine leases it).
// 3. saveToDisk copies the whole copy back over the file; nothing else writes
//    the file. The last release drops the copy and every unsaved change.
// 4. The registry's one lock is held across a whole load, a whole save, the
//    close of a dropped copy and the callback of runIfNotLoaded.
// 5. A file nobody else opens while it is written (a GDS import's staged
//    database in its private task folder) may instead be held directly: the
//    connection is on the file itself, nothing is copied in or out, and a
//    save writes nothing, because every commit is already in the file. What
//    is not committed when the last holder lets go is rolled back, as with a
//    copy. The copy's size in memory, and the copy made by every save, are
//    what a bulk writer of a large file cannot afford.
//
// Failures are thrown: TarveloErr 36 when the calling thread is cancelled,
// 8 when SpatiaLite's metadata cannot be set up, and a plain int (14, or the
// SQLite result code) when a file cannot be opened or copied, 11 (SQLite's
// corrupt code) when the copy fails PRAGMA quick_check. A copy that failed to
// load is never registered, so it can never be saved over its file.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "db/TarveloErr.h"
#include "db/TvDBUtils.h"
#include "utils/DefaultCellName.h"

// Durations of one save in microseconds; 0 when not reached.
struct MemorySaveTimings {
    std::int64_t mapLockWaitUs = 0;  // waiting for the registry lock
    std::int64_t mapSaveUs = 0;      // under the registry lock, the copy included
    std::int64_t dbOpenUs = 0;       // opening the disk file
    std::int64_t dbCopyUs = 0;       // copying memory to disk
    std::int64_t dbCloseUs = 0;      // closing the disk file
};

class TvDBMemory;

// Paths are compared byte for byte: two spellings of one file make two copies.
struct TvDBMemoryRegistry {
    std::mutex mutex;
    // Owns the copies; an entry exists exactly while its copy has holders.
    // Copies still listed at process exit are neither saved nor closed.
    std::map<std::string, TvDBMemory*> copies;
};

class TvDBMemory {
public:
    // Loads the file at path (created empty when missing) into a new copy
    // with no holder. Throws as described above.
    explicit TvDBMemory(const std::string& path, bool directFile = false);
    virtual ~TvDBMemory();
    TvDBMemory(const TvDBMemory&) = delete;
    TvDBMemory& operator=(const TvDBMemory&) = delete;

    static TvDBMemoryRegistry& registry();

    // The copy of path with one more holder; never null. Waits for a busy
    // registry in 20 ms slices while the calling thread is not cancelled.
    // directFile: a path not yet held is held directly (rule 5); a path
    // already held is shared as it is.
    static TvDBMemory* acquire(TvDBMemoryRegistry& registry, const std::string& path, bool directFile = false);
    // One holder less; the last one drops the copy without saving.
    static void release(TvDBMemoryRegistry& registry, const std::string& path);
    // Writes the copy of path over its file. A path without a copy writes
    // nothing. Throws when the file cannot be opened or written, or the
    // calling thread is cancelled; the file then keeps its old content.
    static void saveToDisk(TvDBMemoryRegistry& registry, const std::string& path, MemorySaveTimings* timings);
    // 1 when a copy of the file is loaded (same text or same file on disk, or
    // a file that cannot be identified); otherwise the callback's result. The
    // callback runs under the registry lock, so nothing can load meanwhile.
    static int runIfNotLoaded(TvDBMemoryRegistry& registry, const std::string& path,
                              const std::function<int()>& callback);

    // Under the registry lock, on behalf of the operations above.
    void copyToDisk(MemorySaveTimings* timings);
    void addRef();
    int releaseRef();

    ScopedSpatialiteDb db;
    std::int32_t refCount = 0;
    std::string path;
    bool direct = false;  // held directly (rule 5)

private:
    // Opens the file itself for rule 5 and sets up SpatiaLite's metadata.
    void openDirect();
};
