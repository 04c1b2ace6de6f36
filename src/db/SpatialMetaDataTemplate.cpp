#include "db/SpatialMetaDataTemplate.h"

#include <sqlite3.h>

#include <mutex>
#include <utility>

#include "utils/Logger.h"

namespace {

// An in-memory copy of the first database given its metadata here, taken
// just after InitSpatialMetaData; null until then. Never written after, and
// serialized, so copies on several threads at once may read it; it lives as
// long as the process.
std::mutex templateMutex;
sqlite3* metadataTemplate = nullptr;

sqlite3* currentTemplate() {
    const std::lock_guard<std::mutex> lock(templateMutex);
    return metadataTemplate;
}

bool backUp(sqlite3* from, sqlite3* to) {
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    const bool copied = backup != nullptr && sqlite3_backup_step(backup, -1) == SQLITE_DONE;
    return sqlite3_backup_finish(backup) == SQLITE_OK && copied;
}

void keepTemplate(sqlite3* db) {
    sqlite3* copy = nullptr;
    if (sqlite3_open_v2(":memory:", &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) == SQLITE_OK &&
        backUp(db, copy)) {
        const std::lock_guard<std::mutex> lock(templateMutex);
        if (metadataTemplate == nullptr) std::swap(metadataTemplate, copy);
    }
    sqlite3_close(copy);
}

bool copyTemplate(sqlite3* target, sqlite3* source) {
    // The format InitSpatialMetaData stamps its events with.
    return backUp(source, target) &&
           sqlite3_exec(target, "UPDATE spatialite_history SET timestamp = strftime('%Y-%m-%dT%H:%M:%fZ', 'now');",
                        nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

int copyFreshSpatialMetaData(ScopedSpatialiteDb& db) {
    if (db.handle == nullptr) return TvErrSpatialMetaData;
    sqlite3* source = currentTemplate();
    if (source != nullptr) {
        if (copyTemplate(db.handle, source)) return TvErrSuccess;
        TV_LOG(LogLevel::WARN, "SpatiaLite metadata not copied; building it");
    }
    const int code = initSpatialMetaData(db);
    if (code == TvErrSuccess && source == nullptr) keepTemplate(db.handle);
    return code;
}
