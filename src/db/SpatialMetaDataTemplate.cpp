#include "db/SpatialMetaDataTemplate.h"

#include <fcntl.h>
#include <link.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "db/SqlNames.h"
#include "utils/Logger.h"

namespace {

// The file of a database just after InitSpatialMetaData, at `offset` in the
// file `descriptor` is open on: each new file is a copy the kernel makes,
// cheaper than writing it from memory. Either the one the build embedded
// (bytes), in the program's file, or, under other library versions, the
// first database given its metadata here, kept in a temporary file that has
// no name (nothing is left behind, whatever ends the process) and outside the
// process's memory. Never written after (but by tests): readers hold it by a
// shared pointer while a test replaces it.
struct MetadataImage {
    int descriptor = -1;
    std::int64_t offset = 0;
    const unsigned char* bytes = nullptr;  // the embedded image, else null
    std::int64_t size = 0;
    MetadataImage() = default;
    MetadataImage(const MetadataImage&) = delete;
    MetadataImage& operator=(const MetadataImage&) = delete;
    ~MetadataImage() {
        if (descriptor >= 0) ::close(descriptor);
    }
};

std::mutex imageMutex;
std::shared_ptr<const MetadataImage> metadataImage;
std::atomic<bool> embeddedImageAllowed{true};

std::shared_ptr<const MetadataImage> currentImage() {
    const std::lock_guard<std::mutex> lock(imageMutex);
    return metadataImage;
}

// Writes the bytes at the start of the file; false when any write fails.
bool writeAll(int descriptor, const unsigned char* bytes, std::int64_t size) {
    for (std::int64_t at = 0; at < size;) {
        const ssize_t wrote = ::pwrite(descriptor, bytes + at, static_cast<std::size_t>(size - at), at);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        at += wrote;
    }
    return true;
}

// An unnamed temporary file holding the bytes; null when it cannot be made.
std::shared_ptr<const MetadataImage> imageOf(const unsigned char* bytes, std::int64_t size) {
    std::error_code error;
    std::string folder = std::filesystem::temp_directory_path(error).string();
    if (error || folder.empty()) folder = "/tmp";
    auto image = std::make_shared<MetadataImage>();
#ifdef O_TMPFILE
    image->descriptor = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    if (image->descriptor < 0) {
        std::string name = folder + "/tarvelo-spatialite-XXXXXX";
        image->descriptor = ::mkostemp(name.data(), O_CLOEXEC);
        if (image->descriptor < 0) return nullptr;
        ::unlink(name.c_str());
    }
    if (!writeAll(image->descriptor, bytes, size)) return nullptr;
    image->size = size;
    return image;
}

// True when the bytes start with SQLite's header and hold as many pages as
// it counts: a file cut short would read its missing pages as zeros.
bool wholeDatabaseFile(const unsigned char* bytes, std::int64_t size) {
    static constexpr char kMagic[] = "SQLite format 3";
    if (size < 100 || std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return false;
    const auto byte = [bytes](int at) { return static_cast<std::int64_t>(bytes[at]); };
    const std::int64_t pageSize = byte(16) << 8 | byte(17);
    const std::int64_t pages = byte(28) << 24 | byte(29) << 16 | byte(30) << 8 | byte(31);
    return (pageSize == 1 ? 65536 : pageSize) * pages == size;
}

bool readImage(const MetadataImage& image, std::vector<unsigned char>& bytes) {
    bytes.resize(static_cast<std::size_t>(image.size));
    for (std::int64_t at = 0; at < image.size;) {
        const ssize_t got =
            ::pread(image.descriptor, bytes.data() + at, static_cast<std::size_t>(image.size - at), image.offset + at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
    }
    return wholeDatabaseFile(bytes.data(), image.size);
}

bool backUp(sqlite3* from, sqlite3* to) {
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    const bool copied = backup != nullptr && sqlite3_backup_step(backup, -1) == SQLITE_DONE;
    return sqlite3_backup_finish(backup) == SQLITE_OK && copied;
}

// Keeps the image of the database unless one is kept already; the kept one.
std::shared_ptr<const MetadataImage> keepImage(sqlite3* db) {
    sqlite3_int64 size = 0;
    unsigned char* bytes = sqlite3_serialize(db, "main", &size, 0);
    if (bytes == nullptr) return currentImage();
    std::shared_ptr<const MetadataImage> image = wholeDatabaseFile(bytes, size) ? imageOf(bytes, size) : nullptr;
    sqlite3_free(bytes);
    const std::lock_guard<std::mutex> lock(imageMutex);
    if (metadataImage == nullptr) metadataImage = std::move(image);
    return metadataImage;
}

struct ProgramFileSearch {
    const unsigned char* address = nullptr;
    std::int64_t offset = -1;
};

// The offset in the program's file of the bytes at `address`, when they lie
// in the file's part of one of the program's segments. The program is the
// first object listed, the one without a name.
int findInProgramFile(dl_phdr_info* info, std::size_t, void* data) {
    auto& search = *static_cast<ProgramFileSearch*>(data);
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return 1;
    const auto address = reinterpret_cast<std::uintptr_t>(search.address);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type != PT_LOAD || address < start || address - start >= segment.p_filesz) continue;
        search.offset = static_cast<std::int64_t>(segment.p_offset + (address - start));
        break;
    }
    return 1;
}

// Opens the program's file, from which the embedded image was loaded (the
// libraries are static), and sets the image's offset in it; -1 when it is
// not found there. The link names the file the process runs, even one
// replaced or removed since.
int openEmbeddedImageFile(const unsigned char* bytes, std::int64_t size, std::int64_t& offset) {
    ProgramFileSearch search;
    search.address = bytes;
    ::dl_iterate_phdr(&findInProgramFile, &search);
    if (search.offset < 0) return -1;
    const int descriptor = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return -1;
    unsigned char header[100];
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || status.st_size < search.offset + size ||
        ::pread(descriptor, header, sizeof header, search.offset) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header, bytes, sizeof header) != 0) {
        ::close(descriptor);
        return -1;
    }
    offset = search.offset;
    return descriptor;
}

// The image the build embedded, kept unless one is kept already; null when
// the libraries are not the build's.
std::shared_ptr<const MetadataImage> keepEmbeddedImage() {
    if (!embeddedImageAllowed.load()) return nullptr;
    const std::span<const unsigned char> embedded = embeddedSpatialMetaDataImage();
    const auto size = static_cast<std::int64_t>(embedded.size());
    if (embedded.empty() || !wholeDatabaseFile(embedded.data(), size)) return nullptr;
    {
        const std::lock_guard<std::mutex> lock(imageMutex);
        if (metadataImage != nullptr) return metadataImage;
    }
    auto image = std::make_shared<MetadataImage>();
    image->bytes = embedded.data();
    image->size = size;
    image->descriptor = openEmbeddedImageFile(image->bytes, size, image->offset);
    const std::lock_guard<std::mutex> lock(imageMutex);
    if (metadataImage == nullptr) metadataImage = std::move(image);
    return metadataImage;
}

// The kept image; when there is none, the embedded one, else one built:
// InitSpatialMetaData in a database of its own in memory, where its
// thousands of inserts neither write a file nor have to be read back from
// one (some 40 ms, most of a small cut's publication). Null when it cannot
// be built.
std::shared_ptr<const MetadataImage> imageBuiltOnce() {
    if (std::shared_ptr<const MetadataImage> image = currentImage()) return image;
    if (std::shared_ptr<const MetadataImage> image = keepEmbeddedImage()) return image;
    ScopedSpatialiteDb memory;
    if (!memory.open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX) ||
        initSpatialMetaData(memory) != TvErrSuccess) {
        return nullptr;
    }
    return keepImage(memory.handle);
}

// SQLite's own way of emptying a database, which works on a damaged one too.
bool emptyDatabase(sqlite3* db) {
    int reset = 0;
    if (sqlite3_db_config(db, SQLITE_DBCONFIG_RESET_DATABASE, 1, &reset) != SQLITE_OK || reset != 1) return false;
    const bool emptied = sqlite3_exec(db, "VACUUM;", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_db_config(db, SQLITE_DBCONFIG_RESET_DATABASE, 0, &reset);
    return emptied;
}

// The image as a read-only database of its own, backed up into the target.
bool copyImage(sqlite3* target, const MetadataImage& image) {
    if (image.bytes != nullptr) {
        return copyDatabaseImage(target, image.bytes, image.size) && stampSpatialMetaDataCopy(target);
    }
    std::vector<unsigned char> bytes;
    return readImage(image, bytes) && copyDatabaseImage(target, bytes.data(), image.size) &&
           stampSpatialMetaDataCopy(target);
}

// Copies the image into the open, empty file, the kernel moving the bytes
// where it can. Its header must count the pages the image holds: a file cut
// short would read its missing pages as zeros.
bool copyImageInto(int target, const MetadataImage& image) {
    if (image.descriptor < 0) return image.bytes != nullptr && writeAll(target, image.bytes, image.size);
    unsigned char header[100];
    if (::pread(image.descriptor, header, sizeof header, image.offset) != static_cast<ssize_t>(sizeof header) ||
        !wholeDatabaseFile(header, image.size))
        return false;
    const off_t start = image.offset;
    const off_t end = start + image.size;
    off_t from = start;
    off_t to = 0;
    while (from < end) {
        const ssize_t moved =
            ::copy_file_range(image.descriptor, &from, target, &to, static_cast<std::size_t>(end - from), 0);
        if (moved > 0 || (moved < 0 && errno == EINTR)) continue;
        if (moved == 0 || from != start) return false;
        // No kernel copy between these file systems: through a buffer.
        if (image.bytes != nullptr) return writeAll(target, image.bytes, image.size);
        std::vector<unsigned char> bytes;
        return readImage(image, bytes) && writeAll(target, bytes.data(), image.size);
    }
    return true;
}

}  // namespace

bool copyDatabaseImage(sqlite3* target, const unsigned char* bytes, std::int64_t size) {
    sqlite3* source = nullptr;
    // Read-only, so SQLite never writes the caller's bytes.
    const bool copied = sqlite3_open_v2(":memory:", &source, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                        sqlite3_deserialize(source, "main", const_cast<unsigned char*>(bytes), size, size,
                                            SQLITE_DESERIALIZE_READONLY) == SQLITE_OK &&
                        backUp(source, target);
    sqlite3_close(source);
    return copied;
}

bool stampSpatialMetaDataCopy(sqlite3* db, const std::string& schema) {
    // The format InitSpatialMetaData stamps its events with.
    const std::string table =
        schema.empty() ? "spatialite_history" : quoteSqlIdentifier(schema) + ".spatialite_history";
    const std::string stamp = "UPDATE " + table + " SET timestamp = strftime('%Y-%m-%dT%H:%M:%fZ', 'now');";
    return sqlite3_exec(db, stamp.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

int copyFreshSpatialMetaData(ScopedSpatialiteDb& db) {
    if (db.handle == nullptr) return TvErrSpatialMetaData;
    const std::shared_ptr<const MetadataImage> image = imageBuiltOnce();
    if (image != nullptr) {
        if (copyImage(db.handle, *image)) return TvErrSuccess;
        TV_LOG(LogLevel::WARN, "SpatiaLite metadata not copied; building it");
        // Whatever pages of a damaged image came over go.
        if (!emptyDatabase(db.handle)) return TvErrSpatialMetaData;
    }
    const int code = initSpatialMetaData(db);
    if (code == TvErrSuccess && image == nullptr) keepImage(db.handle);
    return code;
}

bool writeNewSpatialMetaDataFile(const std::string& path) {
    return imageBuiltOnce() != nullptr && writeFreshSpatialMetaDataFile(path);
}

int stampOrBuildSpatialMetaData(ScopedSpatialiteDb& db) {
    if (db.handle == nullptr) return TvErrSpatialMetaData;
    if (stampSpatialMetaDataCopy(db.handle)) return TvErrSuccess;
    TV_LOG(LogLevel::WARN, "SpatiaLite metadata image refused; building it");
    if (!emptyDatabase(db.handle)) return TvErrSpatialMetaData;
    return initSpatialMetaData(db);
}

bool writeFreshSpatialMetaDataFile(const std::string& path) {
    const std::shared_ptr<const MetadataImage> image = currentImage();
    if (image == nullptr) return false;
    // Never follows a link, and takes over only a missing or empty file.
    const int target = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (target < 0) return false;
    struct stat status {};
    const bool empty = ::fstat(target, &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0;
    const bool written = empty && copyImageInto(target, *image);
    const bool closed = ::close(target) == 0;
    if (written && closed) return true;
    if (empty) ::unlink(path.c_str());
    return false;
}

void replaceSpatialMetaDataImageForTest(const std::string& bytes) {
    std::shared_ptr<const MetadataImage> replacement;
    if (!bytes.empty()) {
        auto image = imageOf(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::int64_t>(bytes.size()));
        if (image == nullptr) std::abort();
        replacement = std::move(image);
    }
    const std::lock_guard<std::mutex> lock(imageMutex);
    metadataImage = std::move(replacement);
}

void allowEmbeddedSpatialMetaDataImageForTest(bool allowed) { embeddedImageAllowed.store(allowed); }
