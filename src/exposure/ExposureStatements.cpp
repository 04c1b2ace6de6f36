/*
 * Wraps the SQLite calls of the export so that a failure becomes an exception and callers need not
 * check result codes. A statement is prepared once, then bound, stepped and reset for each row;
 * the column readers apply to the row it currently stands on. They test the storage class before
 * fetching, because SQLite would otherwise convert silently, for example NULL to 0.
 */
#include "exposure/ExposureStatements.h"

#include <cmath>
#include <stdexcept>

namespace edbsql {

namespace {

// The statement text cut to 100 characters, not bytes, so a name in Chinese
// is never split inside a character.
std::string firstCharacters(const std::string& text, std::size_t count) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. For a three-byte
        // Chinese character followed by "a", a count of 1 returns the first three bytes.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (characters == count) return text.substr(0, i);
            ++characters;
        }
    }
    return text;
}

}  // namespace

std::unique_ptr<SqliteStatement> prepare(sqlite3* connection, const std::string& sql) {
    auto statement = std::make_unique<SqliteStatement>(connection, sql);
    if (!statement->ok()) throw std::runtime_error("数据库字段不完整或查询准备失败：" + firstCharacters(sql, 100));
    return statement;
}

void runScript(sqlite3* connection, const std::string& sql) {
    if (sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error("数据库事务或建表失败（请检查文件权限、锁占用和磁盘空间）");
    }
}

// A busy or locked database also ends in the exception; nothing is retried here.
bool stepRow(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error("数据库读写失败（锁占用、磁盘空间或数据错误）");
}

void stepWrite(sqlite3_stmt* statement) {
    if (stepRow(statement)) throw std::runtime_error("写入返回了意外的数据行");
}

void bindInt64(sqlite3_stmt* statement, int index, std::int64_t value) {
    if (sqlite3_bind_int64(statement, index, value) != SQLITE_OK) throw std::runtime_error("整数写入失败");
}

void bindText(sqlite3_stmt* statement, int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so value may be a temporary. The explicit
    // length keeps embedded zero bytes.
    if (sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
        throw std::runtime_error("文本写入失败");
    }
}

void resetStatement(sqlite3_stmt* statement) {
    // The return code only repeats an error the last step already reported, so it is ignored.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
}

// An aggregate such as max() over an empty table yields a row holding NULL, which
// requiredInteger() refuses.
std::int64_t queryInteger(sqlite3* connection, const std::string& sql) {
    const std::unique_ptr<SqliteStatement> statement = prepare(connection, sql);
    if (!stepRow(statement->get())) throw std::runtime_error("数据库查询缺少结果");
    return requiredInteger(statement->get(), 0);
}

std::int64_t requiredInteger(sqlite3_stmt* row, int column) {
    if (sqlite3_column_type(row, column) != SQLITE_INTEGER) {
        throw std::runtime_error("数据库包含缺失或非整数的必需字段");
    }
    return sqlite3_column_int64(row, column);
}

std::string requiredText(sqlite3_stmt* row, int column) {
    if (sqlite3_column_type(row, column) != SQLITE_TEXT) throw std::runtime_error("数据库包含缺失的文本字段");
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    // The text is fetched before its byte count, since fetching may convert the encoding and
    // change the length.
    return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
}

// Integers are accepted too, because a whole number may be stored as one.
double finiteNumber(sqlite3_stmt* row, int column) {
    const int type = sqlite3_column_type(row, column);
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) throw std::runtime_error("数据库包含缺失的数值字段");
    const double value = sqlite3_column_double(row, column);
    if (!std::isfinite(value)) throw std::runtime_error("数据库数值非有限值");
    return value;
}

}  // namespace edbsql
