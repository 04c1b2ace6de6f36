#pragma once

// Graph databases for the property read and save tests: EBW-style source
// tables (the extra JSON the EBW import writes), catalog rows, and a
// cut result from the real writer.

#include <sqlite3.h>

#include <QString>

#include <cstdint>
#include <ostream>
#include <filesystem>
#include <string>
#include <vector>

#include "GeometryStoreFixtures.h"
#include "cutting/StandardCutResultWriter.h"
#include "display/ShapePropertySave.h"

// Readable gtest output for the messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace proptest {

// {"ebw":{...}} with the members the EBW import writes for one row; an
// entityType of "" leaves "original" out, lineExposure "" leaves both line
// members out.
std::string ebwExtra(std::int64_t handle, const std::string& instancePath = "TOP", const std::string& entityType = "5",
                     const std::string& lineExposure = "", std::int64_t lineWidthPm = 0);

// The catalog as the EBW import creates it, with one row per table.
void registerTable(storetest::StoreDatabase& db, const std::string& table, const std::string& role,
                   const std::string& cell = "TOP", int layer = 1);

// A cut result written by the cut-result writer at path: table "cut", the
// given records, generation 4.
void writeCutResult(const std::filesystem::path& path, const std::vector<StandardCutResultShapeRecord>& records);
StandardCutResultShapeRecord cutRecord(sqlite3* spatialite, std::int64_t id, const std::string& type,
                                       const std::string& wkt, double dose = 2.0);

// A dose-only edit of the row as read now.
ShapePropertyEdit doseEdit(sqlite3* db, const ShapeRowKey& key, double dose);

}  // namespace proptest
