/*
 * Creates the sidecar's tables and indexes, marks the database with a schema name and version in
 * metadata, and later recognises it by those two rows. Creation runs inside a savepoint, so a
 * failure in the script or the marking undoes both. The reading side checks the mark before it
 * reports a usable schema. Failures are worded by sqliteErrorText, which has to be asked before
 * another call on the same connection replaces the error.
 */
#include "sidecar/SidecarSchema.h"

#include <sqlite3.h>

#include "utils/SqliteStatement.h"

// Each statement is guarded by IF NOT EXISTS, so a second run keeps existing tables and their
// rows, and does not alter a table whose columns differ. No foreign keys are declared: SQLite will
// accept a shape or instance that points to a missing cell. The source_map table has no key of its
// own, so one shape may have several source rows.
const char* const kSidecarSchemaScript =
    "CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY,value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS layouts (layoutId INTEGER PRIMARY KEY,layoutKind TEXT NOT NULL CHECK(layoutKind IN "
    "('source', 'cut_result')),sourcePath TEXT,sourceHash TEXT,topCellName TEXT NOT NULL,dbuPm INTEGER NOT NULL,"
    "createdAt TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cells (cellId INTEGER PRIMARY KEY,layoutId INTEGER NOT NULL,cellName TEXT NOT NULL,"
    "isTop INTEGER NOT NULL DEFAULT 0,bboxMinX INTEGER,bboxMinY INTEGER,bboxMaxX INTEGER,bboxMaxY INTEGER);"
    "CREATE TABLE IF NOT EXISTS instances (instanceId INTEGER PRIMARY KEY,layoutId INTEGER NOT NULL,parentCellId "
    "INTEGER NOT NULL,targetCellId INTEGER NOT NULL,instancePath TEXT NOT NULL,m11 REAL NOT NULL,m12 REAL NOT NULL,"
    "m21 REAL NOT NULL,m22 REAL NOT NULL,dxPm INTEGER NOT NULL,dyPm INTEGER NOT NULL,arrayColumns INTEGER NOT NULL "
    "DEFAULT 1,arrayRows INTEGER NOT NULL DEFAULT 1,arrayDxPm INTEGER NOT NULL DEFAULT 0,arrayDyPm INTEGER NOT NULL "
    "DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS local_shapes (shapeId INTEGER PRIMARY KEY,layoutId INTEGER NOT NULL,cellId INTEGER "
    "NOT NULL,klayoutShapeRef TEXT NOT NULL,layer INTEGER NOT NULL,datatype INTEGER NOT NULL,shapeType TEXT NOT "
    "NULL,bboxMinX INTEGER,bboxMinY INTEGER,bboxMaxX INTEGER,bboxMaxY INTEGER);"
    "CREATE TABLE IF NOT EXISTS shape_geometry (shapeId INTEGER PRIMARY KEY,geometryWkt TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS shape_attrs (shapeId INTEGER PRIMARY KEY,dose REAL NOT NULL DEFAULT 0,extra TEXT NOT "
    "NULL DEFAULT '',orgID INTEGER,groupID INTEGER);"
    "CREATE TABLE IF NOT EXISTS source_map (shapeId INTEGER NOT NULL,sourceCellName TEXT NOT NULL,"
    "sourceInstancePath TEXT NOT NULL,sourceLayer INTEGER NOT NULL,sourceDatatype INTEGER NOT NULL,"
    "sourceShapeOrdinal INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_cells_layout_name ON cells(layoutId, cellName);"
    "CREATE INDEX IF NOT EXISTS idx_instances_layout_parent ON instances(layoutId, parentCellId);"
    "CREATE INDEX IF NOT EXISTS idx_local_shapes_layout_cell ON local_shapes(layoutId, cellId);"
    "CREATE INDEX IF NOT EXISTS idx_source_map_shape ON source_map(shapeId);";

// Given for every database whose mark does not match, including one without a metadata table or
// one where reading the mark failed.
const char* const kLegacySidecarMessage =
    "legacy DB schema is not migrated in Phase 03; reimport the source GDS to create a layout sidecar DB.";

namespace {

SidecarSchemaResult failure(sqlite3* connection) { return {2, sqliteErrorText(connection)}; }

// Undoes the savepoint; the results are not looked at, because the caller
// reports the failure that led here.
void abandonSavepoint(sqlite3* connection) {
    // Rolling back to a savepoint leaves it open; the release that follows takes it off the stack,
    // and without it the transaction would stay open.
    sqlite3_exec(connection, "ROLLBACK TO layout_sidecar_schema;", nullptr, nullptr, nullptr);
    sqlite3_exec(connection, "RELEASE layout_sidecar_schema;", nullptr, nullptr, nullptr);
}

// The value of one metadata key; false when the table is missing, the key
// absent or the statement fails. NULL reads as empty text.
bool readMetadataValue(sqlite3* connection, const char* key, std::string& value) {
    SqliteStatement statement(connection, "SELECT value FROM metadata WHERE key = ?;");
    if (!statement.ok()) return false;
    if (!statement.bind(1, std::string(key)) || statement.step() != SQLITE_ROW) return false;
    value = statement.text(0);
    return true;
}

}  // namespace

// Returns a copy, since SQLite may overwrite its own message buffer at the next call on the
// connection.
std::string sqliteErrorText(sqlite3* connection) {
    if (connection == nullptr) return "invalid sqlite database";
    // After a statement that merely gave no row SQLite has no error to tell
    // ("not an error", "no more rows available").
    const int code = sqlite3_errcode(connection);
    if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE) return "unknown sqlite error";
    const char* text = sqlite3_errmsg(connection);
    if (text == nullptr || *text == '\0') return "unknown sqlite error";
    return text;
}

// Gives status 1 for a null connection and 2 for a SQLite failure. A savepoint is used because,
// unlike BEGIN, it also works inside a transaction the caller has already opened.
SidecarSchemaResult createSidecarSchema(sqlite3* connection) {
    if (connection == nullptr) return {1, "invalid sqlite database"};
    if (sqlite3_exec(connection, "SAVEPOINT layout_sidecar_schema;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return failure(connection);
    }
    if (sqlite3_exec(connection, kSidecarSchemaScript, nullptr, nullptr, nullptr) != SQLITE_OK) {
        // The error text is taken before the savepoint is undone, because the rollback's own calls
        // would replace it.
        const SidecarSchemaResult result = failure(connection);
        abandonSavepoint(connection);
        return result;
    }

    {
        // Replacing by primary key lets the function run again on a marked database without a
        // conflict. The inner block ends the statement's life before the savepoint is released.
        SqliteStatement insert(connection, "INSERT OR REPLACE INTO metadata(key, value) VALUES(?, ?);");
        if (!insert.ok()) {
            const SidecarSchemaResult result = failure(connection);
            abandonSavepoint(connection);
            return result;
        }
        const char* const rows[][2] = {{"schema_name", "layout_sidecar"}, {"schema_version", "1"}};
        for (const auto& row : rows) {
            // The order matters: SQLite refuses new bindings on a statement that was stepped and
            // not reset, so the second row depends on the reset after the first.
            const bool ok = insert.bind(1, std::string(row[0])) && insert.bind(2, std::string(row[1])) &&
                            insert.step() == SQLITE_DONE && insert.reset() == SQLITE_OK &&
                            sqlite3_clear_bindings(insert.get()) == SQLITE_OK;
            if (!ok) {
                const SidecarSchemaResult result = failure(connection);
                // Let go before the rollback, but only after its error has been copied.
                insert = SqliteStatement();
                abandonSavepoint(connection);
                return result;
            }
        }
    }
    // When no outer transaction is open, this release is the commit, so writing can still fail
    // here. Inside a caller's transaction the tables become permanent only when that one commits.
    if (sqlite3_exec(connection, "RELEASE layout_sidecar_schema;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return failure(connection);
    }
    return {};
}

// Checks the two metadata rows only, not whether the other tables exist. The version is compared
// as text: "1" matches, "01" and "2" do not. A failed read counts as no match.
bool isCurrentSidecarSchema(sqlite3* connection) {
    if (connection == nullptr) return false;
    std::string name;
    std::string version;
    if (!readMetadataValue(connection, "schema_name", name)) return false;
    if (!readMetadataValue(connection, "schema_version", version)) return false;
    return name == "layout_sidecar" && version == "1";
}

// A refusal changes nothing but the message, leaving the other fields at their defaults. On a
// match the flags and phase names are filled in as fixed values; beyond the mark, nothing is read
// from the database here.
SidecarSchemaRead readSidecarSchema(sqlite3* connection) {
    SidecarSchemaRead read;
    if (!isCurrentSidecarSchema(connection)) {
        read.message = kLegacySidecarMessage;
        return read;
    }
    read.status = 0;
    read.usedGeometryStoreDocumentLoader = false;
    read.schemaRead = true;
    read.layoutRebuilt = true;
    read.metadataBuilt = true;
    read.phases = {"schema_read", "klayout_layout_rebuild", "display_metadata_build", "first_frame"};
    return read;
}
