#pragma once

// The throwing statement layer of the exposure normalizer and its circle
// refinement, and of nobody else: every failure leaves as a runtime error that
// normalize turns into its failure text and a rollback. The statement holder
// finalizes on every path, so an exception never leaves a statement open
// across the rollback.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "utils/SqliteStatement.h"

namespace exposure_normalizer_detail {

using Statement = std::unique_ptr<SqliteStatement>;

inline constexpr const char* kBindGeometryFailed = "绑定几何失败";
inline constexpr const char* kBindShapeIdFailed = "绑定图形 ID 失败";

// Throws the connection's error message when the text does not prepare.
Statement prepareStatement(sqlite3* connection, const std::string& sql);
// Throws the error message of this execution.
void execStatement(sqlite3* connection, const std::string& sql);
// Checks cancellation, then steps once: true on a row, false when done.
bool stepStatement(Statement& statement);
void bindGeometryText(Statement& statement, int index, const std::string& text);
void bindShapeId(Statement& statement, int index, std::int64_t id);
void finalizeStatement(Statement& statement);

}  // namespace exposure_normalizer_detail
