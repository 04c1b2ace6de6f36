#pragma once

// Flattening a reader's library the way the persistence does, without the
// staging around it: the publish group is built and made current with no
// staged name, so the writers fill "<databaseName>.db" in the "db" folder of
// the test's data root; then the walk and the group's finalization.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "GDS/GDSReader.h"
#include "db/TarveloShapes.h"
#include "platform/os/Process.h"
#include "spatialite/SpatialiteFixture.h"
#include "utils/DataPaths.h"

namespace flattening {

// What the writers looked like just before their finalization.
struct Flattened {
    std::size_t writers = 0;
    std::uint64_t transactionsBegun = 0;
};

inline std::filesystem::path databaseFile(const std::string& databaseName) {
    return dataFilePath("db", databaseName + ".db");
}

// Walks the reader's groups; `beforeFinalize` runs between walk and finalization.
template <typename Hook>
Flattened flatten(GDSReader& reader, Hook beforeFinalize) {
    reader.persistenceStarted = true;
    reader.persistenceStartNs = tv::os::monotonicNanoseconds();
    if (reader.publishGroups.empty()) reader.buildPublishGroups();
    reader.traverseGroups();
    Flattened out;
    out.writers = reader.layerWriters.size();
    for (const auto& [key, writer] : reader.layerWriters) out.transactionsBegun += writer->statistics().beginCount;
    beforeFinalize();
    reader.finalizeGroupWrites(0);
    reader.writesFinalized = true;
    return out;
}

inline Flattened flatten(GDSReader& reader) {
    return flatten(reader, [] {});
}

// Shape tables of the file ("..._Layer_<n>"), by name.
inline std::vector<std::string> layerTables(tvtest::SqliteTestConnection& db) {
    std::vector<std::string> names;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db.get(),
                       "SELECT name FROM sqlite_master WHERE type = 'table' AND name GLOB '*_Layer_[0-9]*' AND name NOT GLOB 'idx_*' ORDER BY name",
                       -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    return names;
}

// Every row of every layer table, in table then id order: areas by their box
// and area (their vertex order is the store's), points and lines as text.
inline std::vector<std::string> rowTexts(const std::filesystem::path& file) {
    tvtest::SqliteTestConnection db(file);
    std::vector<std::string> rows;
    for (const std::string& table : layerTables(db)) {
        sqlite3_stmt* statement = nullptr;
        const std::string sql =
            "SELECT id, type, CASE WHEN type = 'Polygon' THEN printf('box(%d %d %d %d) area %.0f', MbrMinX(geometry), "
            "MbrMinY(geometry), MbrMaxX(geometry), MbrMaxY(geometry), ST_Area(geometry)) ELSE AsText(geometry) END "
            "FROM \"" + table + "\" ORDER BY id";
        if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db.get());
            continue;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            rows.push_back(table + ":" + std::to_string(sqlite3_column_int64(statement, 0)) + " " +
                           reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)) + " " +
                           reinterpret_cast<const char*>(sqlite3_column_text(statement, 2)));
        }
        sqlite3_finalize(statement);
    }
    return rows;
}

// The source records: "<table>:<row> <path> <cell>#<ordinal> <layer>/<datatype> d<binding>".
inline std::vector<std::string> sourceTexts(const GDSReader& reader) {
    std::vector<std::string> rows;
    for (const GdsShapeSourceRow& r : reader.shapeSourceRows) {
        rows.push_back(r.tableName + ":" + std::to_string(r.rowId) + " " + r.instancePath + " " + r.sourceCellName +
                       "#" + std::to_string(r.sourceShapeOrdinal) + " " + std::to_string(r.sourceLayer) + "/" +
                       std::to_string(r.sourceDataType) + " d" + std::to_string(r.displayId));
    }
    return rows;
}

}  // namespace flattening
