#include "cutting/StandardCutResultWriter.h"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "cutgeometry/PointsBox.h"
#include "cutting/SmallPolygonLines.h"
#include "cutting/SmallShapeTables.h"
#include "db/CuttingThreadContext.h"
#include "db/SpatialMetaDataTemplate.h"
#include "db/SqlNames.h"
#include "db/SqliteConnectionLease.h"
#include "db/TvDBUtils.h"
#include "geoformat/SpatialiteBlob.h"
#include "platform/os/CrashPoints.h"
#include "utils/SqlIdentifier.h"
#include "utils/SqliteStatement.h"

namespace {

constexpr const char* kCancelled = "cancelled";
constexpr std::int32_t kResultSrid = 3857;
constexpr std::int64_t kProgressInterval = 4096;

// The SQL of the file's own tables. Each name follows `prefix`: nothing on
// the file's connection, the attached file's name and a dot on another; the
// schema SQLite keeps is the same either way.
std::string createTablesSql(const std::string& prefix, const std::string& quotedTable) {
    return "CREATE TABLE " + prefix +
           "tv_graph_tables(tableName TEXT PRIMARY KEY,role TEXT NOT NULL CHECK(role IN "
           "('source','cut_result')),schemaVersion INTEGER NOT NULL CHECK(schemaVersion = 3),cellName TEXT NOT NULL "
           "CHECK(length(cellName) > 0),layer INTEGER NOT NULL CHECK(layer BETWEEN 0 AND 127),coordinateUnitPm "
           "INTEGER NOT NULL CHECK(coordinateUnitPm > 0),generation INTEGER NOT NULL CHECK(generation >= "
           "0),exposureDatabasePath TEXT NOT NULL,exposureGeneration INTEGER NOT NULL,CHECK(exposureGeneration = -1 "
           "OR exposureGeneration = generation));CREATE TABLE " +
           prefix + quotedTable +
           "(id INTEGER PRIMARY KEY,type TEXT NOT NULL,dose REAL NOT NULL,centerX INTEGER,centerY INTEGER,radius1 "
           "REAL,radius2 REAL,orgID INTEGER,xNum INTEGER,yNum INTEGER,geometry BLOB NOT NULL);";
}

std::string insertCatalogRowSql(const std::string& prefix) {
    return "INSERT INTO " + prefix +
           "tv_graph_tables(tableName,role,schemaVersion,cellName,layer,coordinateUnitPm,generation,"
           "exposureDatabasePath,exposureGeneration) VALUES(?,'cut_result',3,?,?,?,?,?,-1);";
}

std::string createExportGridSql(const std::string& prefix) {
    return "CREATE TABLE " + prefix +
           "tv_cut_export_metadata(tableName TEXT PRIMARY KEY,version INTEGER NOT NULL,chipSizeX "
           "INTEGER,chipSizeY INTEGER,mainRow INTEGER,mainCol INTEGER,mainStartX INTEGER,mainStartY INTEGER,mainSizeX "
           "INTEGER,mainSizeY INTEGER,subSizeX INTEGER,subSizeY INTEGER,numSubX INTEGER,numSubY INTEGER,mainBitNum "
           "INTEGER,subBitNum INTEGER);";
}

std::string createExportOrderSql(const std::string& prefix, const std::string& quotedTable) {
    return "CREATE INDEX " + prefix + "tv_cut_export_order ON " + quotedTable + "(yNum,xNum,id);";
}

bool isResultShapeType(const std::string& type) {
    return type == "Polygon" || type == "PolygonLine" || type == "Point" || type == "Circle" || type == "Ring";
}

// Every statement that is not prepared goes through here. A raised cancel
// flag must not interrupt the rollback that follows a failure, so the thread
// is detached from its job while "ROLLBACK;" runs.
bool execute(sqlite3* connection, const std::string& sql, std::string* errorText = nullptr) {
    std::unique_ptr<ScopedThreadCancelFlag> detached;
    if (sql == "ROLLBACK;") detached = std::make_unique<ScopedThreadCancelFlag>(nullptr);
    if (sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    if (errorText != nullptr) *errorText = sqlite3_errmsg(connection);
    return false;
}

bool isValidRequest(const StandardCutResultRequest& request) {
    return !request.targetPath.empty() && !request.sourceDatabasePath.empty() && !request.cellName.empty() &&
           isValidSqlIdentifier(request.tableName) && static_cast<std::uint32_t>(request.layer) <= 127 &&
           request.coordinateUnitPm > 0 && request.generation >= 0 &&
           static_cast<std::uint64_t>(request.smallShapeThresholdPm) <= kMaxSmallShapeThresholdPm;
}

bool isValidGrid(const CutExportGrid& grid) {
    const auto bits = [](std::int64_t value) { return value >= 1 && value <= 32; };
    return grid.chipSizeX >= 1 && grid.chipSizeY >= 1 && grid.mainRow >= 0 && grid.mainCol >= 0 &&
           grid.mainSizeX >= 1 && grid.mainSizeY >= 1 && grid.subSizeX >= 1 && grid.subSizeY >= 1 &&
           grid.numSubX >= 1 && grid.numSubY >= 1 && bits(grid.mainBitNum) && bits(grid.subBitNum);
}

// An entry of any kind at the path (a dangling link too) counts as existing.
enum class TargetState { Absent, Present, Unknown };

TargetState targetState(const std::string& path, std::string& reason) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found) return TargetState::Absent;
    if (status.type() == std::filesystem::file_type::none) {
        reason = ec.message();
        return TargetState::Unknown;
    }
    return TargetState::Present;
}

// Rows whose stored bytes are made here go kManyRows to one statement; a
// statement per row cost more than the row's write.
constexpr int kManyRows = 32;
constexpr int kColumns = 11;

struct WriteContext {
    sqlite3* connection = nullptr;
    const StandardCutResultRequest& request;
    SqliteStatement* insert = nullptr;
    SqliteStatement* insertStored = nullptr;  // the same insert taking the stored bytes as they are
    SqliteStatement* insertMany = nullptr;    // insertStored for kManyRows rows
    std::string stored;
    std::uint64_t total = 0;
    std::int64_t written = 0;
    std::int64_t convertedPolygons = 0;
    std::string errorText;
    std::int32_t failureCode = 2;  // the answer's code when errorText tells a failure
    // Rows bound to nothing yet, in order: the record and its stored bytes.
    std::vector<const StandardCutResultShapeRecord*> held{};
    std::vector<std::string> heldBytes = std::vector<std::string>(kManyRows);
};

// Counts rows written, reporting progress as each one would.
void countWritten(WriteContext& context, int rows) {
    const StandardCutResultRequest& request = context.request;
    for (int i = 0; i < rows; ++i) {
        ++context.written;
        const std::uint64_t written = static_cast<std::uint64_t>(context.written);
        if (request.progress && (context.written % kProgressInterval == 0 || written == context.total)) {
            request.progress(written, context.total);
        }
    }
}

// Binds one row's eleven values from parameter first on.
bool bindRow(SqliteStatement& s, int first, const StandardCutResultShapeRecord& record, const std::string& type,
             bool converted, const std::string& value) {
    // The type text outlives the step that reads it: no copy is needed.
    return s.bind(first, record.id) &&
           sqlite3_bind_text(s.get(), first + 1, type.data(), static_cast<int>(type.size()), SQLITE_STATIC) ==
               SQLITE_OK &&
           s.bind(first + 2, record.dose) &&
           s.bind(first + 3, converted ? std::int64_t{0} : record.centerX) &&
           s.bind(first + 4, converted ? std::int64_t{0} : record.centerY) &&
           s.bind(first + 5, converted ? 0.0 : record.radius1) && s.bind(first + 6, converted ? 0.0 : record.radius2) &&
           s.bind(first + 7, record.orgID) && s.bind(first + 8, record.xNum) && s.bind(first + 9, record.yNum) &&
           sqlite3_bind_blob(s.get(), first + 10, value.data(), static_cast<int>(value.size()), SQLITE_STATIC) ==
               SQLITE_OK;
}

bool stepOnce(WriteContext& context, SqliteStatement& s, bool bound) {
    sqlite3_stmt* statement = s.get();
    const bool done = bound && sqlite3_step(statement) == SQLITE_DONE;
    if (!done) context.errorText = sqlite3_errmsg(context.connection);
    sqlite3_reset(statement);
    return done;
}

// Writes the held rows: a full statement's worth in one, fewer one by one.
bool writeHeld(WriteContext& context) {
    const int rows = static_cast<int>(context.held.size());
    if (rows == 0) return true;
    if (rows == kManyRows) {
        SqliteStatement& s = *context.insertMany;
        bool bound = true;
        for (int i = 0; bound && i < rows; ++i) {
            const StandardCutResultShapeRecord& record = *context.held[static_cast<std::size_t>(i)];
            bound = bindRow(s, 1 + i * kColumns, record, record.type, false, context.heldBytes[static_cast<std::size_t>(i)]);
        }
        if (!stepOnce(context, s, bound)) return false;
    } else {
        for (int i = 0; i < rows; ++i) {
            const StandardCutResultShapeRecord& record = *context.held[static_cast<std::size_t>(i)];
            SqliteStatement& s = *context.insertStored;
            const bool bound = bindRow(s, 1, record, record.type, false, context.heldBytes[static_cast<std::size_t>(i)]);
            if (!stepOnce(context, s, bound)) return false;
        }
    }
    context.held.clear();
    countWritten(context, rows);
    return true;
}

// Which fragment the small-shape rule failed on, where it lies and why, kept
// for the thread's cut job: the bare row id of a result that is never
// published tells the user nothing.
void noteSmallShapeFailure(const StandardCutResultRequest& request, const StandardCutResultShapeRecord& record,
                           const std::string& reason) {
    CutSmallShapeFailure noted;
    noted.failed = true;
    noted.fragmentId = record.id;
    noted.orgID = record.orgID;
    noted.xNum = record.xNum;
    noted.yNum = record.yNum;
    noted.thresholdPm = request.smallShapeThresholdPm;
    noted.reverseTone = request.comparisonContext.reverseTone.value_or(false);
    noted.reason = reason;
    try {
        ResultWkbCursor cursor{reinterpret_cast<const unsigned char*>(record.geometry.data()),
                               static_cast<std::int32_t>(record.geometry.size())};
        const RingBox box = boxOf(parseResultWkb(cursor, kResultWkbPolygon));  // never empty
        noted.minX = box.minX;
        noted.minY = box.minY;
        noted.maxX = box.maxX;
        noted.maxY = box.maxY;
        noted.boxKnown = true;
    } catch (const std::exception&) {
        noted.boxKnown = false;  // the reason says what is wrong with the geometry
    }
    CuttingThreadContext::current().lastSmallShapeFailure = std::move(noted);
}

bool recordFailure(WriteContext& context, const StandardCutResultShapeRecord& record, const std::string& reason) {
    context.errorText = "图形 " + std::to_string(record.id) + ": " + reason;
    return false;
}

bool bindShapeRecord(WriteContext& context, const std::vector<StandardCutResultShapeRecord>& records) {
    const StandardCutResultRequest& request = context.request;
    for (const StandardCutResultShapeRecord& record : records) {
        if (isCancelled()) {
            context.errorText = kCancelled;
            return false;
        }
        if (!isResultShapeType(record.type)) {
            return recordFailure(context, record, "unsupported cut-result shape type \"" + record.type + "\"");
        }
        std::string lineWkb;
        std::int64_t lineWidthPm = 0;
        if (request.smallShapeThresholdPm > 0 && record.type == "Polygon") {
            std::string reason;
            if (!convertSmallPolygonToLine(context.connection, record.geometry, request.smallShapeThresholdPm, lineWkb,
                                           lineWidthPm, reason)) {
                if (!isCancelled()) noteSmallShapeFailure(request, record, reason);
                return recordFailure(context, record, reason);
            }
        }
        const bool converted = !lineWkb.empty();
        if (converted) {
            if (!saveLineWidth(context.connection, request.tableName, record.id, lineWidthPm, context.errorText)) {
                return false;
            }
            ++context.convertedPolygons;
        }
        const std::string& wkb = converted ? lineWkb : record.geometry;
        if (wkb.empty() || wkb.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            return recordFailure(context, record, "cut-result geometry is empty or too large");
        }
        static const std::string kPolygonLine = "PolygonLine";
        const std::string& type = converted ? kPolygonLine : record.type;
        std::string& held = context.heldBytes[context.held.size()];
        if (!converted && wkbPolygonAsStoredBlob(wkb.data(), wkb.size(), kResultSrid, held)) {
            context.held.push_back(&record);
            if (context.held.size() == kManyRows && !writeHeld(context)) return false;
            continue;
        }
        // Rows keep their order: those held go first.
        if (!writeHeld(context)) return false;
        const bool storedHere = wkbPolygonAsStoredBlob(wkb.data(), wkb.size(), kResultSrid, context.stored);
        const std::string& value = storedHere ? context.stored : wkb;
        SqliteStatement& s = storedHere ? *context.insertStored : *context.insert;
        if (!stepOnce(context, s, bindRow(s, 1, record, type, converted, value))) return false;
        countWritten(context, 1);
    }
    // The records go when the caller's page does: nothing is held past it.
    return writeHeld(context);
}

}  // namespace

bool cutResultGeometryAsWkb(sqlite3* connection, sqlite3_value* geometry, std::unique_ptr<SqliteStatement>& asBinary,
                            std::string& wkb, std::string& error) {
    const void* stored = sqlite3_value_blob(geometry);
    const int storedSize = sqlite3_value_bytes(geometry);
    if (sqlite3_value_type(geometry) == SQLITE_BLOB && stored != nullptr &&
        storedPolygonAsWkb(stored, static_cast<std::size_t>(storedSize), wkb)) {
        return true;
    }
    if (!asBinary) asBinary = std::make_unique<SqliteStatement>(connection, "SELECT AsBinary(?1);");
    sqlite3_stmt* convert = asBinary->get();
    sqlite3_reset(convert);
    if (!asBinary->ok() || sqlite3_bind_value(convert, 1, geometry) != SQLITE_OK || sqlite3_step(convert) != SQLITE_ROW) {
        error = sqlite3_errmsg(connection);
        return false;
    }
    const void* bytes = sqlite3_column_blob(convert, 0);
    const int size = sqlite3_column_bytes(convert, 0);
    if (bytes == nullptr || size <= 0) {
        error = "cut-result row contains empty geometry";
        return false;
    }
    wkb.assign(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
    sqlite3_reset(convert);
    return true;
}

namespace {

// The stored bytes of a copied row's geometry, made as a supplier and the
// record path make them: the WKB (storedPolygonAsWkb, else SpatiaLite's
// AsBinary), the row's type checked, then the blob wkbPolygonAsStoredBlob
// makes, else SpatiaLite's GeomFromWKB. Arguments: id, type, geometry. A row
// that the record path refuses fails the copy with the record path's text.
struct CopiedGeometry {
    sqlite3* connection = nullptr;
    std::unique_ptr<SqliteStatement> asBinary;
    std::unique_ptr<SqliteStatement> fromWkb;
    std::string wkb;
    std::string blob;
};

void copiedRowGeometry(sqlite3_context* call, int, sqlite3_value** values) {
    CopiedGeometry& g = *static_cast<CopiedGeometry*>(sqlite3_user_data(call));
    const auto refuse = [call](const std::string& text) {
        sqlite3_result_error(call, text.c_str(), static_cast<int>(text.size()));
    };
    // A cut's fragment is mostly stored already as the two conversions
    // would store it again: it is then copied as it is, its bytes checked
    // in place.
    sqlite3_value* geometry = values[2];
    const void* stored = nullptr;
    int storedSize = 0;
    if (sqlite3_value_type(geometry) == SQLITE_BLOB) {
        stored = sqlite3_value_blob(geometry);
        storedSize = sqlite3_value_bytes(geometry);
    }
    const bool keptAsStored =
        stored != nullptr && storedPolygonIsItsOwnStoredForm(stored, static_cast<std::size_t>(storedSize), kResultSrid);
    std::string error;
    if (!keptAsStored && !cutResultGeometryAsWkb(g.connection, geometry, g.asBinary, g.wkb, error)) {
        return refuse(error);
    }
    const std::int64_t id = sqlite3_value_int64(values[0]);
    const unsigned char* typeText = sqlite3_value_text(values[1]);
    const std::string type = typeText == nullptr ? std::string()
                                                 : std::string(reinterpret_cast<const char*>(typeText),
                                                               static_cast<std::size_t>(sqlite3_value_bytes(values[1])));
    const auto row = [id] { return "图形 " + std::to_string(id) + ": "; };
    if (!isResultShapeType(type)) return refuse(row() + "unsupported cut-result shape type \"" + type + "\"");
    // Copied into the result's own buffer, which SQLite keeps from row to
    // row (sqlite3_result_value would make a new one each time).
    if (keptAsStored) return sqlite3_result_blob(call, stored, storedSize, SQLITE_TRANSIENT);
    if (g.wkb.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return refuse(row() + "cut-result geometry is empty or too large");
    }
    if (wkbPolygonAsStoredBlob(g.wkb.data(), g.wkb.size(), kResultSrid, g.blob)) {
        sqlite3_result_blob(call, g.blob.data(), static_cast<int>(g.blob.size()), SQLITE_TRANSIENT);
        return;
    }
    if (!g.fromWkb) {
        g.fromWkb = std::make_unique<SqliteStatement>(g.connection,
                                                      "SELECT GeomFromWKB(?1," + std::to_string(kResultSrid) + ");");
    }
    sqlite3_stmt* convert = g.fromWkb->get();
    sqlite3_reset(convert);
    if (!g.fromWkb->ok() ||
        sqlite3_bind_blob(convert, 1, g.wkb.data(), static_cast<int>(g.wkb.size()), SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_step(convert) != SQLITE_ROW) {
        return refuse(sqlite3_errmsg(g.connection));
    }
    sqlite3_result_value(call, sqlite3_column_value(convert, 0));
    sqlite3_reset(convert);
}

// Creates the file's tables and their rows in the connection's open
// transaction, their names after `prefix` (see createTablesSql) and the
// comparison context's in `schema`. True, or false with the answer's code
// and text in the context.
bool writeTables(WriteContext& context, sqlite3* connection, const std::string& schema,
                 const std::string& quotedTable) {
    const StandardCutResultRequest& request = context.request;
    const std::string prefix = schema.empty() ? std::string() : schema + ".";
    const auto failed = [&](std::int32_t code, const std::string& text) {
        context.failureCode = code;
        context.errorText = text;
        return false;
    };
    const auto failedInSqlite = [&] { return failed(2, sqlite3_errmsg(connection)); };
    if (!execute(connection, createTablesSql(prefix, quotedTable))) return failedInSqlite();
    {
        SqliteStatement catalog(connection, insertCatalogRowSql(prefix));
        const bool done = catalog.ok() && catalog.bind(1, request.tableName) && catalog.bind(2, request.cellName) &&
                          sqlite3_bind_int(catalog.get(), 3, request.layer) == SQLITE_OK &&
                          catalog.bind(4, request.coordinateUnitPm) && catalog.bind(5, request.generation) &&
                          catalog.bind(6, request.sourceDatabasePath) && catalog.step() == SQLITE_DONE;
        if (!done) return failedInSqlite();
    }
    if (request.hasComparisonContext) {
        try {
            writeCutComparisonContext(connection, request.tableName, request.comparisonContext, schema);
        } catch (const std::exception& error) {
            return failed(2, error.what());
        }
    }
    if (request.hasExportGrid) {
        const CutExportGrid& g = request.exportGrid;
        if (!isValidGrid(g) || !execute(connection, createExportGridSql(prefix))) {
            return failed(1, "invalid cut-result exposure grid");
        }
        SqliteStatement metadata(connection, "INSERT INTO " + prefix +
                                                 "tv_cut_export_metadata VALUES(?,1,?,?,?,?,?,?,?,?,?,?,?,?,?,?);");
        const std::int64_t values[] = {g.chipSizeX,  g.chipSizeY, g.mainRow,    g.mainCol,  g.mainStartX,
                                       g.mainStartY, g.mainSizeX, g.mainSizeY,  g.subSizeX, g.subSizeY,
                                       g.numSubX,    g.numSubY,   g.mainBitNum, g.subBitNum};
        bool done = metadata.ok() && metadata.bind(1, request.tableName);
        for (int i = 0; done && i < 14; ++i) done = metadata.bind(i + 2, values[i]);
        if (!done || metadata.step() != SQLITE_DONE) return failedInSqlite();
    }
    return true;
}

// The file's last transaction, begun on `connection`: the rows counted, the
// export order made (its names after `prefix`), the commit. Nothing, or the
// failure's text, the transaction then left to the caller to roll back.
std::optional<std::string> finishLastTransaction(sqlite3* connection, const WriteContext& context,
                                                 const std::string& prefix, const std::string& quotedTable) {
    if (static_cast<std::uint64_t>(context.written) != context.total) {
        return "written shape count does not match declared total";
    }
    if (context.request.hasExportGrid && !execute(connection, createExportOrderSql(prefix, quotedTable))) {
        return sqlite3_errmsg(connection);
    }
    if (isCancelled()) return kCancelled;
    tv::os::crashPoint("cut result writer: before commit");
    std::string errorText;
    if (!execute(connection, "COMMIT;", &errorText)) return errorText;
    tv::os::crashPoint("cut result writer: after commit");
    return std::nullopt;
}

// The name the file is attached under on the table's connection.
constexpr const char* kAttempt = "tv_cut_result_attempt";

// Done: the file is complete. Copied: the rows are in, the export order and
// the last commit are left to the file's own connection.
enum class RowCopy { Done, Copied, Failed, NotStarted };

// The export order is one sort of every row. On the table's connection its
// temporary storage is that connection's (files, runs of its page cache's
// size, an array grown by copying); a connection of the file's own keeps it
// in memory. Beyond these rows the sort costs more on the table's connection
// than opening the file's own (measured: a little less at 2.3e5 rows,
// nearly twice as much at 2.3e6).
constexpr std::uint64_t kRowsOrderedOnTheTablesConnection = std::uint64_t{1} << 18;

// Copies the rows of the request's table into the file's result table, whose
// connection is in no transaction: the file is attached to the table's
// connection, and SQLite moves the rows a page of kProgressInterval at a
// time, so that progress and cancellation come as often as on the record
// path. Failed with the answer's code and text in the context, SQLite's
// failure noted by `note`.
//
// With `wholeFile` the table's connection makes the whole file, just copied
// from the metadata image: a connection of the file's own would be opened,
// read the file's schema and be closed for statements this one runs as well.
// It runs them in the transactions the file's connection would, each commit
// counting in the file's header: the stamp, the tables, the rows, the export
// order. NotStarted, nothing written, when the file cannot be attached or the
// copy refuses the stamp.
template <typename Note>
RowCopy copyRowTable(WriteContext& context, const std::string& quotedTable, const Note& note, bool wholeFile) {
    const StandardCutResultRequest& request = context.request;
    sqlite3* rows = request.rowTable.connection;
    const auto failed = [&](const std::string& text) {
        note(rows);
        context.failureCode = 2;
        context.errorText = text;
        return RowCopy::Failed;
    };
    // A function name of its own for each copy: registering a name the
    // connection already has would expire its prepared statements.
    static std::atomic<std::uint64_t> copies{0};
    const std::string function = "tv_cut_result_geometry_" + std::to_string(copies.fetch_add(1));
    CopiedGeometry geometry;
    geometry.connection = rows;
    // Puts the connection back as it came however the copy ends (the
    // progress function may throw): statements finalized, a transaction left
    // open rolled back, the file detached, the function taken away (failing
    // that, a statement still running on the connection, the name stays
    // unused). A raised cancel flag must not interrupt any of it.
    struct Restore {
        sqlite3* rows;
        const std::string& function;
        CopiedGeometry& geometry;
        std::unique_ptr<SqliteStatement> copy;
        bool registered = false;
        bool attached = false;
        bool inTransaction = false;
        ~Restore() {
            copy.reset();
            geometry.asBinary.reset();
            geometry.fromWkb.reset();
            const ScopedThreadCancelFlag detached(nullptr);
            if (inTransaction && sqlite3_get_autocommit(rows) == 0) execute(rows, "ROLLBACK;");
            if (attached) execute(rows, std::string("DETACH DATABASE ") + kAttempt + ";");
            if (registered) {
                sqlite3_create_function_v2(rows, function.c_str(), 3, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                                           nullptr);
            }
        }
    } restore{rows, function, geometry, nullptr};
    const auto begin = [&] {
        restore.inTransaction = execute(rows, "BEGIN IMMEDIATE TRANSACTION;");
        return restore.inTransaction;
    };
    const auto commit = [&] {
        restore.inTransaction = !execute(rows, "COMMIT;");
        return !restore.inTransaction;
    };
    restore.registered = sqlite3_create_function_v2(rows, function.c_str(), 3, SQLITE_UTF8, &geometry,
                                                    &copiedRowGeometry, nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!restore.registered) return wholeFile ? RowCopy::NotStarted : failed(sqlite3_errmsg(rows));
    {
        SqliteStatement attach(rows, std::string("ATTACH DATABASE ?1 AS ") + kAttempt + ";");
        restore.attached = attach.ok() && attach.bind(1, request.targetPath) && attach.step() == SQLITE_DONE;
    }
    const std::string attempt = std::string(kAttempt) + ".";
    if (!restore.attached ||
        !execute(rows, "PRAGMA " + attempt + "journal_mode = MEMORY; PRAGMA " + attempt + "synchronous = OFF;")) {
        return wholeFile ? RowCopy::NotStarted : failed(sqlite3_errmsg(rows));
    }
    if (wholeFile) {
        if (!stampSpatialMetaDataCopy(rows, kAttempt)) return RowCopy::NotStarted;
        if (!begin()) return failed(sqlite3_errmsg(rows));
        if (!writeTables(context, rows, kAttempt, quotedTable)) {
            note(rows);
            return RowCopy::Failed;
        }
        if (!commit()) return failed(sqlite3_errmsg(rows));
    }
    if (!begin()) return failed(sqlite3_errmsg(rows));
    const std::string source = "main." + quoteSqlIdentifier(request.rowTable.table);
    // Ids 1, 2, 3... with none left out are the ids SQLite itself gives rows
    // appended in order to the empty table: they are then left to it, and it
    // appends each row without first looking its id up.
    bool idsFromOne = false;
    {
        SqliteStatement ids(rows, "SELECT (SELECT min(id) FROM " + source + "),(SELECT max(id) FROM " + source +
                                      "),(SELECT count(*) FROM " + source + ");");
        if (!ids.ok() || ids.step() != SQLITE_ROW) return failed(sqlite3_errmsg(rows));
        idsFromOne = sqlite3_column_type(ids.get(), 0) == SQLITE_INTEGER && ids.int64(0) == 1 &&
                     sqlite3_column_type(ids.get(), 1) == SQLITE_INTEGER && ids.int64(1) == ids.int64(2);
    }
    const std::string id = idsFromOne ? "" : "id,";
    restore.copy = std::make_unique<SqliteStatement>(
        rows, "INSERT INTO " + attempt + quotedTable + "(" + id +
                  "type,dose,centerX,centerY,radius1,radius2,orgID,xNum,yNum,geometry) SELECT " + id +
                  "CAST(type AS TEXT),coalesce(CAST(dose AS REAL),0.0),coalesce(CAST(centerX AS INTEGER),0),coalesce("
                  "CAST(centerY AS INTEGER),0),coalesce(CAST(radius1 AS REAL),0.0),coalesce(CAST(radius2 AS REAL),0.0),"
                  "coalesce(CAST(orgID AS INTEGER),-1),coalesce(CAST(xNum AS INTEGER),0),coalesce(CAST(yNum AS "
                  "INTEGER),0)," +
                  function + "(id,type,geometry) FROM " + source + " WHERE id > ?1 ORDER BY id LIMIT " +
                  std::to_string(kProgressInterval) + ";");
    if (!restore.copy->ok()) return failed(sqlite3_errmsg(rows));
    sqlite3_stmt* statement = restore.copy->get();
    // Where a supplier's first page starts.
    std::int64_t lastId = -1;
    for (;;) {
        if (isCancelled()) {
            context.failureCode = 2;
            context.errorText = kCancelled;
            return RowCopy::Failed;
        }
        sqlite3_reset(statement);
        if (sqlite3_bind_int64(statement, 1, lastId) != SQLITE_OK || sqlite3_step(statement) != SQLITE_DONE) {
            return failed(sqlite3_errmsg(rows));
        }
        const int moved = sqlite3_changes(rows);
        if (moved == 0) break;
        lastId = sqlite3_last_insert_rowid(rows);
        countWritten(context, moved);
    }
    restore.copy.reset();
    if (!commit()) return failed(sqlite3_errmsg(rows));
    if (!wholeFile || (request.hasExportGrid && context.total > kRowsOrderedOnTheTablesConnection)) {
        return RowCopy::Copied;
    }
    if (!begin()) return failed(sqlite3_errmsg(rows));
    if (const std::optional<std::string> failure = finishLastTransaction(rows, context, attempt, quotedTable)) {
        return failed(*failure);
    }
    return RowCopy::Done;
}

StandardCutResultWriteResult result(std::int32_t code, std::string message, std::int64_t written = 0) {
    return StandardCutResultWriteResult{code, std::move(message), written};
}

// The last transaction of a file whose rows the table's connection copied:
// the export order, on a connection of the file's own. It runs plain SQL
// only, so SpatiaLite is not set up on it.
template <typename Note>
StandardCutResultWriteResult finishOnOwnConnection(const WriteContext& context, const std::string& quotedTable,
                                                   const Note& note) {
    const StandardCutResultRequest& request = context.request;
    // Declared in this order so that the lease goes before the connection.
    ScopedSpatialiteDb db;
    if (sqlite3_open_v2(request.targetPath.c_str(), &db.handle,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        note(db.handle);
        return result(2, sqlite3_errmsg(db.handle));
    }
    sqlite3* connection = db.handle;
    // Temporary storage in memory: the sort is one run there (see write).
    if (!execute(connection, "PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF; PRAGMA temp_store = MEMORY;")) {
        note(connection);
        return result(2, sqlite3_errmsg(connection));
    }
    SqliteConnectionLease lease(connection);
    std::string errorText;
    if (!lease.acquired() || !execute(connection, "BEGIN IMMEDIATE TRANSACTION;", &errorText)) {
        note(connection);
        return result(2, lease.acquired() ? errorText : kCancelled);
    }
    if (const std::optional<std::string> failure = finishLastTransaction(connection, context, "", quotedTable)) {
        note(connection);
        execute(connection, "ROLLBACK;");
        return result(2, *failure);
    }
    return result(0, "", context.written);
}

}  // namespace

StandardCutResultWriteResult StandardCutResultWriter::write(const StandardCutResultRequest& request) {
    // Declared in this order so that, on every way out, the statement goes
    // first, then the lease, then the connection (abandoning an open
    // transaction), and the thread's previous cancel flag comes back last.
    ScopedThreadCancelFlag flagScope(request.cancelFlag);
    if (isCancelled()) return result(2, kCancelled);
    if (!isValidRequest(request)) return result(1, "invalid standard cut-result writer request");

    if (request.replaceExisting) {
        std::error_code ignored;
        std::filesystem::remove(request.targetPath, ignored);
    } else {
        std::string reason;
        switch (targetState(request.targetPath, reason)) {
            case TargetState::Absent:
                break;
            case TargetState::Present:
                return result(1, "standard cut-result database already exists");
            case TargetState::Unknown:
                return result(1, "standard cut-result target cannot be checked: " + reason);
        }
    }

    // What SQLite and the system said of a failed write, kept for the
    // thread's cut job: a full disk or a folder that cannot be written is
    // the cause the user must be told, not a bare error code.
    CutWriteFailure& noted = CuttingThreadContext::current().lastWriteFailure;
    noted = CutWriteFailure{};
    CuttingThreadContext::current().lastSmallShapeFailure = CutSmallShapeFailure{};
    const auto note = [&](sqlite3* handle) {
        if (handle == nullptr) return;
        const int code = sqlite3_extended_errcode(handle);
        if ((code & 0xff) == SQLITE_OK || (code & 0xff) == SQLITE_ROW || (code & 0xff) == SQLITE_DONE) return;
        noted = CutWriteFailure{code, sqlite3_system_errno(handle), request.targetPath};
    };

    // The file starts as the process's SpatiaLite metadata image, copied by
    // the kernel: through SQLite's pages it cost more than a small cut's rows.
    const bool fromImage = writeNewSpatialMetaDataFile(request.targetPath);
    const bool smallShapeRequest = request.smallShapeThresholdPm > 0;
    // Rows from a table: SQLite copies them itself, no record made.
    const bool fromTable = request.rowTable.connection != nullptr && request.syncedByCaller && !smallShapeRequest &&
                           request.records.empty() && isValidSqlIdentifier(request.rowTable.table) &&
                           sqlite3_get_autocommit(request.rowTable.connection) != 0;
    const std::string quotedTable = quoteSqlIdentifier(request.tableName);
    const std::uint64_t total = request.declaredTotal != 0 ? static_cast<std::uint64_t>(request.declaredTotal)
                                                           : static_cast<std::uint64_t>(request.records.size());
    if (fromImage && fromTable) {
        // The table's connection makes the whole file.
        WriteContext context{nullptr, request, nullptr, nullptr, nullptr, {}, total, 0, 0, {}};
        switch (copyRowTable(context, quotedTable, note, true)) {
            case RowCopy::Done:
                return result(0, "", context.written);
            case RowCopy::Copied:
                return finishOnOwnConnection(context, quotedTable, note);
            case RowCopy::Failed:
                return result(context.failureCode, context.errorText);
            case RowCopy::NotStarted:
                break;  // made as below, the metadata built if the image's copy is refused
        }
    }
    // The connection never leaves this call and this thread: SQLite's own
    // lock around every bind, step and column read would guard nothing.
    ScopedSpatialiteDb db;
    if (!db.open(request.targetPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX)) {
        // The failed open closed its connection, and SQLite's text with it:
        // the folder says why the file could not be made.
        const std::string folder = std::filesystem::path(request.targetPath).parent_path().string();
        const int folderErrno = ::access(folder.c_str(), W_OK) == 0 ? 0 : errno;
        noted = CutWriteFailure{SQLITE_CANTOPEN, folderErrno, request.targetPath};
        std::string text = sqlite3_errstr(SQLITE_CANTOPEN);
        if (folderErrno != 0) text += std::string(": ") + std::strerror(folderErrno);
        return result(2, text);
    }
    const auto setJournal = [&] {
        return !request.syncedByCaller ||
               sqlite3_exec(db.handle, "PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF;", nullptr, nullptr,
                            nullptr) == SQLITE_OK;
    };
    // A copy of the image whose schema pages are damaged refuses these
    // settings as it refuses the stamp: they are made once the metadata is
    // built again.
    const bool journalSet = setJournal();
    if (!journalSet && !fromImage) {
        note(db.handle);
        return result(2, sqlite3_errmsg(db.handle));
    }
    // The export-order index is built by one sort of every row: with its
    // temporary storage in memory SQLite sorts them there in one run, where a
    // file would take runs of the page cache's size and merge them.
    if (sqlite3_exec(db.handle, "PRAGMA temp_store = MEMORY;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        note(db.handle);
        return result(2, sqlite3_errmsg(db.handle));
    }
    sqlite3* connection = db.handle;
    SqliteConnectionLease lease(connection);
    if (!lease.acquired() ||
        (fromImage ? stampOrBuildSpatialMetaData(db) : copyFreshSpatialMetaData(db)) != TvErrSuccess) {
        note(connection);
        return result(2, "failed to initialize standard result metadata");
    }
    if (!journalSet && !setJournal()) {
        note(connection);
        return result(2, sqlite3_errmsg(connection));
    }
    std::string errorText;
    if (!execute(connection, "BEGIN IMMEDIATE TRANSACTION;", &errorText)) {
        note(connection);
        return result(2, errorText);
    }

    std::unique_ptr<SqliteStatement> insert;
    std::unique_ptr<SqliteStatement> insertStored;
    std::unique_ptr<SqliteStatement> insertMany;
    const auto fail = [&](std::int32_t code, const std::string& text) {
        note(connection);
        insert.reset();
        insertStored.reset();
        insertMany.reset();
        execute(connection, "ROLLBACK;");
        return result(code, text);
    };
    const auto failWithSqlite = [&] { return fail(2, sqlite3_errmsg(connection)); };
    WriteContext context{connection, request, nullptr, nullptr, nullptr, {}, total, 0, 0, {}};
    if (!writeTables(context, connection, "", quotedTable)) return fail(context.failureCode, context.errorText);

    const std::string insertHead = "INSERT INTO " + quotedTable +
                                   "(id,type,dose,centerX,centerY,radius1,radius2,orgID,xNum,yNum,geometry) "
                                   "VALUES(?,?,?,?,?,?,?,?,?,?,";
    // Rows copied from a table never take these statements (the copy has
    // its own, on the other connection).
    if (!fromTable) {
        insert = std::make_unique<SqliteStatement>(connection, insertHead + "GeomFromWKB(?," +
                                                                   std::to_string(kResultSrid) + "));");
        if (!insert->ok()) return failWithSqlite();
        insertStored = std::make_unique<SqliteStatement>(connection, insertHead + "?);");
        if (!insertStored->ok()) return failWithSqlite();
        std::string manyRows = insertHead + "?)";
        for (int i = 1; i < kManyRows; ++i) manyRows += ",(?,?,?,?,?,?,?,?,?,?,?)";
        insertMany = std::make_unique<SqliteStatement>(connection, manyRows + ";");
        if (!insertMany->ok()) return failWithSqlite();
    }
    context.insert = insert.get();
    context.insertStored = insertStored.get();
    context.insertMany = insertMany.get();
    const bool smallShapes = request.smallShapeThresholdPm > 0;
    if (smallShapes && !createLineWidthTable(connection, errorText)) return fail(2, errorText);

    if (fromTable) {
        // The tables go to the file first: the other connection can write
        // it only while this one holds no transaction.
        if (!execute(connection, "COMMIT;", &errorText)) return fail(2, errorText);
        if (copyRowTable(context, quotedTable, note, false) != RowCopy::Copied) {
            // The noted failure is the copy's, not this connection's.
            const CutWriteFailure copyFailure = noted;
            StandardCutResultWriteResult failure = fail(2, context.errorText);
            noted = copyFailure;
            return failure;
        }
        if (!execute(connection, "BEGIN IMMEDIATE TRANSACTION;", &errorText)) return fail(2, errorText);
    }
    if (!bindShapeRecord(context, request.records)) return fail(2, context.errorText);
    if (!fromTable && request.recordSupplier) {
        for (;;) {
            if (isCancelled()) return fail(2, kCancelled);
            std::vector<StandardCutResultShapeRecord> batch;
            std::string supplierError;
            if (!request.recordSupplier(batch, supplierError)) return fail(2, supplierError);
            if (batch.empty()) break;
            if (!bindShapeRecord(context, batch)) return fail(2, context.errorText);
        }
    }
    if (static_cast<std::uint64_t>(context.written) != context.total) {
        return fail(2, "written shape count does not match declared total");
    }
    if (smallShapes && !saveSmallShapeProcessingRecord(connection, request.tableName, request.sourceDatabasePath,
                                                       static_cast<std::uint64_t>(request.smallShapeThresholdPm),
                                                       context.convertedPolygons, 0, 0, errorText)) {
        return fail(2, errorText);
    }
    if (request.hasExportGrid && !execute(connection, createExportOrderSql("", quotedTable))) {
        return failWithSqlite();
    }
    insert.reset();
    insertStored.reset();
    insertMany.reset();
    if (isCancelled()) return fail(2, kCancelled);
    tv::os::crashPoint("cut result writer: before commit");
    if (!execute(connection, "COMMIT;", &errorText)) return fail(2, errorText);
    tv::os::crashPoint("cut result writer: after commit");
    return result(0, "", context.written);
}
