// The hierarchy reads of a GDS import (GDSCells, GDSInstances,
// GDSShapeSources) and the property reads and updates of the store's table.

#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "db/TvDBUtils.h"
#include "display/GeometryStoreSql.h"
#include "display/SqliteGeometryStore.h"
#include "utils/BaselineProfiler.h"
#include "utils/SqlIdentifier.h"

using namespace geometry_store;

namespace {

// Pairs a failing status with a count, zero unless given. The batch update passes one to say how
// many rows it had changed before it stopped.
GeometryStoreResult failed(GeometryStoreStatus status, std::int64_t count = 0) { return {status, count}; }

// The ranges a mapping must meet before its row id reaches a statement: layer 127 passes and 128
// does not, while shape id 0 and row id 0 are both accepted.
bool validMapping(const ShapeRowBinding& mapping) {
    return mapping.layer <= 127 && mapping.shapeId >= 0 && mapping.rowId >= 0;
}

// Steps the statement to the end, one row per call of read; out gets the rows
// only when stepping ended in DONE.
template <typename Row, typename Read>
GeometryStoreResult readHierarchyRows(sqlite3* db, const std::string& sql, std::vector<Row>& out, Read read) {
    SqliteStatement statement(db, sql);
    if (!statement.ok()) return failed(GeometryStoreStatus::PrepareFailed);
    // Rows gather in a local vector, so a step that fails halfway leaves the caller's vector
    // without a partial result.
    std::vector<Row> rows;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) rows.push_back(read(statement.get()));
    // The loop ends on whatever is not a row. DONE means the result was read to its end; a busy
    // database or an error lands here and discards the rows gathered so far.
    if (rc != SQLITE_DONE) return failed(GeometryStoreStatus::StepFailed);
    out = std::move(rows);
    return {GeometryStoreStatus::Ok, static_cast<std::int64_t>(out.size())};
}

// Reads four neighbouring columns in the order dose, extra, orgID, groupID, starting at first. The
// single-row query passes 0; the list query passes 1 because its column 0 holds the id. A
// statement that feeds this function must keep that order.
GeometryStoreProperties readProperties(sqlite3_stmt* statement, int first) {
    GeometryStoreProperties properties;
    properties.dose = sqlite3_column_double(statement, first);
    properties.extra = columnText(statement, first + 1);
    properties.orgID = sqlite3_column_int64(statement, first + 2);
    properties.groupID = sqlite3_column_int64(statement, first + 3);
    return properties;
}

}  // namespace

// Clears out before the first check, so a failure leaves it empty and not holding the cells of an
// earlier call. A missing GDSCells table gives NotFound, while a table without rows gives Ok with
// a count of 0.
GeometryStoreResult SqliteGeometryStore::loadCells(std::vector<GeometryStoreCellRow>& out) {
    out.clear();
    if (db_ == nullptr) return failed(GeometryStoreStatus::NoDatabase);
    if (!tableExists(db_, "GDSCells")) return failed(GeometryStoreStatus::NotFound);
    // Sorting by isTop descending puts the top cells ahead of the others, with names in order
    // inside both groups. The lambda reads columns by position, so a change to the SELECT list
    // must be matched by the indexes below.
    return readHierarchyRows(db_,
                             "SELECT name, isTop, tableBaseName, visible, locked FROM GDSCells ORDER BY isTop DESC, "
                             "name;",
                             out, [](sqlite3_stmt* statement) {
                                 GeometryStoreCellRow row;
                                 row.name = columnText(statement, 0);
                                 row.isTop = sqlite3_column_int64(statement, 1) != 0;
                                 row.tableBaseName = columnText(statement, 2);
                                 row.visible = sqlite3_column_int64(statement, 3) != 0;
                                 row.locked = sqlite3_column_int64(statement, 4) != 0;
                                 return row;
                             });
}

// Follows the same path as loadCells: clear, check the database and the table, then read. Ordering
// by instanceId makes the result independent of how the rows are stored.
GeometryStoreResult SqliteGeometryStore::loadInstances(std::vector<GeometryStoreInstanceRow>& out) {
    out.clear();
    if (db_ == nullptr) return failed(GeometryStoreStatus::NoDatabase);
    if (!tableExists(db_, "GDSInstances")) return failed(GeometryStoreStatus::NotFound);
    return readHierarchyRows(db_,
                             "SELECT instanceId, parentCellName, targetCellName, instancePath, m11, m12, m21, m22, "
                             "dx, dy, visible, locked FROM GDSInstances ORDER BY instanceId;",
                             out, [](sqlite3_stmt* statement) {
                                 // The indexes follow the SELECT list: 0 to 3 are the id and the
                                 // names, 4 to 7 the matrix, 8 and 9 the offset, 10 and 11 the
                                 // flags, where a nonzero integer counts as true.
                                 GeometryStoreInstanceRow row;
                                 row.instanceId = sqlite3_column_int64(statement, 0);
                                 row.parentCellName = columnText(statement, 1);
                                 row.targetCellName = columnText(statement, 2);
                                 row.instancePath = columnText(statement, 3);
                                 row.m11 = sqlite3_column_double(statement, 4);
                                 row.m12 = sqlite3_column_double(statement, 5);
                                 row.m21 = sqlite3_column_double(statement, 6);
                                 row.m22 = sqlite3_column_double(statement, 7);
                                 row.dx = sqlite3_column_double(statement, 8);
                                 row.dy = sqlite3_column_double(statement, 9);
                                 row.visible = sqlite3_column_int64(statement, 10) != 0;
                                 row.locked = sqlite3_column_int64(statement, 11) != 0;
                                 return row;
                             });
}

namespace {

// True when GDSShapeSources' key starts with a NOT NULL layoutId (the
// import's schema). A lookup by table name and row ids cannot use that key
// on its own, so every call scanned the whole table: once per loader page,
// quadratic in the rows of a large table.
bool sourcesKeyedByLayout(sqlite3* db) {
    SqliteStatement info(db, "PRAGMA table_info(GDSShapeSources);");
    // If the schema cannot be read the answer is false, which sends loadShapeSources to the plain
    // lookup that makes no assumption about the key.
    if (!info.ok()) return false;
    while (sqlite3_step(info.get()) == SQLITE_ROW) {
        if (columnText(info.get(), 1) == "layoutId") {
            // In a table_info row, column 1 is the name, 3 the NOT NULL flag and 5 the one-based
            // place in the primary key, 0 for a column outside it. For a key of (layoutId,
            // tableName, rowId) the layoutId row gives 1 there; as second key column it would give
            // 2 and the answer would be false.
            return sqlite3_column_int(info.get(), 3) != 0 && sqlite3_column_int(info.get(), 5) == 1;
        }
    }
    return false;
}

// The layout ids in use, found by stepping the key (a few probes each)
// instead of a scan. Rows come in key order, as the scan gave them, so a
// row id held under several layouts still resolves to the highest layout.
std::string sourcesByLayoutStatement(std::size_t ids) {
    // The recursion starts at the smallest layoutId and asks for the next larger one until MIN
    // finds nothing and yields NULL, where the WHERE stops it. With layouts 3, 3 and 7 it produces
    // 3, 7, NULL; the NULL matches no row. Parameter 1 is the table name and the row ids follow
    // from parameter 2.
    return "WITH RECURSIVE layouts(id) AS (SELECT MIN(layoutId) FROM GDSShapeSources UNION ALL SELECT (SELECT "
           "MIN(layoutId) FROM GDSShapeSources WHERE layoutId > layouts.id) FROM layouts WHERE layouts.id IS NOT "
           "NULL) SELECT tableName, rowId, topCellName, sourceCellName, sourceLayer, sourceDataType, instancePath, "
           "displayId FROM GDSShapeSources WHERE layoutId IN (SELECT id FROM layouts) AND tableName = ? AND rowId "
           "IN (" +
           parameterList(ids) + ") ORDER BY layoutId, rowId;";
}

// The same over a range of row ids, for a page of a table: its ids are
// consecutive but for the rows the page skipped, and a statement of thousands
// of parameters cost more to parse, and its list more to sort, than reading
// the few rows in between that were not asked for.
std::string sourcesByLayoutRangeStatement() {
    // Takes three parameters whatever the size of the page: table name, lowest id and highest id,
    // both ends included. The columns stand in the same order as in the list form, so one row
    // reader serves both.
    return "WITH RECURSIVE layouts(id) AS (SELECT MIN(layoutId) FROM GDSShapeSources UNION ALL SELECT (SELECT "
           "MIN(layoutId) FROM GDSShapeSources WHERE layoutId > layouts.id) FROM layouts WHERE layouts.id IS NOT "
           "NULL) SELECT tableName, rowId, topCellName, sourceCellName, sourceLayer, sourceDataType, instancePath, "
           "displayId FROM GDSShapeSources WHERE layoutId IN (SELECT id FROM layouts) AND tableName = ? AND rowId "
           "BETWEEN ? AND ? ORDER BY layoutId, rowId;";
}

// Ids close enough together to be read as one range: at most as many ids
// between them that were not asked for as were.
bool denseIds(const std::vector<std::int64_t>& sorted) {
    // With fewer than two ids there is no range worth reading, and front and back are not touched
    // on an empty vector. Callers that see true can therefore rely on both ends being there.
    if (sorted.size() < 2) return false;
    // The subtraction is done unsigned because the distance between two signed 64-bit ids may not
    // fit a signed one. Expects ascending ids without repeats: 10, 11, 15 have a span of 5, below
    // 2 * 3, and count as dense; 10, 11, 16 have a span of 6 and do not.
    const auto span = static_cast<std::uint64_t>(sorted.back()) - static_cast<std::uint64_t>(sorted.front());
    return span < 2 * static_cast<std::uint64_t>(sorted.size());
}

}  // namespace

// Fetches the sources into a map by row id, then lays them out in the order of the request. The
// result has one entry per requested id, so position i of out belongs to rowIds[i]; an id without
// a source is no error but a default entry. The count in the result tells how many entries were
// found.
GeometryStoreResult SqliteGeometryStore::loadShapeSources(const std::vector<std::int64_t>& rowIds,
                                                          std::vector<GeometryStoreShapeSourceRow>& out) {
    out.clear();
    if (db_ == nullptr) return failed(GeometryStoreStatus::NoDatabase);
    if (rowIds.empty()) return {};
    // Negative ids are refused before the database is read, and a single one fails the whole
    // request.
    for (std::int64_t id : rowIds) {
        if (id < 0) return failed(GeometryStoreStatus::InvalidMapping);
    }
    if (!tableExists(db_, "GDSShapeSources")) return failed(GeometryStoreStatus::NotFound);
    // One parameter of the limit goes to the table name.
    const auto chunk = static_cast<std::size_t>(std::max<std::int64_t>(1, variableLimit(db_) - 1));
    const std::vector<std::int64_t> unique = uniqueRowIds(rowIds);
    std::unordered_map<std::int64_t, GeometryStoreShapeSourceRow> sources;
    sources.reserve(unique.size());
    const bool byLayout = sourcesKeyedByLayout(db_);
    // A sorted copy supplies the ends of the range and the binary search in onRow, while unique
    // keeps the order it came in for the chunked read.
    std::vector<std::int64_t> sorted = unique;
    std::sort(sorted.begin(), sorted.end());
    // Rows in the range that were not asked for are passed over.
    const bool ranged = byLayout && denseIds(sorted);
    // Both forms of the statement take the table name as parameter 1, so they share this binder.
    // SQLITE_TRANSIENT has SQLite keep its own copy of the text.
    const auto bindTable = [this](sqlite3_stmt* statement) {
        return sqlite3_bind_text(statement, 1, tableName_.c_str(), static_cast<int>(tableName_.size()),
                                 SQLITE_TRANSIENT) == SQLITE_OK;
    };
    const auto onRow = [&sources, &sorted, ranged](sqlite3_stmt* statement) {
        // The range query returns the ids in the gaps too. For a request of 10, 11, 15 the rows 12
        // to 14 come back as well and are dropped here, before their text columns are read.
        if (ranged && !std::binary_search(sorted.begin(), sorted.end(), sqlite3_column_int64(statement, 1))) return;
        GeometryStoreShapeSourceRow row;
        row.found = true;
        row.tableName = columnText(statement, 0);
        row.rowId = sqlite3_column_int64(statement, 1);
        row.topCellName = columnText(statement, 2);
        row.sourceCellName = columnText(statement, 3);
        row.sourceLayer = sqlite3_column_int(statement, 4);
        row.sourceDataType = sqlite3_column_int(statement, 5);
        row.instancePath = columnText(statement, 6);
        row.displayId = sqlite3_column_int64(statement, 7);
        // The id is taken out first because the next line moves row into the map.
        const std::int64_t id = row.rowId;
        // A later row replaces an earlier one with the same id. Together with the ordering by
        // layoutId this is what lets the highest layout win; a plain insert would keep the lowest.
        sources.insert_or_assign(id, std::move(row));
    };
    // Stays Ok on the range path, which returns its own failures directly; the chunked path stores
    // its outcome here.
    GeometryStoreStatus read = GeometryStoreStatus::Ok;
    if (ranged) {
        SqliteStatement statement(db_, sourcesByLayoutRangeStatement());
        if (!statement.ok()) return failed(GeometryStoreStatus::PrepareFailed);
        // ranged implies at least two ids, so front and back exist.
        if (!bindTable(statement.get()) || sqlite3_bind_int64(statement.get(), 2, sorted.front()) != SQLITE_OK ||
            sqlite3_bind_int64(statement.get(), 3, sorted.back()) != SQLITE_OK) {
            return failed(GeometryStoreStatus::BindFailed);
        }
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) onRow(statement.get());
        if (rc != SQLITE_DONE) return failed(GeometryStoreStatus::StepFailed);
    } else {
        read = readIdChunks(
            db_, unique, chunk,
            [byLayout](std::size_t n) {
                // Without the layout key the plain lookup is used; its parameters and columns
                // stand in the same places, so bindTable and onRow work unchanged.
                if (byLayout) return sourcesByLayoutStatement(n);
                return "SELECT tableName, rowId, topCellName, sourceCellName, sourceLayer, sourceDataType, "
                       "instancePath, displayId FROM GDSShapeSources WHERE tableName = ? AND rowId IN (" +
                       parameterList(n) + ");";
            },
            bindTable, 1, onRow);
    }
    if (read != GeometryStoreStatus::Ok) return failed(read);
    // Built from the request and not from the map, which has no order and holds a repeated id
    // once. A request for 7, 9, 7 with only 7 stored gives three entries, the middle one default,
    // and a found count of 2.
    std::vector<GeometryStoreShapeSourceRow> result;
    result.reserve(rowIds.size());
    std::int64_t found = 0;
    // A page of a table asks for each row once: its sources move out
    // instead of being copied; an id asked for twice gets a copy each time.
    const bool eachOnce = unique.size() == rowIds.size();
    for (std::int64_t id : rowIds) {
        const auto source = sources.find(id);
        if (source == sources.end()) {
            result.emplace_back();
        } else {
            // Moving the row for an id that is asked for again would hand an emptied row to the
            // later position, hence the copy in that case.
            result.push_back(eachOnce ? std::move(source->second) : source->second);
            ++found;
        }
    }
    out = std::move(result);
    return {GeometryStoreStatus::Ok, found};
}

// The checks shared by the property reads and updates, run before a statement is built. Batch
// callers pass null and validate their mappings themselves, one by one.
GeometryStoreStatus SqliteGeometryStore::propertyPrologue(const ShapeRowBinding* mapping) const {
    if (db_ == nullptr) return GeometryStoreStatus::NoDatabase;
    // The table name is pasted into the SQL text, since SQLite cannot bind an identifier as a
    // parameter, so it must pass this check before a statement is formed.
    if (!isValidSqlIdentifier(tableName_)) return GeometryStoreStatus::TableUnavailable;
    if (mapping != nullptr && !validMapping(*mapping)) return GeometryStoreStatus::InvalidMapping;
    return GeometryStoreStatus::Ok;
}

// Selects the id first so that rows, which may come back in another order than asked, can be
// matched to their ids. A missing extra or groupID column is replaced by '' or -1, which keeps the
// column positions that readProperties expects.
std::string SqliteGeometryStore::propertyListStatement(std::size_t ids) const {
    return std::string("SELECT id, dose, ") + (hasExtraColumn_ ? "extra" : "'' AS extra") + ", orgID, " +
           (hasGroupIdColumn_ ? "groupID" : "-1 AS groupID") + " FROM " + tableName_ + " WHERE id IN (" +
           parameterList(ids) + ");";
}

namespace {

// Picks the query that fits the table's columns. hasGroupId is tested first: without it, extra
// reads as '' whatever hasExtra says. All three forms return four columns in the order
// readProperties wants.
std::string singlePropertyStatement(const std::string& table, bool hasGroupId, bool hasExtra) {
    if (!hasGroupId) return "SELECT dose, '' AS extra, orgID, -1 AS groupID FROM " + table + " WHERE id = ?;";
    if (!hasExtra) return "SELECT dose, '' AS extra, orgID, groupID FROM " + table + " WHERE id = ?;";
    return "SELECT dose, extra, orgID, groupID FROM " + table + " WHERE id = ?;";
}

// The three forms take 3, 4 or 5 parameters, with the row id last. bindUpdate makes the same
// choices from the same two flags, so a column added or moved here must be added or moved there as
// well.
std::string updateStatement(const std::string& table, bool hasGroupId, bool hasExtra) {
    if (!hasGroupId) return "UPDATE " + table + " SET dose = ?, orgID = ? WHERE id = ?;";
    if (!hasExtra) return "UPDATE " + table + " SET dose = ?, orgID = ?, groupID = ? WHERE id = ?;";
    return "UPDATE " + table + " SET dose = ?, extra = ?, orgID = ?, groupID = ? WHERE id = ?;";
}

// A table without groupID can only hold "no group": any other value is
// refused as a binding failure rather than silently dropped.
bool bindUpdate(sqlite3_stmt* statement, bool hasGroupId, bool hasExtra, const GeometryStoreProperties& values,
                std::int64_t rowId) {
    if (!hasGroupId && values.groupID != -1) return false;
    // Numbers are handed out as values are bound, so an omitted column shifts the later ones. With
    // both columns the order is dose 1, extra 2, orgID 3, groupID 4, id 5; without groupID it is
    // dose 1, orgID 2, id 3.
    int parameter = 1;
    if (sqlite3_bind_double(statement, parameter++, values.dose) != SQLITE_OK) return false;
    if (hasGroupId && hasExtra &&
        sqlite3_bind_text(statement, parameter++, values.extra.c_str(), static_cast<int>(values.extra.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
        return false;
    }
    if (sqlite3_bind_int64(statement, parameter++, values.orgID) != SQLITE_OK) return false;
    if (hasGroupId && sqlite3_bind_int64(statement, parameter++, values.groupID) != SQLITE_OK) return false;
    return sqlite3_bind_int64(statement, parameter, rowId) == SQLITE_OK;
}

}  // namespace

// Looks the row up by rowId alone; the layer and shape id are checked for range but take no part
// in the query. out is written only when a row was read, so it keeps its old value on failure.
GeometryStoreResult SqliteGeometryStore::propertiesByMapping(const ShapeRowBinding& mapping,
                                                             GeometryStoreProperties& out) {
    if (const GeometryStoreStatus status = propertyPrologue(&mapping); status != GeometryStoreStatus::Ok) {
        return failed(status);
    }
    const bool profilerOn = BaselineProfiler::enabled();
    const std::int64_t start = storageClockNs();
    SqliteStatement statement(db_, singlePropertyStatement(tableName_, hasGroupIdColumn_, hasExtraColumn_));
    if (!statement.ok()) return failed(GeometryStoreStatus::PrepareFailed);
    if (sqlite3_bind_int64(statement.get(), 1, mapping.rowId) != SQLITE_OK) {
        return failed(GeometryStoreStatus::BindFailed);
    }
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_ROW) {
        out = readProperties(statement.get(), 0);
        recordStorageMetric(profilerOn, "storage.query.properties_by_mapping", tableName_, 1, start);
        return {GeometryStoreStatus::Ok, 1};
    }
    if (rc == SQLITE_DONE) {
        // A missing row is still a completed query, so it is recorded with a count of 0. Prepare,
        // bind and step failures return without a metric.
        recordStorageMetric(profilerOn, "storage.query.properties_by_mapping", tableName_, 0, start);
        return failed(GeometryStoreStatus::NotFound);
    }
    return failed(GeometryStoreStatus::StepFailed);
}

// Reads the distinct rows in chunks, then joins them back to the mappings through their ids.
// Mappings that fail validation, or a join that fails, fail the call as a whole; there is no
// partial success with a smaller count.
GeometryStoreResult SqliteGeometryStore::propertiesByMappings(const std::vector<ShapeRowBinding>& mappings,
                                                              std::vector<GeometryStoreProperties>& out) {
    if (const GeometryStoreStatus status = propertyPrologue(nullptr); status != GeometryStoreStatus::Ok) {
        return failed(status);
    }
    if (mappings.empty()) {
        out.clear();
        return {};
    }
    // Keeps the caller's order and repeats for the join at the end, whereas unique below is what
    // is actually queried.
    std::vector<std::int64_t> ids;
    ids.reserve(mappings.size());
    for (const ShapeRowBinding& mapping : mappings) {
        if (!validMapping(mapping)) return failed(GeometryStoreStatus::InvalidMapping);
        ids.push_back(mapping.rowId);
    }
    const bool profilerOn = BaselineProfiler::enabled();
    const std::int64_t start = storageClockNs();
    // The full variable limit is available for ids here, because this statement has no table name
    // parameter as the shape source lookup does.
    const auto chunk = static_cast<std::size_t>(variableLimit(db_));
    const std::vector<std::int64_t> unique = uniqueRowIds(ids);
    std::unordered_map<std::int64_t, GeometryStoreProperties> rows;
    rows.reserve(unique.size());
    const GeometryStoreStatus read = readIdChunks(
        db_, unique, chunk, [this](std::size_t n) { return propertyListStatement(n); }, {}, 0,
        [&rows](sqlite3_stmt* statement) {
            // Column 0 is the id that keys the map, so the properties start at column 1.
            rows.insert_or_assign(sqlite3_column_int64(statement, 0), readProperties(statement, 1));
        });
    if (read != GeometryStoreStatus::Ok) return failed(read);
    if (!joinRowsByIds(rows, ids, out)) {
        recordStorageMetric(profilerOn, "storage.query.properties_by_mappings", tableName_, 0, start);
        return failed(GeometryStoreStatus::NotFound);
    }
    const auto count = static_cast<std::int64_t>(out.size());
    recordStorageMetric(profilerOn, "storage.query.properties_by_mappings", tableName_, count, start);
    return {GeometryStoreStatus::Ok, count};
}

// Overwrites the properties of one row. The changes come from a single statement, so outside an
// open transaction SQLite commits them on its own.
GeometryStoreResult SqliteGeometryStore::updateProperties(const ShapeRowBinding& mapping,
                                                          const GeometryStoreProperties& values) {
    if (const GeometryStoreStatus status = propertyPrologue(&mapping); status != GeometryStoreStatus::Ok) {
        return failed(status);
    }
    const bool profilerOn = BaselineProfiler::enabled();
    const std::int64_t start = storageClockNs();
    SqliteStatement statement(db_, updateStatement(tableName_, hasGroupIdColumn_, hasExtraColumn_));
    if (!statement.ok()) return failed(GeometryStoreStatus::PrepareFailed);
    if (!bindUpdate(statement.get(), hasGroupIdColumn_, hasExtraColumn_, values, mapping.rowId)) {
        return failed(GeometryStoreStatus::BindFailed);
    }
    if (sqlite3_step(statement.get()) != SQLITE_DONE) return failed(GeometryStoreStatus::StepFailed);
    // An UPDATE whose WHERE matches nothing still ends in DONE, so the change count is the only
    // sign of a missing row. SQLite counts matched rows even when the new values equal the old
    // ones, so rewriting the same properties is not mistaken for NotFound.
    const std::int64_t changes = sqlite3_changes64(db_);
    recordStorageMetric(profilerOn, "storage.update.properties", tableName_, changes, start);
    if (changes == 0) return failed(GeometryStoreStatus::NotFound);
    return {GeometryStoreStatus::Ok, changes};
}

// Runs one prepared statement over the updates in order and stops at the first failure. When no
// transaction is open it starts its own, making the batch all or nothing; inside the caller's
// transaction it neither commits nor rolls back.
GeometryStoreResult SqliteGeometryStore::updatePropertiesBatch(const std::vector<GeometryStorePropertyUpdate>& updates) {
    if (const GeometryStoreStatus status = propertyPrologue(nullptr); status != GeometryStoreStatus::Ok) {
        return failed(status);
    }
    if (updates.empty()) return {};
    const bool profilerOn = BaselineProfiler::enabled();
    const std::int64_t start = storageClockNs();
    // Remembered before beginTransaction runs, because the later commit or rollback must depend on
    // who opened the transaction and not on whether one is open by then.
    const bool ownTransaction = !inTransaction_;
    if (ownTransaction) {
        if (const GeometryStoreResult begun = beginTransaction(); !begun.ok()) return begun;
    }
    GeometryStoreStatus failure = GeometryStoreStatus::Ok;
    std::int64_t total = 0;
    {
        // The statement lives in an inner block so that it is gone before the commit or rollback
        // below.
        SqliteStatement statement(db_, updateStatement(tableName_, hasGroupIdColumn_, hasExtraColumn_));
        if (!statement.ok()) {
            failure = GeometryStoreStatus::PrepareFailed;
        }
        // failure is part of the loop condition, so a failed prepare skips the loop and a failed
        // update ends it with the later updates untried.
        for (std::size_t i = 0; failure == GeometryStoreStatus::Ok && i < updates.size(); ++i) {
            const GeometryStorePropertyUpdate& update = updates[i];
            if (!validMapping(update.mapping)) {
                failure = GeometryStoreStatus::InvalidMapping;
            } else if (!bindUpdate(statement.get(), hasGroupIdColumn_, hasExtraColumn_, update.values,
                                   update.mapping.rowId)) {
                failure = GeometryStoreStatus::BindFailed;
            } else if (sqlite3_step(statement.get()) != SQLITE_DONE) {
                failure = GeometryStoreStatus::StepFailed;
            } else if (const std::int64_t changes = sqlite3_changes64(db_); changes == 0) {
                failure = GeometryStoreStatus::NotFound;
            } else {
                total += changes;
                // SQLite refuses new bindings on a statement that has been stepped until it is
                // reset, so without this the second update would fail to bind. Clearing the
                // bindings then keeps values of one update from reaching the next.
                sqlite3_reset(statement.get());
                sqlite3_clear_bindings(statement.get());
            }
        }
    }
    if (failure != GeometryStoreStatus::Ok) {
        // Inside the caller's transaction the changes made so far stay and
        // are reported; the caller decides whether to keep them.
        std::int64_t reported = total;
        // If the third of three updates finds no row, a batch with its own transaction undoes the
        // first two and reports 0; inside the caller's transaction it returns NotFound with a
        // count of 2.
        if (ownTransaction) {
            rollbackTransaction();
            reported = 0;
        }
        if (failure == GeometryStoreStatus::NotFound) {
            recordStorageMetric(profilerOn, "storage.update.properties_batch", tableName_, reported, start);
        }
        return failed(failure, failure == GeometryStoreStatus::PrepareFailed ? 0 : reported);
    }
    if (ownTransaction) {
        // A failed COMMIT is reported as it is; the transaction stays open.
        if (const GeometryStoreResult committed = commitTransaction(); !committed.ok()) return committed;
    }
    // Reached only after a commit of its own has succeeded, or with the caller's transaction still
    // open, so a failed commit leaves no metric of a successful batch.
    recordStorageMetric(profilerOn, "storage.update.properties_batch", tableName_, total, start);
    return {GeometryStoreStatus::Ok, total};
}
