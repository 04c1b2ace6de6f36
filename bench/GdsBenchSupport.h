/*
 * Reads back what an import left behind: one function filters a text log to stdout, the other
 * opens a SQLite file, prints a row count per layer table and returns the sums.
 */
#pragma once

// What the GDS import drivers (tv_gds_ingest, tv_import) print besides their
// phase times: the import log's lines and the rows of a published database.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

// The lines of file holding needle and not skip (null: none skipped).
inline void printMatchingLines(const std::filesystem::path& file, const std::string& needle, const char* label, const char* skip) {
    // A file that can't be opened fails the first getline, so nothing is printed.
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(needle) == std::string::npos) continue;
        if (skip != nullptr && line.find(skip) != std::string::npos) continue;
        std::cout << label << " " << line << "\n";
    }
}

struct TableRows {
    // Sum over the layer tables only; instances are not added in.
    std::int64_t total = 0;
    std::int64_t instances = 0;
};

inline TableRows printRows(const std::filesystem::path& database) {
    TableRows rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when the open fails, so it is closed here too;
        // the caller gets zeros.
        sqlite3_close(db);
        return rows;
    }
    std::vector<std::string> tables;
    sqlite3_stmt* s = nullptr;
    // The escaped underscores match literally, where a bare one would match any character:
    // TOP_Layer_1 is listed, idx_TOP_Layer_1 is not.
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE '%\\_Layer\\_%' ESCAPE '\\' AND name NOT LIKE 'idx\\_%' ESCAPE '\\' ORDER BY name;", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    const auto count = [&](const std::string& sql) {
        std::int64_t n = 0;
        sqlite3_stmt* q = nullptr;
        // A query that fails, say on a missing table, counts as 0.
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW) n = sqlite3_column_int64(q, 0);
        sqlite3_finalize(q);
        return n;
    };
    for (const std::string& table : tables) {
        const std::int64_t n = count("SELECT count(*) FROM \"" + table + "\";");
        std::cout << "rows " << table << " " << n << "\n";
        rows.total += n;
    }
    rows.instances = count("SELECT count(*) FROM GDSInstances;");
    sqlite3_close(db);
    return rows;
}

