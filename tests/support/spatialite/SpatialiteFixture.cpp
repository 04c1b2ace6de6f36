/*
 * Supplies the tests with SQLite database files and connections. A file with SpatiaLite metadata
 * is prepared once in a temporary folder and then copied for every caller that needs its own. The
 * connection class owns one handle, and its helpers build on each other: exec turns the result
 * code of tryExec into an exception, and integer parses what text returns. Statements are
 * finalized on the failure paths too, before the exception leaves.
 */
#include "SpatialiteFixture.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "TestSupport.h"

namespace tvtest {

namespace {

// The message belongs to the connection and changes with later calls, so it is copied into the
// exception here; call this before closing db.
std::runtime_error sqliteFailure(sqlite3* db, const std::string& what) {
    return std::runtime_error(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "no connection"));
}

}  // namespace

const std::filesystem::path& spatialiteTemplatePath() {
    // Kept for the whole process; the folder goes with the process's statics.
    static std::unique_ptr<TempDir> folder;
    static std::filesystem::path path;
    static std::once_flag once;
    // If the set-up throws, the flag stays unset and the next caller tries again with a new
    // folder. The connection closes at the end of the lambda, so no copy is taken while it is
    // open.
    std::call_once(once, [] {
        folder = std::make_unique<TempDir>();
        path = folder->path() / "spatialite-template.db";
        SqliteTestConnection db(path);
        if (!db.spatialiteCall("SELECT InitSpatialMetaData(1);")) {
            throw std::runtime_error("InitSpatialMetaData failed on the template");
        }
    });
    return path;
}

std::filesystem::path copySpatialiteTemplate(const std::filesystem::path& target) {
    // A bare file name has no parent path, hence no folder to create.
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(spatialiteTemplatePath(), target, std::filesystem::copy_options::overwrite_existing);
    return target;
}

SqliteTestConnection::SqliteTestConnection(const std::filesystem::path& path, int flags, Spatialite spatialite) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. It holds the message and has
        // to be closed here, because the destructor does not run for a constructor that throws.
        const std::runtime_error failure = sqliteFailure(db_, "cannot open " + path.string());
        sqlite3_close(db_);
        db_ = nullptr;
        throw failure;
    }
    if (spatialite == Spatialite::Skip) return;
    char* error = nullptr;
    // Extension loading is off by default; this switches it on for the C call below, not for the
    // SQL function load_extension().
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
    if (sqlite3_load_extension(db_, "mod_spatialite", nullptr, &error) != SQLITE_OK) {
        const std::string message = error != nullptr ? error : "unknown error";
        sqlite3_free(error);
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("cannot load mod_spatialite: " + message);
    }
}

SqliteTestConnection::~SqliteTestConnection() {
    // Unlike sqlite3_close, this also accepts a connection with unfinalized statements and frees
    // it once they are gone.
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

int SqliteTestConnection::tryExec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
}

void SqliteTestConnection::exec(const std::string& sql) {
    if (tryExec(sql) != SQLITE_OK) throw sqliteFailure(db_, sql);
}

std::string SqliteTestConnection::text(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        throw sqliteFailure(db_, sql);
    }
    // An empty result ends here just as an execution error does.
    if (sqlite3_step(statement) != SQLITE_ROW) {
        const std::runtime_error failure = sqliteFailure(db_, "no row from " + sql);
        sqlite3_finalize(statement);
        throw failure;
    }
    const unsigned char* value = sqlite3_column_text(statement, 0);
    // The column text belongs to the statement, so it is copied before the finalize.
    std::string result = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    sqlite3_finalize(statement);
    return result;
}

// NULL arrives as an empty text, on which stoll throws, so it cannot pass for 0.
std::int64_t SqliteTestConnection::integer(const std::string& sql) { return std::stoll(text(sql)); }

std::vector<std::string> rowsAsText(sqlite3* db, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(db);
        sqlite3_finalize(statement);
        throw std::runtime_error(sql + ": " + message);
    }
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(statement); ++c) {
            // The type is asked before any conversion to text. A row of 7, the blob byte 0x0A and
            // NULL becomes "7|0A|NULL|".
            if (sqlite3_column_type(statement, c) == SQLITE_BLOB) {
                const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, c));
                for (int k = 0; k < sqlite3_column_bytes(statement, c); ++k) {
                    row += "0123456789ABCDEF"[bytes[k] >> 4];
                    row += "0123456789ABCDEF"[bytes[k] & 15];
                }
            } else if (const unsigned char* text = sqlite3_column_text(statement, c)) {
                row += reinterpret_cast<const char*>(text);
            } else {
                row += "NULL";
            }
            row += '|';
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    // The loop also ends on an error; throwing then keeps a partial result from being compared as
    // a whole one.
    if (stepped != SQLITE_DONE) throw std::runtime_error(sql + ": " + sqlite3_errstr(stepped));
    return rows;
}

}  // namespace tvtest
