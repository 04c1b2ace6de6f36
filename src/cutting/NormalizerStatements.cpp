/*
 * Wraps SQLite calls so that a failure surfaces as an exception instead of a return code, which
 * lets a caller prepare, bind, step and finalize in sequence without testing each result.
 */
#include "cutting/NormalizerStatements.h"

#include <stdexcept>

#include "cutting/ExposureDecomposition.h"

namespace exposure_normalizer_detail {

Statement prepareStatement(sqlite3* connection, const std::string& sql) {
    auto statement = std::make_unique<SqliteStatement>(connection, sql);
    if (!statement->ok()) {
        throw std::runtime_error(connection != nullptr ? sqlite3_errmsg(connection) : "no connection");
    }
    return statement;
}

void execStatement(sqlite3* connection, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // The text is copied before the free below, since the message buffer goes away with it.
        const std::string text = message != nullptr ? message : sqlite3_errmsg(connection);
        sqlite3_free(message);
        throw std::runtime_error(text);
    }
}

bool stepStatement(Statement& statement) {
    checkNormalizeCancelled();
    const int rc = statement->step();
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The connection is taken from the statement itself, so the error text can be read without the
    // caller passing a connection.
    throw std::runtime_error(sqlite3_errmsg(sqlite3_db_handle(statement->get())));
}

void bindGeometryText(Statement& statement, int index, const std::string& text) {
    if (!statement->bind(index, text)) throw std::runtime_error(kBindGeometryFailed);
}

void bindShapeId(Statement& statement, int index, std::int64_t id) {
    if (!statement->bind(index, id)) throw std::runtime_error(kBindShapeIdFailed);
}

void finalizeStatement(Statement& statement) { statement.reset(); }

}  // namespace exposure_normalizer_detail
