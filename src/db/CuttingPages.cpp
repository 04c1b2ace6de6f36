/*
 * Reads a cutting table in id order, page by page, and guards the connection state that a writing
 * pass changes. Each page starts above the last id of the page before, so the position lives in
 * that id and not in an open cursor. The text loop fetches every geometry through ST_AsText; the
 * blob loop hands out stored bytes and its reader, which a handler can ask for the text of a
 * single row. The scope guards undo their changes in their destructors, so they must be destroyed
 * in reverse order of declaration, while the connection is still open.
 */
#include "db/CuttingPages.h"

#include <sqlite3.h>

#include <charconv>

#include "db/CuttingThreadContext.h"
#include "db/TarveloErr.h"
#include "db/TvDBLib.h"
#include "db/TvDBUtils.h"
#include "geoformat/TvDBText.h"
#include "utils/Logger.h"
#include "utils/SqliteStatement.h"

int readCuttingPage(sqlite3* connection, const std::string& table, int pageSize, std::optional<std::int64_t>& lastId,
                    std::vector<CuttingRow>& rows) {
    std::string sql = "SELECT id,ST_AsText(geometry),orgID FROM " + table;
    if (lastId) sql += " WHERE id > " + std::to_string(*lastId);
    sql += " ORDER BY id LIMIT " + std::to_string(pageSize) + ";";
    const std::size_t before = rows.size();
    const int code = queryRows(connection, sql, 3, rows);
    if (code != TvErrSuccess) return code;
    // rows is appended to, so an empty page shows only as an unchanged size. Without this test
    // back() would take a row from an earlier call, or read an empty vector.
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
        // A fresh vector for each page: readCuttingPage appends, and a kept one would hand earlier
        // rows to the handler again.
        std::vector<CuttingRow> rows;
        int code = readCuttingPage(connection, table, pageSize, lastId, rows);
        if (code != TvErrSuccess) return code;
        code = handlePage(rows);
        if (code != TvErrSuccess) return code;
        // A short page proves the end. With pageSize 100, 250 rows give pages of 100, 100 and 50;
        // 200 rows need a third, empty page, which the handler also receives. With pageSize 0 the
        // size test could not hold, so the empty test ends the loop.
        if (rows.empty() || rows.size() < static_cast<std::size_t>(pageSize)) return TvErrSuccess;
    }
}

namespace {

int endOfPage(int stepped) {
    if (stepped == SQLITE_DONE) return TvErrSuccess;
    // An interrupt counts as a cancellation only while this thread's flag is raised; otherwise it
    // is reported like a failed step.
    if (stepped == SQLITE_INTERRUPT && isCancelled()) return TvErrCancelled;
    return TvErrNoRow;
}

// The value as sqlite3_value_text gives it, "" for NULL; an integer's text
// ("%lld") written here, without SQLite's formatter and the buffer it gives
// the value for the text.
void orgIDText(sqlite3_value* value, std::string& out) {
    if (sqlite3_value_type(value) == SQLITE_INTEGER) {
        // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars has
        // room enough and its error code needs no test.
        char digits[24];
        const auto written = std::to_chars(digits, digits + sizeof digits, sqlite3_value_int64(value));
        out.assign(digits, written.ptr);
        return;
    }
    const unsigned char* text = sqlite3_value_text(value);
    if (text == nullptr) {
        out.clear();
        return;
    }
    // The length is asked after sqlite3_value_text, because a conversion to text can change the
    // byte count.
    out.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

}  // namespace

CuttingPageReader::CuttingPageReader(sqlite3* connection, const std::string& table, int pageSize)
    : connection_(connection), pageSize_(pageSize), table_(table) {}

int CuttingPageReader::next(std::vector<CuttingBlobRow>& rows) {
    // The first page has no lower bound; both forms let SQLite walk the key.
    SqliteStatement& owner = lastId_ ? page_ : first_;
    if (!owner.ok()) {
        // ?1 is the page size in both forms, so one bind serves either statement; ?2 exists only
        // in the form with a lower bound and is bound only there.
        const std::string sql = "SELECT id,geometry,orgID FROM " + table_ + (lastId_ ? " WHERE id > ?2" : "") +
                                " ORDER BY id LIMIT ?1;";
        if (!owner.prepare(connection_, sql)) {
            rows.clear();
            return TvErrPrepare;
        }
    }
    sqlite3_stmt* statement = owner.get();
    sqlite3_reset(statement);
    sqlite3_bind_int(statement, 1, pageSize_);
    if (lastId_) sqlite3_bind_int64(statement, 2, *lastId_);
    // The rows of the last page are written over, their storage kept.
    std::size_t used = 0;
    sqlite3_mutex* lock = sqlite3_db_mutex(connection_);
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
        CuttingBlobRow& row = used < rows.size() ? rows[used] : rows.emplace_back();
        ++used;
        // Each column call takes and gives back the connection's lock; held
        // for the row, its values are read through it.
        sqlite3_mutex_enter(lock);
        row.id = sqlite3_value_int64(sqlite3_column_value(statement, 0));
        orgIDText(sqlite3_column_value(statement, 2), row.orgID);
        sqlite3_value* geometry = sqlite3_column_value(statement, 1);
        row.isBlob = sqlite3_value_type(geometry) == SQLITE_BLOB;
        if (row.isBlob) {
            const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_value_blob(geometry));
            // A zero-length blob gives 0 bytes, so an empty range is assigned and isBlob stays
            // true, which sets it apart from NULL.
            row.geometry.assign(bytes, bytes + sqlite3_value_bytes(geometry));
        } else {
            row.geometry.clear();
        }
        sqlite3_mutex_leave(lock);
    }
    // Cuts off what a longer page left behind: after 100 rows and then 50, rows 50 to 99 are still
    // the old ones, and back() would give an old id.
    rows.resize(used);
    const int code = endOfPage(stepped);
    // Ends the read before the handler gets the page, so that its writes do not run beside an open
    // cursor. The outcome of the step is already in code.
    sqlite3_reset(statement);
    // On a failure rows may hold part of a page and lastId_ has not moved; only the code tells the
    // caller whether the page is complete.
    if (code != TvErrSuccess) return code;
    if (rows.empty()) return TvErrSuccess;
    // A text id sorts after the integers and may read as 0; taken as the next bound it would send
    // the walk back to rows already handled.
    if (lastId_ && rows.back().id <= *lastId_) return TvErrNoRow;
    lastId_ = rows.back().id;
    return TvErrSuccess;
}

int CuttingPageReader::text(const CuttingBlobRow& row, std::string& out) {
    out.clear();
    if (!asText_.ok() && !asText_.prepare(connection_, "SELECT ST_AsText(geometry) FROM " + table_ + " WHERE id=?;")) {
        return TvErrPrepare;
    }
    asText_.reset();
    asText_.bind(1, row.id);
    int stepped = asText_.step();
    if (stepped == SQLITE_ROW) {
        out = asText_.text(0);
        // The second step should find the end, so endOfPage can judge both paths. An id with no
        // row ends at once, giving 0 and an empty text.
        stepped = asText_.step();
    }
    asText_.reset();
    return endOfPage(stepped);
}

int forEachCuttingBlobPage(sqlite3* connection, const std::string& table, int pageSize,
                           const std::function<int(const std::vector<CuttingBlobRow>&, CuttingPageReader&)>& handlePage) {
    CuttingPageReader reader(connection, table, pageSize);
    // Kept across pages so that next can reuse the buffers; what the handler sees is overwritten
    // by the following page, so it must copy whatever it needs later.
    std::vector<CuttingBlobRow> rows;
    for (;;) {
        if (isCancelled()) return TvErrCancelled;
        int code = reader.next(rows);
        if (code != TvErrSuccess) return code;
        code = handlePage(rows, reader);
        if (code != TvErrSuccess) return code;
        if (rows.empty() || rows.size() < static_cast<std::size_t>(pageSize)) return TvErrSuccess;
    }
}

StepTransaction::StepTransaction(sqlite3* connection) : connection_(connection) {
    // If the savepoint cannot be opened, the pass goes on without it and the destructor releases
    // nothing; a release by name could otherwise end an enclosing savepoint of the same name.
    open_ = sqlite3_exec(connection_, "SAVEPOINT tv_cut_step;", nullptr, nullptr, nullptr) == SQLITE_OK;
}

StepTransaction::~StepTransaction() {
    if (!open_) return;
    SharedCancelFlag flag = setThreadCancelFlag(nullptr);
    // An interrupted write may have rolled the savepoint back already; the
    // release then finds nothing to end.
    sqlite3_exec(connection_, "RELEASE tv_cut_step;", nullptr, nullptr, nullptr);
    restoreThreadCancelFlag(std::move(flag));
}

PerRowTriggersAside::PerRowTriggersAside(sqlite3* connection, const std::string& table,
                                         const std::vector<std::string>& which)
    : connection_(connection), table_(table), changesBefore_(sqlite3_total_changes64(connection)) {
    for (const std::string& prefix : which) {
        SqliteStatement trigger(connection_,
                                "SELECT name, sql FROM sqlite_master WHERE type='trigger' AND lower(name)=lower(?1);");
        // For prefix "tmi_" and table "cut1" the name looked up is "tmi_cut1_geometry". A trigger
        // that is not found is passed over.
        if (!trigger.ok() || !trigger.bind(1, prefix + table_ + "_geometry") || trigger.step() != SQLITE_ROW) continue;
        const std::string text = trigger.text(1);
        const std::string drop = "DROP TRIGGER \"" + trigger.text(0) + "\";";
        if (sqlite3_exec(connection_, drop.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
            // Only a trigger that was really dropped is remembered, so the destructor neither
            // recreates nor stamps for one that stayed in place.
            aside_.emplace_back(prefix, text);
        }
    }
}

PerRowTriggersAside::~PerRowTriggersAside() {
    if (aside_.empty()) return;
    SharedCancelFlag flag = setThreadCancelFlag(nullptr);
    const bool wrote = sqlite3_total_changes64(connection_) != changesBefore_;
    for (const auto& [prefix, text] : aside_) {
        // "ggi_" has no time column: its trigger is made again without a stamp.
        const char* column = prefix == "tmi_" ? "last_insert" : prefix == "tmu_" ? "last_update" : nullptr;
        if (wrote && column != nullptr) {
            SqliteStatement stamp(connection_, std::string("UPDATE geometry_columns_time SET ") + column +
                                                   " = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE Lower(f_table_name) "
                                                   "= Lower(?1) AND Lower(f_geometry_column) = Lower('geometry');");
            if (stamp.ok() && stamp.bind(1, table_)) stamp.step();
        }
        // An interrupted write may have rolled the pass back, trigger and
        // all: the trigger is then there again and this finds it so.
        if (sqlite3_exec(connection_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            TV_LOG(LogLevel::WARN, "trigger " << prefix << table_ << " not made again: " << sqlite3_errmsg(connection_));
        }
    }
    restoreThreadCancelFlag(std::move(flag));
}

// saved_ takes the pointer before the slot is emptied; the other way round the store's statement
// would be lost.
StatementSlotGuard::StatementSlotGuard(sqlite3_stmt*& slot) : slot_(slot), saved_(slot) { slot_ = nullptr; }

StatementSlotGuard::~StatementSlotGuard() { finalizeStatementSlot(slot_, saved_); }

bool StatementSlotGuard::prepare(sqlite3* connection, const std::string& sql) {
    // Finalizes what an earlier prepare of this pass left here, since sqlite3_prepare_v2
    // overwrites the pointer without freeing it.
    finalizeStatementSlot(slot_, nullptr);
    // SQL that is empty or only a comment prepares with SQLITE_OK but yields no statement, so the
    // pointer is tested too.
    if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &slot_, nullptr) == SQLITE_OK && slot_ != nullptr) return true;
    finalizeStatementSlot(slot_, nullptr);
    return false;
}

int bindTextOrNull(sqlite3_stmt* statement, int index, const std::string& text) {
    if (text.empty()) return sqlite3_bind_null(statement, index);
    // SQLITE_TRANSIENT makes SQLite take its own copy, so text may change or go away before the
    // statement is stepped.
    return sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}
