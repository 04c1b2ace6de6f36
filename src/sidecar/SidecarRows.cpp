/*
 * Turns rows of the sidecar database into the cells, instances, top cell and shape records of a
 * DisplayDocument. The readers that take a connection return false with a message on failure, and
 * what they had already added to the document stays in it. For shapes, a caller prepares the text
 * from localShapesSql, binds the layout id as its one parameter and passes every row to
 * localShapeOf. Source occurrences then go onto the returned record, either one at a time or all
 * together, and the first of them overrides part of what the row gave.
 */
#include "sidecar/SidecarRows.h"

#include <sqlite3.h>

#include <vector>

#include "db/TvDBUtils.h"
#include "display_model/GeometryDecoding.h"

// Sets exists only when it returns true. A view of the same name counts as missing, since the
// query asks for type 'table'.
bool sidecarTableExists(sqlite3* connection, const char* name, bool& exists, std::string& message) {
    SqliteStatement statement(connection, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? LIMIT 1;");
    if (!statement.ok() || !statement.bind(1, std::string(name))) {
        message = sqliteErrorText(connection);
        return false;
    }
    const int rc = statement.step();
    // A row and the end of the rows are both valid answers here; any other code is a failure and
    // must not pass for a missing table.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        message = sqliteErrorText(connection);
        return false;
    }
    exists = rc == SQLITE_ROW;
    return true;
}

bool readSidecarCells(sqlite3* connection, std::int64_t layoutId, DisplayDocument& document, std::string& message) {
    std::size_t read = 0;
    SqliteStatement rows(connection, "SELECT cellId, cellName FROM cells WHERE layoutId = ? ORDER BY cellId;");
    if (!rows.ok() || !rows.bind(1, layoutId)) {
        message = sqliteErrorText(connection);
        return false;
    }
    int rc = SQLITE_ROW;
    while ((rc = rows.step()) == SQLITE_ROW) {
        DisplayCell cell;
        cell.name = rows.text(1);
        cell.visible = true;
        cell.locked = false;
        cell.syncState = ShapeSyncState::Synced;
        // The document reads an empty name as the default cell; a sidecar
        // cell without a name is refused instead of silently renamed.
        if (cell.name.empty() || !document.addCell(cell)) {
            message = "sidecar DB has duplicate or invalid cell: " + cell.name;
            return false;
        }
        ++read;
    }
    // The loop ends on any code other than a row, so an interrupted or failed read has to be told
    // from the real end here; otherwise a partial list of cells would pass for the whole layout.
    if (rc != SQLITE_DONE) {
        message = sqliteErrorText(connection);
        return false;
    }
    if (read == 0) {
        message = "sidecar DB has no cells";
        return false;
    }
    return true;
}

// Both cell names come through inner joins, so an instance whose parent or target cell has no row
// is not returned. A layout without instances is a success, unlike one without cells.
bool readSidecarInstances(sqlite3* connection, std::int64_t layoutId, DisplayDocument& document, std::string& message) {
    SqliteStatement rows(connection,
                         "SELECT i.instanceId, pc.cellName, tc.cellName, i.m11, i.m12, i.m21, i.m22, i.dxPm, i.dyPm, "
                         "i.arrayColumns, i.arrayRows, i.arrayDxPm, i.arrayDyPm FROM instances i JOIN cells pc ON "
                         "pc.cellId = i.parentCellId JOIN cells tc ON tc.cellId = i.targetCellId WHERE i.layoutId = ? "
                         "ORDER BY i.instanceId;");
    if (!rows.ok() || !rows.bind(1, layoutId)) {
        message = sqliteErrorText(connection);
        return false;
    }
    // Brings an array count to at least 1: NULL, 0 and -3 all give 1, while 4 stays 4. A plain
    // instance thus reads as a 1 by 1 array.
    const auto count = [&rows](int column) {
        const std::int64_t v = rows.isNull(column) ? 1 : rows.int64(column);
        return v < 2 ? std::int64_t{1} : v;
    };
    int rc = SQLITE_ROW;
    while ((rc = rows.step()) == SQLITE_ROW) {
        DisplayInstance instance;
        const std::int64_t id = rows.int64(0);
        instance.id = static_cast<std::uint64_t>(id);
        instance.parentCellName = rows.text(1);
        instance.targetCellName = rows.text(2);
        instance.m11 = rows.real(3);
        instance.m12 = rows.real(4);
        instance.m21 = rows.real(5);
        instance.m22 = rows.real(6);
        // The table holds integers; a double keeps them exact up to a magnitude of 2^53.
        instance.dxPm = static_cast<double>(rows.int64(7));
        instance.dyPm = static_cast<double>(rows.int64(8));
        instance.arrayColumns = count(9);
        instance.arrayRows = count(10);
        instance.arrayDxPm = rows.isNull(11) ? 0 : rows.int64(11);
        instance.arrayDyPm = rows.isNull(12) ? 0 : rows.int64(12);
        instance.visible = true;
        instance.locked = false;
        instance.syncState = ShapeSyncState::Synced;
        if (!document.addInstance(instance)) {
            message = "sidecar DB has invalid instance: " + std::to_string(id);
            return false;
        }
    }
    if (rc != SQLITE_DONE) {
        message = sqliteErrorText(connection);
        return false;
    }
    return true;
}

bool chooseSidecarTopCell(sqlite3* connection, std::int64_t layoutId, const SidecarOpenReport& report,
                          DisplayDocument& document, std::string& message) {
    SqliteStatement rows(connection,
                         "SELECT cellName FROM cells WHERE layoutId = ? AND isTop != 0 ORDER BY cellId;");
    if (!rows.ok() || !rows.bind(1, layoutId)) {
        message = sqliteErrorText(connection);
        return false;
    }
    std::vector<std::string> candidates;
    int rc = SQLITE_ROW;
    while ((rc = rows.step()) == SQLITE_ROW) candidates.push_back(rows.text(0));
    if (rc != SQLITE_DONE) {
        message = sqliteErrorText(connection);
        return false;
    }
    // The report's name is a fallback only: one cell marked top is enough to keep it out of the
    // candidates. With neither, the document is asked to choose from an empty list.
    if (candidates.empty() && !report.topCellName.empty()) candidates.push_back(report.topCellName);
    if (!document.chooseTopCell(candidates)) {
        message = "sidecar DB top cell is missing: " + report.topCellName;
        return false;
    }
    return true;
}

// Column positions are a contract with localShapeOf, which reads by index 0 to 13; a column added
// before the geometry would shift the ones after it.
std::string localShapesSql(bool hasGeometryTable, bool cellsLeft, const char* extraColumns) {
    std::string sql =
        "SELECT s.shapeId, c.cellName, s.layer, s.datatype, s.klayoutShapeRef, s.bboxMinX, s.bboxMinY, s.bboxMaxX, "
        "s.bboxMaxY, a.dose, a.extra, a.orgID, a.groupID, ";
    // Either branch yields exactly one column, so the geometry text is at index 13 with or without
    // the table. Only references beginning with 'sidecar-edit:' bring their text along; the
    // others, and edits without a geometry row, give an empty string.
    sql += hasGeometryTable
               ? "CASE WHEN s.klayoutShapeRef LIKE 'sidecar-edit:%' THEN COALESCE(sg.geometryWkt, '') ELSE '' END"
               : "''";
    // The text must bring its own leading comma; its first column is then index 14.
    sql += extraColumns;
    sql += cellsLeft ? " FROM local_shapes s LEFT JOIN cells c ON c.cellId = s.cellId "
                     : " FROM local_shapes s JOIN cells c ON c.cellId = s.cellId ";
    sql += "LEFT JOIN shape_attrs a ON a.shapeId = s.shapeId ";
    if (hasGeometryTable) sql += "LEFT JOIN shape_geometry sg ON sg.shapeId = s.shapeId ";
    // The layout's shapes are read in the table's own (shape id) order: by
    // the layout's index they would be sorted again, a million rows at a time.
    sql += "WHERE +s.layoutId = ? ORDER BY s.shapeId;";
    return sql;
}

// The row must come from a statement built by localShapesSql and be standing on a result. Text,
// bounds and attributes are copied into the record.
DisplayShapeId localShapeOf(const SqliteStatement& row, const SharedText& topCellName,
                            std::optional<DisplayShapeGeometry>& geometry) {
    // The same few texts for every shape of every projection.
    static const SharedText sidecarSource("sidecar");
    static const SharedText localShapesTable("local_shapes");
    const std::int64_t shapeId = row.int64(0);
    const std::int64_t layer = row.int64(2);
    const std::int64_t datatype = row.int64(3);
    DisplayShapeId shape;
    shape.displayId = static_cast<std::uint64_t>(shapeId);
    shape.source = sidecarSource;
    shape.layer = static_cast<std::int32_t>(layer);
    shape.datatype = static_cast<std::int32_t>(datatype);
    shape.canvasDatatype = static_cast<std::int32_t>(datatype);
    shape.cellName = row.text(1);
    shape.dbRowId = shapeId;
    shape.binding.layer = static_cast<std::uint8_t>(layer);
    shape.binding.shapeId = shapeId;
    shape.binding.rowId = shapeId;
    shape.binding.sourceLayer = static_cast<std::int32_t>(layer);
    shape.binding.sourceDataType = static_cast<std::int32_t>(datatype);
    // Source cell, layer and datatype start as the shape's own, and a shape that gets no
    // occurrence keeps them.
    shape.binding.sourceCellName = shape.cellName;
    shape.binding.shapeRef = row.text(4);
    shape.binding.topCellName = topCellName;
    shape.binding.tableName = localShapesTable;
    // Missing bounds become an inverted box: four NULLs give a minimum of (1, 1) and a maximum of
    // (0, 0), which cannot be mistaken for a real point at the origin.
    shape.minX = row.isNull(5) ? 1 : row.int64(5);
    shape.minY = row.isNull(6) ? 1 : row.int64(6);
    shape.maxX = row.isNull(7) ? 0 : row.int64(7);
    shape.maxY = row.isNull(8) ? 0 : row.int64(8);
    shape.syncState = ShapeSyncState::Synced;
    // The attributes are NULL also when the shape has no shape_attrs row, because that table is
    // left joined; dose then reads 0 and both ids -1.
    shape.dose = row.isNull(9) ? 0.0 : row.real(9);
    shape.extra = row.text(10);
    shape.orgID = row.isNull(11) ? -1 : row.int64(11);
    shape.groupID = row.isNull(12) ? -1 : row.int64(12);

    // Cleared first, so a caller reusing one optional across rows never sees the previous shape's
    // geometry.
    geometry.reset();
    const std::string wkt = row.text(13);
    DisplayShapeGeometry parsed;
    // Text that does not parse leaves the geometry empty and reports nothing; the shape itself is
    // still returned.
    if (!wkt.empty() && parseWktToDisplayGeometry(shape.displayId, wkt, parsed)) geometry = std::move(parsed);
    return shape;
}

namespace {

// A shape is named, and bound, by its first occurrence.
void takeFirstOccurrence(DisplayShapeId& shape, const SourceOccurrence& first) {
    // The cell name, canvasDatatype and binding.layer keep the row's values. A shape stored as
    // layer 5, datatype 0 whose first occurrence says 7 and 2 ends with layer 7 and datatype 2,
    // but canvasDatatype 0 and binding.layer 5.
    shape.layer = first.layer;
    shape.datatype = first.datatype;
    shape.instancePath = first.instancePath;
    shape.binding.sourceCellName = first.sourceCellName;
    shape.binding.sourceLayer = first.layer;
    shape.binding.sourceDataType = first.datatype;
    shape.binding.instancePath = first.instancePath;
}

}  // namespace

// Call it in the order the occurrences should have, because the first call decides the shape's
// layer, datatype and path; later calls only append.
void addSourceOccurrence(DisplayShapeId& shape, SourceOccurrence occurrence) {
    // Filled in before the first occurrence is taken, so that the binding receives the shape's
    // cell and not an empty name.
    if (occurrence.sourceCellName.empty()) occurrence.sourceCellName = shape.cellName;
    if (shape.occurrences.empty()) takeFirstOccurrence(shape, occurrence);
    shape.occurrences.push_back(std::move(occurrence));
}

// Empty cell names are filled in before the front occurrence is taken, which gives the same record
// as adding them singly. A shape without occurrences is left as it was.
void completeSourceOccurrences(DisplayShapeId& shape) {
    for (SourceOccurrence& occurrence : shape.occurrences.edit()) {
        if (occurrence.sourceCellName.empty()) occurrence.sourceCellName = shape.cellName;
    }
    if (!shape.occurrences.empty()) takeFirstOccurrence(shape, shape.occurrences.front());
}
