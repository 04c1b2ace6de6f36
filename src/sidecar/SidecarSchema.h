#pragma once

// The layout sidecar: eight tables inside a GDS-imported graph database that
// keep the layout as the source file has it (layout, cells, instances, local
// shapes with attributes and edit geometry, and the source occurrences of
// every local shape), so that a hierarchical, identity-carrying display can
// be rebuilt without the GDS file.
//
// A file carries the current sidecar only when `metadata` holds exactly
// ("schema_name", "layout_sidecar") and ("schema_version", "1"); anything
// else is legacy and is shown through the geometry-store loader instead. No
// code migrates a legacy file.

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

struct SidecarSchemaResult {
    std::int32_t code = 0;  // 0 done; 1 no connection; 2 an SQLite call failed
    std::string message;
};

struct SidecarSchemaRead {
    std::int32_t status = 1;  // 0 current sidecar, 1 anything else
    bool usedGeometryStoreDocumentLoader = true;
    bool schemaRead = false;
    bool layoutRebuilt = false;
    bool metadataBuilt = false;
    std::vector<std::string> phases;
    std::string message;
};

extern const char* const kSidecarSchemaScript;
extern const char* const kLegacySidecarMessage;

// Creates the tables and indexes and writes the two marker rows inside the
// savepoint layout_sidecar_schema; any failure rolls the savepoint back, so
// the file keeps no part of the schema. Safe to run again on a current file.
SidecarSchemaResult createSidecarSchema(sqlite3* connection);
bool isCurrentSidecarSchema(sqlite3* connection);
SidecarSchemaRead readSidecarSchema(sqlite3* connection);

// The connection's SQLite error text; "unknown sqlite error" when SQLite has
// none (its last call did not fail), "invalid sqlite database" without a
// connection.
std::string sqliteErrorText(sqlite3* connection);
