#pragma once

// The geometry store's end-to-end check over a graph database of an imported
// GDS layout: for every layer table, what the store reads (extent, keyset
// pages, outlines, hierarchy and source rows) equals what stock SQLite with
// mod_spatialite reads from the same file, on a read-only connection
// (envelopes) and on a writable copy after ensureBboxIndex (bbox columns).

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "shapes/ShapePoint.h"
#include "spatialite/SpatialiteFixture.h"

namespace storetest {

// The placed outline of each (table, row id), when the test knows them.
using PlacedRings = std::map<std::pair<std::string, std::int64_t>, std::vector<ShapePoint>>;

// The layer tables the catalog lists, by name.
std::vector<std::string> graphLayerTables(tvtest::SqliteTestConnection& oracle);

// One layer table through a store on storeDb against the oracle's reads.
void checkGraphTable(sqlite3* storeDb, tvtest::SqliteTestConnection& oracle, const std::string& table,
                     const PlacedRings* rings);

// Every layer table of original, read-only first, then on copy (a copy of
// original the call may change) with bbox columns; the copy stays a sound
// SpatiaLite file. Returns the layer tables.
std::vector<std::string> checkGraphDatabase(const std::filesystem::path& original, const std::filesystem::path& copy,
                                            const PlacedRings* rings);

}  // namespace storetest
