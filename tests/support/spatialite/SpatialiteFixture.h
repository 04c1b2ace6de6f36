#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tvtest {

// A database file with SpatiaLite's metadata (InitSpatialMetaData(1)) and
// nothing else, made once per test process: setting up the metadata costs
// about 0.1 s, copying the file almost nothing.
const std::filesystem::path& spatialiteTemplatePath();

// Copies the template to target (parent folders created) and returns target.
std::filesystem::path copySpatialiteTemplate(const std::filesystem::path& target);

// A plain SQLite connection, independent of the workbench's own wrapper, with
// mod_spatialite loaded unless told otherwise. Failures throw
// std::runtime_error with SQLite's message, so a broken fixture never passes
// for a result.
class SqliteTestConnection {
public:
    enum class Spatialite { Load, Skip };

    explicit SqliteTestConnection(const std::filesystem::path& path,
                                  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                  Spatialite spatialite = Spatialite::Load);
    ~SqliteTestConnection();
    SqliteTestConnection(const SqliteTestConnection&) = delete;
    SqliteTestConnection& operator=(const SqliteTestConnection&) = delete;

    sqlite3* get() const { return db_; }

    void exec(const std::string& sql);
    // The result code of the statements, without throwing.
    int tryExec(const std::string& sql);
    // First column of the first row; NULL reads as "". Throws without a row.
    std::string text(const std::string& sql);
    std::int64_t integer(const std::string& sql);
    // The value of a SpatiaLite call such as "SELECT RecoverGeometryColumn(...)",
    // which reports failure as 0 rather than as an SQL error.
    bool spatialiteCall(const std::string& sql) { return integer(sql) == 1; }

private:
    sqlite3* db_ = nullptr;
};

// Every row the statement gives, each column as its text ("NULL" for NULL,
// blobs in upper-case hex) followed by '|': two results compared this way are
// equal byte for byte. A failing statement is a test failure.
std::vector<std::string> rowsAsText(sqlite3* db, const std::string& sql);

}  // namespace tvtest
