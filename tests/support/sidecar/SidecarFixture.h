#pragma once

// Graph databases of an imported GDS layout, written the way the GDS import
// writes them, for the tests of the sidecar readers, the edit store and (once
// it exists) the import itself: SpatiaLite shape tables with one row per
// polygon occurrence, the hierarchy tables GDSCells, GDSInstances and
// GDSShapeSources, the layout sidecar and the tv_graph_tables catalog.
//
// A layout is described as cells in library order, each with its polygons
// and its references; arrays are expanded column-major, and occurrence paths
// read "TOP/CHILD[j]" or "TOP/CHILD[j:k]" for element k of an array of more
// than one element. Local shape ids count the polygons, cells in library
// order; an occurrence's display id is its local shape id, or 0 inside an
// array. Failures throw std::runtime_error.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "shapes/ShapePoint.h"

namespace tvtest {

struct GraphPolygon {
    std::int32_t layer = 1;
    std::int32_t datatype = 0;
    std::vector<ShapePoint> ring;  // open, in the cell's own coordinates (pm)
    double dose = 1.0;
};

struct GraphReference {
    std::string target;
    std::int64_t dxPm = 0;
    std::int64_t dyPm = 0;
    std::int64_t columns = 1;
    std::int64_t rows = 1;
    std::int64_t pitchXPm = 0;
    std::int64_t pitchYPm = 0;
};

struct GraphCell {
    std::string name;
    std::vector<GraphPolygon> polygons;
    std::vector<GraphReference> references;
};

struct GraphLayout {
    std::string topCellName = "TOP";
    std::string tableBase = "chip";
    std::string sourcePath = "/data/chip.gds";
    std::string sourceHash = std::string(64, 'a');
    std::vector<GraphCell> cells;  // library order
};

// One polygon occurrence seen from the top cell: one shape-table row, one
// GDSShapeSources row and one source_map row.
struct GraphOccurrence {
    std::string tableName;
    std::int64_t rowId = 0;
    std::string sourceCellName;
    std::int32_t layer = 0;
    std::int32_t datatype = 0;
    std::string instancePath;
    std::int64_t ordinal = 0;
    std::int64_t localShapeId = 0;
    std::int64_t displayId = 0;
    std::vector<ShapePoint> ring;  // placed in the top cell
    double dose = 0.0;
};

// TOP with one square on layer 1 and one array reference (2 columns, 1 row)
// of CHILD, which holds a square on layer 1 and one on layer 2: three local
// shapes, the two of CHILD with two occurrences each.
GraphLayout hierarchyLayout();
// TOP alone with `shapes` squares alternating between layers 1 and 2, every
// one with one occurrence and the given dose.
GraphLayout flatLayout(std::int64_t shapes, double dose = 10.0);
// TOP placing `cells` cells each through one 2 x 1 array, the local shapes
// spread over them: every local shape has two occurrences.
GraphLayout instancedLayout(std::int64_t localShapes, std::int64_t cells);
// TOP placing ONCE through one single reference and TWICE through two, each
// cell holding one square on layer 1: ONCE's shape has one occurrence,
// TWICE's two.
GraphLayout onceTwiceLayout();

std::vector<GraphOccurrence> expandOccurrences(const GraphLayout& layout);

struct GraphWriteOptions {
    // Without shape tables the file is plain SQLite (no SpatiaLite metadata):
    // enough for readers of the sidecar alone.
    bool shapeTables = true;
};

// Writes the whole graph database to a new file at path.
void writeGraphDatabase(const std::filesystem::path& path, const GraphLayout& layout, GraphWriteOptions options = {});

// Every row of every ordinary table in name and rowid order, each value with
// its type (SQLite's quote()), for byte-for-byte before/after comparisons.
// Virtual tables are skipped; their shadow tables are dumped.
std::string dumpTables(sqlite3* connection);

}  // namespace tvtest
