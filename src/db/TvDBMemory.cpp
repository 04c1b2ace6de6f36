#include "db/TvDBMemory.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "db/CuttingThreadContext.h"
#include "db/SpatialMetaDataTemplate.h"
#include "utils/Logger.h"
#include "utils/SqliteStatement.h"

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t microsecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// The code a failed backup left on its destination; never 0, so a failure
// can never be taken for success by whoever catches it.
int backupFailureCode(sqlite3* destination) {
    const int code = sqlite3_errcode(destination);
    return code == SQLITE_OK ? SQLITE_ERROR : code;
}

// True when the two paths name one file, or when either cannot be identified.
bool mayBeSameFile(const std::string& a, const std::string& b) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(fs::status(a, ec)) || ec) return true;
    if (!fs::exists(fs::status(b, ec)) || ec) return true;
    const bool same = fs::equivalent(a, b, ec);
    return same || ec;
}

// True when the file holds no table, index, view or trigger yet.
bool isEmptyDatabase(sqlite3* db) {
    SqliteStatement statement(db, "SELECT 1 FROM sqlite_master LIMIT 1;");
    return statement.ok() && statement.step() == SQLITE_DONE;
}

}  // namespace

TvDBMemory::TvDBMemory(const std::string& filePath, bool directFile) : path(filePath), direct(directFile) {
    if (direct) {
        openDirect();
        return;
    }
    if (!db.open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) throw static_cast<int>(SQLITE_CANTOPEN);
    sqlite3* disk = nullptr;
    const int opened = sqlite3_open(path.c_str(), &disk);
    if (opened != SQLITE_OK) {
        if (disk != nullptr) sqlite3_close(disk);
        throw opened;
    }
    const bool copied = backupDatabase(disk, db.handle);
    const int failure = copied ? SQLITE_OK : backupFailureCode(db.handle);
    sqlite3_close(disk);
    if (!copied) {
        // A partial or empty copy must never be registered: a later save would
        // write it over the file.
        TV_LOG(LogLevel::ERROR, "Copy disk -> memory failed");
        if (isCancelled()) throw TvErrCancelled;
        throw failure;
    }
    // A file cut short or overwritten with garbage can copy without an error
    // (SQLite reads missing pages as zeros), and a damaged copy saved later
    // would replace the file for good.
    std::string damage;
    if (!databaseIntact(db.handle, damage)) {
        TV_LOG(LogLevel::ERROR, "Copy disk -> memory refused: " << damage << " path=" << path);
        throw static_cast<int>(SQLITE_CORRUPT);
    }
    // The copy keeps every page in memory whatever its cache size, which
    // here only bounds what SQLite sorts in memory before it writes sorted
    // runs to temporary files and merges them back: an index built over a
    // cut's scratch table (a million rows, some 26 MB of keys) is then sorted
    // without going through files.
    sqlite3_exec(db.handle, "PRAGMA cache_size = -65536;", nullptr, nullptr, nullptr);
    const int initialised = initSpatialMetaData(db);
    if (initialised != TvErrSuccess) throw static_cast<TarveloErr>(initialised);
}

void TvDBMemory::openDirect() {
    // A new file (an import's staging) starts as the image of the process's
    // first fresh SpatiaLite file: filling the reference systems row by row is
    // a large part of a small import. Written here, it needs no check.
    bool fromImage = writeFreshSpatialMetaDataFile(path);
    const auto openFile = [this] {
        if (!db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) throw static_cast<int>(SQLITE_CANTOPEN);
        // The whole write is one transaction: a page cache large enough for
        // the index pages it keeps revisiting spares reading them back from
        // the file.
        sqlite3_exec(db.handle, "PRAGMA cache_size = -65536;", nullptr, nullptr, nullptr);
        // A file held directly is private to its writer until it is published
        // and thrown away after any failure or crash: its commits need not
        // reach the disk one by one. Its owner's last commit is synced, which
        // puts the whole file on the disk (the GDS staging's graph-table
        // writer does so after this connection has closed).
        sqlite3_exec(db.handle, "PRAGMA synchronous = OFF;", nullptr, nullptr, nullptr);
        // For the same reason its rollback journal need not be a file: a
        // transaction that fails is still rolled back from memory, and a
        // crash leaves a file nobody publishes.
        sqlite3_exec(db.handle, "PRAGMA journal_mode = MEMORY;", nullptr, nullptr, nullptr);
    };
    openFile();
    if (fromImage && !stampSpatialMetaDataCopy(db.handle)) {
        TV_LOG(LogLevel::WARN, "SpatiaLite metadata image refused; building it path=" << path);
        fromImage = false;
        std::error_code ignored;
        if (db.close() != SQLITE_OK || !std::filesystem::remove(path, ignored)) throw static_cast<int>(SQLITE_CANTOPEN);
        openFile();
    }
    if (fromImage) return;
    std::string damage;
    if (!databaseIntact(db.handle, damage)) {
        TV_LOG(LogLevel::ERROR, "Direct open refused: " << damage << " path=" << path);
        throw static_cast<int>(SQLITE_CORRUPT);
    }
    // The first new file of a process keeps its image for the later ones.
    const int initialised = isEmptyDatabase(db.handle) ? copyFreshSpatialMetaData(db) : initSpatialMetaData(db);
    if (initialised != TvErrSuccess) throw static_cast<TarveloErr>(initialised);
}

TvDBMemory::~TvDBMemory() = default;

TvDBMemoryRegistry& TvDBMemory::registry() {
    static TvDBMemoryRegistry instance;
    return instance;
}

TvDBMemory* TvDBMemory::acquire(TvDBMemoryRegistry& registry, const std::string& path, bool directFile) {
    std::unique_lock<std::mutex> lock(registry.mutex, std::try_to_lock);
    while (!lock.owns_lock()) {
        if (isCancelled()) throw TvErrCancelled;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lock.try_lock();
    }
    if (isCancelled()) throw TvErrCancelled;
    const auto found = registry.copies.find(path);
    if (found != registry.copies.end()) {
        found->second->addRef();
        return found->second;
    }
    auto copy = std::make_unique<TvDBMemory>(path, directFile);
    copy->addRef();
    registry.copies.emplace(path, copy.get());
    return copy.release();
}

void TvDBMemory::release(TvDBMemoryRegistry& registry, const std::string& path) {
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto found = registry.copies.find(path);
    if (found == registry.copies.end()) return;
    if (found->second->releaseRef() > 0) return;
    delete found->second;
    registry.copies.erase(found);
}

void TvDBMemory::saveToDisk(TvDBMemoryRegistry& registry, const std::string& path, MemorySaveTimings* timings) {
    const Clock::time_point waitStart = Clock::now();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (timings != nullptr) timings->mapLockWaitUs = microsecondsSince(waitStart);
    const Clock::time_point saveStart = Clock::now();
    const auto found = registry.copies.find(path);
    if (found != registry.copies.end()) found->second->copyToDisk(timings);
    if (timings != nullptr) timings->mapSaveUs = microsecondsSince(saveStart);
}

int TvDBMemory::runIfNotLoaded(TvDBMemoryRegistry& registry, const std::string& path,
                               const std::function<int()>& callback) {
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (const auto& [loadedPath, copy] : registry.copies) {
        if (loadedPath == path || mayBeSameFile(loadedPath, path)) return 1;
    }
    return callback();
}

void TvDBMemory::copyToDisk(MemorySaveTimings* timings) {
    if (direct) {
        // Every commit is in the file already.
        if (isCancelled()) throw TvErrCancelled;
        return;
    }
    Clock::time_point start = Clock::now();
    sqlite3* disk = nullptr;
    const int opened = sqlite3_open(path.c_str(), &disk);
    if (timings != nullptr) timings->dbOpenUs = microsecondsSince(start);
    if (opened != SQLITE_OK) {
        if (disk != nullptr) sqlite3_close(disk);
        throw opened;
    }

    start = Clock::now();
    // An unfinished backup is rolled back by SQLite: the file keeps its old content.
    const bool copied = backupDatabase(db.handle, disk);
    const int failure = copied ? SQLITE_OK : backupFailureCode(disk);
    if (timings != nullptr) timings->dbCopyUs = microsecondsSince(start);
    // A copy stopped by the job's cancel flag is reported as the cancel below.
    if (!copied && !isCancelled()) {
        TV_LOG(LogLevel::ERROR, "Copy memory -> disk failed rc=" << failure << " path=" << path);
    }

    start = Clock::now();
    sqlite3_close(disk);
    if (isCancelled()) throw TvErrCancelled;
    if (timings != nullptr) timings->dbCloseUs = microsecondsSince(start);
    if (!copied) throw failure;
}

void TvDBMemory::addRef() { ++refCount; }

int TvDBMemory::releaseRef() { return --refCount; }
