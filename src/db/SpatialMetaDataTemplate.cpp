#include "db/SpatialMetaDataTemplate.h"

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>
#include <memory>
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

// The format InitSpatialMetaData stamps its events with.
bool stampHistory(sqlite3* db) {
    return sqlite3_exec(db, "UPDATE spatialite_history SET timestamp = strftime('%Y-%m-%dT%H:%M:%fZ', 'now');",
                        nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool copyTemplate(sqlite3* target, sqlite3* source) { return backUp(source, target) && stampHistory(target); }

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

namespace {

// The image of a database holding the metadata and nothing else, for the
// next new file: made on a thread of its own, used up by that file.
struct Image {
    struct Free {
        void operator()(unsigned char* bytes) const { sqlite3_free(bytes); }
    };
    std::unique_ptr<unsigned char, Free> bytes;
    std::size_t size = 0;
};

struct Spare {
    std::mutex mutex;
    Image image;
    std::future<Image> making;
};

// Made on first use, after the caller opened the spare's connection, which
// sets SpatiaLite up: at the process's end the slot, and the wait for a
// spare still being made, go before SpatiaLite is shut down.
Spare& spare() {
    static Spare slot;
    return slot;
}

// The bytes of the database's file as SQLite would write them; the
// connection is closed at once, which frees its pages.
Image imageOf(std::unique_ptr<ScopedSpatialiteDb> db) {
    sqlite3_int64 size = 0;
    Image image;
    image.bytes.reset(sqlite3_serialize(db->handle, "main", &size, 0));
    db.reset();
    if (image.bytes && size > 0) image.size = static_cast<std::size_t>(size);
    if (image.size == 0) image.bytes.reset();
    return image;
}

}  // namespace

void prepareSpareSpatialMetaData() {
    {
        Spare& slot = spare();
        const std::lock_guard<std::mutex> lock(slot.mutex);
        if (slot.image.bytes || slot.making.valid()) return;
    }
    auto db = std::make_unique<ScopedSpatialiteDb>();
    if (!db->open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX)) return;
    Spare& slot = spare();
    const std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.image.bytes || slot.making.valid()) return;
    try {
        slot.making = std::async(std::launch::async, [db = std::move(db)]() mutable {
            return initSpatialMetaData(*db) == TvErrSuccess ? imageOf(std::move(db)) : Image();
        });
    } catch (const std::system_error&) {
        // No thread to make it on: the file's writer has SpatiaLite make its own.
    }
}

bool writeSpareSpatialMetaData(const std::string& path) {
    std::error_code error;
    if (std::filesystem::exists(path, error) || error) return false;
    Image image;
    {
        Spare& slot = spare();
        const std::lock_guard<std::mutex> lock(slot.mutex);
        if (slot.making.valid()) slot.image = slot.making.get();
        std::swap(image, slot.image);
    }
    if (!image.bytes) return false;
    // "x": a file that took the name meanwhile is never written over.
    std::FILE* file = std::fopen(path.c_str(), "wbx");
    if (file == nullptr) return false;
    bool written = std::fwrite(image.bytes.get(), 1, image.size, file) == image.size;
    written = std::fclose(file) == 0 && written;
    if (!written) std::filesystem::remove(path, error);
    return written;
}

int stampSpatialMetaDataCopy(ScopedSpatialiteDb& db) {
    return db.handle != nullptr && stampHistory(db.handle) ? TvErrSuccess : TvErrSpatialMetaData;
}
