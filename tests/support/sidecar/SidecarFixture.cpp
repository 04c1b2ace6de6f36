/*
 * Turns a layout described in memory into a database for tests, and a database back into text that
 * can be compared. The builders make layouts; expandOccurrences flattens one from its top cell
 * into a list of placed shapes. writeGraphDatabase passes that single list to the three table
 * writers, so row ids, local shape ids and instance paths agree between the shape tables, the
 * hierarchy tables and the sidecar. The sidecar comes last because it reads GDSShapeSources.
 * SQLite errors surface as std::runtime_error, while dumpTables works on any open connection.
 */
#include "SidecarFixture.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>

#include "db/TvDBUtils.h"
#include "sidecar/SidecarSchema.h"
#include "spatialite/SpatialiteFixture.h"

namespace tvtest {

namespace {

// Corners run counterclockwise from the lower left, and the ring stays open: polygonWkt adds the
// closing point.
std::vector<ShapePoint> square(std::int64_t x, std::int64_t y, std::int64_t size) {
    return {{x, y}, {x + size, y}, {x + size, y + size}, {x, y + size}};
}

// Owns one prepared statement that is used again for each row: the binds chain, and run executes
// and clears them.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) {
            // A constructor that throws gets no destructor call, so the handle is released here;
            // finalizing null does nothing.
            sqlite3_finalize(statement_);
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
        }
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // A plain int argument would be ambiguous between this overload and the double one, which is
    // why callers wrap such values in std::int64_t{...}.
    Statement& bind(int index, std::int64_t value) {
        check(sqlite3_bind_int64(statement_, index, value));
        return *this;
    }
    Statement& bind(int index, double value) {
        check(sqlite3_bind_double(statement_, index, value));
        return *this;
    }
    Statement& bind(int index, const std::string& value) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as the result of
        // childPath may die before run.
        check(sqlite3_bind_text(statement_, index, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // Accepts only a statement that finishes without a row. Clearing the bindings means a
    // parameter forgotten for the next row is stored as NULL instead of silently keeping the
    // previous row's value.
    void run() {
        if (sqlite3_step(statement_) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

void exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // The message is copied before the buffer it may come from is freed. Only the first 120
        // characters of the SQL are quoted, as some callers pass long scripts.
        const std::string message = error != nullptr ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        throw std::runtime_error(sql.substr(0, 120) + ": " + message);
    }
}

// Repeats the first point at the end, as WKT requires: the unit square at the origin becomes
// "POLYGON((0 0, 1 0, 1 1, 0 1, 0 0))". The ring must not be empty, since front() is read
// unconditionally.
std::string polygonWkt(const std::vector<ShapePoint>& ring) {
    std::string wkt = "POLYGON((";
    for (const ShapePoint& p : ring) wkt += std::to_string(p.x) + " " + std::to_string(p.y) + ", ";
    wkt += std::to_string(ring.front().x) + " " + std::to_string(ring.front().y) + "))";
    return wkt;
}

// The result refers into the layout, which must outlive it. A reference to a cell that is not
// listed ends here with an exception.
const GraphCell& cellNamed(const GraphLayout& layout, const std::string& name) {
    for (const GraphCell& cell : layout.cells) {
        if (cell.name == name) return cell;
    }
    throw std::runtime_error("no cell " + name);
}

std::string tableFor(const GraphLayout& layout, std::int32_t layer) {
    return layout.tableBase + "_Layer_" + std::to_string(layer);
}

// Local shape ids: cells in library order, polygons in order.
std::map<std::pair<std::string, std::int64_t>, std::int64_t> localShapeIds(const GraphLayout& layout) {
    // One counter runs through all cells, keyed by cell name and polygon position. In
    // hierarchyLayout TOP's square gets 1 and CHILD's two polygons get 2 and 3. writeSidecar
    // counts its shapeId in the same order, so the two loops must change together.
    std::map<std::pair<std::string, std::int64_t>, std::int64_t> ids;
    std::int64_t next = 1;
    for (const GraphCell& cell : layout.cells) {
        for (std::size_t i = 0; i < cell.polygons.size(); ++i) ids[{cell.name, static_cast<std::int64_t>(i)}] = next++;
    }
    return ids;
}

// The index is the reference's position in its parent's list. The element number appears only for
// real arrays: "TOP/CHILD[0]" for a single placement, "TOP/CHILD[0:1]" for the second element of
// an array.
std::string childPath(const std::string& parent, const GraphReference& reference, std::size_t index,
                      std::int64_t element) {
    std::string path = parent + "/" + reference.target + "[" + std::to_string(index);
    if (reference.columns * reference.rows > 1) path += ":" + std::to_string(element);
    return path + "]";
}

// Walks depth first, a cell's own polygons before its references, adding up translations. nextRow
// is shared by the whole recursion, so each table's rows count from 1 in visiting order. Expanding
// hierarchyLayout from TOP gives layer 1 the rows 1 (TOP), 2 and 3 (CHILD twice) and layer 2 the
// rows 1 and 2. A cell that refers back to itself would never end.
void expand(const GraphLayout& layout, const std::map<std::pair<std::string, std::int64_t>, std::int64_t>& ids,
            std::map<std::string, std::int64_t>& nextRow, const std::string& cellName, const std::string& path,
            std::int64_t dx, std::int64_t dy, std::vector<GraphOccurrence>& out) {
    const GraphCell& cell = cellNamed(layout, cellName);
    for (std::size_t i = 0; i < cell.polygons.size(); ++i) {
        const GraphPolygon& polygon = cell.polygons[i];
        GraphOccurrence o;
        o.tableName = tableFor(layout, polygon.layer);
        o.rowId = ++nextRow[o.tableName];
        o.sourceCellName = cellName;
        o.layer = polygon.layer;
        o.datatype = polygon.datatype;
        o.instancePath = path;
        o.ordinal = static_cast<std::int64_t>(i);
        o.localShapeId = ids.at({cellName, o.ordinal});
        // A colon anywhere in the path means that some level above is an array, and such shapes
        // get display id 0. The others show their local id, even when several placements share it.
        // Cell names therefore must not contain a colon.
        o.displayId = path.find(':') == std::string::npos ? o.localShapeId : 0;
        for (const ShapePoint& p : polygon.ring) o.ring.push_back({p.x + dx, p.y + dy});
        o.dose = polygon.dose;
        out.push_back(std::move(o));
    }
    for (std::size_t j = 0; j < cell.references.size(); ++j) {
        const GraphReference& reference = cell.references[j];
        for (std::int64_t c = 0; c < reference.columns; ++c) {
            for (std::int64_t r = 0; r < reference.rows; ++r) {
                // Elements are numbered column by column: with 3 rows, column 1, row 0 is element
                // 3. writeHierarchyTables uses the same formula, which keeps its array suffixes in
                // step with these paths.
                expand(layout, ids, nextRow, reference.target, childPath(path, reference, j, c * reference.rows + r),
                       dx + reference.dxPm + c * reference.pitchXPm, dy + reference.dyPm + r * reference.pitchYPm, out);
            }
        }
    }
}

// Groups the occurrences by table, then creates, fills and registers each table in turn. The map
// holds pointers into occurrences, so that vector must not change meanwhile.
void writeShapeTables(sqlite3* db, const GraphLayout& layout, const std::vector<GraphOccurrence>& occurrences) {
    std::map<std::string, std::vector<const GraphOccurrence*>> byTable;
    for (const GraphOccurrence& o : occurrences) byTable[o.tableName].push_back(&o);
    for (const auto& [table, rows] : byTable) {
        if (createShapeTableWithBlob(db, table) != 0) throw std::runtime_error("shape table " + table);
        exec(db, "BEGIN;");
        Statement insert(db, "INSERT INTO " + table +
                                 "(id, type, dose, orgID, groupID, extra, geometry) "
                                 "VALUES(?, 'Polygon', ?, -1, -1, '', GeomFromText(?, 3857));");
        // The id is bound explicitly, so the row matches the rowId that GDSShapeSources records
        // for the same occurrence.
        for (const GraphOccurrence* o : rows) insert.bind(1, o->rowId).bind(2, o->dose).bind(3, polygonWkt(o->ring)).run();
        exec(db, "COMMIT;");
        if (recoverGeometryColumn(db, table) != 0) throw std::runtime_error("geometry column " + table);
    }
}

// Unrolls arrays: every element becomes its own GDSInstances row with its final offset. In
// hierarchyLayout the one array yields two rows, with dx 10,000,000 and 15,000,000.
// GDSShapeSources gets one row per occurrence and must be filled before writeSidecar runs.
void writeHierarchyTables(sqlite3* db, const GraphLayout& layout, const std::vector<GraphOccurrence>& occurrences) {
    exec(db,
         "CREATE TABLE IF NOT EXISTS GDSCells (name TEXT PRIMARY KEY,isTop INTEGER NOT NULL,tableBaseName TEXT,"
         "visible INTEGER NOT NULL DEFAULT 1,locked INTEGER NOT NULL DEFAULT 0);"
         "CREATE TABLE IF NOT EXISTS GDSInstances (instanceId INTEGER PRIMARY KEY,parentCellName TEXT NOT NULL,"
         "targetCellName TEXT NOT NULL,instancePath TEXT,m11 REAL, m12 REAL, m21 REAL, m22 REAL,dx REAL, dy REAL,"
         "visible INTEGER NOT NULL DEFAULT 1,locked INTEGER NOT NULL DEFAULT 0);"
         "DROP TABLE IF EXISTS GDSShapeSources;"
         "CREATE TABLE GDSShapeSources (layoutId INTEGER NOT NULL DEFAULT 1,tableName TEXT NOT NULL,rowId INTEGER NOT "
         "NULL,topCellName TEXT NOT NULL,sourceCellName TEXT NOT NULL,sourceLayer INTEGER NOT NULL,sourceDataType "
         "INTEGER NOT NULL,instancePath TEXT,sourceShapeOrdinal INTEGER NOT NULL,displayId INTEGER,PRIMARY "
         "KEY(layoutId, tableName, rowId));"
         "CREATE INDEX IF NOT EXISTS idx_GDSShapeSources_layout_top ON GDSShapeSources(layoutId, topCellName);"
         "CREATE INDEX IF NOT EXISTS idx_GDSShapeSources_sourceCell ON GDSShapeSources(sourceCellName);"
         "DELETE FROM GDSCells;DELETE FROM GDSInstances;DELETE FROM GDSShapeSources;");
    exec(db, "BEGIN;");
    Statement cell(db, "INSERT INTO GDSCells (name, isTop, tableBaseName, visible, locked) VALUES (?, ?, ?, 1, 0);");
    for (const GraphCell& c : layout.cells) {
        const bool top = c.name == layout.topCellName;
        // Only the top cell carries the table base name; the others store an empty string, not
        // NULL.
        cell.bind(1, c.name).bind(2, std::int64_t{top ? 1 : 0}).bind(3, top ? layout.tableBase : std::string()).run();
    }
    Statement instance(db,
                       "INSERT INTO GDSInstances (instanceId, parentCellName, targetCellName, instancePath, m11, m12, "
                       "m21, m22, dx, dy, visible, locked) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 0);");
    std::int64_t instanceId = 1;
    for (const GraphCell& c : layout.cells) {
        for (std::size_t j = 0; j < c.references.size(); ++j) {
            const GraphReference& reference = c.references[j];
            for (std::int64_t col = 0; col < reference.columns; ++col) {
                for (std::int64_t row = 0; row < reference.rows; ++row) {
                    // The path starts at the parent cell, not at the top, and a reference is
                    // listed once for its parent cell however often that parent is placed. The
                    // matrix is the identity, since references here only translate.
                    instance.bind(1, instanceId++)
                        .bind(2, c.name)
                        .bind(3, reference.target)
                        .bind(4, childPath(c.name, reference, j, col * reference.rows + row))
                        .bind(5, 1.0)
                        .bind(6, 0.0)
                        .bind(7, 0.0)
                        .bind(8, 1.0)
                        .bind(9, static_cast<double>(reference.dxPm + col * reference.pitchXPm))
                        .bind(10, static_cast<double>(reference.dyPm + row * reference.pitchYPm))
                        .run();
                }
            }
        }
    }
    Statement source(db,
                     "INSERT OR REPLACE INTO GDSShapeSources (layoutId, tableName, rowId, topCellName, sourceCellName, "
                     "sourceLayer, sourceDataType, instancePath, sourceShapeOrdinal, displayId) VALUES (1, ?, ?, ?, ?, "
                     "?, ?, ?, ?, ?);");
    for (const GraphOccurrence& o : occurrences) {
        source.bind(1, o.tableName)
            .bind(2, o.rowId)
            .bind(3, layout.topCellName)
            .bind(4, o.sourceCellName)
            .bind(5, std::int64_t{o.layer})
            .bind(6, std::int64_t{o.datatype})
            .bind(7, o.instancePath)
            .bind(8, o.ordinal)
            .bind(9, o.displayId)
            .run();
    }
    exec(db, "COMMIT;");
}

// Stores the hierarchy in compact form: cells, references and local shapes once each, and
// source_map for the placed occurrences. Everything after the schema and the clearing is one
// transaction.
void writeSidecar(sqlite3* db, const GraphLayout& layout, const std::vector<GraphOccurrence>& occurrences) {
    const SidecarSchemaResult schema = createSidecarSchema(db);
    if (schema.code != 0) throw std::runtime_error("sidecar schema: " + schema.message);
    // Rows that point to others are deleted before the rows they point to.
    exec(db,
         "DELETE FROM source_map;DELETE FROM shape_attrs;DELETE FROM local_shapes;DELETE FROM instances;"
         "DELETE FROM cells;DELETE FROM layouts;");
    exec(db, "BEGIN;");
    // createdAt takes the current time, so writing the same layout twice can differ in this
    // column.
    Statement(db,
              "INSERT INTO layouts(layoutId, layoutKind, sourcePath, sourceHash, topCellName, dbuPm, createdAt) "
              "VALUES(1, 'source', ?, ?, ?, 1000, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'));")
        .bind(1, layout.sourcePath)
        .bind(2, layout.sourceHash)
        .bind(3, layout.topCellName)
        .run();

    std::map<std::string, std::int64_t> cellIds;
    Statement cell(db, "INSERT INTO cells(cellId, layoutId, cellName, isTop) VALUES(?, 1, ?, ?);");
    for (const GraphCell& c : layout.cells) {
        // Ids follow library order from 1, taken before the name is added to the map. The map must
        // be complete before the instances are written, because a reference may target a cell
        // listed later.
        const auto id = static_cast<std::int64_t>(cellIds.size() + 1);
        cellIds[c.name] = id;
        cell.bind(1, id).bind(2, c.name).bind(3, std::int64_t{c.name == layout.topCellName ? 1 : 0}).run();
    }

    Statement instance(db,
                       "INSERT INTO instances(instanceId, layoutId, parentCellId, targetCellId, instancePath, m11, m12, "
                       "m21, m22, dxPm, dyPm, arrayColumns, arrayRows, arrayDxPm, arrayDyPm) VALUES(?, 1, ?, ?, ?, ?, "
                       "?, ?, ?, ?, ?, ?, ?, ?, ?);");
    std::int64_t instanceId = 1;
    for (const GraphCell& c : layout.cells) {
        for (std::size_t j = 0; j < c.references.size(); ++j) {
            const GraphReference& reference = c.references[j];
            // One row per reference: an array keeps its columns, rows and pitches, and its path
            // has no element number, unlike in GDSInstances.
            instance.bind(1, instanceId++)
                .bind(2, cellIds.at(c.name))
                .bind(3, cellIds.at(reference.target))
                .bind(4, c.name + "/" + reference.target + "[" + std::to_string(j) + "]")
                .bind(5, 1.0)
                .bind(6, 0.0)
                .bind(7, 0.0)
                .bind(8, 1.0)
                .bind(9, reference.dxPm)
                .bind(10, reference.dyPm)
                .bind(11, reference.columns)
                .bind(12, reference.rows)
                .bind(13, reference.pitchXPm)
                .bind(14, reference.pitchYPm)
                .run();
        }
    }

    Statement shape(db,
                    "INSERT INTO local_shapes(shapeId, layoutId, cellId, klayoutShapeRef, layer, datatype, shapeType, "
                    "bboxMinX, bboxMinY, bboxMaxX, bboxMaxY) VALUES(?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
    Statement attrs(db, "INSERT INTO shape_attrs(shapeId,dose) VALUES(?,?);");
    std::int64_t shapeId = 1;
    for (const GraphCell& c : layout.cells) {
        for (std::size_t i = 0; i < c.polygons.size(); ++i) {
            const GraphPolygon& polygon = c.polygons[i];
            // The box starts from the first point, so the ring must not be empty. It is in the
            // cell's own coordinates, without any placement: CHILD's triangle spans (0, 3,000,000)
            // to (2,000,000, 4,000,000).
            std::int64_t minX = polygon.ring.front().x;
            std::int64_t minY = polygon.ring.front().y;
            std::int64_t maxX = minX;
            std::int64_t maxY = minY;
            for (const ShapePoint& p : polygon.ring) {
                minX = std::min(minX, p.x);
                minY = std::min(minY, p.y);
                maxX = std::max(maxX, p.x);
                maxY = std::max(maxY, p.y);
            }
            shape.bind(1, shapeId)
                .bind(2, cellIds.at(c.name))
                .bind(3, c.name + ":polygon:" + std::to_string(i))
                .bind(4, std::int64_t{polygon.layer})
                .bind(5, std::int64_t{polygon.datatype})
                .bind(6, std::string("polygon"))
                .bind(7, minX)
                .bind(8, minY)
                .bind(9, maxX)
                .bind(10, maxY)
                .run();
            attrs.bind(1, shapeId).bind(2, polygon.dose).run();
            ++shapeId;
        }
    }

    Statement source(db,
                     "INSERT INTO source_map(shapeId, sourceCellName, sourceInstancePath, sourceLayer, sourceDatatype, "
                     "sourceShapeOrdinal) VALUES(?, ?, ?, ?, ?, ?);");
    // A local shape appears once per placement. CHILD's square in hierarchyLayout, shape 2, gets
    // two rows that differ only in the path, ending in [0:0] and [0:1].
    for (const GraphOccurrence& o : occurrences) {
        source.bind(1, o.localShapeId)
            .bind(2, o.sourceCellName)
            .bind(3, o.instancePath)
            .bind(4, std::int64_t{o.layer})
            .bind(5, std::int64_t{o.datatype})
            .bind(6, o.ordinal)
            .run();
    }
    // The catalog is derived from GDSShapeSources, one row per table, because a table name holds
    // exactly one layer. A layer without shapes is not listed. The SELECT fills the columns by
    // position, so its order must follow the CREATE.
    exec(db,
         "CREATE TABLE IF NOT EXISTS tv_graph_tables(tableName TEXT PRIMARY KEY,role TEXT NOT NULL,schemaVersion "
         "INTEGER NOT NULL,cellName TEXT NOT NULL,layer INTEGER NOT NULL,coordinateUnitPm INTEGER NOT NULL,generation "
         "INTEGER NOT NULL,inputContractVersion INTEGER NOT NULL);"
         "INSERT OR REPLACE INTO tv_graph_tables SELECT tableName,'source',1,topCellName,sourceLayer,1000,0,1 FROM "
         "GDSShapeSources GROUP BY tableName,topCellName,sourceLayer;");
    exec(db, "COMMIT;");
}

}  // namespace

// The smallest layout with an array: one shape in TOP and two in CHILD, on two layers, CHILD
// standing in two columns.
GraphLayout hierarchyLayout() {
    GraphLayout layout;
    GraphCell top;
    top.name = "TOP";
    top.polygons.push_back({1, 0, square(0, 0, 1'000'000), 1.0});
    GraphReference array;
    array.target = "CHILD";
    array.dxPm = 10'000'000;
    array.columns = 2;
    array.rows = 1;
    array.pitchXPm = 5'000'000;
    top.references.push_back(array);
    GraphCell child;
    child.name = "CHILD";
    child.polygons.push_back({1, 0, square(0, 0, 2'000'000), 1.0});
    child.polygons.push_back({2, 0, {{0, 3'000'000}, {2'000'000, 3'000'000}, {1'000'000, 4'000'000}}, 1.0});
    layout.cells = {top, child};
    return layout;
}

// A single cell without references, its shapes in rows of 1000 at a pitch of 3,000,000, which
// leaves gaps of 1,000,000. Layers alternate by index: shape 1001 lies at (3,000,000, 3,000,000)
// on layer 2.
GraphLayout flatLayout(std::int64_t shapes, double dose) {
    GraphLayout layout;
    GraphCell top;
    top.name = "TOP";
    top.polygons.reserve(static_cast<std::size_t>(shapes));
    for (std::int64_t i = 0; i < shapes; ++i) {
        const std::int32_t layer = i % 2 == 0 ? 1 : 2;
        top.polygons.push_back({layer, 0, square((i % 1000) * 3'000'000, (i / 1000) * 3'000'000, 2'000'000), dose});
    }
    layout.cells = {top};
    return layout;
}

// Deals the local shapes out to the child cells in turn, each child placed as an array of two
// columns. With 5 shapes and 2 cells, CELL0 gets shapes 0, 2 and 4 on layers 1, 3 and 2, and CELL1
// gets 1 and 3 on layers 2 and 1. cells must be at least 1 when there are shapes, as it is the
// divisor.
GraphLayout instancedLayout(std::int64_t localShapes, std::int64_t cells) {
    GraphLayout layout;
    GraphCell top;
    top.name = "TOP";
    std::vector<GraphCell> children(static_cast<std::size_t>(cells));
    for (std::int64_t k = 0; k < cells; ++k) {
        GraphCell& child = children[static_cast<std::size_t>(k)];
        child.name = "CELL" + std::to_string(k);
        GraphReference array;
        array.target = child.name;
        // A child's grid is at most 299,000,000 wide, well inside the column pitch of 500,000,000.
        // Its height stays below the 1,000,000,000 between cells up to 33,300 shapes per cell (333
        // rows of 100); beyond that it reaches into the next cell's place.
        array.dyPm = k * 1'000'000'000;
        array.columns = 2;
        array.pitchXPm = 500'000'000;
        top.references.push_back(array);
    }
    for (std::int64_t i = 0; i < localShapes; ++i) {
        GraphCell& child = children[static_cast<std::size_t>(i % cells)];
        // The position comes from the child's own count, not from i, so each cell fills its grid
        // without holes.
        const auto n = static_cast<std::int64_t>(child.polygons.size());
        child.polygons.push_back({static_cast<std::int32_t>(1 + i % 3), 0,
                                  square((n % 100) * 3'000'000, (n / 100) * 3'000'000, 2'000'000), 1.0});
    }
    layout.cells.push_back(top);
    for (GraphCell& child : children) layout.cells.push_back(std::move(child));
    return layout;
}

// TWICE is placed by two separate references, not by an array, so the list positions 1 and 2 tell
// its occurrences apart.
GraphLayout onceTwiceLayout() {
    GraphLayout layout;
    GraphCell top;
    top.name = "TOP";
    GraphReference once;
    once.target = "ONCE";
    top.references.push_back(once);
    for (std::int64_t k = 1; k <= 2; ++k) {
        GraphReference twice;
        twice.target = "TWICE";
        twice.dxPm = k * 10'000'000;
        top.references.push_back(twice);
    }
    GraphCell onceCell;
    onceCell.name = "ONCE";
    onceCell.polygons.push_back({1, 0, square(0, 0, 1'000'000), 1.0});
    GraphCell twiceCell;
    twiceCell.name = "TWICE";
    twiceCell.polygons.push_back({1, 0, square(0, 0, 2'000'000), 1.0});
    layout.cells = {top, onceCell, twiceCell};
    return layout;
}

// The row counters start afresh on each call, so the same layout always gives the same list. A
// test can thus call this to get the rows that writeGraphDatabase stores.
std::vector<GraphOccurrence> expandOccurrences(const GraphLayout& layout) {
    std::vector<GraphOccurrence> out;
    std::map<std::string, std::int64_t> nextRow;
    expand(layout, localShapeIds(layout), nextRow, layout.topCellName, layout.topCellName, 0, 0, out);
    return out;
}

void writeGraphDatabase(const std::filesystem::path& path, const GraphLayout& layout, GraphWriteOptions options) {
    // Starts from nothing, so no table of an earlier database survives; a file that does not exist
    // is no error.
    std::filesystem::remove(path);
    const std::vector<GraphOccurrence> occurrences = expandOccurrences(layout);
    if (options.shapeTables) {
        copySpatialiteTemplate(path);
        SqliteTestConnection db(path);
        writeShapeTables(db.get(), layout, occurrences);
        writeHierarchyTables(db.get(), layout, occurrences);
        writeSidecar(db.get(), layout, occurrences);
    } else {
        // A plain SQLite file without the spatial template. GDSShapeSources and tv_graph_tables
        // still name the shape tables, although those do not exist here.
        SqliteTestConnection db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, SqliteTestConnection::Spatialite::Skip);
        writeHierarchyTables(db.get(), layout, occurrences);
        writeSidecar(db.get(), layout, occurrences);
    }
}

// Writes each table's name and rows as text in a fixed order, so two databases can be compared as
// strings. Virtual tables are left out. Values carry a type letter: integer 7 becomes "i7|", the
// text "ab" becomes "t2:ab|" and NULL becomes "n|".
std::string dumpTables(sqlite3* connection) {
    std::vector<std::string> tables;
    sqlite3_stmt* list = nullptr;
    if (sqlite3_prepare_v2(connection,
                           "SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' "
                           "ORDER BY name;",
                           -1, &list, nullptr) != SQLITE_OK) {
        sqlite3_finalize(list);
        throw std::runtime_error(std::string("dump: ") + sqlite3_errmsg(connection));
    }
    while (sqlite3_step(list) == SQLITE_ROW) {
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
    }
    sqlite3_finalize(list);

    std::ostringstream out;
    for (const std::string& table : tables) {
        out << "[" << table << "]\n";
        sqlite3_stmt* rows = nullptr;
        const std::string sql = "SELECT * FROM \"" + table + "\" ORDER BY rowid;";
        if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &rows, nullptr) != SQLITE_OK) {
            // WITHOUT ROWID tables have no rowid; take their natural order.
            sqlite3_finalize(rows);
            const std::string plain = "SELECT * FROM \"" + table + "\";";
            if (sqlite3_prepare_v2(connection, plain.c_str(), -1, &rows, nullptr) != SQLITE_OK) {
                sqlite3_finalize(rows);
                throw std::runtime_error("dump " + table + ": " + sqlite3_errmsg(connection));
            }
        }
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(rows); ++c) {
                switch (sqlite3_column_type(rows, c)) {
                    case SQLITE_INTEGER:
                        out << "i" << sqlite3_column_int64(rows, c);
                        break;
                    case SQLITE_FLOAT: {
                        const double value = sqlite3_column_double(rows, c);
                        std::uint64_t bits = 0;
                        // The bit pattern compares doubles exactly, without decimal rounding: 1.0
                        // is written as f3ff0000000000000. The stream must return to decimal
                        // afterwards, because integers and lengths share it.
                        std::memcpy(&bits, &value, sizeof bits);
                        out << "f" << std::hex << bits << std::dec;
                        break;
                    }
                    case SQLITE_NULL:
                        out << "n";
                        break;
                    default: {
                        const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(rows, c));
                        const int size = sqlite3_column_bytes(rows, c);
                        // The length in front keeps a value that contains "|" or a line break from
                        // being mistaken for several values. For an empty value the loop does not
                        // touch the pointer, which may be null.
                        out << (sqlite3_column_type(rows, c) == SQLITE_TEXT ? "t" : "b") << size << ":";
                        for (int i = 0; i < size; ++i) out << static_cast<char>(bytes[i]);
                    }
                }
                out << "|";
            }
            out << "\n";
        }
        sqlite3_finalize(rows);
        // The loop also ends on an error, which must not pass for the end of the table. The
        // statement is finalized first so that throwing does not leak it.
        if (rc != SQLITE_DONE) throw std::runtime_error("dump " + table + ": " + sqlite3_errmsg(connection));
    }
    return out.str();
}

}  // namespace tvtest
