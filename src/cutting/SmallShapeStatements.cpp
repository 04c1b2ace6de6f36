/*
 * Wraps SQLite calls for callers that want exceptions, sorting failures into cancellations and
 * ordinary errors. After a prepare, exec or step, the interrupt check comes before the general
 * error is thrown. The column readers refuse values of the wrong kind instead of accepting
 * SQLite's silent conversions.
 */
#include "cutting/SmallShapeStatements.h"

#include "db/CuttingThreadContext.h"

namespace smallshape {

namespace {

[[noreturn]] void throwSqliteError(sqlite3* connection) {
    throw std::runtime_error(connection != nullptr ? sqlite3_errmsg(connection) : "no database connection");
}

}  // namespace

void throwIfCancelled() {
    if (isCancelled()) throw CancelledError();
}

void throwIfInterruptCancelled(int code) {
    // Both conditions are needed: an interrupt on a thread that is not cancelled falls through and
    // is reported by the caller as an ordinary SQLite error.
    if (code == SQLITE_INTERRUPT && isCancelled()) throw CancelledError();
}

Statement prepareStatement(sqlite3* connection, const std::string& sql) {
    auto statement = std::make_unique<SqliteStatement>(connection, sql);
    if (!statement->ok()) {
        // The holder finalized nothing it prepared, so the connection still
        // carries the prepare's own code and text.
        if (connection != nullptr) throwIfInterruptCancelled(sqlite3_errcode(connection));
        throwSqliteError(connection);
    }
    return statement;
}

void execStatement(sqlite3* connection, const std::string& sql) {
    // No message buffer is requested, so there is nothing to free on failure; the text is read
    // from the connection instead.
    const int code = sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr);
    throwIfInterruptCancelled(code);
    if (code != SQLITE_OK) throwSqliteError(connection);
}

bool stepStatement(const Statement& statement) {
    const int code = statement->step();
    throwIfInterruptCancelled(code);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    throwSqliteError(sqlite3_db_handle(statement->get()));
}

void bindTextParameter(const Statement& statement, int index, const std::string& text) {
    // The whole NUL-terminated text, as SQLite's C interface sees it.
    if (sqlite3_bind_text(statement->get(), index, text.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK) {
        throw std::runtime_error(kBindTextFailed);
    }
}

void bindInt64Parameter(const Statement& statement, int index, std::int64_t value) {
    if (!statement->bind(index, value)) throw std::runtime_error(kBindIntegerFailed);
}

std::int64_t requireInt64Column(const Statement& statement, int column) {
    // The type has to be tested before the value is read, because SQLite's integer read converts:
    // the text "12" would come back as 12 and a NULL as 0.
    if (sqlite3_column_type(statement->get(), column) != SQLITE_INTEGER) throw std::runtime_error(kNotAnInteger);
    return statement->int64(column);
}

std::string requireTextColumn(const Statement& statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement->get(), column);
    if (text == nullptr) throw std::runtime_error(kMissingText);
    // The length is asked for after the text, so it counts the bytes of the UTF-8 form just
    // returned, and a text with an embedded NUL keeps its full length.
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement->get(), column)));
}

std::int64_t queryInt64(sqlite3* connection, const std::string& sql) {
    Statement statement = prepareStatement(connection, sql);
    if (!stepStatement(statement)) throw std::runtime_error(kNoResultRow);
    return requireInt64Column(statement, 0);
}

}  // namespace smallshape
