#pragma once

// A workspace of many small databases for the benchmarks of the panel and the
// window: "layout0.db" ... in a "db" folder, each with the layer sets TOP and
// SUB of three layer tables, copied from the first.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

inline void writeLayerSetDatabases(const std::filesystem::path& dbFolder, std::int64_t count) {
    std::filesystem::create_directories(dbFolder);
    if (count <= 0) return;
    const std::filesystem::path first = dbFolder / "layout0.db";
    sqlite3* connection = nullptr;
    if (sqlite3_open(first.c_str(), &connection) != SQLITE_OK) throw std::runtime_error("open");
    std::string sql;
    for (const char* base : {"TOP", "SUB"}) {
        for (int layer = 1; layer <= 3; ++layer) {
            sql += std::string("CREATE TABLE ") + base + "_Layer_" + std::to_string(layer) +
                   " (id INTEGER PRIMARY KEY, type TEXT, dose REAL, geometry BLOB);";
        }
    }
    const int rc = sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(connection);
    if (rc != SQLITE_OK) throw std::runtime_error("schema");
    for (std::int64_t i = 1; i < count; ++i) {
        std::filesystem::copy_file(first, dbFolder / ("layout" + std::to_string(i) + ".db"));
    }
}
