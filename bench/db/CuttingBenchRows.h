#pragma once

// The source layer of the cutting benchmarks: rectangles, slanted triangles,
// circles (every other one small enough for one sub field) and three-point
// polylines, placed pseudo-randomly over the work area; one row in ten
// reaches beyond its right edge.

#include <cstdint>
#include <string>
#include <vector>

#include "bench/db/DbBenchRoot.h"
#include "shapes/TvCurves.h"

namespace dbbench {

struct CuttingSourceRow {
    const char* type;
    std::string geometry;
    std::int64_t cx = 0, cy = 0, r = 0;
};

inline CuttingSourceRow cuttingSourceRow(std::int64_t i, std::uint64_t& seed, std::int64_t area, std::int64_t cell) {
    const auto next = [&seed](std::int64_t range) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::int64_t>((seed >> 33) % static_cast<std::uint64_t>(range));
    };
    // One row in ten reaches beyond the right edge of the work area.
    const std::int64_t x = i % 10 == 0 ? area - cell / 2 : next(area - 3 * cell);
    const std::int64_t y = next(area - 3 * cell);
    const std::int64_t w = cell / 5 + next(cell * 3 / 2);
    const std::int64_t h = cell / 5 + next(cell * 3 / 2);
    const auto p = [](std::int64_t px, std::int64_t py) { return std::to_string(px) + " " + std::to_string(py); };
    switch (i % 4) {
    case 0:
        return {"Polygon", "POLYGON((" + p(x, y) + ", " + p(x + w, y) + ", " + p(x + w, y + h) + ", " + p(x, y + h) +
                               ", " + p(x, y) + "))"};
    case 1:
        return {"Polygon", "POLYGON((" + p(x, y) + ", " + p(x + w, y + h / 3) + ", " + p(x + w / 3, y + h) + ", " +
                               p(x, y) + "))"};
    case 2: {
        // Every other circle fits one sub field.
        const std::int64_t r = (i / 4) % 2 == 0 ? cell / 10 : cell;
        const std::int64_t cx = (x / cell) * cell + cell / 2;
        const std::int64_t cy = (y / cell) * cell + cell / 2;
        std::vector<ShapePoint> points;
        TvCircle({cx, cy}, static_cast<double>(r), 0).contour(points);
        std::string text = "POLYGON((";
        for (std::size_t k = 0; k < points.size(); ++k) text += (k ? ", " : "") + p(points[k].x, points[k].y);
        return {"Circle", text + "))", cx, cy, r};
    }
    default: return {"PolygonLine", "LINESTRING(" + p(x, y) + ", " + p(x + 2 * w, y + h) + ", " + p(x + 2 * w, y) + ")"};
    }
}

// The store's own table filled with rows of the layer, then saved.
inline void fillCuttingSource(TvDBLib& store, std::int64_t rows, std::int64_t area, std::int64_t cell) {
    sqlite3* db = store.connection;
    check(sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db,
                             ("INSERT INTO " + store.tableName +
                              " (type, dose, centerX, centerY, radius1, geometry) VALUES (?, 1.0, ?, ?, ?, "
                              "GeomFromText(?, 3857));")
                                 .c_str(),
                             -1, &insert, nullptr) == SQLITE_OK,
          "prepare");
    std::uint64_t seed = 42;
    for (std::int64_t i = 0; i < rows; ++i) {
        const CuttingSourceRow row = cuttingSourceRow(i, seed, area, cell);
        sqlite3_bind_text(insert, 1, row.type, -1, SQLITE_STATIC);
        for (int k = 0; k < 3; ++k) {
            const std::int64_t value = k == 0 ? row.cx : k == 1 ? row.cy : row.r;
            if (row.r == 0) {
                sqlite3_bind_null(insert, k + 2);
            } else {
                sqlite3_bind_int64(insert, k + 2, value);
            }
        }
        sqlite3_bind_text(insert, 5, row.geometry.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(insert) == SQLITE_DONE, "insert");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
    store.save();
}

}  // namespace dbbench
