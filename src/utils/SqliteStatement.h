#pragma once

// One prepared statement, finalized on every path out of its scope. Binding
// and stepping report SQLite's codes; nothing throws.

#include <sqlite3.h>

#include <cstddef>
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

    // A statement owned here may be made empty and prepared later, moved
    // into a slot that outlives its scope, reset between runs, given blobs
    // and text without a copy, and asked why its preparation failed.
    SqliteStatement() = default;
    SqliteStatement(sqlite3* connection, const std::string& sql, unsigned int prepareFlags) {
        prepare(connection, sql, prepareFlags);
    }
    SqliteStatement(SqliteStatement&& other) noexcept : statement_(other.statement_), prepared_(other.prepared_) {
        other.statement_ = nullptr;
    }
    SqliteStatement& operator=(SqliteStatement&& other) noexcept {
        if (this != &other) {
            sqlite3_finalize(statement_);
            statement_ = other.statement_;
            prepared_ = other.prepared_;
            other.statement_ = nullptr;
        }
        return *this;
    }
    // Finalizes what it held, then prepares `sql` (`flags` as
    // sqlite3_prepare_v3 takes them); true when it holds a statement. The
    // whole text is one statement's: its length is given to SQLite.
    bool prepare(sqlite3* connection, const std::string& sql, unsigned int flags = 0) {
        finalize();
        if (connection == nullptr) {
            prepared_ = SQLITE_MISUSE;
            return false;
        }
        prepared_ = sqlite3_prepare_v3(connection, sql.c_str(), static_cast<int>(sql.size()), flags, &statement_,
                                       nullptr);
        if (prepared_ != SQLITE_OK) finalize();
        return statement_ != nullptr;
    }
    // SQLite's code of the last prepare() (SQLITE_OK before any).
    int prepareResult() const { return prepared_; }
    void finalize() {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
    }
    int reset() { return sqlite3_reset(statement_); }
    int clearBindings() { return sqlite3_clear_bindings(statement_); }
    // Steps once and resets, for a statement run for its effect: true when
    // the step was done and the reset clean.
    bool run() {
        const bool done = sqlite3_step(statement_) == SQLITE_DONE;
        return sqlite3_reset(statement_) == SQLITE_OK && done;
    }
    // The bytes must outlive the statement's run: they are not copied.
    bool bindStaticBlob(int index, const void* data, std::size_t size) {
        return sqlite3_bind_blob(statement_, index, data, static_cast<int>(size), SQLITE_STATIC) == SQLITE_OK;
    }
    bool bindStaticText(int index, const std::string& value) {
        return sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC) ==
               SQLITE_OK;
    }
    bool bindBlob(int index, const void* data, std::size_t size) {
        return sqlite3_bind_blob(statement_, index, data, static_cast<int>(size), SQLITE_TRANSIENT) == SQLITE_OK;
    }
    int columnType(int column) const { return sqlite3_column_type(statement_, column); }

private:
    sqlite3_stmt* statement_ = nullptr;
    int prepared_ = SQLITE_OK;
};
