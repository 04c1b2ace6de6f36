#pragma once

// Turns SpatiaLite's answer for an area (a valid or invalid POLYGON, a
// MULTIPOLYGON, a GEOMETRYCOLLECTION of mixed members) into a flat list of
// POLYGON texts, on one store's connection. The shape store's inserts and
// polygon union and the cutting passes reach it through TvDBLib.
//
// Geometry text is bound to its statements, never spliced into SQL. Lists are
// only appended to, also on failure; a failure is never reported as an empty
// result. Codes: 12 a statement did not prepare, 13 or 14 a single-value
// query gave no row or NULL, 14 an empty area text or a member that could not
// be fetched, 29 nothing but points or lines, 36 the calling thread was
// cancelled. Nothing here writes to the database or touches a transaction.

#include <cstdint>
#include <string>
#include <vector>

#include "cutgeometry/RingValidation.h"

struct sqlite3;

class AreaGeometryRepair {
public:
    // The names label the split metrics; the connection is borrowed.
    AreaGeometryRepair(sqlite3* connection, std::string databaseName, std::string tableName);

    // ST_IsValid, then ST_MakeValid when SpatiaLite finds the area invalid
    // (an answer of -1, "cannot judge", keeps the text), then the polygons of
    // the result. 29 when none came out.
    // knownValid skips the ST_IsValid query for an area already proven valid
    // (isSimpleRing), whose answer would be 1.
    int normalizeAreaGeometry(const std::string& text, std::vector<std::string>& list, bool knownValid = false) const;

    // Polygons as they are, multipolygons split, collections searched member
    // by member; points and lines dropped; 29 for an unknown keyword.
    int collectPolygons(const std::string& text, std::vector<std::string>& list) const;

    // Appends every member of a MULTIPOLYGON in SpatiaLite's order. Stops at
    // the first member it cannot fetch (12, or 14 for a NULL or missing
    // member); members fetched before it stay in the list.
    int splitMultiPolygonText(const std::string& text, std::vector<std::string>& list) const;

    // ST_NumGeometries; 0 when the query fails or answers NULL. An answer that
    // is no number throws std::invalid_argument or std::out_of_range.
    std::int32_t numGeometries(const std::string& text) const;

private:
    // numGeometries with the query's code: 12 is passed on, while no row or
    // NULL counts as 0 members.
    int countMembers(const std::string& text, std::int32_t& count) const;

    sqlite3* connection_;
    std::string databaseName_;
    std::string tableName_;
};
