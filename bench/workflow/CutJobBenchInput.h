/*
 * Writes a fixed, repeatable test layout to a SpatiaLite file and turns the layer tables of such a
 * file into cutting tasks. The steps meet only in the file on disk and in an Extent: generation
 * fills and closes the database, the layer scan reopens it read-only and measures it, and the task
 * builder divides that extent without opening the file. A run over an existing database can skip
 * generation and start at the scan. Failed checks throw std::runtime_error, so no step returns a
 * status to test.
 */
#pragma once

// The generated input of the cut-job benchmarks: a workspace database with
// SET "chip" of 4 layers of N polygons (rectangles and L shapes, each across
// up to three sub fields), the layer tables' common extent, and the tasks the
// cutting dialog builds over it (100 x 100 sub fields per main field).

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/TvDBUtils.h"
#include "workflow/CutTask.h"

namespace cutjobbench {

namespace fs = std::filesystem;

// Scales the generated scatter only; the tasks derive their sub field size from the measured
// extent, so it need not equal this value.
constexpr std::int64_t kSub = 1000000;  // 1 um
constexpr std::int64_t kCells = 100;

inline void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

// The error text is copied before sqlite3_free releases it, and the statement is cut to 80
// characters to keep the exception short.
inline void exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    const std::string text = message != nullptr ? message : "";
    sqlite3_free(message);
    check(code == SQLITE_OK, sql.substr(0, 80) + ": " + text);
}

// Rectangles and L shapes, each across up to three sub fields.
inline std::string shapeWkt(std::int64_t i, std::int64_t layer) {
    // The first term picks a whole cell from 0 to 96, the second an offset below one cell. With i
    // = 1 and layer = 1, 8050 % 97 = 96 gives x = 96104729, and y = 3485863. The three cells held
    // back keep the widest shape, 2300000, below 100 cells. The layer enters only the cell term,
    // so shape i has the same offset inside its cell on each layer.
    const std::int64_t x = ((i * 7919 + layer * 131) % (kCells - 3)) * kSub + (i * 104729 % kSub);
    const std::int64_t y = ((i * 6271 + layer * 37) % (kCells - 3)) * kSub + (i * 15485863 % kSub);
    const auto pt = [&](std::int64_t dx, std::int64_t dy) {
        return std::to_string(x + dx) + " " + std::to_string(y + dy);
    };
    // Even indices give rectangles and odd ones L shapes; both rings repeat their first point, as
    // WKT requires of a closed polygon.
    if (i % 2 == 0) {
        return "POLYGON((" + pt(0, 0) + "," + pt(2300000, 0) + "," + pt(2300000, 700000) + "," + pt(0, 700000) + "," +
               pt(0, 0) + "))";
    }
    return "POLYGON((" + pt(0, 0) + "," + pt(1500000, 0) + "," + pt(1500000, 400000) + "," + pt(400000, 400000) + "," +
           pt(400000, 1800000) + "," + pt(0, 1800000) + "," + pt(0, 0) + "))";
}

inline void generate(const fs::path& file, std::int64_t shapes) {
    fs::create_directories(file.parent_path());
    ScopedSpatialiteDb db;
    check(db.open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open");
    check(initSpatialMetaData(db) == 0, "InitSpatialMetaData");
    for (std::int64_t layer = 1; layer <= 4; ++layer) {
        const std::string table = "chip_Layer_" + std::to_string(layer);
        check(createShapeTable(db.handle, table) == 0, "createShapeTable");
        // One transaction per layer: outside it, SQLite would commit each insert separately, which
        // is far slower.
        exec(db.handle, "BEGIN;");
        sqlite3_stmt* insert = nullptr;
        const std::string sql = "INSERT INTO " + table + "(type,dose,geometry) VALUES('Polygon',1.0,GeomFromText(?,3857));";
        check(sqlite3_prepare_v2(db.handle, sql.c_str(), -1, &insert, nullptr) == SQLITE_OK, "prepare insert");
        for (std::int64_t i = 0; i < shapes; ++i) {
            const std::string wkt = shapeWkt(i, layer);
            sqlite3_bind_text(insert, 1, wkt.c_str(), static_cast<int>(wkt.size()), SQLITE_TRANSIENT);
            check(sqlite3_step(insert) == SQLITE_DONE, "insert");
            // A stepped statement must be reset before the next round can bind a new text to it.
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        exec(db.handle, "COMMIT;");
    }
    // Closing explicitly lets a failure be reported before the file is opened again.
    check(db.close() == SQLITE_OK, "close");
}

// Half-open box: x1 and y1 lie one unit past the largest coordinate, so x1 - x0 is the width.
struct Extent {
    std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The layer numbers of SET's tables and their common extent.
inline std::vector<std::int64_t> layersOf(const fs::path& file, const std::string& set, Extent& extent) {
    // The numbers come back in the text order of the table names, so layer 10 precedes layer 2.
    // Empty layers stay in the list but add nothing to the extent.
    ScopedSpatialiteDb db;
    check(db.open(file.string(), SQLITE_OPEN_READONLY), "open " + file.string());
    sqlite3_stmt* names = nullptr;
    check(sqlite3_prepare_v2(db.handle, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;", -1, &names,
                             nullptr) == SQLITE_OK,
          "list tables");
    std::vector<std::int64_t> layers;
    const std::string prefix = set + "_Layer_";
    while (sqlite3_step(names) == SQLITE_ROW) {
        const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(names, 0));
        if (name.rfind(prefix, 0) != 0) continue;
        const std::string number = name.substr(prefix.size());
        // Passes over tables that share the prefix but have something other than digits after it.
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
        layers.push_back(std::stoll(number));
    }
    sqlite3_finalize(names);
    check(!layers.empty(), "no table " + prefix + "<n> in " + file.string());
    bool first = true;
    for (std::int64_t layer : layers) {
        sqlite3_stmt* bounds = nullptr;
        const std::string sql = "SELECT min(MbrMinX(geometry)),min(MbrMinY(geometry)),max(MbrMaxX(geometry)),"
                                "max(MbrMaxY(geometry)) FROM " + prefix + std::to_string(layer) + ";";
        check(sqlite3_prepare_v2(db.handle, sql.c_str(), -1, &bounds, nullptr) == SQLITE_OK, "bounds");
        // An aggregate over an empty table still returns one row, with NULLs, so the row alone
        // does not prove that there are shapes.
        if (sqlite3_step(bounds) == SQLITE_ROW && sqlite3_column_type(bounds, 0) != SQLITE_NULL) {
            const Extent e{sqlite3_column_int64(bounds, 0), sqlite3_column_int64(bounds, 1),
                           sqlite3_column_int64(bounds, 2) + 1, sqlite3_column_int64(bounds, 3) + 1};
            // The first layer with shapes replaces the caller's extent; merging with its initial
            // zeros would pull the box to the origin.
            extent = first ? e
                           : Extent{std::min(extent.x0, e.x0), std::min(extent.y0, e.y0), std::max(extent.x1, e.x1),
                                    std::max(extent.y1, e.y1)};
            first = false;
        }
        sqlite3_finalize(bounds);
    }
    check(!first, "every layer is empty");
    return layers;
}

// The tasks the dialog builds: per layer one task, or one per main field of
// the grid (columns outer, rows inner).
inline std::vector<CutTask> buildTasks(const std::vector<std::int64_t>& layers, const std::string& set,
                                const std::string& databaseName, const fs::path& file, const Extent& extent, int gridX,
                                int gridY, bool scoped, const std::string& cell) {
    std::vector<CutTask> tasks;
    const std::int64_t width = extent.x1 - extent.x0, height = extent.y1 - extent.y0;
    for (std::int64_t layer : layers) {
        for (int c = 0; c < gridX; ++c) {
            for (int r = 0; r < gridY; ++r) {
                CutTask t;
                t.sourceTable = set + "_Layer_" + std::to_string(layer);
                // Multiplying before dividing makes each field end exactly where the next begins,
                // and the last end at the extent's edge. A width of 10 over 3 columns gives edges
                // 0, 3, 6, 10.
                const std::int64_t x0 = extent.x0 + c * width / gridX, x1 = extent.x0 + (c + 1) * width / gridX;
                const std::int64_t y0 = extent.y0 + r * height / gridY, y1 = extent.y0 + (r + 1) * height / gridY;
                t.parameters.MainFieldStartX = x0;
                t.parameters.MainFieldStartY = y0;
                t.parameters.MainFieldWidth = x1 - x0;
                t.parameters.MainFieldHeight = y1 - y0;
                // The floor of 1 keeps a field narrower than 100 units from getting a zero sub
                // field size.
                t.parameters.SubFieldWidth = std::max<std::int64_t>(1, (x1 - x0) / kCells);
                t.parameters.SubFieldHeight = std::max<std::int64_t>(1, (y1 - y0) / kCells);
                t.parameters.m_iMainFieldCountX = static_cast<std::int16_t>(gridX);
                t.parameters.m_iMainFieldCountY = static_cast<std::int16_t>(gridY);
                t.parameters.m_iSubFieldCountX = kCells;
                t.parameters.m_iSubFieldCountY = kCells;
                t.parameters.layer = layer;
                // A single field gives names like Cut_chipLLayer1, a grid chipL1R0C2; row and
                // column keep the targets of one layer apart.
                t.targetTable = gridX == 1 && gridY == 1
                                    ? "Cut_" + set + "LLayer" + std::to_string(layer)
                                    : set + "L" + std::to_string(layer) + "R" + std::to_string(r) + "C" + std::to_string(c);
                t.mainRow = r;
                t.mainCol = c;
                // Size of the whole extent, the same for each task, not of its own main field.
                t.chipSizeX = width;
                t.chipSizeY = height;
                t.layerSetName = set;
                t.databaseName = databaseName;
                t.databasePath = file.string();
                if (scoped) {
                    t.scopePresent = true;
                    t.scope.databaseName = databaseName;
                    t.scope.importedGds = 0;
                    t.scope.cellName = cell;
                }
                tasks.push_back(t);
            }
        }
    }
    return tasks;
}

}  // namespace cutjobbench
