#pragma once

// A shape table's bounds and whether any row meets a box, asked on a
// connection of the caller's: the table objects ask them of the database's
// shared in-memory copy, the cutting dialog of the database file itself, and
// both get the same answer from the same statements.

#include <sqlite3.h>

#include <string>

#include "geoformat/GeometryText.h"

// Stores the table's smallest box (inclusive maxima; a circle counts by its
// centre ± its radius rounded up) into out, minX, minY, maxX, maxY in turn;
// the first value that does not read as a number (an empty table gives NULL)
// ends the reading, and the fields from there keep what out held. SQLITE_OK,
// or SQLite's code of the failed query (out then unchanged).
int readTableBounds(sqlite3* connection, const std::string& table, ShapeBox& out);

// " FROM <table> where ST_Intersects(geometry, <the half-open box>)": the rows
// countIntersecting counts.
std::string rowsMeetingBoxSql(const std::string& table, const ShapeBox& box);

// Whether at least one of those rows exists (a count above 0), stopping at
// the first. SQLITE_OK, or SQLite's code of the failed query (any then
// false).
int anyRowMeetsBox(sqlite3* connection, const std::string& table, const ShapeBox& box, bool& any);
