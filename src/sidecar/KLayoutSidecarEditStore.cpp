/*
 * Writes the difference between two document snapshots into the SQLite sidecar tables inside one
 * savepoint, and can check the written rows against a snapshot. stage() opens the savepoint and
 * keeps both snapshots, the staged ids and a copy of the other rows; verify() compares these with
 * the database; commit() or rollback() ends the edit and clears that state. A store takes one edit
 * at a time, as stage() refuses while inEdit_ is set. Stored shapes get attribute changes only,
 * new shapes get their full set of rows, and removing a persisted shape is refused.
 */
#include "sidecar/KLayoutSidecarEditStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "db/SqlNames.h"
#include "display_model/GeometryDecoding.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "utils/CuttingInputContract.h"
#include "utils/SqliteStatement.h"
#include "utils/StringVectorEquals.h"

// Message of the stage failure for a removed persisted shape; persist() hands it on to its caller.
// The bytes are read as UTF-8.
const char* const kPersistedShapeRemovalRefused = "持久图形删除暂不可用，请保留原图形后重试";

namespace {

EditStoreResult result(std::int32_t code) { return {code, QString()}; }

// The layer limit also matters to insertShape(), which narrows the layer to a signed byte: 127
// stays 127, while 128 or more would turn negative.
bool isPersisted(const DisplayShapeId& shape) {
    return shape.binding.layer < 128 && shape.binding.shapeId >= 0 && shape.binding.rowId >= 0;
}

// The binding's row id wins, with dbRowId as the fallback. The result can be negative when the
// shape has neither, so callers must allow for that.
std::int64_t shapeKey(const DisplayShapeId& shape) {
    return shape.binding.rowId >= 0 ? shape.binding.rowId : shape.dbRowId;
}

// Exact comparison: a NaN dose always differs.
bool attributesDiffer(const DisplayShapeId& a, const DisplayShapeId& b) {
    return a.dose != b.dose || a.extra != b.extra || a.orgID != b.orgID || a.groupID != b.groupID;
}

// Snapshots list shapes and geometries in display-id order (as a document
// takes them). A list out of that order makes shapes look missing, which
// fails the stage or the verify; it never writes the wrong row.
template <typename Record>
const Record* findById(const std::vector<Record>& records, std::uint64_t displayId) {
    // lower_bound stops at the first id that is not smaller, so equality is tested afterwards:
    // among ids 2, 5 and 9, a search for 6 stops at 9 and yields null. The pointer reaches into
    // the snapshot's own vector and lasts only as long as that stays unchanged.
    const auto it = std::lower_bound(records.begin(), records.end(), displayId,
                                     [](const Record& r, std::uint64_t id) { return r.displayId < id; });
    return it != records.end() && it->displayId == displayId ? &*it : nullptr;
}

const DisplayShapeId* findShape(const DisplayDocumentSnapshot& snapshot, std::uint64_t displayId) {
    return findById(snapshot.shapes, displayId);
}

const DisplayShapeGeometry* findGeometry(const DisplayDocumentSnapshot& snapshot, std::uint64_t displayId) {
    return findById(snapshot.geometries, displayId);
}

// The four sidecar shape tables, each read whole, in table-name order.
const std::map<std::string, std::string>& wholeTableStatements() {
    // shapeId must stay the first column of each statement, because captureUntouchedRows() reads
    // column 0 to decide whether a row is staged. The keys double as table names in verify().
    static const std::map<std::string, std::string> statements = {
        {"local_shapes",
         "SELECT shapeId,layoutId,cellId,klayoutShapeRef,layer,datatype,shapeType,bboxMinX,bboxMinY,bboxMaxX,bboxMaxY "
         "FROM local_shapes;"},
        {"shape_attrs", "SELECT shapeId,dose,extra,orgID,groupID FROM shape_attrs;"},
        {"shape_geometry", "SELECT shapeId,geometryWkt FROM shape_geometry;"},
        {"source_map",
         "SELECT shapeId,sourceCellName,sourceInstancePath,sourceLayer,sourceDatatype,sourceShapeOrdinal FROM "
         "source_map;"},
    };
    return statements;
}

// Column count, then per column its SQLite type byte and its value: 8 zero
// bytes for NULL, the length 8 and the bits for numbers, the byte length and
// the bytes for text and blobs.
std::string serializeRow(sqlite3_stmt* row) {
    // Type bytes and lengths keep different rows from giving the same bytes: "ab","c" differs from
    // "a","bc", NULL differs from empty text, and integer 1 differs from 1.0.
    std::string bytes;
    const int columns = sqlite3_column_count(row);
    appendBigEndian64(bytes, static_cast<std::uint64_t>(columns));
    for (int c = 0; c < columns; ++c) {
        const int type = sqlite3_column_type(row, c);
        bytes.push_back(static_cast<char>(type));
        switch (type) {
            case SQLITE_NULL:
                appendBigEndian64(bytes, 0);
                break;
            case SQLITE_INTEGER:
                appendBigEndian64(bytes, 8);
                appendBigEndian64(bytes, static_cast<std::uint64_t>(sqlite3_column_int64(row, c)));
                break;
            case SQLITE_FLOAT: {
                const double value = sqlite3_column_double(row, c);
                std::uint64_t bits = 0;
                // Copies the bit pattern, so doubles are compared bit by bit later: 0.0 and -0.0
                // count as different.
                std::memcpy(&bits, &value, sizeof bits);
                appendBigEndian64(bytes, 8);
                appendBigEndian64(bytes, bits);
                break;
            }
            default: {
                const void* data = sqlite3_column_blob(row, c);
                const int size = sqlite3_column_bytes(row, c);
                appendBigEndian64(bytes, static_cast<std::uint64_t>(size));
                // SQLite may return a null pointer for a value of zero length, so nothing is
                // appended then. The bytes are copied because the pointer lasts only until the
                // statement moves on.
                if (size > 0) bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(size));
            }
        }
    }
    return bytes;
}

std::string canonicalRingBytes(const std::vector<ShapePoint>& points) {
    // Two rings compare equal here when canonicalPointSequence() gives the same sequence for both.
    // The leading point count marks where the coordinates end.
    const std::vector<ShapePoint> ring = canonicalPointSequence(3, points);
    std::string bytes;
    appendBigEndian64(bytes, ring.size());
    for (const ShapePoint& p : ring) {
        appendBigEndian64(bytes, static_cast<std::uint64_t>(p.x));
        appendBigEndian64(bytes, static_cast<std::uint64_t>(p.y));
    }
    return bytes;
}

std::vector<std::string> sortedPartStrings(const DisplayShapeGeometry& geometry) {
    std::vector<std::string> strings;
    // A geometry without a part list counts as having its primary part as the single part, so it
    // can match one that lists that part explicitly.
    if (geometry.parts.empty()) {
        strings.push_back(canonicalGeometryString(geometry.primaryPart));
    } else {
        for (const DisplayGeometryPart& part : geometry.parts) strings.push_back(canonicalGeometryString(part));
    }
    // Sorting makes the order of the parts irrelevant while repeated parts still count.
    std::sort(strings.begin(), strings.end());
    return strings;
}

bool execute(sqlite3* connection, const char* sql) {
    return sqlite3_exec(connection, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

// Encodes kind, closed flag, outline and holes as one byte string, so that comparing two parts
// becomes comparing two strings. Holes are sorted first: the same holes listed in another order
// give the same string, while a missing or doubled hole changes it.
std::string canonicalGeometryString(const DisplayGeometryPart& part) {
    std::string bytes;
    appendBigEndian64(bytes, static_cast<std::uint64_t>(static_cast<std::int64_t>(part.kind)));
    bytes.push_back(part.closed ? '\1' : '\0');
    bytes += canonicalRingBytes(part.outline);
    std::vector<std::string> holes;
    holes.reserve(part.holes.size());
    for (const std::vector<ShapePoint>& hole : part.holes) holes.push_back(canonicalRingBytes(hole));
    std::sort(holes.begin(), holes.end());
    appendBigEndian64(bytes, holes.size());
    for (const std::string& hole : holes) {
        appendBigEndian64(bytes, hole.size());
        bytes += hole;
    }
    return bytes;
}

// Compares type and coordinates but not the wkt text; readBack() compares that separately where it
// matters.
bool equivalentGeometry(const DisplayShapeGeometry& a, const DisplayShapeGeometry& b) {
    return a.shapeType == b.shapeType &&
           canonicalGeometryString(a.primaryPart) == canonicalGeometryString(b.primaryPart) &&
           stringVectorEquals(sortedPartStrings(a), sortedPartStrings(b));
}

// ---------------------------------------------------------------- base

EditStoreResult KLayoutEditStore::persist(std::int64_t layoutId, const DisplayDocumentSnapshot& before,
                                          const DisplayDocumentSnapshot& after) {
    // Runs stage and commit without verify(). A caller that wants the rows checked has to call the
    // steps itself, with verify() between the two.
    const EditStoreResult staged = stage(layoutId, before, after);
    if (staged.code != EditStoreDone) {
        // The stage can fail before or after its savepoint is opened; the sidecar store's
        // rollback() handles both, since it returns at once when no edit is open.
        rollback();
        return {EditStorePersistFailed, staged.message};
    }
    if (commit().code != EditStoreDone) {
        rollback();
        return result(EditStorePersistFailed);
    }
    return result(EditStoreDone);
}

// ---------------------------------------------------------------- sidecar store

KLayoutSidecarEditStore::KLayoutSidecarEditStore(sqlite3* connection) : connection_(connection) {}

// Call this only once the savepoint is gone: inEdit_ is the store's record that one is open. A
// layoutId_ of -1 matches no layout, as stage() takes ids from 1 upwards.
void KLayoutSidecarEditStore::clearState() {
    inEdit_ = false;
    layoutId_ = -1;
    before_ = {};
    after_ = {};
    stagedShapeIds_.clear();
    untouchedRows_.clear();
}

// Collects the serialized rows of the shapes that are not staged, one sorted list per table.
// stage() takes this picture before writing and verify() takes it again; any difference means that
// a row outside the edit changed. After a false return, out may be partly filled.
bool KLayoutSidecarEditStore::captureUntouchedRows(const std::set<std::int64_t>& staged,
                                                   std::map<std::string, std::vector<std::string>>& out) {
    out.clear();
    for (const auto& [table, sql] : wholeTableStatements()) {
        SqliteStatement rows(connection_, sql);
        if (!rows.ok()) return false;
        std::vector<std::string>& list = out[table];
        int rc = SQLITE_ROW;
        while ((rc = rows.step()) == SQLITE_ROW) {
            if (staged.count(rows.int64(0)) == 0) list.push_back(serializeRow(rows.get()));
        }
        // The loop also ends on an error, so only SQLITE_DONE proves that the table was read to
        // its end.
        if (rc != SQLITE_DONE) return false;
        // SQLite promises no row order without ORDER BY, so the lists are sorted to make the two
        // captures comparable.
        std::sort(list.begin(), list.end());
    }
    return true;
}

EditStoreResult KLayoutSidecarEditStore::stage(std::int64_t layoutId, const DisplayDocumentSnapshot& before,
                                               const DisplayDocumentSnapshot& after) {
    // A second stage during an open edit would overwrite the snapshots that verify() needs, so it
    // is refused.
    if (connection_ == nullptr || layoutId < 1 || inEdit_) return result(EditStoreStageFailed);
    // Done before the savepoint is opened, so a refused removal leaves nothing to undo.
    for (const DisplayShapeId& shape : before.shapes) {
        if (isPersisted(shape) && findShape(after, shape.displayId) == nullptr) {
            return {EditStoreStageFailed, QString::fromUtf8(kPersistedShapeRemovalRefused)};
        }
    }

    // Collects the keys of shapes that were added, removed or changed in their attributes. With
    // shapes 1, 2, 3 before and 1, changed 2, 3, 4 after, the keys of 2 and 4 are staged and the
    // rows of 1 and 3 must stay identical.
    std::set<std::int64_t> staged;
    for (const DisplayShapeId& shape : before.shapes) {
        const DisplayShapeId* match = findShape(after, shape.displayId);
        if (match == nullptr || attributesDiffer(shape, *match)) staged.insert(shapeKey(shape));
    }
    for (const DisplayShapeId& shape : after.shapes) {
        if (findShape(before, shape.displayId) == nullptr) staged.insert(shapeKey(shape));
    }
    // A shape without a row id contributes -1, which names no stored row.
    staged.erase(-1);

    std::map<std::string, std::vector<std::string>> captured;
    // The capture has to come before any write, or it would record the edit itself as the
    // untouched state.
    if (!captureUntouchedRows(staged, captured)) return result(EditStoreStageFailed);
    if (!execute(connection_, "SAVEPOINT klayout_edit_save;")) return result(EditStoreStageFailed);

    // Set only once the savepoint exists, because commit() and rollback() take inEdit_ as the sign
    // that there is one to end.
    inEdit_ = true;
    layoutId_ = layoutId;
    before_ = before;
    after_ = after;
    stagedShapeIds_ = std::move(staged);
    untouchedRows_ = std::move(captured);
    // If writing fails, the edit stays open with whatever rows were written, and the caller has to
    // call rollback(), as persist() does.
    return result(writeRows() ? EditStoreDone : EditStoreStageFailed);
}

bool KLayoutSidecarEditStore::writeRows() {
    // A shape that was never persisted has no rows to remove, and persisted
    // ones were refused before the savepoint: a removal cannot be written.
    for (const DisplayShapeId& shape : before_.shapes) {
        if (findShape(after_, shape.displayId) == nullptr) return false;
    }
    for (const DisplayShapeId& shape : after_.shapes) {
        const DisplayShapeId* match = findShape(before_, shape.displayId);
        if (match == nullptr) {
            if (!insertShape(shape)) return false;
            continue;
        }
        // A Dirty shape is written even when its attributes equal those in before_. Its key is
        // then not staged, so verify() passes only if the rewritten row is identical to the
        // captured one.
        if (shape.syncState != ShapeSyncState::Dirty && !attributesDiffer(shape, *match)) continue;
        // Geometry, cell, layer and box of a stored shape are never rewritten.
        if (!isPersisted(shape) || !localRowExists(layoutId_, shapeKey(shape))) return false;
        // Either write may fail after the other has succeeded; the false return fails the stage,
        // and the savepoint lets rollback() undo both.
        if (!mirrorAttributesToGraphTables(layoutId_, shape)) return false;
        if (!writeAttributes(shape)) return false;
    }
    return true;
}

// True for exactly one row. The layout is part of the condition, so a shape id that exists only
// under another layout does not count.
bool KLayoutSidecarEditStore::localRowExists(std::int64_t layoutId, std::int64_t shapeId) {
    SqliteStatement count(connection_, "SELECT COUNT(*) FROM local_shapes WHERE layoutId = ? AND shapeId = ?;");
    return count.ok() && count.bind(1, layoutId) && count.bind(2, shapeId) && count.step() == SQLITE_ROW &&
           count.int64(0) == 1;
}

// Writes all four attributes together, changed or not. It uses the binding's row id directly, so
// callers must have checked isPersisted() first.
bool KLayoutSidecarEditStore::writeAttributes(const DisplayShapeId& shape) {
    SqliteStatement attrs(connection_,
                          "INSERT OR REPLACE INTO shape_attrs(shapeId, dose, extra, orgID, groupID) VALUES(?, ?, ?, ?, ?);");
    return attrs.ok() && attrs.bind(1, shape.binding.rowId) && attrs.bind(2, shape.dose) &&
           attrs.bind(3, shape.extra) && attrs.bind(4, shape.orgID) && attrs.bind(5, shape.groupID) &&
           attrs.step() == SQLITE_DONE;
}

// Adds the rows of a new shape under an id that the binding already carries. An id taken in this
// layout, or a cell name the layout does not have, fails the insert; no cell is created here.
bool KLayoutSidecarEditStore::insertShape(const DisplayShapeId& shape) {
    const std::int64_t id = shape.binding.rowId;
    if (!isPersisted(shape) || localRowExists(layoutId_, id)) return false;

    std::int64_t cellId = 0;
    {
        SqliteStatement cell(connection_, "SELECT cellId FROM cells WHERE layoutId = ? AND cellName = ?;");
        if (!cell.ok() || !cell.bind(1, layoutId_) || !cell.bind(2, shape.cellName) || cell.step() != SQLITE_ROW) {
            return false;
        }
        cellId = cell.int64(0);
    }
    const DisplayShapeGeometry* geometry = findGeometry(after_, shape.displayId);
    // Without geometry, or with an empty text, the shape_geometry row is left out and the other
    // rows are still written.
    const std::string wkt = geometry != nullptr ? geometry->wkt : std::string();

    {
        SqliteStatement local(connection_,
                              "INSERT INTO local_shapes(shapeId, layoutId, cellId, klayoutShapeRef, layer, datatype, "
                              "shapeType, bboxMinX, bboxMinY, bboxMaxX, bboxMaxY) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
        const std::int64_t layer = static_cast<std::int8_t>(shape.binding.layer);
        // A canvas datatype of 0 or more wins; a negative one means the source datatype is stored
        // instead.
        const std::int64_t datatype = shape.canvasDatatype >= 0 ? shape.canvasDatatype : shape.binding.sourceDataType;
        // The shape reference joins cell name and id: cell TOP and id 42 give
        // "sidecar-edit:TOP:Polygon:42". The type is stored as Polygon whatever the geometry says.
        const bool ok = local.ok() && local.bind(1, id) && local.bind(2, layoutId_) && local.bind(3, cellId) &&
                        local.bind(4, "sidecar-edit:" + shape.cellName + ":Polygon:" + std::to_string(id)) &&
                        local.bind(5, layer) && local.bind(6, datatype) && local.bind(7, std::string("Polygon")) &&
                        local.bind(8, shape.minX) && local.bind(9, shape.minY) && local.bind(10, shape.maxX) &&
                        local.bind(11, shape.maxY) && local.step() == SQLITE_DONE;
        if (!ok) return false;
    }
    if (!writeAttributes(shape)) return false;
    if (!wkt.empty()) {
        SqliteStatement geometryRow(connection_,
                                    "INSERT OR REPLACE INTO shape_geometry(shapeId, geometryWkt) VALUES(?, ?);");
        if (!geometryRow.ok() || !geometryRow.bind(1, id) || !geometryRow.bind(2, wkt) ||
            geometryRow.step() != SQLITE_DONE) {
            return false;
        }
    }

    // A local copy, so the occurrence made up below from the binding does not change the
    // snapshot's shape.
    std::vector<SourceOccurrence> occurrences = shape.occurrences.toVector();
    // Makes sure the shape gets at least one source_map row. The shape's own cell name stands in
    // when the binding names no source cell.
    if (occurrences.empty()) {
        SourceOccurrence fromBinding;
        fromBinding.sourceCellName =
            shape.binding.sourceCellName.empty() ? shape.cellName : shape.binding.sourceCellName;
        fromBinding.instancePath = shape.binding.instancePath;
        fromBinding.layer = shape.binding.sourceLayer;
        fromBinding.datatype = shape.binding.sourceDataType;
        fromBinding.sourceShapeOrdinal = shape.binding.shapeId;
        occurrences.push_back(fromBinding);
    }
    for (const SourceOccurrence& o : occurrences) {
        SqliteStatement source(connection_,
                               "INSERT INTO source_map(shapeId, sourceCellName, sourceInstancePath, sourceLayer, "
                               "sourceDatatype, sourceShapeOrdinal) VALUES(?, ?, ?, ?, ?, ?);");
        if (!source.ok() || !source.bind(1, id) || !source.bind(2, o.sourceCellName) ||
            !source.bind(3, o.instancePath) || !source.bind(4, std::int64_t{o.layer}) ||
            !source.bind(5, std::int64_t{o.datatype}) || !source.bind(6, o.sourceShapeOrdinal) ||
            source.step() != SQLITE_DONE) {
            return false;
        }
    }
    return true;
}

// Repeats the new attributes in the table row that GDSShapeSources names for this shape. Returns
// true without writing when the database has none of the graph tables, and false when the row
// cannot be determined uniquely or does not hold the values afterwards.
bool KLayoutSidecarEditStore::mirrorAttributesToGraphTables(std::int64_t layoutId, const DisplayShapeId& shape) {
    bool hasShapeSources = false;
    {
        SqliteStatement sources(connection_,
                                "SELECT 1 FROM sqlite_master WHERE type='table' AND name='GDSShapeSources';");
        if (!sources.ok()) return false;
        const int rc = sources.step();
        // Row and done are both answers here, table present or absent; any other code is an error
        // and must not be read as absent.
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
        hasShapeSources = rc == SQLITE_ROW;
    }
    if (!hasShapeSources) {
        SqliteStatement graph(connection_,
                              "SELECT 1 FROM sqlite_master WHERE type='table' AND name IN "
                              "('GDSCells','GDSInstances','tv_graph_tables') LIMIT 1;");
        // Done means that none of the three tables exists, so there is nothing to mirror. If one
        // does, the source table ought to be there too, and the edit fails rather than leave the
        // two sides different.
        return graph.ok() && graph.step() == SQLITE_DONE;
    }
    // One occurrence identifies one source row. A shape with several placements, or with none,
    // gives no single row to update.
    if (shape.occurrences.size() != 1) return false;
    const SourceOccurrence& o = shape.occurrences.front();
    const std::string topCell = shape.binding.topCellName.empty() ? shape.cellName : shape.binding.topCellName;

    std::string table;
    std::int64_t rowId = 0;
    {
        // The instance path is bound three times because an empty path and the source cell's own
        // name count as the same: for source cell A, a stored NULL, '' or 'A' matches a requested
        // '' or 'A'. Other paths must be equal.
        SqliteStatement match(connection_,
                              "SELECT tableName,rowId FROM GDSShapeSources WHERE layoutId=? AND topCellName=? AND "
                              "sourceCellName=? AND sourceLayer=? AND sourceDataType=? AND sourceShapeOrdinal=? AND "
                              "(COALESCE(instancePath,'')=? OR (COALESCE(instancePath,'')='' AND ?=sourceCellName) OR "
                              "(instancePath=sourceCellName AND ?=''));");
        if (!match.ok() || !match.bind(1, layoutId) || !match.bind(2, topCell) || !match.bind(3, o.sourceCellName) ||
            !match.bind(4, std::int64_t{o.layer}) || !match.bind(5, std::int64_t{o.datatype}) ||
            !match.bind(6, o.sourceShapeOrdinal) || !match.bind(7, o.instancePath) || !match.bind(8, o.instancePath) ||
            !match.bind(9, o.instancePath)) {
            return false;
        }
        if (match.step() != SQLITE_ROW) return false;
        table = match.text(0);
        rowId = match.int64(1);
        // A second match would leave open which row is meant, so the lookup must end after the
        // first.
        if (match.step() != SQLITE_DONE) return false;
    }
    // A table name cannot be bound as a parameter, so the stored name has to pass as an identifier
    // and be quoted before it goes into the statement text.
    if (rowId <= 0 || !isValidSqlIdentifier(table)) return false;

    {
        SqliteStatement update(connection_, "UPDATE " + quoteSqlIdentifier(table) +
                                                " SET dose=?,extra=?,orgID=?,groupID=? WHERE id=?;");
        // An UPDATE that finds no row still ends with SQLITE_DONE; the change count is what shows
        // that the row with this id exists.
        if (!update.ok() || !update.bind(1, shape.dose) || !update.bind(2, shape.extra) ||
            !update.bind(3, shape.orgID) || !update.bind(4, shape.groupID) || !update.bind(5, rowId) ||
            update.step() != SQLITE_DONE || sqlite3_changes(connection_) != 1) {
            return false;
        }
    }
    SqliteStatement check(connection_, "SELECT dose,extra,orgID,groupID FROM " + quoteSqlIdentifier(table) +
                                           " WHERE id=?;");
    if (!check.ok() || !check.bind(1, rowId) || check.step() != SQLITE_ROW) return false;
    // Reads the values back as stored. NULL is tested apart because SQLite would hand it out as 0;
    // a NaN dose, which SQLite stores as NULL, fails here as well.
    const bool same = !check.isNull(0) && check.real(0) == shape.dose && !check.isNull(1) &&
                      check.text(1) == shape.extra && !check.isNull(2) && check.int64(2) == shape.orgID &&
                      !check.isNull(3) && check.int64(3) == shape.groupID;
    return same && check.step() == SQLITE_DONE;
}

// Works only between stage() and commit() or rollback(), since both clear the state it compares
// with. It checks against the snapshot passed in, not the one kept by stage(), and leaves the
// savepoint open whatever the result.
EditStoreResult KLayoutSidecarEditStore::verify(std::int64_t layoutId, const DisplayDocumentSnapshot& after) {
    if (connection_ == nullptr || !inEdit_ || layoutId != layoutId_) return result(EditStoreNoMatchingEdit);

    for (const DisplayShapeId& shape : before_.shapes) {
        if (findShape(after, shape.displayId) != nullptr) continue;
        // Without any row id there is no key to look up, so the absence of rows cannot be shown
        // and counts as a difference.
        if (shape.binding.rowId < 0 && shape.dbRowId < 0) return result(EditStoreVerifyDifference);
        for (const auto& [table, sql] : wholeTableStatements()) {
            std::int64_t count = -1;
            SqliteStatement rows(connection_, "SELECT COUNT(*) FROM " + table + " WHERE shapeId = ?;");
            if (!rows.ok() || !rows.bind(1, shapeKey(shape)) || rows.step() != SQLITE_ROW) {
                return result(EditStoreVerifyDifference);
            }
            count = rows.int64(0);
            // A shape missing from the snapshot must have left no row in any of the four tables.
            if (count != 0) return result(EditStoreVerifyDifference);
        }
    }

    std::map<std::string, std::vector<std::string>> again;
    // Also catches rows added or deleted under ids that were not staged, because the complete
    // lists are compared.
    if (!captureUntouchedRows(stagedShapeIds_, again) || again != untouchedRows_) {
        return result(EditStoreVerifyDifference);
    }

    // Checks each shape of the snapshot, not only the staged ones, so a stored shape that never
    // matched its rows fails too.
    for (const DisplayShapeId& shape : after.shapes) {
        if (!readBack(shape, after)) return result(EditStoreVerifyDifference);
    }
    return result(EditStoreDone);
}

// Compares one shape with its stored rows in turn: local row, attributes, source occurrences,
// geometry. The first mismatch or database error returns false, so the caller cannot tell the two
// apart.
bool KLayoutSidecarEditStore::readBack(const DisplayShapeId& shape, const DisplayDocumentSnapshot& after) {
    // The sidecar belongs to a GDS import, whose doses lie on the GDS scale:
    // a shape above 100 is as valid as the reader and the cut take it.
    if (shape.source != "sidecar" || !isPersisted(shape) || shape.occurrences.empty() ||
        !isValidDoseValue(shape.dose, true)) {
        return false;
    }
    const std::int64_t id = shapeKey(shape);
    if (!localRowExists(layoutId_, id)) return false;

    {
        // An absent orgID or groupID is read as -1 and matches a shape that carries -1, unlike in
        // the graph tables, where NULL counts as a mismatch.
        SqliteStatement attrs(connection_,
                              "SELECT dose, extra, COALESCE(orgID,-1), COALESCE(groupID,-1) FROM shape_attrs WHERE "
                              "shapeId = ?;");
        if (!attrs.ok() || !attrs.bind(1, id) || attrs.step() != SQLITE_ROW) return false;
        // The dose must come back exactly equal, with no tolerance.
        if (attrs.isNull(0) || attrs.real(0) != shape.dose || attrs.text(1) != shape.extra ||
            attrs.int64(2) != shape.orgID || attrs.int64(3) != shape.groupID) {
            return false;
        }
        if (attrs.step() != SQLITE_DONE) return false;
    }
    {
        // One source_map row per occurrence, in any order: a shape of a cell
        // placed through an array has one occurrence per placement.
        using SourceRow = std::tuple<std::string, std::string, std::int64_t, std::int64_t, std::int64_t>;
        std::vector<SourceRow> expected;
        expected.reserve(shape.occurrences.size());
        for (const SourceOccurrence& o : shape.occurrences) {
            expected.emplace_back(o.sourceCellName, o.instancePath, o.layer, o.datatype, o.sourceShapeOrdinal);
        }
        SqliteStatement source(connection_,
                               "SELECT sourceCellName, sourceInstancePath, sourceLayer, sourceDatatype, "
                               "sourceShapeOrdinal FROM source_map WHERE shapeId = ?;");
        if (!source.ok() || !source.bind(1, id)) return false;
        std::vector<SourceRow> stored;
        int rc = SQLITE_ROW;
        while ((rc = source.step()) == SQLITE_ROW) {
            // Stops at the first surplus row instead of reading on. Too few rows show up in the
            // comparison below.
            if (stored.size() == expected.size()) return false;
            stored.emplace_back(source.text(0), source.text(1), source.int64(2), source.int64(3), source.int64(4));
        }
        if (rc != SQLITE_DONE) return false;
        // Sorting both lists makes the order irrelevant but keeps duplicates: two equal
        // occurrences need two equal rows.
        std::sort(expected.begin(), expected.end());
        std::sort(stored.begin(), stored.end());
        if (stored != expected) return false;
    }

    SqliteStatement stored(connection_, "SELECT geometryWkt FROM shape_geometry WHERE shapeId = ?;");
    if (!stored.ok() || !stored.bind(1, id)) return false;
    const int rc = stored.step();
    const DisplayShapeGeometry* afterGeometry = findGeometry(after, shape.displayId);
    if (rc == SQLITE_ROW) {
        const std::string text = stored.text(0);
        if (afterGeometry == nullptr) return false;
        // The texts are compared only if the snapshot has one. The stored text is parsed and
        // compared as geometry in either case.
        if (!afterGeometry->wkt.empty() && text != afterGeometry->wkt) return false;
        DisplayShapeGeometry parsed;
        if (text.empty() || !parseWktToDisplayGeometry(shape.displayId, text, parsed)) return false;
        if (!equivalentGeometry(parsed, *afterGeometry)) return false;
        // A second geometry row for the same shape fails the check.
        return stored.step() == SQLITE_DONE;
    }
    if (rc != SQLITE_DONE) return false;
    // No geometry row was found. That is accepted only for a shape that was there before the edit;
    // a new one must have its row.
    if (findShape(before_, shape.displayId) == nullptr) return false;
    const DisplayShapeGeometry* beforeGeometry = findGeometry(before_, shape.displayId);
    // For such a shape the geometry must be the same on both sides of the edit: missing in both,
    // or equal in text and coordinates.
    if (beforeGeometry == nullptr) return afterGeometry == nullptr;
    return afterGeometry != nullptr && afterGeometry->wkt == beforeGeometry->wkt &&
           equivalentGeometry(*afterGeometry, *beforeGeometry);
}

// Releasing an outermost savepoint commits it. Inside a transaction the caller has opened, the
// changes only join that transaction, whose own end then decides. On failure the state is kept, so
// rollback() can still undo the edit.
EditStoreResult KLayoutSidecarEditStore::commit() {
    if (connection_ == nullptr || !inEdit_) return result(EditStoreCommitFailed);
    if (!execute(connection_, "RELEASE klayout_edit_save;")) return result(EditStoreCommitFailed);
    clearState();
    return result(EditStoreDone);
}

// Without an open edit this succeeds and does nothing, so it can follow any failure. ROLLBACK TO
// undoes the changes but leaves the savepoint in place, which is why RELEASE follows. If either
// fails, inEdit_ stays set and further stages are refused.
EditStoreResult KLayoutSidecarEditStore::rollback() {
    if (!inEdit_) return result(EditStoreDone);
    // Releasing after a failed ROLLBACK TO would commit the half-written
    // edit, so the savepoint then stays for the connection's owner to drop.
    if (!execute(connection_, "ROLLBACK TO klayout_edit_save;") ||
        !execute(connection_, "RELEASE klayout_edit_save;")) {
        return result(EditStoreRollbackFailed);
    }
    clearState();
    return result(EditStoreDone);
}
