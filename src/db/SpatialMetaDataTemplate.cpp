#include "db/SpatialMetaDataTemplate.h"

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <vector>

#include "utils/Logger.h"

namespace {

// The pages of the first database given its metadata here, taken just
// after InitSpatialMetaData; null until then. Shared, never changed.
std::mutex imageMutex;
std::shared_ptr<const std::vector<unsigned char>> metadataImage;

std::shared_ptr<const std::vector<unsigned char>> currentImage() {
    const std::lock_guard<std::mutex> lock(imageMutex);
    return metadataImage;
}

void keepImage(sqlite3* db) {
    sqlite3_int64 size = 0;
    unsigned char* bytes = sqlite3_serialize(db, "main", &size, 0);
    if (bytes != nullptr && size > 0) {
        auto image = std::make_shared<const std::vector<unsigned char>>(bytes, bytes + size);
        const std::lock_guard<std::mutex> lock(imageMutex);
        if (metadataImage == nullptr) metadataImage = std::move(image);
    }
    sqlite3_free(bytes);
}

bool copyImage(sqlite3* target, const std::vector<unsigned char>& image) {
    if (image.empty()) return false;
    sqlite3* source = nullptr;
    if (sqlite3_open_v2(":memory:", &source, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(source);
        return false;
    }
    // Read-only: SQLite reads the shared image in place and never writes it,
    // so copies on several threads at once need no lock.
    const auto size = static_cast<sqlite3_int64>(image.size());
    bool copied = sqlite3_deserialize(source, "main", const_cast<unsigned char*>(image.data()), size, size,
                                      SQLITE_DESERIALIZE_READONLY) == SQLITE_OK;
    if (copied) {
        sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
        copied = backup != nullptr && sqlite3_backup_step(backup, -1) == SQLITE_DONE;
        copied = sqlite3_backup_finish(backup) == SQLITE_OK && copied;
    }
    sqlite3_close(source);
    // The format InitSpatialMetaData stamps its events with.
    return copied && sqlite3_exec(target,
                                  "UPDATE spatialite_history SET timestamp = strftime('%Y-%m-%dT%H:%M:%fZ', 'now');",
                                  nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

int copyFreshSpatialMetaData(ScopedSpatialiteDb& db) {
    if (db.handle == nullptr) return TvErrSpatialMetaData;
    const std::shared_ptr<const std::vector<unsigned char>> image = currentImage();
    if (image != nullptr) {
        if (copyImage(db.handle, *image)) return TvErrSuccess;
        TV_LOG(LogLevel::WARN, "SpatiaLite metadata image not copied; building it");
    }
    const int code = initSpatialMetaData(db);
    if (code == TvErrSuccess && image == nullptr) keepImage(db.handle);
    return code;
}
