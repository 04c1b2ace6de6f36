/*
 * Cuts one layer of a published database and reads the source table or the cut table back as
 * integer rings. A caller takes the layer's extent, turns it into parameters with one of the two
 * range functions, runs the cut, and passes the result's path and table to the row reader. A
 * source that does not load, a query that does not prepare and a geometry that yields no ring are
 * reported as gtest failures, and the function still returns what it has.
 */
#include "RealGdsCut.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>

#include "Converter/TarveloConverter.h"
#include "cutgeometry/SubFieldGrid.h"
#include "db/TarveloShapes.h"
#include "geoformat/GeometryText.h"
#include "spatialite/SpatialiteFixture.h"
#include "utils/SqliteStatement.h"

namespace tvtest {

namespace {

// The progress the cut job hands the converter; nothing is checked here.
struct QuietProgress : ProgressCallback {
    void progress(std::uint32_t, double) override {}
    void stage(std::uint32_t) override {}
    void message(const std::string&) override {}
};

}  // namespace

LayerExtent layerExtent(const PublishedRealGds& gds, std::int32_t layer) {
    SqliteTestConnection db(gds.database, SQLITE_OPEN_READONLY);
    const std::string table = gds.layers.at(layer);
    // Minima are rounded down and maxima up, so the whole-number extent encloses the envelope even
    // where SpatiaLite returns fractions.
    const auto value = [&](const char* expression) {
        return db.integer(std::string("SELECT CAST(") + expression + " AS INTEGER) FROM " + table + ";");
    };
    return {value("floor(min(MbrMinX(geometry)))"), value("floor(min(MbrMinY(geometry)))"),
            value("ceil(max(MbrMaxX(geometry)))"), value("ceil(max(MbrMaxY(geometry)))")};
}

CutParameters workAreaOver(const LayerExtent& extent, std::int32_t layer, double from, double to, int across,
                           bool reverseTone) {
    const auto at = [](std::int64_t low, std::int64_t high, double fraction) {
        return low + static_cast<std::int64_t>(std::floor(static_cast<double>(high - low) * fraction));
    };
    const std::int64_t x0 = at(extent.minX, extent.maxX, from);
    const std::int64_t y0 = at(extent.minY, extent.maxY, from);
    // At least one picometre per sub field, so a narrow or empty span cannot lead to a sub field
    // of width 0.
    const std::int64_t width = std::max<std::int64_t>(at(extent.minX, extent.maxX, to) - x0, across);
    const std::int64_t height = std::max<std::int64_t>(at(extent.minY, extent.maxY, to) - y0, across);
    CutParameters p;
    p.MainFieldStartX = x0;
    p.MainFieldStartY = y0;
    // Rounding up keeps the requested span covered, and the main field is then enlarged to match.
    // With an extent of 0 to 1000, from 0.25, to 0.5 and across 3, the span is 250, the sub field
    // (250 + 2) / 3 = 84 and the main field 252.
    p.SubFieldWidth = (width + across - 1) / across;
    p.SubFieldHeight = (height + across - 1) / across;
    p.MainFieldWidth = p.SubFieldWidth * across;
    p.MainFieldHeight = p.SubFieldHeight * across;
    p.m_iSubFieldCountX = static_cast<std::int16_t>(across);
    p.m_iSubFieldCountY = static_cast<std::int16_t>(across);
    p.layer = layer;
    p.m_bReverseTone = reverseTone;
    return p;
}

CutParameters proposedRange(const LayerExtent& extent, std::int32_t layer, bool reverseTone) {
    CutParameters p;
    p.MainFieldStartX = extent.minX;
    p.MainFieldStartY = extent.minY;
    // An extent from 0 to 250 gives a width of 251; emptyLastPmX and emptyLastPmY mark that extra
    // picometre as unexposed. The counts are taken from the grid functions only after origin,
    // sizes and flags are set, because those functions receive the whole parameter set.
    p.MainFieldWidth = extent.maxX + 1 - extent.minX;
    p.MainFieldHeight = extent.maxY + 1 - extent.minY;
    p.SubFieldWidth = p.SubFieldHeight = 100'000'000;
    p.emptyLastPmX = p.emptyLastPmY = true;
    p.m_iSubFieldCountX = static_cast<std::int16_t>(subFieldColumns(p));
    p.m_iSubFieldCountY = static_cast<std::int16_t>(subFieldRows(p));
    p.layer = layer;
    p.m_bReverseTone = reverseTone;
    return p;
}

RealGdsCutResult cutPublishedLayer(const PublishedRealGds& gds, std::int32_t layer, const CutParameters& parameters,
                                   const std::string& name) {
    RealGdsCutResult result;
    result.table = name;
    result.parameters = parameters;
    result.resultPath = cutResultDatabasePath(gds.name, name);
    TarveloShapes source(gds.name, gds.layers.at(layer), gds.database.string());
    // code keeps its initial -1 here, the same value a null answer from the converter gives below.
    if (source.store == nullptr) {
        ADD_FAILURE() << gds.database << ": the source did not load";
        return result;
    }
    // Declared before the converter, which is handed its address, so it is destroyed after the
    // converter.
    QuietProgress progress;
    TarveloConverter converter;
    converter.setProgressCallback(&progress);
    converter.setParameters(parameters);
    converter.setExportGrid(0, 0, 0, 0);
    converter.setSourceScope(CutSourceScope{gds.name, 1, gds.topCell, {}});
    // The cancel flag starts false and nothing here keeps a handle to it, so this function never
    // asks the cut to stop.
    const auto cut = converter.convertWithCancelFlag(&source, name, std::make_shared<std::atomic<bool>>(false));
    result.code = cut != nullptr ? static_cast<int>(cut->error) : -1;
    return result;
}

// The table name goes into the SQL unquoted, so it has to be a plain identifier. orgID, xNum and
// yNum are selected only for cut results; for a source table they keep their default of 0.
std::vector<ExactRow> readExactRows(const std::string& path, const std::string& table, bool cutResult) {
    SqliteTestConnection db(path, SQLITE_OPEN_READONLY);
    const std::string sql = "SELECT id, type, AsText(geometry)" + std::string(cutResult ? ", orgID, xNum, yNum" : "") +
                            " FROM " + table + " ORDER BY id;";
    sqlite3_stmt* statement = nullptr;
    std::vector<ExactRow> rows;
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db.get());
        return rows;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        ExactRow row;
        row.id = sqlite3_column_int64(statement, 0);
        row.type = columnText(statement, 1);
        row.wkt = columnText(statement, 2);
        if (cutResult) {
            row.orgID = sqlite3_column_int64(statement, 3);
            row.xNum = sqlite3_column_int64(statement, 4);
            row.yNum = sqlite3_column_int64(statement, 5);
        }
        switch (wktGeometryType(row.wkt)) {
            case WktGeometryKind::Polygon:
            case WktGeometryKind::MultiPolygon:
                row.rings = polygonPathsFromWkt(row.wkt);
                break;
            case WktGeometryKind::LineString:
                // Joins the segments into one path: the first is taken whole, each later one adds
                // only its end point. Segments A-B and B-C become A, B, C, which relies on each
                // segment starting where the last one ended.
                for (const Path64& segment : lineSegmentsFromWkt(row.wkt)) {
                    if (row.rings.empty())
                        row.rings.push_back(segment);
                    else
                        row.rings.front().push_back(segment.back());
                }
                break;
            case WktGeometryKind::Point: {
                double x = 0, y = 0;
                // The coordinates are read as doubles and then truncated to integers; whole values
                // survive this unchanged up to 2^53.
                if (std::sscanf(row.wkt.c_str(), "POINT(%lf %lf)", &x, &y) == 2) {
                    row.rings.push_back({Point64{static_cast<std::int64_t>(x), static_cast<std::int64_t>(y)}});
                }
                break;
            }
            default:
                break;
        }
        if (row.rings.empty()) ADD_FAILURE() << table << " row " << row.id << ": unreadable geometry " << row.wkt;
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return rows;
}

}  // namespace tvtest
