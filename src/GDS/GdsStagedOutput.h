#pragma once

// One database that a GDS import staged under a neutral name, with the names
// it is published under and the rows the audit before publication expects to
// find in it. Staging fills it; the validation, the index edits and the
// publication read it.

#include <cstdint>
#include <string>
#include <vector>

#include "utils/SharedText.h"

// Rows written into one shape table of the staged database.
struct GdsTableRowCount {
    std::string tableName;
    std::int64_t rowCount = 0;
};

// One written shape row with the polygon it came from; the group's top cell
// is the output's, so it is not repeated here.
// The texts are shared among rows (SharedText).
// A row whose source polygon belongs to a reachable cell of the group is also
// a row of the sidecar's source map, under shapeRef, the sidecar's reference
// text of that polygon ("<cell>:polygon:<n>"); shapeRef is empty for any
// other row. The map row repeats every other field, so it is not held twice.
struct GdsStagedShapeSourceRow {
    std::int64_t sidecarShapeId = 0;  // 0 without a prepared native layout
    SharedText tableName;
    std::int64_t rowId = 0;
    SharedText sourceCellName;
    std::int32_t sourceLayer = 0;
    std::int32_t sourceDataType = 0;
    SharedText instancePath;
    std::uint64_t sourceShapeOrdinal = 0;  // index of the polygon in its cell
    std::uint64_t displayId = 0;           // 0 when the instance path holds ":"
    SharedText shapeRef;

    bool inSourceMap() const noexcept { return !shapeRef.empty(); }
};

struct GdsStagedOutput {
    std::string databaseName;   // the final file is databaseName + ".db"
    std::wstring stagingPath;   // <task folder>/target-<i>.db, lexically normal
    std::wstring finalPath;     // <db folder>/<databaseName>.db, lexically normal
    std::string tableBaseName;  // layer-set name of the published index row
    std::string topCellName;
    std::string sourcePath;     // the GDS source file, narrow text
    std::vector<GdsTableRowCount> tableRowCounts;  // by table name, byte order
    std::vector<GdsStagedShapeSourceRow> shapeSourceRows;
    std::int64_t cellCount = 0;
    std::int64_t localShapeCount = 0;
    std::string sourceHash;  // SHA-256 of the source, 64 lower-case hex digits
};
