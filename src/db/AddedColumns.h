#pragma once

// Columns added to a table exactly as SQLite's ALTER TABLE ... ADD COLUMN
// adds them one after another, but with one reading of the schema for all of
// them. Each ALTER TABLE reads the connection's whole schema again, and a
// SpatiaLite schema, with its triggers and views, takes most of a
// millisecond to read.

#include <string>
#include <vector>

struct sqlite3;

// Adds each definition (a column name and type, without constraints) to the
// main database's table, in order, leaving the stored definitions, the
// schema cookie and every page as the statements "ALTER TABLE table ADD
// COLUMN definition" would. Runs inside a transaction or savepoint of the
// caller, on a database whose schema format is 3 or more (any database a
// column has been added to). False when it cannot: whatever it changed is
// then to be rolled back by the caller, who may add the columns itself.
bool addColumnsWithOneSchemaRead(sqlite3* connection, const std::string& table,
                                 const std::vector<std::string>& definitions);
