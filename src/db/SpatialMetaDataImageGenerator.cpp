// Build step: writes the file of a new in-memory database after
// InitSpatialMetaData(1), made by the SQLite and SpatiaLite this build links,
// and a header naming their versions. The library embeds both; at run time
// it uses the file only under the same versions (SpatialMetaDataTemplate.cpp).
//
//   generator <image file> <header file>
//
// The history's times are set to one fixed value, so that a build of the
// same libraries gives the same bytes: every copy is stamped when it is made.
// Built as the library builds it at run time: a connection opened the same
// way, SpatiaLite set up on it the same way.

// sqlite3.h must come first: spatialite.h uses its types without including it.
#include <sqlite3.h>
#include <spatialite.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

bool writeFile(const char* path, const void* bytes, std::size_t size) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    file.close();
    return static_cast<bool>(file);
}

// A C++ string literal of text that holds no quote, backslash or control character.
bool plainText(const std::string& text) {
    for (const char c : text) {
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    return !text.empty();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <image file> <header file>\n", argv[0]);
        return 2;
    }
    spatialite_initialize();
    sqlite3* db = nullptr;
    void* cache = spatialite_alloc_connection();
    int failed = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr) != SQLITE_OK ||
                 cache == nullptr;
    if (!failed) {
        spatialite_init_ex(db, cache, 0);
        // The stamp has the length of strftime('%Y-%m-%dT%H:%M:%fZ'): the
        // copies' own stamps then take the same room in the same pages.
        failed = sqlite3_exec(db,
                              "SELECT InitSpatialMetaData(1);"
                              "UPDATE spatialite_history SET timestamp = '2000-01-01T00:00:00.000Z';",
                              nullptr, nullptr, nullptr) != SQLITE_OK;
    }
    sqlite3_int64 size = 0;
    unsigned char* bytes = failed ? nullptr : sqlite3_serialize(db, "main", &size, 0);
    const std::string sqliteVersion = sqlite3_libversion();
    const std::string spatialiteVersion = spatialite_version();
    const std::string header = "// Written by the build (SpatialMetaDataImageGenerator.cpp).\n#pragma once\n"
                               "#define TV_IMAGE_SQLITE_VERSION \"" + sqliteVersion + "\"\n"
                               "#define TV_IMAGE_SPATIALITE_VERSION \"" + spatialiteVersion + "\"\n";
    const bool written = bytes != nullptr && size > 0 && plainText(sqliteVersion) && plainText(spatialiteVersion) &&
                         writeFile(argv[1], bytes, static_cast<std::size_t>(size)) &&
                         writeFile(argv[2], header.data(), header.size());
    sqlite3_free(bytes);
    sqlite3_close(db);
    if (cache != nullptr) spatialite_cleanup_ex(cache);
    spatialite_shutdown();
    if (!written) {
        std::fprintf(stderr, "%s: the SpatiaLite metadata image was not written\n", argv[0]);
        return 1;
    }
    return 0;
}
