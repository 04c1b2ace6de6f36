#include "db/CuttingPages.h"

#include <sqlite3.h>

#include "db/CuttingThreadContext.h"
#include "db/TarveloErr.h"
#include "db/TvDBLib.h"
#include "db/TvDBText.h"
#include "db/TvDBUtils.h"

int readCuttingPage(sqlite3* connection, const std::string& table, int pageSize, std::optional<std::int64_t>& lastId,
                    std::vector<CuttingRow>& rows) {
    std::string sql = "SELECT id,ST_AsText(geometry),orgID FROM " + table;
    if (lastId) sql += " WHERE id > " + std::to_string(*lastId);
    sql += " ORDER BY id LIMIT " + std::to_string(pageSize) + ";";
    const std::size_t before = rows.size();
    const int code = queryRows(connection, sql, 3, rows);
    if (code != TvErrSuccess) return code;
    if (rows.size() == before) return TvErrSuccess;

    const std::string& idText = rows.back().front();
    std::size_t consumed = 0;
    const std::int64_t id = textToInt64(idText, &consumed);
    // Only a whole number that moves forward keeps the keyset walk from
    // repeating or skipping rows.
    if (consumed != idText.size() || (lastId && id <= *lastId)) return TvErrNoRow;
    lastId = id;
    return TvErrSuccess;
}

int forEachCuttingPage(sqlite3* connection, const std::string& table, int pageSize,
                       const std::function<int(const std::vector<CuttingRow>&)>& handlePage) {
    std::optional<std::int64_t> lastId;
    for (;;) {
        if (isCancelled()) return TvErrCancelled;
        std::vector<CuttingRow> rows;
        int code = readCuttingPage(connection, table, pageSize, lastId, rows);
        if (code != TvErrSuccess) return code;
        code = handlePage(rows);
        if (code != TvErrSuccess) return code;
        if (rows.empty() || rows.size() < static_cast<std::size_t>(pageSize)) return TvErrSuccess;
    }
}

StatementSlotGuard::StatementSlotGuard(sqlite3_stmt*& slot) : slot_(slot), saved_(slot) { slot_ = nullptr; }

StatementSlotGuard::~StatementSlotGuard() { finalizeStatementSlot(slot_, saved_); }

bool StatementSlotGuard::prepare(sqlite3* connection, const std::string& sql) {
    finalizeStatementSlot(slot_, nullptr);
    if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &slot_, nullptr) == SQLITE_OK && slot_ != nullptr) return true;
    finalizeStatementSlot(slot_, nullptr);
    return false;
}

int bindTextOrNull(sqlite3_stmt* statement, int index, const std::string& text) {
    if (text.empty()) return sqlite3_bind_null(statement, index);
    return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}
