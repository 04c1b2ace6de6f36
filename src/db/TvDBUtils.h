#pragma once

// How every part of the workbench touches a SQLite database that carries
// SpatiaLite geometry: the connection wrapper, the page-wise backup copy, the
// shape-table schema and the small text queries.
//
// The shape table (one format for every writer):
//   id INTEGER PRIMARY KEY AUTOINCREMENT, type TEXT, dose REAL,
//   centerX, centerY, radius1, radius2 INTEGER (pm), angle1, angle2 REAL,
//   orgID, groupID INTEGER, extra TEXT, geometry (SRID 3857, GEOMETRY, XY).
// SRID 3857 is only the label SpatiaLite needs; coordinates are picometres.
//
// Results are TarveloErr codes, booleans or out-parameters; nothing here
// throws on a database error. Table names go into the SQL text unquoted, so
// the schema builders refuse any name that is not a plain identifier.

#include <string>
#include <vector>

#include "db/TarveloErr.h"

struct sqlite3;
struct sqlite3_mutex;

// The connection's own lock, held for a walk of many rows: every step and
// column call takes and gives it back, which costs less when the thread
// holds it already. None for a connection SQLite opened without one.
class ConnectionLockHeld {
public:
    explicit ConnectionLockHeld(sqlite3* connection);
    ~ConnectionLockHeld();
    ConnectionLockHeld(const ConnectionLockHeld&) = delete;
    ConnectionLockHeld& operator=(const ConnectionLockHeld&) = delete;

private:
    sqlite3_mutex* lock_;
};

// One SQLite connection with its SpatiaLite connection cache; owns both.
class ScopedSpatialiteDb {
public:
    ScopedSpatialiteDb() = default;
    // Closes without throwing. When statements or backups of the connection
    // are still open, SQLite closes it once the last of them is finalized,
    // and the cache stays allocated for the rest of the process.
    ~ScopedSpatialiteDb();
    ScopedSpatialiteDb(const ScopedSpatialiteDb&) = delete;
    ScopedSpatialiteDb& operator=(const ScopedSpatialiteDb&) = delete;

    // Closes any previous connection first (false, everything kept, when that
    // fails), then opens path with the given sqlite3_open_v2 flags and binds a
    // SpatiaLite cache. Flags in use: 1 read-only, 2 read-write, 6 create,
    // 0x41 read-only with URI names.
    bool open(const std::string& path, int flags);
    // SQLite's result of closing; on failure both members stay as they were.
    int close();

    sqlite3* handle = nullptr;
    void* cache = nullptr;
};

// Copies the main database of source over the main database of destination,
// 256 pages a step, checking the calling thread's cancel flag before each
// step. True only when the copy finished; an unfinished copy leaves the
// destination as it was.
bool backupDatabase(sqlite3* source, sqlite3* destination);

// PRAGMA quick_check on the main database: true when it answers "ok" alone;
// else false with SQLite's findings (or its error) in `problem`.
bool databaseIntact(sqlite3* db, std::string& problem);

// SpatiaLite's metadata tables; 0, or 8 without a connection or on failure.
int initSpatialMetaData(ScopedSpatialiteDb& db);

bool tableExists(sqlite3* db, const std::string& table);

// 0 also when the table exists already (it is not inspected); 9, 10 or 11.
int createShapeTable(sqlite3* db, const std::string& table);
// createShapeTable up to the spatial index, which a writer of many rows adds
// once the rows are in (createPackedSpatialIndex: the same entries the index
// triggers would have added row by row). created tells whether the table was
// made here.
int createShapeTableUnindexed(sqlite3* db, const std::string& table, bool& created);
// The geometry column is a plain BLOB, unregistered and unindexed, until
// recoverGeometryColumn: bulk writers insert without SpatiaLite's triggers
// and build the index once. 0 or 9.
int createShapeTableWithBlob(sqlite3* db, const std::string& table);
// Registers the geometry column and builds its index: 0, 10 or 11.
int recoverGeometryColumn(sqlite3* db, const std::string& table);
int createSpatialIndex(sqlite3* db, const std::string& table);
// Whether the table's geometry has a spatial index kept up to date by
// SpatiaLite (a blob table before its column is recovered has none).
bool spatialIndexEnabled(sqlite3* db, const std::string& table);

// First column of the first row: 0, 12 (does not prepare), 13 (no row) or
// 14 (NULL). out changes only on success.
int querySqlOneResult(sqlite3* db, const std::string& sql, std::string& out);
// The same with texts bound to the parameters 1, 2, ... in order, for values
// (geometry text) that must never become part of the SQL.
int querySqlOneResult(sqlite3* db, const std::string& sql, const std::vector<std::string>& textParameters,
                      std::string& out);
// Every row as exactly n texts (NULL and missing columns give ""), appended:
// 0, 12 (does not prepare), 13 (a step failed before the last row) or 36 (a
// step was interrupted while the thread's cancel flag is raised). Rows read
// before a failed step stay appended, but the code says they are not all.
int queryRows(sqlite3* db, const std::string& sql, int n, std::vector<std::vector<std::string>>& rows);
// Appends column 0 of every row, skipping NULL; codes as queryRows.
int queryColumn(sqlite3* db, const std::string& sql, std::vector<std::string>& list);
// The same with texts bound to the parameters 1, 2, ... in order; a parameter
// that cannot be bound gives 13.
int queryColumn(sqlite3* db, const std::string& sql, const std::vector<std::string>& textParameters,
                std::vector<std::string>& list);

// The shape tables of a database file, opened read-only: 0, or 12 when the
// file does not open, or the code of the table list query with no names.
int tableNames(const std::string& path, std::vector<std::string>& names);
// The same on a connection the caller holds to the file.
int tableNames(sqlite3* db, std::vector<std::string>& names);

// SQLite and SpatiaLite internals, cutting scratch tables, exposure tables.
bool isHiddenTable(const std::string& name);
// A valid identifier, not hidden, with geometry, type and dose, and either a
// "_Layer_<digits>" suffix or the sub-field columns xNum and yNum.
bool isShapeTable(sqlite3* db, const std::string& name);
bool hasColumn(sqlite3* db, const std::string& table, const std::string& column);
