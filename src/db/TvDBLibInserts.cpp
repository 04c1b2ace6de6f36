// The inserts of the shape store, one per shape kind plus the bulk polygon
// insert. Statements read their new row id through RETURNING, because the
// connection's last-insert id belongs to whichever store of the file
// inserted last. The bulk blob insert is the exception: it holds the
// connection's own mutex across its step and the read of the last-insert id,
// which keeps every other store out, and so spares RETURNING's per-row
// scratch table. Every geometry goes in through a sub-select that yields no
// row when SpatiaLite cannot read the geometry, so such text writes nothing
// and fails the insert instead of storing a row without geometry.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "cutgeometry/PointsBox.h"
#include "db/CuttingThreadContext.h"
#include "db/TarveloErr.h"
#include "db/TvDBLib.h"
#include "geoformat/PolygonWkb.h"
#include "geoformat/SpatialiteBlob.h"
#include "geoformat/TvDBText.h"
#include "platform/os/Process.h"
#include "utils/BaselineProfiler.h"
#include "utils/SqlIdentifier.h"
#include "utils/SqliteStatement.h"

namespace {

// The SRID every geometry column of the store is registered with.
constexpr std::int32_t kPolygonSrid = 3857;

// The values in front, the geometry last; no row when g is NULL.
std::string insertSql(const std::string& table, const char* columns, const char* values, const char* geometry) {
    // The placeholders in values come first in the statement text, so they take the low parameter
    // numbers and the geometry's takes the last. With "?, ?, ?" in front, GeomFromText(?, 3857)
    // reads parameter 4. A caller that adds a column has to renumber its bindings to match.
    return "INSERT INTO " + table + " " + columns + " SELECT " + values + ", g FROM (SELECT " + geometry +
           " AS g) WHERE g IS NOT NULL RETURNING id;";
}

// Whole microseconds, cut off rather than rounded: 1999 ns counts as 1. The cast to unsigned
// relies on startNs coming from the same monotonic clock, so that the difference is not negative.
std::uint64_t elapsedUs(std::int64_t startNs) {
    return static_cast<std::uint64_t>((tv::os::monotonicNanoseconds() - startNs) / 1000);
}

// Steps an insert with RETURNING id to its end. False when no row was
// written (the geometry came out NULL) or a step failed.
bool stepReturningId(sqlite3_stmt* statement, std::int64_t& id) {
    // A NULL geometry makes the sub-select empty, so the first step answers SQLITE_DONE instead of
    // SQLITE_ROW. That is how unreadable geometry turns into a failed insert.
    if (sqlite3_step(statement) != SQLITE_ROW) return false;
    const std::int64_t newId = sqlite3_column_int64(statement, 0);
    // The id is copied out beforehand because a further step invalidates the column values.
    // Stepping on to SQLITE_DONE completes the statement, and outside a transaction the commit
    // belongs to that completion, so an error can still surface here. The caller's id changes only
    // after it.
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) rc = sqlite3_step(statement);
    if (rc != SQLITE_DONE) return false;
    id = newId;
    return true;
}

// Steps a plain insert and reads its row id while no other statement of the
// connection can run; the connection's mutex is recursive, so the step
// takes it again freely.
bool stepReadingLastInsertId(sqlite3* connection, sqlite3_stmt* statement, std::int64_t& id) {
    sqlite3_mutex* guard = sqlite3_db_mutex(connection);
    sqlite3_mutex_enter(guard);
    // SQLITE_DONE alone says the statement ended; the change count confirms that it wrote exactly
    // one row. Both this count and the row id below belong to the connection, not to the
    // statement, so they have to be read before the mutex is left.
    const bool stored = sqlite3_step(statement) == SQLITE_DONE && sqlite3_changes(connection) == 1;
    const std::int64_t newId = sqlite3_last_insert_rowid(connection);
    sqlite3_mutex_leave(guard);
    if (stored) id = newId;
    return stored;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call. Callers depend on it: the
// std::string made from "Circle" and the one shape.extra() may return are gone before the
// statement is stepped.
bool bindText(sqlite3_stmt* statement, int index, const std::string& text) {
    return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) ==
           SQLITE_OK;
}

// Doubling each single quote keeps the text inside its literal: it's becomes 'it''s'. The inserts
// built as literal SQL need this for extra and for the geometry text, since they bind nothing.
std::string quotedLiteral(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    return quoted + "'";
}

// Follows the callback signature of sqlite3_exec, where a non-zero return would abort the run;
// hence the constant 0. A NULL value leaves the target as it was.
int collectReturnedId(void* target, int columns, char** values, char**) {
    if (columns > 0 && values[0] != nullptr) *static_cast<std::int64_t*>(target) = std::strtoll(values[0], nullptr, 10);
    return 0;
}

std::string literalInsertSql(const std::string& table, const char* columns, const std::string& dose,
                             const char* typeLiteral, const std::vector<std::string>& values, const std::string& extra,
                             const std::string& geometry) {
    // typeLiteral brings its own commas, and every value is followed by one, so the list ends with
    // extra. Dose 1.5, ",'Ring', ", the values 10 and 20 and the extra a'b give: 1.5,'Ring', 10,
    // 20, 'a''b'. The order has to match the column list.
    std::string selected = dose + typeLiteral;
    for (std::size_t i = 0; i < values.size(); ++i) {
        selected += values[i];
        selected += ", ";
    }
    selected += quotedLiteral(extra);
    // No space is put between table and columns here, unlike in insertSql, so the column lists
    // passed in start with one.
    return "INSERT INTO " + table + columns + " SELECT " + selected + ", g FROM (SELECT GeomFromText(" +
           quotedLiteral(geometry) + ", 3857) AS g) WHERE g IS NOT NULL RETURNING id;";
}

// Circles, ellipses, ring arcs, sectors and polygons reach the geometry column as the polygon
// through their contour points. A ring does not come this way: its text is made by ringWkt from
// the centre and both radii.
std::string contourWkt(const TvShapeInterface& shape) {
    std::vector<ShapePoint> points;
    shape.contour(points);
    return polygonWktFromPoints(points);
}

std::string centreText(std::int64_t value) { return std::to_string(value); }

}  // namespace

// Seventeen significant digits are enough for any finite double to read back as the same value, so
// 0.1 is written as 0.10000000000000001. std::to_chars ignores the locale, which keeps a decimal
// comma out of the SQL. It writes no terminator, so the string is built from the end pointer.
std::string formatAngle(double angle) {
    char text[64];
    const std::to_chars_result written = std::to_chars(text, text + sizeof text, angle, std::chars_format::general, 17);
    return std::string(text, written.ptr);
}

int insertGeometryRow(sqlite3* connection, const std::string& table, const std::string& type, double dose,
                      const std::string& extra, const std::string& text, std::int64_t& id) {
    // A table name cannot be bound as a parameter and is pasted into the SQL, so it is checked
    // first. The function neither locks nor rolls back; insertPoint and insertPolygonLine do both
    // around it.
    if (!isValidSqlIdentifier(table)) return TvErrInsert;
    const std::string sql =
        insertSql(table, "(dose, type, extra, geometry)", "?, ?, ?", "GeomFromText(?, 3857)");
    SqliteStatement statement;
    return statement.prepare(connection, sql) && statement.bind(1, dose) && bindText(statement.get(), 2, type) &&
                   bindText(statement.get(), 3, extra) && bindText(statement.get(), 4, text) &&
                   stepReturningId(statement.get(), id)
               ? TvErrSuccess
               : TvErrInsert;
}

// Called with the store's mutex held. It acts only on a transaction this store has open; without
// one, a failed insert leaves the connection's transaction state alone.
void TvDBLib::rollbackAfterFailedInsert() {
    if (!transactionOpen) return;
    dropBulkLoad();
    // SQLite rolls back by itself on some errors, and ROLLBACK then fails because no transaction
    // is active. The flag below is therefore cleared whatever the answer, while the counter takes
    // only rollbacks that succeeded here.
    if (sqlite3_exec(connection, "ROLLBACK;", nullptr, nullptr, nullptr) == SQLITE_OK) ++stats.rollbackCount;
    transactionOpen = false;
}

void TvDBLib::countInsert(std::int64_t startNs) {
    ++stats.insertCount;
    stats.insertElapsedMs += elapsedUs(startNs) / 1000;
    // transactionOpen knows only this store's own transaction. Autocommit being off also reveals
    // one that was begun elsewhere on the same connection.
    if (transactionOpen || sqlite3_get_autocommit(connection) == 0) stats.wroteInTransaction = true;
}

int TvDBLib::insertPoint(TvPointInterface& shape, std::int64_t& id) {
    std::vector<ShapePoint> points;
    shape.contour(points);
    // The clock starts before the lock is taken, so the time counted for an insert includes its
    // wait for other inserts. Reading the contour is done by then and is not part of it.
    const std::int64_t startNs = tv::os::monotonicNanoseconds();
    std::lock_guard<std::mutex> lock(mutex);
    // The row is indexed only once it has been written, since indexBulkRow needs the new id. If
    // either step fails the insert counts as failed, and the shape keeps its old id because setId
    // comes last.
    if (insertGeometryRow(connection, tableName, "Point", shape.dose(), shape.extra(), pointWkt(points), id) !=
            TvErrSuccess ||
        !indexBulkRow(id, nullptr)) {
        rollbackAfterFailedInsert();
        return TvErrInsert;
    }
    countInsert(startNs);
    shape.setId(id);
    return TvErrSuccess;
}

int TvDBLib::insertPolygonLine(TvPolygonLineInterface& shape, std::int64_t& id) {
    std::vector<ShapePoint> points;
    shape.contour(points);
    const std::int64_t startNs = tv::os::monotonicNanoseconds();
    std::lock_guard<std::mutex> lock(mutex);
    if (insertGeometryRow(connection, tableName, "PolygonLine", shape.dose(), shape.extra(), lineStringWkt(points),
                          id) != TvErrSuccess ||
        !indexBulkRow(id, nullptr)) {
        rollbackAfterFailedInsert();
        return TvErrInsert;
    }
    countInsert(startNs);
    shape.setId(id);
    return TvErrSuccess;
}

int TvDBLib::insertCircle(TvCircleInterface& shape, std::int64_t& id) {
    const std::string text = contourWkt(shape);
    const ShapePoint centre = shape.center();
    const std::int64_t startNs = tv::os::monotonicNanoseconds();
    std::lock_guard<std::mutex> lock(mutex);
    const std::string sql = insertSql(tableName, "(dose, type,centerX, centerY, radius1, extra, geometry)",
                                      "?, ?, ?, ?, ?, ?", "GeomFromText(?, 3857)");
    SqliteStatement statement;
    bool stored = false;
    // Parameters 1 to 7 follow the column list above: dose, type, centre x and y, radius, extra,
    // geometry. The row thus keeps the circle's own measures beside the polygon drawn for it. Any
    // failed bind skips the step and leaves stored false.
    if (statement.prepare(connection, sql) && statement.bind(1, shape.dose()) &&
        bindText(statement.get(), 2, "Circle") && statement.bind(3, std::int64_t{centre.x}) &&
        statement.bind(4, std::int64_t{centre.y}) && statement.bind(5, static_cast<std::int64_t>(shape.radius())) &&
        bindText(statement.get(), 6, shape.extra()) && bindText(statement.get(), 7, text)) {
        stored = stepReturningId(statement.get(), id);
    }
    // Closed by hand instead of at the end of the scope, so that no unfinished insert is left on
    // the connection when the row is indexed or a ROLLBACK runs.
    statement.finalize();
    if (!stored || !indexBulkRow(id, nullptr)) {
        rollbackAfterFailedInsert();
        return TvErrInsert;
    }
    countInsert(startNs);
    shape.setId(id);
    return TvErrSuccess;
}

// Runs one complete INSERT text for the shape kinds that bind no parameters. The callers'
// arguments, contour included, are built before this is entered, so the mutex is held only for the
// database work.
int TvDBLib::insertLiteral(const std::string& sql, TvShapeInterface& shape, std::int64_t& id) {
    std::lock_guard<std::mutex> lock(mutex);
    std::int64_t newId = 0;
    bool returned = false;
    struct Target {
        std::int64_t* id;
        bool* returned;
    } target{&newId, &returned};
    // sqlite3_exec takes a plain function pointer, so the lambda may capture nothing and gets both
    // targets through its context pointer.
    const auto collect = [](void* context, int columns, char** values, char** names) {
        auto* t = static_cast<Target*>(context);
        *t->returned = true;
        return collectReturnedId(t->id, columns, values, names);
    };
    // An INSERT whose sub-select yields no row still answers SQLITE_OK, but the callback never
    // runs. The returned flag is what tells that case from a stored row, and it keeps indexBulkRow
    // from being called with the initial 0.
    if (sqlite3_exec(connection, sql.c_str(), collect, &target, nullptr) != SQLITE_OK || !returned ||
        !indexBulkRow(newId, nullptr)) {
        rollback();
        return TvErrInsert;
    }
    id = newId;
    shape.setId(id);
    return TvErrSuccess;
}

int TvDBLib::insertEllipse(TvEllipseInterface& shape, std::int64_t& id) {
    const ShapePoint c = shape.center();
    return insertLiteral(
        literalInsertSql(tableName, " (dose, type,centerX, centerY, radius1, radius2,angle1, extra, geometry)",
                         formatFixed(shape.dose()), ",'Ellipse', ",
                         {centreText(c.x), centreText(c.y), std::to_string(shape.radius1()),
                          std::to_string(shape.radius2()), formatAngle(shape.angle())},
                         shape.extra(), contourWkt(shape)),
        shape, id);
}

// Both radii are stored as columns and also shape the geometry, which ringWkt builds from the
// centre and the two radii as doubles.
int TvDBLib::insertRing(TvRingInterface& shape, std::int64_t& id) {
    const ShapePoint c = shape.center();
    return insertLiteral(
        literalInsertSql(tableName, " (dose, type,centerX, centerY, radius1, radius2, extra,geometry)",
                         formatFixed(shape.dose()), ",'Ring', ",
                         {centreText(c.x), centreText(c.y), std::to_string(shape.radius1()),
                          std::to_string(shape.radius2())},
                         shape.extra(),
                         ringWkt(c, static_cast<double>(shape.radius1()), static_cast<double>(shape.radius2()))),
        shape, id);
}

int TvDBLib::insertRingArc(TvRingArcInterface& shape, std::int64_t& id) {
    const ShapePoint c = shape.center();
    return insertLiteral(
        literalInsertSql(tableName,
                         " (dose, type,centerX, centerY, radius1, radius2,angle1, angle2, extra, geometry)",
                         formatFixed(shape.dose()), ",'RingArc', ",
                         {centreText(c.x), centreText(c.y), std::to_string(shape.radius1()),
                          std::to_string(shape.radius2()), formatAngle(shape.angle1()), formatAngle(shape.angle2())},
                         shape.extra(), contourWkt(shape)),
        shape, id);
}

// A sector has a single radius, stored in radius1. radius2 is not in the column list, so SQLite
// fills it with the column's default.
int TvDBLib::insertSector(TvSectorInterface& shape, std::int64_t& id) {
    const ShapePoint c = shape.center();
    return insertLiteral(
        literalInsertSql(tableName, " (dose, type,centerX, centerY, radius1,angle1, angle2, extra, geometry)",
                         formatFixed(shape.dose()), ",'Sector', ",
                         {centreText(c.x), centreText(c.y), std::to_string(shape.radius()),
                          formatAngle(shape.angle1()), formatAngle(shape.angle2())},
                         shape.extra(), contourWkt(shape)),
        shape, id);
}

// Normalizing the contour can yield several polygons, and each becomes a row of its own with the
// same dose and extra. The shape is given the id of the last one: rows 7, 8 and 9 leave it with 9.
int TvDBLib::insertPolygonShape(TvPolygonInterface& shape, std::int64_t& id) {
    std::vector<std::string> polygons;
    const int repaired = normalizeAreaGeometry(contourWkt(shape), polygons);
    if (repaired != TvErrSuccess || polygons.empty()) {
        // The mutex is taken only inside this block. insertPolygon locks it itself, and std::mutex
        // is not recursive, so holding it across the loop below would deadlock.
        std::lock_guard<std::mutex> lock(mutex);
        rollbackAfterFailedInsert();
        return repaired != TvErrSuccess ? repaired : TvErrNoPolygon;
    }
    for (const std::string& polygon : polygons) {
        const int inserted = insertPolygon(polygon, shape.dose(), shape.extra(), id);
        // No rollback is needed here, because insertPolygon has already done it before returning
        // its error.
        if (inserted != TvErrSuccess) return inserted;
    }
    shape.setId(id);
    return TvErrSuccess;
}

int TvDBLib::insertSimpleRing(const std::vector<ShapePoint>& ring, double dose, const std::string& extra,
                              std::int64_t& id) {
    if (isCancelled()) return TvErrCancelled;
    // The text switch turns the binary ways off for every polygon alike.
    thread_local std::vector<std::uint8_t> blob;
    // Both ways out to text are decided before the lock, as insertPolygon takes the mutex itself.
    // The blob buffer belongs to the thread and is reused from call to call, so encoding needs no
    // lock either.
    if (!polygonDirectWkbEnabled() || !polygonGeometryBlob(ring, kPolygonSrid, blob))
        return insertPolygon(polygonWktFromPoints(ring), dose, extra, id);
    const std::int64_t startNs = tv::os::monotonicNanoseconds();
    std::lock_guard<std::mutex> lock(mutex);
    // Without the connection's mutex nothing stops another store between the
    // step and the read of the id; RETURNING then reads it.
    const bool lastInsertIdIsOurs = sqlite3_db_mutex(connection) != nullptr;
    PolygonInsertTiming timing;
    bool stored = false;
    // The SQL text is built only when the slot is empty. insertPolygon shares this slot, so both
    // functions must prepare the same statement under the same lastInsertIdIsOurs rule; otherwise
    // one would step a statement whose id it reads the wrong way.
    if (prepareCachedStatement(polygonBlobInsertStatement,
                               polygonBlobInsertStatement != nullptr
                                   ? std::string()
                                   : "INSERT INTO " + tableName + " (dose, type, extra, geometry) VALUES (?, ?, ?, ?)" +
                                         (lastInsertIdIsOurs ? ";" : " RETURNING id;"),
                               timing, false)) {
        sqlite3_stmt* statement = polygonBlobInsertStatement;
        // Every bound value outlives the step: the bindings are cleared after it.
        if (sqlite3_bind_double(statement, 1, dose) == SQLITE_OK &&
            sqlite3_bind_text(statement, 2, "Polygon", 7, SQLITE_STATIC) == SQLITE_OK &&
            sqlite3_bind_text(statement, 3, extra.data(), static_cast<int>(extra.size()), SQLITE_STATIC) == SQLITE_OK &&
            sqlite3_bind_blob(statement, 4, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC) == SQLITE_OK) {
            stored = lastInsertIdIsOurs ? stepReadingLastInsertId(connection, statement, id)
                                        : stepReturningId(statement, id);
        }
        // Done after a failed bind or step as well. The bindings point straight into the caller's
        // extra and the thread's buffer, and the cached statement outlives this call, so none of
        // those pointers may stay behind.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
    // The ring's points are at hand, so its bounds go along with the id, where the other inserts
    // pass nullptr. They are computed only during a bulk load.
    if (stored && bulk.loading()) {
        const RingBox bounds = boxOf(ring);
        ShapeBox box{bounds.minX, bounds.minY, bounds.maxX, bounds.maxY};
        stored = indexBulkRow(id, &box);
    }
    if (!stored) {
        // The cached statement is dropped before the rollback, and the next insert prepares a new
        // one.
        finalizeStatementSlot(polygonBlobInsertStatement, nullptr);
        rollbackAfterFailedInsert();
        return TvErrInsert;
    }
    countInsert(startNs);
    return TvErrSuccess;
}

// Tries up to three ways in turn, each with its own cached statement: the finished geometry blob,
// then WKB, then the text itself. A way that fails closes its statement and hands over to the
// next; only when the last has failed is the insert given up and rolled back.
int TvDBLib::insertPolygon(const std::string& text, double dose, const std::string& extra, std::int64_t& id) {
    const bool profiling = BaselineProfiler::enabled();
    const std::int64_t startNs = tv::os::monotonicNanoseconds();
    PolygonInsertTiming timing;

    // Encoded before the lock, so that encoding overlaps other inserts. A
    // blob table (no triggers, no index yet) takes the stored geometry blob
    // itself, the bytes GeomFromWKB would make, through a plain INSERT: the
    // sub-select that guards against a NULL geometry and SpatiaLite's parse
    // and re-encoding were most of the cost of a row. Anything that blob
    // encoder leaves to SpatiaLite goes the WKB way.
    std::vector<std::uint8_t> wkb;
    bool wkbBuilt = false;
    bool blobBuilt = false;
    bool fallback = false;
    if (polygonDirectWkbEnabled()) {
        const std::int64_t encodeStartNs = profiling ? tv::os::monotonicNanoseconds() : 0;
        // Both encoders write into the same buffer, so at most one of blobBuilt and wkbBuilt is
        // true at a time, and it tells what the buffer holds.
        if (blobGeometry) blobBuilt = encodePolygonGeometryBlob(text, kPolygonSrid, wkb);
        if (!blobBuilt) wkbBuilt = encodePolygonWkb(text, wkb);
        if (profiling) {
            timing.wkbEncodeUs = elapsedUs(encodeStartNs);
            timing.wkbEncodeMs = timing.wkbEncodeUs / 1000;
        }
        // Set when the binary ways were allowed but neither could encode the text. With the switch
        // off it stays false, as going by text is then no fallback.
        fallback = !wkbBuilt && !blobBuilt;
    }

    const std::int64_t lockStartNs = profiling ? tv::os::monotonicNanoseconds() : 0;
    std::lock_guard<std::mutex> lock(mutex);
    const std::uint64_t lockWaitUs = profiling ? elapsedUs(lockStartNs) : 0;
    const bool sqliteTransactionActive = sqlite3_get_autocommit(connection) == 0;

    // Without the connection's mutex (a connection opened for one thread)
    // nothing stops another store between the step and the read of the id.
    const bool lastInsertIdIsOurs = sqlite3_db_mutex(connection) != nullptr;

    // Binds and steps one cached statement; geometry binds parameter 4.
    const auto write = [&](sqlite3_stmt* statement, const auto& bindGeometry, bool returning = true) {
        const std::int64_t bindStartNs = profiling ? tv::os::monotonicNanoseconds() : 0;
        // Both texts outlive the step: the bindings are cleared before return.
        const bool bound = sqlite3_bind_double(statement, 1, dose) == SQLITE_OK &&
                           sqlite3_bind_text(statement, 2, "Polygon", 7, SQLITE_STATIC) == SQLITE_OK &&
                           sqlite3_bind_text(statement, 3, extra.data(), static_cast<int>(extra.size()),
                                             SQLITE_STATIC) == SQLITE_OK &&
                           bindGeometry(statement);
        if (profiling) {
            timing.bindUs = elapsedUs(bindStartNs);
            timing.bindMs = timing.bindUs / 1000;
        }
        bool stored = false;
        if (bound) {
            const std::int64_t stepStartNs = profiling ? tv::os::monotonicNanoseconds() : 0;
            // returning has to match the SQL of the statement: true where it ends in RETURNING id,
            // false for the plain blob insert, whose id comes from the connection.
            stored = returning ? stepReturningId(statement, id) : stepReadingLastInsertId(connection, statement, id);
            if (profiling) {
                timing.stepUs = elapsedUs(stepStartNs);
                timing.stepMs = timing.stepUs / 1000;
            }
        }
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        return stored;
    };
    const auto finalizeTimed = [&](sqlite3_stmt*& slot) {
        if (slot == nullptr) return;
        const std::int64_t finalizeStartNs = profiling ? tv::os::monotonicNanoseconds() : 0;
        finalizeStatementSlot(slot, nullptr);
        if (profiling) {
            // Added up, because one call may close several statements. The bind and step times are
            // overwritten instead and describe the last way tried.
            timing.finalizeUs += elapsedUs(finalizeStartNs);
            timing.finalizeMs = timing.finalizeUs / 1000;
        }
    };

    int result = TvErrInsert;
    bool storedAsWkb = false;
    if (blobBuilt) {
        if (prepareCachedStatement(polygonBlobInsertStatement,
                                   polygonBlobInsertStatement != nullptr
                                       ? std::string()
                                       : "INSERT INTO " + tableName +
                                             " (dose, type, extra, geometry) VALUES (?, ?, ?, ?)" +
                                             (lastInsertIdIsOurs ? ";" : " RETURNING id;"),
                                   timing, profiling) &&
            write(
                polygonBlobInsertStatement,
                [&](sqlite3_stmt* s) {
                    return sqlite3_bind_blob(s, 4, wkb.data(), static_cast<int>(wkb.size()), SQLITE_STATIC) ==
                           SQLITE_OK;
                },
                !lastInsertIdIsOurs)) {
            result = TvErrSuccess;
            storedAsWkb = true;
        } else {
            finalizeTimed(polygonBlobInsertStatement);
            // Overwrites the buffer the blob statement was bound to without a copy. That is
            // possible because write has cleared its bindings before returning. If this encoding
            // fails too, wkbBuilt stays false and the text way below takes over.
            wkbBuilt = encodePolygonWkb(text, wkb);
        }
    }
    if (!storedAsWkb && wkbBuilt) {
        if (prepareCachedStatement(polygonWkbInsertStatement,
                                   polygonWkbInsertStatement != nullptr
                                       ? std::string()
                                       : insertSql(tableName, "(dose, type, extra, geometry)", "?, ?, ?",
                                                   "GeomFromWKB(?, 3857)"),
                                   timing, profiling) &&
            write(polygonWkbInsertStatement, [&](sqlite3_stmt* s) {
                return sqlite3_bind_blob(s, 4, wkb.data(), static_cast<int>(wkb.size()), SQLITE_TRANSIENT) ==
                       SQLITE_OK;
            })) {
            result = TvErrSuccess;
            storedAsWkb = true;
        } else {
            fallback = true;
            finalizeTimed(polygonWkbInsertStatement);
        }
    }
    if (!storedAsWkb &&
        prepareCachedStatement(polygonWktInsertStatement,
                               polygonWktInsertStatement != nullptr
                                   ? std::string()
                                   : insertSql(tableName, "(dose, type, extra, geometry)", "?, ?, ?",
                                               "GeomFromText(?, 3857)"),
                               timing, profiling) &&
        write(polygonWktInsertStatement, [&](sqlite3_stmt* s) { return bindText(s, 4, text); })) {
        result = TvErrSuccess;
    }
    if (result != TvErrSuccess) {
        finalizeTimed(polygonBlobInsertStatement);
        finalizeTimed(polygonWkbInsertStatement);
        finalizeTimed(polygonWktInsertStatement);
    }

    if (profiling) {
        PolygonInsertSample sample;
        sample.databaseName = databaseName;
        sample.tableName = tableName;
        sample.geometryTextBytes = text.size();
        // "wkb" covers both binary ways, since the blob insert sets storedAsWkb too.
        sample.storage = storedAsWkb ? "wkb" : "wkt";
        sample.wkbFallback = fallback;
        sample.inTransaction = transactionOpen;
        sample.sqliteTransactionActive = sqliteTransactionActive;
        sample.success = result == TvErrSuccess;
        sample.lockWaitUs = lockWaitUs;
        sample.lockWaitMs = lockWaitUs / 1000;
        sample.timing = timing;
        sample.totalUs = elapsedUs(startNs);
        sample.totalMs = sample.totalUs / 1000;
        recordPolygonInsertSample(true, sample);
    }
    // Indexed after the sample is recorded, so the sample's success speaks of the row alone. A row
    // that cannot be indexed still fails the insert and is rolled back with an open transaction.
    if (result == TvErrSuccess && !indexBulkRow(id, nullptr)) result = TvErrInsert;
    if (result == TvErrSuccess) {
        countInsert(startNs);
    } else {
        rollbackAfterFailedInsert();
    }
    return result;
}
