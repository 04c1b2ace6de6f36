#pragma once

// Names that reach SQL text or file names, and the removal of shape and
// scratch tables with everything SpatiaLite keeps beside them. Nothing here
// throws or logs.

#include <string>
#include <vector>

#include "utils/SqlIdentifier.h"   // isValidSqlIdentifier
#include "utils/SqliteStatement.h"  // columnText

struct sqlite3;
struct sqlite3_stmt;

// Usable as one component of a file name: not empty, not "." or "..", no ".."
// anywhere, no control byte, "/", ":" or "\". UTF-8 text is accepted.
bool isSafeFileNameComponent(const std::string& name);

// The name between double quotes, inner double quotes doubled.
std::string quoteSqlIdentifier(const std::string& name);

// Drops each table, its SpatiaLite spatial-index tables and its geometry
// registration, in list order. Stops with false at the first invalid name or
// failed batch; the tables before it stay dropped. Runs in autocommit unless
// the caller has a transaction open.
bool dropCuttingTables(sqlite3* connection, const std::vector<std::string>& tables);
