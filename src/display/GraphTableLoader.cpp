/*
 * Loads one graph table of a SQLite database, read-only, into a DisplayDocument and reports the
 * outcome in a GraphTableLoadResult. The request is checked first, then the table's columns, its
 * catalog row and, for a cut result, its exact schema and line widths. After that, rows stream one
 * by one through renderRowToDisplayShape, which checks each record and moves it into the document.
 * GraphTableLoadState is shared by those calls: it holds the document, the widths, the next
 * display id and the last row id. The document reaches the result only after a complete load.
 */
#include "display/GraphTableLoader.h"

#include <sqlite3.h>

#include <QThreadPool>
#include <nlohmann/json.hpp>

#include <climits>
#include <iterator>
#include <memory>
#include <utility>

#include "cutting/SmallShapeTables.h"
#include "db/CutResultColumns.h"
#include "db/TvDBUtils.h"
#include "display/DatabaseRowLoad.h"
#include "display/GeometryStoreSql.h"
#include "display/SqliteGeometryStore.h"
#include "display_model/TableRowSource.h"
#include "utils/BackgroundPool.h"
#include "utils/SqlIdentifier.h"

namespace {

const char* const kInvalidPathOrName = "数据库路径或标准图形表名无效。";
const char* const kInvalidParameters = "标准图形表的 Cell、图层、单位或分页参数无效。";
const char* const kCancelled = "加载已取消。";
const char* const kOpenFailed = "无法以只读方式打开标准图形数据库。";
const char* const kColumnsUnreadable = "无法读取标准图形表结构。";
const char* const kMissingColumns = "标准图形表缺少必需字段。";
const char* const kCatalogCorrupt = "标准图形表目录损坏或角色无效。";
const char* const kCatalogMismatch = "标准图形表目录与打开请求不一致。";
const char* const kCutResultWithoutCatalog = "切割结果缺少持久化角色目录。";
const char* const kMissingSourceColumns = "标准源图形表缺少必需字段。";
const char* const kCutResultHasExtra = "切割结果表结构与精简结果角色不一致。";
const char* const kCutResultColumnsDiffer = "切割结果表物理字段与版本合同不一致。";
const char* const kViewFailed = "无法建立精简切割结果的只读投影。";
const char* const kEmptyCutResult = "切割结果为空，没有可显示的图形。请检查切割区域和切割参数。";
const char* const kEmptyTable = "标准图形表为空，没有可显示的图形。";
const char* const kUnreadableRows = "标准图形表包含无法读取的几何或身份。";

// A temporary view lives in the connection's own temp schema, so it can be created over a database
// opened read-only and disappears with the connection. The fixed name allows one such view per
// connection.
const char* const kCutResultView = "tv_standard_cut_result_read";
constexpr std::int64_t kMaxLineWidthPm = 2'147'483'647'000;


// SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's string, even a
// temporary built from a literal, need not outlive it.
bool bindText(sqlite3_stmt* statement, int index, const std::string& text) {
    return sqlite3_bind_text(statement, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT) ==
           SQLITE_OK;
}

// True only when the probe yields a row; a view or index of that name does not count.
bool catalogTableExists(sqlite3* connection) {
    SqliteStatement probe(connection, "SELECT 1 FROM sqlite_schema WHERE type='table' AND name=? LIMIT 1;");
    return probe.ok() && bindText(probe.get(), 1, "tv_graph_tables") && sqlite3_step(probe.get()) == SQLITE_ROW;
}

// Role "cut_result" needs its exposure columns, and exactly one exposure row
// whose path is set and whose generation is -1 (not exported) or the table's.
bool exposureStateValid(sqlite3* connection, const std::string& tableName, std::int64_t generation) {
    std::set<std::string> catalogColumns;
    if (!readTableColumns(connection, "tv_graph_tables", catalogColumns) ||
        !catalogKeysPresent(catalogColumns, {"exposureDatabasePath", "exposureGeneration"})) {
        return false;
    }
    SqliteStatement exposure(connection,
                             "SELECT exposureDatabasePath,exposureGeneration FROM tv_graph_tables WHERE tableName=?;");
    if (!exposure.ok() || !bindText(exposure.get(), 1, tableName)) return false;
    if (sqlite3_step(exposure.get()) != SQLITE_ROW) return false;
    // SQLite may store a value of another class than the column declares, and column_int64 would
    // turn a NULL into 0, so the storage classes are checked before the values are read.
    if (sqlite3_column_type(exposure.get(), 0) != SQLITE_TEXT || sqlite3_column_bytes(exposure.get(), 0) == 0 ||
        sqlite3_column_type(exposure.get(), 1) != SQLITE_INTEGER) {
        return false;
    }
    const std::int64_t exposureGeneration = sqlite3_column_int64(exposure.get(), 1);
    // For a table of generation 4, an exposure generation of -1 or 4 passes, while 3 or 5 is
    // refused.
    if (exposureGeneration != -1 && exposureGeneration != generation) return false;
    return sqlite3_step(exposure.get()) == SQLITE_DONE;
}

// The line width is left out of the comparison, since the loader assigns widths itself after this
// check.
bool sameGeometryPart(const DisplayGeometryPart& a, const DisplayGeometryPart& b) {
    return a.kind == b.kind && a.closed == b.closed && a.outline == b.outline && a.holes == b.holes;
}

// The width an EBW-imported line carries in its extra JSON. Only an extra
// that declares a line exposure is bound to give a valid width; any other
// extra leaves the width alone.
bool ebwLineWidth(const std::string& extra, std::int64_t& width) {
    // With exceptions switched off, malformed text gives a discarded value instead of throwing,
    // and counts as an extra that declares nothing.
    const nlohmann::json parsed = nlohmann::json::parse(extra, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return true;
    const auto ebw = parsed.find("ebw");
    if (ebw == parsed.end() || !ebw->is_object()) return true;
    const auto lineExposure = ebw->find("lineExposure");
    // For example, {"ebw":{"lineExposure":false,"lineWidthPm":-5}} returns true with the width
    // untouched, because the bad number is never looked at.
    if (lineExposure == ebw->end() || !lineExposure->is_boolean() || !lineExposure->get<bool>()) return true;
    const auto lineWidth = ebw->find("lineWidthPm");
    if (lineWidth == ebw->end() || !lineWidth->is_number_integer()) return false;
    // The JSON library keeps non-negative integers as unsigned. The limit is compared before the
    // cast, so a value above the int64 range cannot wrap to a negative width. 2147483647000 is
    // accepted and 2147483647001 refused.
    if (lineWidth->is_number_unsigned()) {
        const auto value = lineWidth->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(kMaxLineWidthPm)) return false;
        width = static_cast<std::int64_t>(value);
        return true;
    }
    const auto value = lineWidth->get<std::int64_t>();
    if (value < 0 || value > kMaxLineWidthPm) return false;
    width = value;
    return true;
}

// Takes the result by value and changes nothing but the message, so the identity fields and the
// cancelled flag set earlier still reach the caller.
GraphTableLoadResult fail(GraphTableLoadResult result, const char* message) {
    result.message = message;
    return result;
}

}  // namespace

bool readTableColumns(sqlite3* connection, const std::string& tableName, std::set<std::string>& names) {
    SqliteStatement pragma(connection, "PRAGMA table_info(" + tableName + ");");
    if (!pragma.ok()) return false;
    std::set<std::string> found;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(pragma.get())) == SQLITE_ROW) found.insert(columnText(pragma.get(), 1));
    if (rc != SQLITE_DONE) return false;
    names = std::move(found);
    return true;
}

// Names are compared case-sensitively, and further columns in the available set do no harm.
bool catalogKeysPresent(const std::set<std::string>& available, const std::set<std::string>& required) {
    for (const std::string& name : required) {
        if (available.count(name) == 0) return false;
    }
    return true;
}

// The return value and found are read together. True with found false means no catalog table or no
// row for this name, and the result is untouched. True with found true means a valid row, copied
// into the result. False means an unreadable or invalid catalog, and the result may then be partly
// filled.
bool validateGraphTableCatalog(sqlite3* connection, const std::string& tableName, GraphTableLoadResult& result,
                               bool& found) {
    found = false;
    if (!catalogTableExists(connection)) return true;
    SqliteStatement row(connection,
                        "SELECT role,schemaVersion,cellName,layer,coordinateUnitPm,generation FROM tv_graph_tables WHERE "
                        "tableName=?;");
    if (!row.ok() || !bindText(row.get(), 1, tableName)) return false;
    const int first = sqlite3_step(row.get());
    if (first == SQLITE_DONE) return true;
    if (first != SQLITE_ROW) return false;

    found = true;
    // Listed in the order of the SELECT above; a column added or moved there has to be changed
    // here and in the column indexes below.
    static constexpr int kStorageClasses[] = {SQLITE_TEXT, SQLITE_INTEGER, SQLITE_TEXT,
                                              SQLITE_INTEGER, SQLITE_INTEGER, SQLITE_INTEGER};
    for (int column = 0; column < 6; ++column) {
        if (sqlite3_column_type(row.get(), column) != kStorageClasses[column]) return false;
    }
    const std::string role = columnText(row.get(), 0);
    const std::int64_t schemaVersion = sqlite3_column_int64(row.get(), 1);
    const std::int64_t layer = sqlite3_column_int64(row.get(), 3);
    const std::int64_t generation = sqlite3_column_int64(row.get(), 5);
    result.schemaVersion = schemaVersion;
    // Role and version must fit together: a source is version 1 only, a cut result version 2 or 3
    // with a valid exposure state. A source row of version 2, for instance, is refused.
    if (role == "source" && schemaVersion == 1) {
        result.tableKind = 0;
    } else if (role == "cut_result" && (schemaVersion == 2 || schemaVersion == 3) &&
               exposureStateValid(connection, tableName, generation)) {
        result.tableKind = 1;
    } else {
        return false;
    }
    // A layer beyond int would wrap onto a valid one when narrowed.
    if (layer < INT_MIN || layer > INT_MAX) return false;
    result.cellName = columnText(row.get(), 2);
    result.layer = static_cast<int>(layer);
    result.coordinateUnitPm = sqlite3_column_int64(row.get(), 4);
    result.generation = generation;
    // A second row for the same table name would leave its identity ambiguous, so it fails the
    // check.
    return sqlite3_step(row.get()) == SQLITE_DONE;
}

bool renderRowToDisplayShape(const RenderShapeRecord& record, GraphTableLoadState& state,
                             const GraphTableLoadResult& result, const GraphTableLoadRequest& request) {
    RenderShapeRecord copy = record;
    // The move selects the rvalue overload; passing the copy as it is would call this function
    // again without end.
    return renderRowToDisplayShape(std::move(copy), state, result, request);
}

// Consumes the record, even when it returns false. The shape may already be in the document when
// the geometry or the visitor fails, so a state that saw a false return is not fit for trying the
// row again.
bool renderRowToDisplayShape(RenderShapeRecord&& record, GraphTableLoadState& state,
                             const GraphTableLoadResult& result, const GraphTableLoadRequest& request) {
    const bool cutResult = result.tableKind == 1;
    // A row of a hierarchical layout is a flattened occurrence under the
    // table's top cell: its GDS source names the cell that defines the
    // polygon, the placement path and the polygon's datatype, any of them
    // other than the top cell's own. The row belongs to the table when its
    // top cell is the table's; where it came from stays in the binding. A
    // row without a source carries the table's cell and datatype 0.
    const std::string& topCell = record.binding.topCellName.empty() ? record.cellName : record.binding.topCellName.str();
    // Row ids must strictly rise: after row 7, row 9 is accepted, while 7 or 5 is refused. This
    // rules out duplicates and keeps display ids in row order.
    if (record.binding.rowId <= state.lastRowId || topCell != result.cellName || record.cellName.empty() ||
        record.layerNumber != result.layer || record.datatype < 0) {
        return false;
    }
    // Copied out now because the binding is moved into the shape below.
    const std::int64_t rowId = record.binding.rowId;

    DisplayShapeId shape;
    shape.displayId = state.nextDisplayId;
    shape.source = cutResult ? "cut_result" : "db";
    shape.layer = result.layer;
    shape.datatype = 0;
    shape.canvasDatatype = 0;
    shape.cellName = result.cellName;
    shape.instancePath = result.cellName;
    shape.dbRowId = rowId;
    // The document draws the table as one layer of one cell; the binding
    // keeps the row's source (defining cell, placement path, datatype).
    shape.binding = std::move(record.binding);
    shape.binding.topCellName = result.cellName;
    // Only empty fields are filled, so a flattened row keeps its defining cell and placement path.
    // A row without a source in table cell TOP gets TOP for both, and the check below sees the
    // completed binding.
    if (shape.binding.sourceCellName.empty()) shape.binding.sourceCellName = record.cellName;
    if (shape.binding.instancePath.empty()) shape.binding.instancePath = result.cellName;
    shape.binding.sourceDataType = record.datatype;
    // A cut result is read through the temporary view, so the binding is given the real table's
    // name.
    shape.binding.tableName = result.tableName;
    if (!isTableRowSource(shape.binding, result.cellName)) return false;  // a path outside the top cell
    shape.minX = record.minX;
    shape.minY = record.minY;
    shape.maxX = record.maxX;
    shape.maxY = record.maxY;
    shape.syncState = ShapeSyncState::Synced;
    shape.dose = record.dose;
    shape.extra = std::move(record.extra);
    shape.orgID = record.orgID;
    shape.groupID = record.groupID;
    shape.occurrences.push_back({rowId, result.cellName, result.cellName, result.layer, 0});

    DisplayShapeGeometry geometry;
    geometry.displayId = shape.displayId;
    geometry.shapeType = record.type;
    geometry.primaryPart = std::move(record.primaryPart);
    geometry.pointCount = record.pointCount;
    geometry.triangleEstimate = record.triangleEstimate;
    geometry.sizeClass = record.sizeClass;
    // Compared with geometry.primaryPart because the record's own was moved there above. A
    // matching lone part is dropped and geometry.parts stays empty; none or several are passed on
    // as they are.
    if (record.parts.size() == 1) {
        // A lone part is the main part itself; anything else is a record
        // that contradicts itself.
        if (!sameGeometryPart(record.parts.front(), geometry.primaryPart)) return false;
    } else {
        geometry.parts = std::move(record.parts);
    }

    // The later source wins: the table-wide width, then the row's own entry, then, for a source
    // row whose main part has kind 2, the width in its extra. With 50000 for the table and 80000
    // for the row, a cut result line gets 80000.
    std::int64_t width = state.displayLineWidthPm;
    if (const auto perShape = state.lineWidths.find(rowId); perShape != state.lineWidths.end()) {
        width = perShape->second;
    }
    if (geometry.primaryPart.kind == 2) {
        // An extra that declares a line exposure without a valid width refuses the row rather than
        // falling back to the default.
        if (!cutResult && !ebwLineWidth(shape.extra, width)) return false;
        geometry.primaryPart.lineWidth = width;
    }
    for (DisplayGeometryPart& part : geometry.parts) {
        if (part.kind == 2) part.lineWidth = width;
    }

    // The document takes the shape and its geometry over instead of copying
    // them, and the visitor reads them there. Rows arrive in ascending
    // display id, so they are the document's last; the grid is built once
    // at the end.
    const std::uint64_t displayId = shape.displayId;
    if (!state.document.addShapeUnindexed(std::move(shape)) || !state.document.setShapeGeometry(std::move(geometry))) {
        return false;
    }
    if (request.visitor) {
        const auto& shapes = state.document.shapeMap();
        const auto& geometries = state.document.geometryMap();
        // The map cannot be empty here, as the shape has just been added, so stepping back from
        // the end is valid. The search runs only if the last entry is another shape.
        auto storedShape = std::prev(shapes.end());
        if (storedShape->first != displayId) storedShape = shapes.find(displayId);
        auto storedGeometry = std::prev(geometries.end());
        if (storedGeometry->first != displayId) storedGeometry = geometries.find(displayId);
        if (storedShape == shapes.end() || storedGeometry == geometries.end() ||
            !request.visitor(storedShape->second, storedGeometry->second)) {
            return false;
        }
    }
    // Advanced only once the visitor has accepted the row, so a refused row uses up no display id.
    state.lastRowId = rowId;
    ++state.nextDisplayId;
    return true;
}

GraphTableLoadResult loadGeometryStoreDocument(const GraphTableLoadRequest& request) {
    GraphTableLoadResult result;
    result.tableKind = request.tableKind;
    result.tableName = request.tableName;
    result.cellName = request.cellName;
    result.layer = request.layer;
    result.coordinateUnitPm = request.coordinateUnitPm;

    if (request.databasePath.empty() || !isValidSqlIdentifier(request.tableName)) {
        return fail(std::move(result), kInvalidPathOrName);
    }
    // The unsigned cast covers both ends in one comparison: -1 becomes 4294967295 and fails like
    // 128 does. The accepted range 0 to 127 also makes the later narrowing to uint8_t lossless.
    if (request.cellName.empty() || static_cast<std::uint32_t>(request.layer) > 127 ||
        request.coordinateUnitPm <= 0 || request.pageSize <= 0) {
        return fail(std::move(result), kInvalidParameters);
    }
    if (request.shouldCancel && request.shouldCancel()) {
        result.cancelled = true;
        return fail(std::move(result), kCancelled);
    }

    ScopedSpatialiteDb db;
    if (!db.open(request.databasePath, SQLITE_OPEN_READONLY)) return fail(std::move(result), kOpenFailed);
    std::set<std::string> columns;
    if (!readTableColumns(db.handle, request.tableName, columns)) return fail(std::move(result), kColumnsUnreadable);
    if (!catalogKeysPresent(columns, {"id", "type", "dose", "geometry"})) {
        return fail(std::move(result), kMissingColumns);
    }
    bool catalogRow = false;
    if (!validateGraphTableCatalog(db.handle, request.tableName, result, catalogRow)) {
        return fail(std::move(result), kCatalogCorrupt);
    }
    if (catalogRow) {
        // The result now holds the catalog's values, so this compares what is stored with what the
        // caller asked to open. Without a catalog row it still holds the request's values, which
        // is accepted for a source table only.
        if (result.tableKind != request.tableKind || result.cellName != request.cellName ||
            result.layer != request.layer || result.coordinateUnitPm != request.coordinateUnitPm ||
            result.coordinateUnitPm <= 0 || result.generation < 0) {
            return fail(std::move(result), kCatalogMismatch);
        }
    } else if (request.tableKind == 1) {
        return fail(std::move(result), kCutResultWithoutCatalog);
    }

    const bool cutResult = request.tableKind == 1;
    GraphTableLoadState state;
    if (!cutResult) {
        if (!catalogKeysPresent(columns, {"centerX", "centerY", "radius1", "radius2", "angle1", "angle2", "orgID",
                                          "groupID", "extra"})) {
            return fail(std::move(result), kMissingSourceColumns);
        }
    } else {
        if (columns.count("extra") != 0) return fail(std::move(result), kCutResultHasExtra);
        // The sets must be equal, so an additional column is refused just like a missing one.
        if (columns != expectedCutResultColumns(result.schemaVersion)) {
            return fail(std::move(result), kCutResultColumnsDiffer);
        }
        // The view adds the extra column, and for version 3 also groupID, so that the store finds
        // the columns a source table has. The table name was checked as an identifier before being
        // spliced in.
        std::string view = std::string("CREATE TEMP VIEW ") + kCutResultView + " AS SELECT *, '' AS extra";
        if (result.schemaVersion == 3) view += ", -1 AS groupID";
        view += " FROM \"" + request.tableName + "\";";
        if (sqlite3_exec(db.handle, view.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            return fail(std::move(result), kViewFailed);
        }
        std::uint64_t displayWidth = 0;
        std::string widthMessage;
        // Read before any row, since each row looks up its width in the state. The metadata goes
        // by the real table name, not the view, and the reader's own message is passed on.
        if (!readLineWidthMetadata(db.handle, request.tableName, state.lineWidths, displayWidth, widthMessage)) {
            result.message = widthMessage;
            return result;
        }
        state.displayLineWidthPm = static_cast<std::int64_t>(displayWidth);
    }

    SqliteGeometryStore store(db.handle, cutResult ? kCutResultView : request.tableName, true, true);
    DatabaseRowLoadRequest rows;
    rows.layer = static_cast<std::uint8_t>(request.layer);
    rows.layerNumber = request.layer;
    rows.datatype = 0;
    rows.cellName = request.cellName;
    rows.defaultShapeType = static_cast<std::int32_t>(ShapeType::Polygon);
    rows.shouldCancel = request.shouldCancel;
    // The callback holds references to the state, result and request, which all outlive the load
    // call below.
    rows.takingConsumer = [&](RenderShapeRecord&& record) {
        return renderRowToDisplayShape(std::move(record), state, result, request);
    };
    if (request.progress) {
        rows.progress = [&request](const GeometryStoreDocumentLoadProgress& progress) {
            request.progress(progress.loadedRows, progress.expectedRows);
        };
    }
    // Set before the load starts, because the callback adds every row to this document.
    state.document = DisplayDocument(result.cellName);
    state.document.addCell(result.cellName, ShapeSyncState::Synced);

    // The call requires an index, but nothing reads it afterwards; the shapes arrive in the
    // document through the taking consumer.
    RenderShapeIndex unused;
    const DatabaseRowLoadResult load = loadDatabaseRows(store, unused, request.pageSize, rows);
    if (isLoadComplete(load)) {
        result.shapeCount = load.rowsAccepted;
        // Rows were added without indexing, so the spatial index has to be built before the
        // document is handed over.
        state.document.rebuildSpatialIndex();
        result.document = std::move(state.document);
        result.ok = true;
        result.message.clear();
        return result;
    }
    if (load.cancelled) {
        // The shapes read before the cancel take most of a second to free
        // at a million: the cancel is answered first, and they are freed on
        // the background pool.
        auto doomed = std::make_shared<GraphTableLoadState>(std::move(state));
        backgroundPool().start([doomed]() mutable { doomed.reset(); });
        result.cancelled = true;
        return fail(std::move(result), kCancelled);
    }
    // The table's columns were read earlier, so NotFound here is reported as a table without rows,
    // with a hint about cutting for a cut result.
    if (load.status == GeometryStoreStatus::NotFound) {
        return fail(std::move(result), cutResult ? kEmptyCutResult : kEmptyTable);
    }
    return fail(std::move(result), kUnreadableRows);
}
