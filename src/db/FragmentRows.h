#pragma once

// The fragment inserts' row binding: every pass that writes fragments one
// row at a time, and the batch when it falls back to single rows, bind the
// same three parameters the same way.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3_stmt;

// One row through a prepared fragment insert whose parameters are 1 orgID,
// 2 geometry text and 3 type text. orgID "" or "NULL" binds NULL; otherwise it
// must be one whole base-10 integer (leading white space and a sign allowed)
// in range, or nothing is bound or run. True only when the step completed.
bool runFragmentInsert(sqlite3_stmt* statement, const std::string& geometry, const std::string& orgID,
                       const std::optional<std::string>& type = std::nullopt);
// The same with parameter 2 bound as a blob: SpatiaLite's stored bytes, for
// an insert that takes a blob as it is and parses only text
// (kFragmentGeometrySql).
bool runFragmentInsert(sqlite3_stmt* statement, const std::vector<std::uint8_t>& geometry, const std::string& orgID,
                       const std::optional<std::string>& type = std::nullopt);

// Binds one row of a fragment insert whose row has the parameters first + 1
// (orgID, as runFragmentInsert takes it), first + 2 (geometry: SpatiaLite's
// stored bytes when blob, else text) and, with a type, first + 3. The
// values are bound without a copy: they must outlive the statement's run.
// False when something could not be bound.
bool bindFragmentRow(sqlite3_stmt* statement, int first, const std::string& geometry, bool blob,
                     const std::string& orgID, const std::optional<std::string>& type);

// The geometry value of a fragment insert whose parameter 2 is either a
// stored blob or text for GeomFromText.
inline constexpr const char* kFragmentGeometrySql =
    "CASE WHEN typeof(?2)='blob' THEN ?2 ELSE GeomFromText(?2,3857) END";
