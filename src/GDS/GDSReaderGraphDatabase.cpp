#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "GDS/GDSReader.h"
#include "GDS/GdsGraphDatabase.h"
#include "GDS/GdsHierarchy.h"
#include "GDS/GdsLibraryHelpers.h"
#include "db/TvDBLib.h"
#include "platform/os/NoReplaceMove.h"
#include "sidecar/SidecarSchema.h"
#include "utils/DataPaths.h"
#include "utils/SqliteStatement.h"

using tv::gdsii::Cell;
using tv::gdsii::Polygon;
using tv::gdsii::Reference;
using tv::gdsii::RepetitionType;
using tv::gdsii::Vec2;

namespace {

constexpr double kTolerance = 1e-9;

std::int64_t pmOf(double micrometres) { return std::llround(micrometres * 1e6); }

// The file's database unit in picometres, computed as a view compares it: the
// layout read from the file has a unit of precision / 1e-6 micrometres, and
// its picometres are llround(unit * 1e6). Nothing when that is not a positive
// int64, which no reader of the record would accept.
std::optional<std::int64_t> databaseUnitPm(double precisionMetres) {
    const double pm = (precisionMetres / 1e-6) * 1e6;
    if (!std::isfinite(pm) || pm < 0.5 || pm >= 9223372036854775808.0) return std::nullopt;
    return std::llround(pm);
}

const char* const kSchemaBatch =
    "CREATE TABLE IF NOT EXISTS GDSCells (name TEXT PRIMARY KEY,isTop INTEGER NOT NULL,tableBaseName TEXT,visible "
    "INTEGER NOT NULL DEFAULT 1,locked INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS GDSInstances (instanceId INTEGER PRIMARY KEY,parentCellName TEXT NOT "
    "NULL,targetCellName TEXT NOT NULL,instancePath TEXT,m11 REAL, m12 REAL, m21 REAL, m22 REAL,dx REAL, dy "
    "REAL,visible INTEGER NOT NULL DEFAULT 1,locked INTEGER NOT NULL DEFAULT 0);"
    "DROP TABLE IF EXISTS GDSShapeSources;"
    "CREATE TABLE GDSShapeSources (layoutId INTEGER NOT NULL DEFAULT 1,tableName TEXT NOT NULL,rowId INTEGER NOT "
    "NULL,topCellName TEXT NOT NULL,sourceCellName TEXT NOT NULL,sourceLayer INTEGER NOT NULL,sourceDataType "
    "INTEGER NOT NULL,instancePath TEXT,sourceShapeOrdinal INTEGER NOT NULL,displayId INTEGER,PRIMARY "
    "KEY(layoutId, tableName, rowId));"
    "CREATE INDEX IF NOT EXISTS idx_GDSShapeSources_layout_top ON GDSShapeSources(layoutId, topCellName);"
    "CREATE INDEX IF NOT EXISTS idx_GDSShapeSources_sourceCell ON GDSShapeSources(sourceCellName);"
    "DELETE FROM GDSCells;DELETE FROM GDSInstances;DELETE FROM GDSShapeSources;";
// The shape sources' two indexes are set aside while the rows go in and made
// again from the same text after them, in the same transaction: one sort
// costs less than keeping them up to date row by row, and a rollback brings
// them back as they were.
const char* const kDropShapeSourceIndexes =
    "DROP INDEX idx_GDSShapeSources_layout_top;DROP INDEX idx_GDSShapeSources_sourceCell;";
const char* const kShapeSourceIndexes =
    "CREATE INDEX idx_GDSShapeSources_layout_top ON GDSShapeSources(layoutId, topCellName);"
    "CREATE INDEX idx_GDSShapeSources_sourceCell ON GDSShapeSources(sourceCellName);";

const char* const kInsertCell =
    "INSERT INTO GDSCells (name, isTop, tableBaseName, visible, locked) VALUES (?, ?, ?, 1, 0);";
const char* const kInsertInstance =
    "INSERT INTO GDSInstances (instanceId, parentCellName, targetCellName, instancePath, m11, m12, m21, m22, dx, dy, "
    "visible, locked) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 0);";
const char* const kInsertShapeSource =
    "INSERT OR REPLACE INTO GDSShapeSources (layoutId, tableName, rowId, topCellName, sourceCellName, sourceLayer, "
    "sourceDataType, instancePath, sourceShapeOrdinal, displayId) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
const char* const kClearSidecarRows =
    "DELETE FROM source_map;DELETE FROM shape_attrs;DELETE FROM local_shapes;DELETE FROM instances;DELETE FROM "
    "cells;DELETE FROM layouts;";
const char* const kInsertLayout =
    "INSERT INTO layouts(layoutId, layoutKind, sourcePath, sourceHash, topCellName, dbuPm, createdAt) VALUES(1, "
    "'source', ?, ?, ?, ?, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'));";
const char* const kInsertSidecarCell = "INSERT INTO cells(cellId, layoutId, cellName, isTop) VALUES(?, 1, ?, ?);";
const char* const kInsertSidecarInstance =
    "INSERT INTO instances(instanceId, layoutId, parentCellId, targetCellId, instancePath, m11, m12, m21, m22, dxPm, "
    "dyPm, arrayColumns, arrayRows, arrayDxPm, arrayDyPm) VALUES(?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
const char* const kInsertLocalShape =
    "INSERT INTO local_shapes(shapeId, layoutId, cellId, klayoutShapeRef, layer, datatype, shapeType, bboxMinX, "
    "bboxMinY, bboxMaxX, bboxMaxY) VALUES(?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
const char* const kInsertShapeAttrs = "INSERT INTO shape_attrs(shapeId,dose) VALUES(?,?);";
const char* const kInsertSourceMap =
    "INSERT INTO source_map(shapeId, sourceCellName, sourceInstancePath, sourceLayer, sourceDatatype, "
    "sourceShapeOrdinal) VALUES(?, ?, ?, ?, ?, ?);";
const char* const kCatalogInvariant =
    "SELECT tableName FROM GDSShapeSources GROUP BY tableName HAVING COUNT(DISTINCT topCellName)<>1 OR "
    "MIN(sourceLayer)<>MAX(sourceLayer);";
const char* const kCatalogTable =
    "CREATE TABLE IF NOT EXISTS tv_graph_tables(tableName TEXT PRIMARY KEY,role TEXT NOT NULL,schemaVersion INTEGER "
    "NOT NULL,cellName TEXT NOT NULL,layer INTEGER NOT NULL,coordinateUnitPm INTEGER NOT NULL,generation INTEGER NOT "
    "NULL,inputContractVersion INTEGER NOT NULL);";
const char* const kCatalogFill =
    "INSERT OR REPLACE INTO tv_graph_tables SELECT tableName,'source',1,topCellName,sourceLayer,1000,0,1 FROM "
    "GDSShapeSources GROUP BY tableName,topCellName,sourceLayer;";
const char* const kInsertCatalogRow = "INSERT OR REPLACE INTO tv_graph_tables VALUES(?,'source',1,?,?,1000,0,1);";

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Every statement of the writer is bound through these; a false answer ends
// the write, so the helpers only report.
bool bindAll(SqliteStatement&, int) { return true; }
template <typename First, typename... Rest>
bool bindAll(SqliteStatement& statement, int index, const First& first, const Rest&... rest) {
    return statement.bind(index, first) && bindAll(statement, index + 1, rest...);
}
template <typename... Values>
bool insertRow(SqliteStatement& statement, const Values&... values) {
    return statement.ok() && bindAll(statement, 1, values...) && stepStatement(statement.get());
}

std::int64_t asInt(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// The group cells in library order, nameless cells left out.
std::vector<const Cell*> groupCells(const tv::gdsii::Library& library, const GdsPublishGroup& group) {
    std::vector<const Cell*> cells;
    for (const auto& cell : library.cell_array) {
        if (cell && !cell->name.empty() && group.reachableCellNames.count(cell->name) != 0) cells.push_back(cell.get());
    }
    return cells;
}

const char* shapeTypeText(int polygonClass) {
    switch (polygonClass) {
    case kGdsPolygonPoint:
        return "point";
    case kGdsPolygonLine:
        return "line";
    default:
        return "polygon";
    }
}

// The hierarchy tables: GDSCells, GDSInstances with every copy expanded, and
// GDSShapeSources. False on the first failing statement.
bool writeHierarchyRows(sqlite3* db, const std::vector<const Cell*>& cells, const GdsPublishGroup& group,
                        const std::vector<GdsShapeSourceRow>& rows) {
    SqliteStatement insertCell(db, kInsertCell);
    for (const Cell* cell : cells) {
        const bool top = cell->name == group.topCellName;
        if (!insertRow(insertCell, cell->name, std::int64_t{top ? 1 : 0}, top ? group.tableBase : std::string()))
            return false;
    }

    SqliteStatement insertInstance(db, kInsertInstance);
    std::int64_t instanceId = 1;
    for (const Cell* cell : cells) {
        for (std::size_t i = 0; i < cell->reference_array.size(); ++i) {
            const Reference* reference = cell->reference_array[i].get();
            const std::string target = referenceTargetName(reference);
            if (target.empty() || group.reachableCellNames.count(target) == 0) continue;
            for (const ReferenceOccurrence& occurrence : collectReferenceOccurrences(reference)) {
                const GdsInstanceTransform t =
                    referenceTransform(reference, Vec2{occurrence.offsetX, occurrence.offsetY});
                const std::string path = childInstancePath(cell->name, target, i, occurrence);
                if (!insertRow(insertInstance, instanceId, cell->name, target, path, t.m11, t.m12, t.m21, t.m22, t.dx,
                               t.dy))
                    return false;
                ++instanceId;
            }
        }
    }

    SqliteStatement insertSource(db, kInsertShapeSource);
    for (const GdsShapeSourceRow& row : rows) {
        if (row.topCellName != group.topCellName) continue;
        if (!insertRow(insertSource, row.tableName, row.rowId, row.topCellName, row.sourceCellName,
                       std::int64_t{row.sourceLayer}, std::int64_t{row.sourceDataType}, row.instancePath,
                       asInt(row.sourceShapeOrdinal), asInt(row.displayId)))
            return false;
    }
    return true;
}

// The catalog's rows as its statement would make them from GDSShapeSources,
// taken from the rows just written there instead of two sorts of the whole
// table: one row per table, in the byte order of the names (SQLite's BINARY
// order, which std::string_view's comparison is too). A table whose rows
// hold more than one layer fails as the statement's check does. When row ids
// do not rise within a table, the replace of GDSShapeSources may have merged
// rows: the statement then decides from what the table holds.
bool writeGraphTableCatalog(sqlite3* db, const GdsPublishGroup& group, const std::vector<GdsShapeSourceRow>& rows) {
    struct Table {
        std::int64_t lastRowId = 0;
        std::int32_t layer = 0;
        bool oneLayer = true;
    };
    std::map<std::string_view, Table> tables;
    auto last = tables.end();
    for (const GdsShapeSourceRow& row : rows) {
        if (row.topCellName != group.topCellName) continue;
        const std::string_view name = row.tableName.view();
        if (last == tables.end() || last->first != name) {
            const auto [found, fresh] = tables.try_emplace(name, Table{row.rowId, row.sourceLayer, true});
            last = found;
            if (fresh) continue;
        }
        Table& table = last->second;
        if (row.rowId <= table.lastRowId) return createGraphTableCatalog(db);
        table.lastRowId = row.rowId;
        table.oneLayer = table.oneLayer && row.sourceLayer == table.layer;
    }
    for (const auto& [name, table] : tables) {
        if (!table.oneLayer) return false;
    }
    if (!exec(db, kCatalogTable)) return false;
    SqliteStatement insert(db, kInsertCatalogRow);
    for (const auto& [name, table] : tables) {
        if (!insertRow(insert, std::string(name), group.topCellName, std::int64_t{table.layer})) return false;
    }
    return true;
}

// The sidecar rows and the catalog, inside the second transaction. A local
// shape takes its polygon's display id (displayIdOf, 0 when unknown), not a
// count of its own: the native layout's local shape ids, GDSShapeSources
// and the display-row bindings carry that id, and the sidecar reader checks
// GDSShapeSources against the local shapes by it. For one top among several
// the ids have gaps where the other tops' polygons are.
bool writeSidecarRows(sqlite3* db, const tv::gdsii::Library& library, const GdsPublishGroup& group,
                      const std::vector<GdsShapeSourceRow>& rows, const std::string& sourcePath,
                      const std::string& sourceHash,
                      const std::function<std::uint64_t(const std::string&, std::uint64_t, const Polygon*)>& displayIdOf) {
    const std::optional<std::int64_t> dbuPm = databaseUnitPm(library.precision);
    SqliteStatement insertLayout(db, kInsertLayout);
    if (!dbuPm || !insertRow(insertLayout, sourcePath, sourceHash, group.topCellName, *dbuPm)) return false;

    std::map<std::string, std::int64_t> cellIds;
    SqliteStatement insertCell(db, kInsertSidecarCell);
    std::int64_t cellId = 1;
    for (const Cell* cell : groupCells(library, group)) {
        if (!insertRow(insertCell, cellId, cell->name, std::int64_t{cell->name == group.topCellName ? 1 : 0}))
            return false;
        cellIds.emplace(cell->name, cellId++);
    }

    SqliteStatement insertInstance(db, kInsertSidecarInstance);
    std::int64_t instanceId = 1;
    const auto insertInstanceRow = [&](std::int64_t parentId, std::int64_t targetId, const std::string& path,
                                       const GdsInstanceTransform& t, const GdsArrayGrid& grid) {
        return insertRow(insertInstance, instanceId++, parentId, targetId, path, t.m11, t.m12, t.m21, t.m22,
                         static_cast<std::int64_t>(t.dx), static_cast<std::int64_t>(t.dy), grid.columns, grid.rows,
                         grid.arrayDxPm, grid.arrayDyPm);
    };
    for (const auto& cell : library.cell_array) {
        if (!cell) continue;
        const auto parent = cellIds.find(cell->name);
        if (parent == cellIds.end()) continue;
        for (std::size_t i = 0; i < cell->reference_array.size(); ++i) {
            const Reference* reference = cell->reference_array[i].get();
            const std::string targetName = referenceTargetName(reference);
            const auto target = cellIds.find(targetName);
            if (target == cellIds.end()) continue;
            const GdsArrayGrid grid = referenceArrayGrid(reference);
            if (!grid.explicitOffsets) {
                const std::string path = childInstancePath(cell->name, targetName, i, ReferenceOccurrence{});
                const Vec2 first{grid.firstOffsetX, grid.firstOffsetY};
                if (!insertInstanceRow(parent->second, target->second, path, referenceTransform(reference, first), grid))
                    return false;
                continue;
            }
            for (const ReferenceOccurrence& occurrence : collectReferenceOccurrences(reference)) {
                const std::string path = childInstancePath(cell->name, targetName, i, occurrence);
                const GdsInstanceTransform t =
                    referenceTransform(reference, Vec2{occurrence.offsetX, occurrence.offsetY});
                if (!insertInstanceRow(parent->second, target->second, path, t, GdsArrayGrid{})) return false;
            }
        }
    }

    SqliteStatement insertShape(db, kInsertLocalShape);
    SqliteStatement insertAttrs(db, kInsertShapeAttrs);
    SourceShapeMap<std::int64_t> shapeIds;
    for (const Cell* cell : groupCells(library, group)) {
        const std::int64_t owner = cellIds.at(cell->name);
        for (std::size_t i = 0; i < cell->polygon_array.size(); ++i) {
            const Polygon* polygon = cell->polygon_array[i].get();
            if (polygon == nullptr) continue;
            const std::uint64_t displayId = displayIdOf(cell->name, i, polygon);
            if (displayId == 0 || displayId > static_cast<std::uint64_t>(INT64_MAX)) return false;
            const auto shapeId = static_cast<std::int64_t>(displayId);
            const auto layer = static_cast<std::int32_t>(tv::gdsii::tagLayer(polygon->tag));
            const auto datatype = static_cast<std::int32_t>(tv::gdsii::tagDatatype(polygon->tag));
            const tv::gdsii::BoundingBox box = polygon->bounding_box();
            const GdsDose dose = readGdsDoseProperty(library, *polygon);
            if (!dose.valid) return false;
            const std::string ref = cell->name + ":polygon:" + std::to_string(i);
            if (!insertRow(insertShape, shapeId, owner, ref, std::int64_t{layer}, std::int64_t{datatype},
                           std::string(shapeTypeText(classifyGdsPolygon(*polygon, kTolerance))), pmOf(box.min.x),
                           pmOf(box.min.y), pmOf(box.max.x), pmOf(box.max.y)) ||
                !insertRow(insertAttrs, shapeId, dose.dose))
                return false;
            shapeIds.set(cell->name, layer, datatype, i, shapeId);
        }
    }

    SqliteStatement insertSource(db, kInsertSourceMap);
    for (const GdsShapeSourceRow& row : rows) {
        if (row.topCellName != group.topCellName) continue;
        const std::int64_t* found =
            shapeIds.find(row.sourceCellName, row.sourceLayer, row.sourceDataType, row.sourceShapeOrdinal);
        if (found == nullptr) continue;
        if (!insertRow(insertSource, *found, row.sourceCellName, row.instancePath,
                       std::int64_t{row.sourceLayer}, std::int64_t{row.sourceDataType}, asInt(row.sourceShapeOrdinal)))
            return false;
    }

    return writeGraphTableCatalog(db, group, rows);
}

// The graph tables' write shows its progress through SQLite's progress
// handler, which its statements call every kGraphWriteStepsPerCall virtual
// machine steps: the calls counted against the calls the write of so many
// rows and local shapes takes, held below the end until the write returns.
// The handler is the write's cancel check too.
constexpr int kGraphWriteStepsPerCall = 1000;
// The statements' share of a staged file's graph write; its write-back
// before the last commit takes the rest.
constexpr double kGraphStatementsShare = 0.9;

std::uint64_t rowsOf(const std::vector<GdsShapeSourceRow>& rows, const GdsPublishGroup& group) {
    std::uint64_t count = 0;
    for (const GdsShapeSourceRow& row : rows) count += row.topCellName == group.topCellName ? 1 : 0;
    return count;
}

std::uint64_t localShapesOf(const tv::gdsii::Library& library, const GdsPublishGroup& group) {
    std::uint64_t polygons = 0;
    for (const Cell* cell : groupCells(library, group)) polygons += cell->polygon_array.size();
    return polygons;
}

// Some 88 calls a thousand rows and local shapes, the same on SRAM macros
// of half a million and of 7.7 million rows: the inserts of the shape
// sources and source maps, the sorts of the sources' two indexes.
std::uint64_t graphWriteSteps(std::uint64_t rows, std::uint64_t localShapes) {
    return std::max<std::uint64_t>(1, (rows + localShapes) * 89 / 1000);
}

struct GraphWriteWatch {
    GDSReader* reader;
    std::uint64_t expected;
    double from;
    double to;
    std::uint64_t calls = 0;

    static int handle(void* context) {
        auto* watch = static_cast<GraphWriteWatch*>(context);
        if (watch->reader->isCancelled()) return 1;
        if (++watch->calls % 8 == 0) {
            const double done = std::min(0.99, static_cast<double>(watch->calls) / static_cast<double>(watch->expected));
            watch->reader->reportProgress(watch->from + done * (watch->to - watch->from));
        }
        return 0;
    }
};

}  // namespace

GdsInstanceTransform referenceTransform(const Reference* reference, const Vec2& offset) {
    GdsInstanceTransform t;
    if (reference == nullptr) return t;
    const double c = std::cos(reference->rotation);
    const double s = std::sin(reference->rotation);
    const double mag = reference->magnification;
    const double mirror = reference->x_reflection ? -1.0 : 1.0;
    t.m11 = c * mag;
    t.m12 = -mag * s * mirror;
    t.m21 = s * mag;
    t.m22 = c * mag * mirror;
    // std::round rounds halves away from zero like llround, without its
    // undefined result outside the int64 range.
    t.dx = std::round((reference->origin.x + offset.x) * 1e6);
    t.dy = std::round((reference->origin.y + offset.y) * 1e6);
    return t;
}

GdsArrayGrid referenceArrayGrid(const Reference* reference) {
    GdsArrayGrid grid;
    if (reference == nullptr) return grid;
    const tv::gdsii::Repetition& repetition = *reference->repetition;
    switch (repetition.type) {
    case RepetitionType::None:
        return grid;
    case RepetitionType::Rectangular:
        grid.columns = asInt(repetition.columns);
        grid.rows = asInt(repetition.rows);
        grid.arrayDxPm = pmOf(repetition.spacing.x);
        grid.arrayDyPm = pmOf(repetition.spacing.y);
        return grid;
    case RepetitionType::Regular:
        if (std::abs(repetition.v1.y) < kTolerance && std::abs(repetition.v2.x) < kTolerance) {
            grid.columns = asInt(repetition.columns);
            grid.rows = asInt(repetition.rows);
            grid.arrayDxPm = pmOf(repetition.v1.x);
            grid.arrayDyPm = pmOf(repetition.v2.y);
            return grid;
        }
        break;
    default:
        break;
    }
    GdsArrayGrid detected;
    if (detectRegularGrid(collectReferenceOccurrences(reference), detected)) return detected;
    grid.explicitOffsets = true;
    return grid;
}

std::vector<double> distinctCoordinates(const std::vector<ReferenceOccurrence>& offsets, bool xAxis) {
    std::vector<double> values;
    values.reserve(offsets.size());
    for (const ReferenceOccurrence& o : offsets) values.push_back(xAxis ? o.offsetX : o.offsetY);
    std::sort(values.begin(), values.end());
    std::vector<double> kept;
    for (const double v : values) {
        if (kept.empty() || std::abs(v - kept.back()) >= kTolerance) kept.push_back(v);
    }
    return kept;
}

bool detectRegularGrid(const std::vector<ReferenceOccurrence>& offsets, GdsArrayGrid& grid) {
    if (offsets.size() < 2) return false;
    const std::vector<double> xs = distinctCoordinates(offsets, true);
    const std::vector<double> ys = distinctCoordinates(offsets, false);
    if (xs.empty() || ys.empty() || offsets.size() != xs.size() * ys.size()) return false;

    // Every lattice point needs an offset within tolerance in both
    // coordinates. An offset may lie within tolerance of two neighbouring
    // kept values, so each marks every point it is near; the indexes of the
    // near values come from a binary search, keeping this n log n.
    const auto nearIndexes = [](const std::vector<double>& kept, double v) {
        std::vector<std::size_t> near;
        for (auto it = std::lower_bound(kept.begin(), kept.end(), v - kTolerance);
             it != kept.end() && *it <= v + kTolerance; ++it) {
            if (std::abs(*it - v) < kTolerance) near.push_back(static_cast<std::size_t>(it - kept.begin()));
        }
        return near;
    };
    std::vector<bool> covered(xs.size() * ys.size(), false);
    for (const ReferenceOccurrence& o : offsets) {
        for (const std::size_t ix : nearIndexes(xs, o.offsetX)) {
            for (const std::size_t iy : nearIndexes(ys, o.offsetY)) covered[ix * ys.size() + iy] = true;
        }
    }
    if (std::find(covered.begin(), covered.end(), false) != covered.end()) return false;

    const auto pitch = [](const std::vector<double>& kept, double& step) {
        step = kept.size() >= 2 ? kept[1] - kept[0] : 0.0;
        for (std::size_t k = 2; k < kept.size(); ++k) {
            if (std::abs((kept[k] - kept[k - 1]) - step) >= kTolerance) return false;
        }
        return true;
    };
    double a = 0.0;
    double b = 0.0;
    if (!pitch(xs, a) || !pitch(ys, b)) return false;
    grid = GdsArrayGrid{asInt(xs.size()), asInt(ys.size()), pmOf(a), pmOf(b), false, xs.front(), ys.front()};
    return true;
}

std::string sourceShapeKey(const std::string& cellName, std::int32_t layer, std::int32_t datatype,
                           std::uint64_t ordinal) {
    return cellName + "|" + std::to_string(static_cast<std::uint32_t>(layer)) + "|" +
           std::to_string(static_cast<std::uint32_t>(datatype)) + "|" + std::to_string(ordinal);
}

bool stepStatement(sqlite3_stmt* statement) {
    const int stepped = sqlite3_step(statement);
    const int reset = sqlite3_reset(statement);
    const int cleared = sqlite3_clear_bindings(statement);
    return stepped == SQLITE_DONE && reset == SQLITE_OK && cleared == SQLITE_OK;
}

bool createGraphTableCatalog(sqlite3* db) {
    {
        SqliteStatement invariant(db, kCatalogInvariant);
        if (!invariant.ok() || invariant.step() != SQLITE_DONE) return false;
    }
    return exec(db, kCatalogTable) && exec(db, kCatalogFill);
}

bool GDSReader::writeGroupDatabase(const GdsPublishGroup& group) {
    if (group.databaseName.empty() || group.reachableCellNames.empty()) return false;
    const std::string path = group.stagedPath.empty() ? dataFilePath("db", group.databaseName + ".db")
                                                       : pathToString(group.stagedPath.wstring());
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    // Inside a transaction every failure ends the same way: statements are
    // finalized by their scopes, then the rollback and the close.
    const auto abandon = [db] {
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
        exec(db, "ROLLBACK;");
        sqlite3_close(db);
        return false;
    };
    const auto closeFailed = [db] {
        sqlite3_close(db);
        return false;
    };

    // A staged file is private until its publication and thrown away after
    // any failure or crash: its steps before the last commit need not reach
    // the disk one by one. The last commit syncs, which puts the whole file
    // on the disk.
    const bool staged = !group.stagedPath.empty();
    if (staged) exec(db, "PRAGMA synchronous = OFF;");
    // Nor does a staged file need its rollback journal on the disk: a failed
    // transaction is rolled back from memory, and after a crash the file is
    // thrown away. The last commit still syncs the file itself.
    if (staged) exec(db, "PRAGMA journal_mode = MEMORY;");
    // The shape sources and the sidecar's rows, a row per polygon each, and
    // the sorts that make their indexes: SQLite's default 2 MB cache would
    // read their index pages back from the file again and again.
    exec(db, "PRAGMA cache_size = -32768;");
    // The walk has ended: the rows are read in place, under their lock.
    std::lock_guard<std::mutex> rowsLock(shapeSourceRowsMutex);
    const std::vector<GdsShapeSourceRow>& rows = shapeSourceRows;
    // A cancel stops the write within a thousand steps of its statements,
    // and the steps move the bar.
    // The statements, then the write-back of the staged file before its
    // last commit.
    const double writtenBack = graphWriteFrom + (graphWriteTo - graphWriteFrom) * kGraphStatementsShare;
    GraphWriteWatch watch{this, graphWriteSteps(rowsOf(rows, group), localShapesOf(library, group)), graphWriteFrom,
                          staged ? writtenBack : graphWriteTo};
    sqlite3_progress_handler(db, kGraphWriteStepsPerCall, &GraphWriteWatch::handle, &watch);
    const std::vector<const Cell*> cells = groupCells(library, group);
    // Each schema statement outside a transaction would be a commit of its
    // own, with its journal made and removed: the schema goes in with the
    // rows it is for.
    if (!exec(db, "BEGIN;")) return closeFailed();
    if (!exec(db, kSchemaBatch) || !exec(db, kDropShapeSourceIndexes) ||
        !writeHierarchyRows(db, cells, group, rows) || !exec(db, kShapeSourceIndexes) || !exec(db, "COMMIT;"))
        return abandon();

    // SQLite refuses to change the safety level inside a transaction.
    if (staged && !exec(db, "PRAGMA synchronous = FULL;")) return closeFailed();
    if (!exec(db, "BEGIN;")) return closeFailed();
    if (createSidecarSchema(db).code != 0 || !exec(db, kClearSidecarRows)) return abandon();
    const auto displayIdOf = [this](const std::string& cellName, std::uint64_t ordinal, const Polygon* polygon) {
        return lookupDisplayId(cellName, ordinal, polygon);
    };
    if (!writeSidecarRows(db, library, group, rows, pathToString(sourcePath), sourceSha256Hex, displayIdOf))
        return abandon();
    // The layer tables' indexes built aside meanwhile go in with the rows.
    if (const std::shared_ptr<HeldIndexesAside> aside = std::exchange(indexesAside, nullptr);
        staged && aside != nullptr && !aside->write(db))
        return abandon();
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    // The commit's sync wrote the whole staged file at once, seconds of a
    // large layout without a move of the bar: its pages go first, a slice
    // at a time, and the commit syncs what is left. A flush or write-back
    // that fails leaves it all to the commit, whose failure is the one that
    // counts.
    if (staged) {
        // The pages still in the connection's cache go to the file first,
        // or the commit would write (and sync) them itself.
        sqlite3_db_cacheflush(db);
        tv::os::writeBackFile(path, [this, writtenBack](double done) {
            reportProgress(writtenBack + done * (graphWriteTo - writtenBack));
        });
    }
    if (!exec(db, "COMMIT;")) return abandon();
    return sqlite3_close(db) == SQLITE_OK;
}
