#pragma once

// What the folder scan reads from the files of the workspace's "db" folder:
// the listing, layer-table names and the catalog of a cut-result database.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "workspace/DBIndexEntry.h"

struct sqlite3;

// The regular files (links followed) of folder, not of its subfolders, whose
// extension is exactly extension (letter case counts) and whose path is not
// excludedPath (compared element by element, "/" and "\" alike), as
// folder/name, in the order the folder yields them. Throws
// std::filesystem::filesystem_error when the folder cannot be read.
std::vector<std::string> listWorkspaceDatabases(const std::string& folder, const std::string& extension,
                                                const std::string& excludedPath);

// "<base>_Layer_<digits>" with a layer that fits a signed 32-bit number; the
// last "_Layer_" before the final digits splits the name.
bool parseLayerTableName(const std::string& tableName, std::string& baseName, std::int32_t& layer);

// The base every one of these layer tables shares; empty when one of them is
// no layer table or their bases differ.
std::string commonLayerTableBase(const std::set<std::string>& tables);

// Whether the table's columns are exactly expectedCutResultColumns of the
// schema version (same count, same names, order free).
bool hasExpectedColumns(sqlite3* db, const std::string& tableName, std::int64_t schemaVersion);

// The one 'cut_result' row of tv_graph_tables, checked (types, schema version
// 2 or 3, generations, layer 0..127, positive unit, the table's columns).
// False on any failed check; the outputs are then not to be used.
bool readCutResultCatalogRow(sqlite3* db, std::string& tableName, std::string& cellName, std::int32_t& layer,
                             std::int64_t& coordinateUnitPm);

// The index row of a cut-result database file (opened read-only); entry is
// changed only on success.
bool readCutResultEntry(const std::string& databasePath, DBIndexEntry& entry);
