#pragma once

// The statement routines of the exposure export. Each failure raises a
// std::runtime_error with a fixed message a user can act on (SQLite's own text
// would say nothing to them), and the column readers refuse a value of the
// wrong storage class instead of converting it.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "utils/SqliteStatement.h"

namespace edbsql {

// Throws "数据库字段不完整或查询准备失败：" + the first 100 characters of sql.
std::unique_ptr<SqliteStatement> prepare(sqlite3* connection, const std::string& sql);
void runScript(sqlite3* connection, const std::string& sql);
// True for a row, false when done.
bool stepRow(sqlite3_stmt* statement);
// An INSERT or UPDATE that must run to its end without a row.
void stepWrite(sqlite3_stmt* statement);
void bindInt64(sqlite3_stmt* statement, int index, std::int64_t value);
void bindText(sqlite3_stmt* statement, int index, const std::string& value);
// Resets and clears the bindings, for a statement used once per row.
void resetStatement(sqlite3_stmt* statement);
// First column of the first row, a required integer.
std::int64_t queryInteger(sqlite3* connection, const std::string& sql);

std::int64_t requiredInteger(sqlite3_stmt* row, int column);
std::string requiredText(sqlite3_stmt* row, int column);
double finiteNumber(sqlite3_stmt* row, int column);

}  // namespace edbsql
