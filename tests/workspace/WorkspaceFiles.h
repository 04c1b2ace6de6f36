#pragma once

// Databases of a test's "db" folder, written with plain SQL on connections of
// the test's own, and the index read back the same way, so that what a test
// checks never goes through the store under test.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "TestSupport.h"
#include "spatialite/SpatialiteFixture.h"
#include "workspace/DBIndexStore.h"

namespace wstest {

using tvtest::SqliteTestConnection;
constexpr auto kPlain = SqliteTestConnection::Spatialite::Skip;

// A data root of the test's own with its "db" folder.
class Workspace {
public:
    Workspace() { std::filesystem::create_directories(dbFolder()); }
    std::filesystem::path dbFolder() const { return root_.path() / "db"; }
    std::filesystem::path file(const std::string& name) const { return dbFolder() / name; }
    std::filesystem::path database(const std::string& Name) const { return file(Name + ".db"); }
    std::filesystem::path index() const { return file("DBIndex.db"); }

private:
    tvtest::DataRoot root_;
};

inline void exec(const std::filesystem::path& path, const std::string& sql) {
    SqliteTestConnection db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kPlain);
    db.exec(sql);
}

// A table the shape-table listing takes (geometry, type and dose, and the
// sub-field columns, so a name without "_Layer_" counts too).
inline std::string shapeTableSql(const std::string& table) {
    return "CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, type TEXT, dose REAL, xNum INTEGER, yNum INTEGER, geometry BLOB);";
}

inline void makeShapeDatabase(const std::filesystem::path& path, const std::vector<std::string>& tables) {
    std::string sql;
    for (const std::string& table : tables) sql += shapeTableSql(table);
    if (tables.empty()) sql = "CREATE TABLE unrelated (x INTEGER);";
    exec(path, sql);
}

// A cut result as the cut-result writer makes it (schema version 3), or with
// the values a test wants to break.
struct CutResultSpec {
    std::string table = "chip_TOP_Layer_1_cut";
    std::string cell = "TOP";
    std::int64_t layer = 1;
    std::int64_t unit = 1000;
    std::int64_t schemaVersion = 3;
    std::int64_t generation = 0;
    std::string exposurePath = "exposure.edb";
    std::int64_t exposureGeneration = -1;
    int catalogRows = 1;
    std::string extraColumns;  // appended to the result table, ",name TYPE"
    bool versionTwoColumns = false;
};

inline void makeCutResult(const std::filesystem::path& path, const CutResultSpec& spec = {}) {
    std::string sql =
        "CREATE TABLE tv_graph_tables(tableName TEXT PRIMARY KEY,role TEXT NOT NULL CHECK(role IN "
        "('source','cut_result')),schemaVersion INTEGER NOT NULL,cellName TEXT NOT NULL,layer INTEGER NOT "
        "NULL,coordinateUnitPm INTEGER NOT NULL,generation INTEGER NOT NULL,exposureDatabasePath TEXT NOT "
        "NULL,exposureGeneration INTEGER NOT NULL);"
        "CREATE TABLE " +
        spec.table +
        "(id INTEGER PRIMARY KEY,type TEXT NOT NULL,dose REAL NOT NULL,centerX INTEGER,centerY INTEGER,radius1 "
        "REAL,radius2 REAL,orgID INTEGER,xNum INTEGER,yNum INTEGER,geometry BLOB NOT NULL" +
        (spec.versionTwoColumns ? std::string(",groupID INTEGER,angle1 REAL,angle2 REAL") : std::string()) +
        spec.extraColumns + ");";
    for (int i = 0; i < spec.catalogRows; ++i) {
        sql += "INSERT INTO tv_graph_tables VALUES(" + sqlQuote(i == 0 ? spec.table : spec.table + "_" + std::to_string(i)) +
               ",'cut_result'," + std::to_string(spec.schemaVersion) + "," + sqlQuote(spec.cell) + "," +
               std::to_string(spec.layer) + "," + std::to_string(spec.unit) + "," + std::to_string(spec.generation) +
               "," + sqlQuote(spec.exposurePath) + "," + std::to_string(spec.exposureGeneration) + ");";
    }
    exec(path, sql);
}

struct CatalogSource {
    std::string table;
    std::string cell;
    std::int64_t layer;
};

// An EBW (or, with marker "CIFImport", a CIF) import: its marker table, the
// source catalog and one shape table per source.
inline void makeImportDatabase(const std::filesystem::path& path, const std::vector<CatalogSource>& sources,
                               const std::string& marker = "EBWImport") {
    std::string sql = "CREATE TABLE " + marker +
                      " (x INTEGER);"
                      "CREATE TABLE tv_graph_tables(tableName TEXT PRIMARY KEY,role TEXT,schemaVersion "
                      "INTEGER,inputContractVersion INTEGER,cellName TEXT,layer INTEGER,coordinateUnitPm INTEGER);";
    for (const CatalogSource& source : sources) {
        sql += shapeTableSql(source.table);
        sql += "INSERT INTO tv_graph_tables VALUES(" + sqlQuote(source.table) + ",'source',1,1," +
               sqlQuote(source.cell) + "," + std::to_string(source.layer) + ",1000);";
    }
    exec(path, sql);
}

// The ways an index file is found damaged: every byte overwritten; the
// header (page 1) kept and the two pages after it overwritten; cut to half.
enum class IndexDamage { WholeFile, PagesAfterHeader, Truncated };

inline const char* damageName(IndexDamage damage) {
    switch (damage) {
    case IndexDamage::WholeFile: return "whole file overwritten";
    case IndexDamage::PagesAfterHeader: return "header kept, pages 2-3 overwritten";
    default: return "truncated";
    }
}

inline void damageIndex(const std::filesystem::path& index, IndexDamage damage) {
    std::string bytes = tvtest::readFile(index);
    const std::size_t page = 4096;
    std::mt19937 random(117);
    const auto garble = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < std::min(to, bytes.size()); ++i) bytes[i] = static_cast<char>(random());
    };
    switch (damage) {
    case IndexDamage::WholeFile: garble(0, bytes.size()); break;
    case IndexDamage::PagesAfterHeader:
        if (bytes.size() < 3 * page) bytes.resize(3 * page, '\0');
        garble(page, 3 * page);
        break;
    case IndexDamage::Truncated: bytes.resize(bytes.size() / 2); break;
    }
    tvtest::writeFile(index, bytes);
}

// (baseName, Name, type) of every index row, sorted.
using Key = std::tuple<std::string, std::string, std::string>;

inline std::set<Key> indexKeys(const std::filesystem::path& index) {
    SqliteTestConnection db(index, SQLITE_OPEN_READONLY, kPlain);
    std::set<Key> keys;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT baseName, Name, type FROM DBIndex;", -1, &statement, nullptr) !=
        SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db.get()));
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        auto text = [&](int column) {
            const auto* value = sqlite3_column_text(statement, column);
            return value != nullptr ? std::string(reinterpret_cast<const char*>(value)) : std::string();
        };
        keys.emplace(text(0), text(1), text(2));
    }
    sqlite3_finalize(statement);
    return keys;
}

// Every row of the index, every column quoted, one line each, in key order:
// for comparing a rebuilt index with the one publication wrote.
inline std::vector<std::string> indexRows(const std::filesystem::path& index) {
    SqliteTestConnection db(index, SQLITE_OPEN_READONLY, kPlain);
    sqlite3_stmt* rows = nullptr;
    if (sqlite3_prepare_v2(db.get(),
                           "SELECT quote(baseName)||'|'||quote(Name)||'|'||quote(type)||'|'||quote(desc)||'|'||"
                           "quote(useWorkArea)||'|'||quote(MainFieldHeight)||'|'||quote(MainFieldWidth)||'|'||"
                           "quote(MainFieldStartX)||'|'||quote(MainFieldStartY)||'|'||quote(sourceKind)||'|'||"
                           "quote(sourcePath)||'|'||quote(sourceCellName) FROM DBIndex ORDER BY Name, baseName, type;",
                           -1, &rows, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db.get()));
    }
    std::vector<std::string> out;
    while (sqlite3_step(rows) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)));
    sqlite3_finalize(rows);
    return out;
}

inline std::string indexValue(const std::filesystem::path& index, const std::string& sql) {
    SqliteTestConnection db(index, SQLITE_OPEN_READONLY, kPlain);
    return db.text(sql);
}

// The one entry of the list with that key, or a failed test.
inline const DBIndexEntry* findEntry(const std::vector<DBIndexEntry>& entries, const std::string& baseName,
                                     const std::string& Name) {
    for (const DBIndexEntry& entry : entries) {
        if (entry.baseName == baseName && entry.Name == Name) return &entry;
    }
    return nullptr;
}

inline std::vector<std::string> tablesOf(const MultilayersDesc& desc) {
    std::vector<std::string> tables;
    for (const auto& entry : desc.entries()) {
        if (entry) tables.push_back(entry->tbName);
    }
    return tables;
}

}  // namespace wstest
