#pragma once

// One prepared statement, finalized on every path out of its scope. Binding
// and stepping report SQLite's codes; nothing throws.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

// The column's UTF-8 text; NULL gives the empty text.
std::string columnText(sqlite3_stmt* statement, int column);

class SqliteStatement {
public:
    SqliteStatement(sqlite3* connection, const std::string& sql) {
        if (connection == nullptr ||
            sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement_);
            statement_ = nullptr;
        }
    }
    ~SqliteStatement() { sqlite3_finalize(statement_); }
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    bool ok() const { return statement_ != nullptr; }
    sqlite3_stmt* get() const { return statement_; }

    bool bind(int index, std::int64_t value) { return sqlite3_bind_int64(statement_, index, value) == SQLITE_OK; }
    bool bind(int index, double value) { return sqlite3_bind_double(statement_, index, value) == SQLITE_OK; }
    bool bind(int index, const std::string& value) {
        return sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) ==
               SQLITE_OK;
    }
    bool bindNull(int index) { return sqlite3_bind_null(statement_, index) == SQLITE_OK; }

    int step() { return sqlite3_step(statement_); }

    bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    std::int64_t int64(int column) const { return sqlite3_column_int64(statement_, column); }
    double real(int column) const { return sqlite3_column_double(statement_, column); }
    // NULL reads as the empty text.
    std::string text(int column) const { return columnText(statement_, column); }
    std::optional<std::int64_t> optionalInt64(int column) const {
        if (isNull(column)) return std::nullopt;
        return int64(column);
    }

private:
    sqlite3_stmt* statement_ = nullptr;

public:
    // For owners that prepare later than they are made, hand a statement on,
    // keep it in a container or ask SQLite for prepare flags.
    SqliteStatement() = default;
    SqliteStatement(sqlite3* connection, const std::string& sql, unsigned int prepareFlags) {
        if (connection == nullptr ||
            sqlite3_prepare_v3(connection, sql.c_str(), -1, prepareFlags, &statement_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement_);
            statement_ = nullptr;
        }
    }
    SqliteStatement(SqliteStatement&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
    SqliteStatement& operator=(SqliteStatement&& other) noexcept {
        if (this != &other) {
            sqlite3_finalize(statement_);
            statement_ = std::exchange(other.statement_, nullptr);
        }
        return *this;
    }
    int reset() { return sqlite3_reset(statement_); }
};
