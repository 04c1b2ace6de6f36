#include "db/AddedColumns.h"

#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "db/SqlNames.h"
#include "utils/SqliteStatement.h"

namespace {

bool run(sqlite3* connection, const std::string& sql) {
    return sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

struct StoredTable {
    std::string name;  // as stored: ALTER TABLE matches it in any case
    std::string sql;
};

// The one ordinary table of the name in main, unless a TEMP table of the
// name would be the one ALTER TABLE finds.
std::optional<StoredTable> storedTable(sqlite3* connection, const std::string& table) {
    {
        SqliteStatement temp(connection, "SELECT 1 FROM temp.sqlite_master WHERE name = ?1 COLLATE NOCASE;");
        if (!temp.ok() || !temp.bind(1, table) || temp.step() != SQLITE_DONE) return std::nullopt;
    }
    SqliteStatement query(connection,
                          "SELECT name, sql FROM main.sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE;");
    if (!query.ok() || !query.bind(1, table) || query.step() != SQLITE_ROW) return std::nullopt;
    if (sqlite3_column_type(query.get(), 1) != SQLITE_TEXT) return std::nullopt;
    StoredTable found{query.text(0), query.text(1)};
    if (query.step() != SQLITE_DONE) return std::nullopt;
    return found;
}

// The stored definition after each column, as SQLite's own ALTER TABLE
// writes it: worked out on a scratch database that holds the definition
// alone, so that the text never depends on how this code reads SQL.
std::optional<std::vector<std::string>> definitionsAfterEachColumn(const StoredTable& table,
                                                                   const std::vector<std::string>& definitions) {
    sqlite3* scratch = nullptr;
    if (sqlite3_open_v2(":memory:", &scratch, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        sqlite3_close(scratch);
        return std::nullopt;
    }
    std::vector<std::string> texts;
    bool ok = run(scratch, table.sql);
    for (const std::string& definition : definitions) {
        if (!ok) break;
        ok = run(scratch, "ALTER TABLE " + quoteSqlIdentifier(table.name) + " ADD COLUMN " + definition);
        if (!ok) break;
        const std::optional<StoredTable> altered = storedTable(scratch, table.name);
        ok = altered.has_value() && altered->name == table.name;
        if (ok) texts.push_back(altered->sql);
    }
    sqlite3_close(scratch);
    if (!ok) return std::nullopt;
    return texts;
}

std::optional<std::int64_t> schemaVersion(sqlite3* connection) {
    SqliteStatement pragma(connection, "PRAGMA main.schema_version;");
    if (!pragma.ok() || pragma.step() != SQLITE_ROW) return std::nullopt;
    return pragma.int64(0);
}

// Lets the connection write its schema table for as long as it lives.
class WritableSchema {
public:
    explicit WritableSchema(sqlite3* connection) : connection_(connection) {
        int defensive = 1;
        if (sqlite3_db_config(connection_, SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive) != SQLITE_OK || defensive != 0) {
            return;
        }
        if (sqlite3_db_config(connection_, SQLITE_DBCONFIG_WRITABLE_SCHEMA, -1, &before_) != SQLITE_OK) return;
        int now = 0;
        on_ = sqlite3_db_config(connection_, SQLITE_DBCONFIG_WRITABLE_SCHEMA, 1, &now) == SQLITE_OK && now == 1;
    }
    ~WritableSchema() { end(); }
    WritableSchema(const WritableSchema&) = delete;
    WritableSchema& operator=(const WritableSchema&) = delete;

    bool on() const { return on_; }
    void end() {
        if (on_) sqlite3_db_config(connection_, SQLITE_DBCONFIG_WRITABLE_SCHEMA, before_, nullptr);
        on_ = false;
    }

private:
    sqlite3* connection_;
    int before_ = 0;
    bool on_ = false;
};

}  // namespace

bool addColumnsWithOneSchemaRead(sqlite3* connection, const std::string& table,
                                 const std::vector<std::string>& definitions) {
    if (connection == nullptr || definitions.empty()) return false;
    const std::optional<StoredTable> stored = storedTable(connection, table);
    if (!stored) return false;
    const std::optional<std::vector<std::string>> texts = definitionsAfterEachColumn(*stored, definitions);
    const std::optional<std::int64_t> cookie = schemaVersion(connection);
    const auto added = static_cast<std::int64_t>(definitions.size());
    if (!texts || !cookie || *cookie < 0 || *cookie > std::numeric_limits<std::int32_t>::max() - added) return false;

    // The statement below reads the table's columns from the schema the
    // connection holds.
    const std::string everyColumn = "SELECT * FROM main." + quoteSqlIdentifier(stored->name) + " LIMIT 0;";
    std::int64_t columnsBefore = 0;
    {
        SqliteStatement columns(connection, everyColumn);
        if (!columns.ok()) return false;
        columnsBefore = sqlite3_column_count(columns.get());
    }
    {
        // Each ALTER TABLE rewrites the table's row of the schema table with
        // one UPDATE: the same rows in the same order leave the same pages.
        WritableSchema writable(connection);
        if (!writable.on()) return false;
        SqliteStatement update(connection,
                               "UPDATE main.sqlite_master SET sql = ?1 WHERE type = 'table' AND name = ?2;");
        if (!update.ok() || !update.bind(2, stored->name)) return false;
        for (const std::string& text : *texts) {
            if (!update.bind(1, text) || update.step() != SQLITE_DONE || sqlite3_changes(connection) != 1) return false;
            sqlite3_reset(update.get());
        }
    }
    // Each ALTER TABLE also counts the schema cookie up by one. The cookie
    // set on the file and not in the connection has the next statement read
    // the schema again (prepared once more by SQLite, with the new columns).
    if (!run(connection, "PRAGMA main.schema_version = " + std::to_string(*cookie + added) + ";")) return false;
    SqliteStatement columns(connection, everyColumn);
    return columns.ok() && columns.step() == SQLITE_DONE && sqlite3_column_count(columns.get()) == columnsBefore + added &&
           schemaVersion(connection) == *cookie + added;
}
