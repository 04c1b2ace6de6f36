#pragma once

// Whether a shape table may be cut at all: only a standard source is, never a
// cut result, and a database imported from GDSII only through a validated
// source scope. The checks keep no state and answer statement failures with a
// refusal, never an exception.

#include <set>
#include <string>

struct sqlite3;

// The table's column names; ok is false when PRAGMA table_info fails. A table
// that does not exist has none.
std::set<std::string> tableColumnNames(sqlite3* connection, const std::string& table, bool& ok);

// 0 usable source, 1 cut-result table, 2 invalid role, schema or columns.
int validateStandardSourceTable(sqlite3* connection, const std::string& table);

// The database holds GDSShapeSources or GDSCells, or its tv_graph_tables has
// an inputContractVersion column. A failing statement counts as no.
bool isImportedGdsDatabase(sqlite3* connection);
