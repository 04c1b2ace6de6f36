#pragma once

// The statement layer of the small-shape code (line-width tables, centre
// lines, the processing run): thin throwing wrappers over SQLite's C
// interface. Every failure leaves as std::runtime_error carrying SQLite's own
// text or a fixed message; a statement interrupted while the calling thread's
// cancel flag is raised leaves as CancelledError instead, so a run can tell a
// cancellation from a failure.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "db/SqlNames.h"  // quoteSqlIdentifier
#include "utils/SqliteStatement.h"

// A cancelled small-shape run; the message is always "处理已取消".
class CancelledError : public std::runtime_error {
public:
    CancelledError() : std::runtime_error(kMessage) {}
    static constexpr const char* kMessage = "处理已取消";
};

namespace smallshape {

// Finalized when it goes out of scope, on success and on failure alike.
using Statement = std::unique_ptr<SqliteStatement>;

inline constexpr const char* kBindTextFailed = "绑定文本失败";
inline constexpr const char* kBindIntegerFailed = "绑定整数失败";
inline constexpr const char* kNotAnInteger = "结果包含非整数的必需字段";
inline constexpr const char* kMissingText = "结果缺少文本字段";
inline constexpr const char* kNoResultRow = "查询缺少结果";

void throwIfCancelled();
// CancelledError for SQLITE_INTERRUPT on a cancelled thread; returns otherwise.
void throwIfInterruptCancelled(int code);

Statement prepareStatement(sqlite3* connection, const std::string& sql);
void execStatement(sqlite3* connection, const std::string& sql);
// True for a row, false when done.
bool stepStatement(const Statement& statement);

void bindTextParameter(const Statement& statement, int index, const std::string& text);
void bindInt64Parameter(const Statement& statement, int index, std::int64_t value);

// Only a value stored as INTEGER is accepted (1.0 is not).
std::int64_t requireInt64Column(const Statement& statement, int column);
// NULL is refused; an empty text is returned as empty.
std::string requireTextColumn(const Statement& statement, int column);

// Column 0 of the first row as a required integer; further rows are ignored.
std::int64_t queryInt64(sqlite3* connection, const std::string& sql);

}  // namespace smallshape
