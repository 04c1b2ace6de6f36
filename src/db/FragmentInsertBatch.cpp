#include "db/FragmentInsertBatch.h"

#include <sqlite3.h>

#include <cctype>

#include "db/CuttingThreadContext.h"
#include "db/GeometryText.h"

namespace {

// `row` with every parameter ?n renumbered ?(n + first).
std::string renumbered(const std::string& row, int first) {
    std::string out;
    for (std::size_t i = 0; i < row.size(); ++i) {
        out += row[i];
        if (row[i] != '?') continue;
        std::size_t end = i + 1;
        while (end < row.size() && std::isdigit(static_cast<unsigned char>(row[end])) != 0) ++end;
        if (end == i + 1) continue;
        out += std::to_string(std::stoi(row.substr(i + 1, end - i - 1)) + first);
        i = end - 1;
    }
    return out;
}

// The cancel flag a gated statement running on this thread answers to.
thread_local const std::atomic<bool>* gateFlag = nullptr;

// The row filter of a gated statement: 1 while the flag is down.
void rowAllowed(sqlite3_context* context, int, sqlite3_value**) {
    sqlite3_result_int(context, gateFlag != nullptr && gateFlag->load() ? 0 : 1);
}

constexpr const char* kGateFunction = "tv_fragment_row_allowed";

}  // namespace

sqlite3_stmt* prepareManyRows(sqlite3* connection, const std::string& head, const std::string& row, int parameters,
                              int rows) {
    std::string sql = head;
    for (int k = 0; k < rows; ++k) sql += (k == 0 ? "" : ",") + renumbered(row, k * parameters);
    sql += ";";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    return statement;
}

FragmentInsertBatch::FragmentInsertBatch(sqlite3* connection, sqlite3_stmt* single, const std::string& head,
                                         const std::string& row, int parameters, const std::string& blobRow)
    : single_(single), parameters_(parameters), rows_(kRows) {
    many_ = prepareManyRows(connection, head, row, parameters, kRows);
    // Without it every statement takes the row that reads text too.
    if (many_ != nullptr && !blobRow.empty()) manyBlobs_ = prepareManyRows(connection, head, blobRow, parameters, kRows);
}

FragmentInsertBatch::FragmentInsertBatch(sqlite3* connection, sqlite3_stmt* single, const std::string& table,
                                         const std::string& columns)
    : single_(single), parameters_(2), gated_(true), rows_(kRows) {
    // Not deterministic, so that SQLite asks it for every row.
    if (sqlite3_create_function_v2(connection, kGateFunction, 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, &rowAllowed,
                                   nullptr, nullptr, nullptr) != SQLITE_OK) {
        return;
    }
    std::string sql = "INSERT INTO " + table + " (" + columns +
                      ") SELECT column1, CASE WHEN typeof(column2)='blob' THEN column2 ELSE GeomFromText(column2,3857) "
                      "END FROM (VALUES ";
    for (int k = 0; k < kRows; ++k) {
        sql += (k == 0 ? "(?" : ",(?") + std::to_string(2 * k + 1) + ",?" + std::to_string(2 * k + 2) + ")";
    }
    sql += std::string(") WHERE ") + kGateFunction + "(column1);";
    if (sqlite3_prepare_v2(connection, sql.c_str(), static_cast<int>(sql.size()), &many_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(many_);
        many_ = nullptr;
    }
}

FragmentInsertBatch::~FragmentInsertBatch() {
    sqlite3_finalize(many_);
    sqlite3_finalize(manyBlobs_);
}

bool FragmentInsertBatch::add(const std::string& geometry, bool blob, const std::string& orgID,
                              const std::optional<std::string>& type) {
    Row& row = rows_[held_];
    row.geometry.assign(geometry);
    row.blob = blob;
    if (!blob) ++textsHeld_;
    row.orgID.assign(orgID);
    row.type = type;
    ++held_;
    return held_ < rows_.size() || writeMany();
}

bool FragmentInsertBatch::add(const std::vector<std::uint8_t>& geometry, const std::string& orgID,
                              const std::optional<std::string>& type) {
    Row& row = rows_[held_];
    row.geometry.assign(geometry.begin(), geometry.end());
    row.blob = true;
    row.orgID.assign(orgID);
    row.type = type;
    ++held_;
    return held_ < rows_.size() || writeMany();
}

bool FragmentInsertBatch::writeMany() {
    held_ = 0;
    stopped_ = false;
    sqlite3_stmt* many = manyBlobs_ != nullptr && textsHeld_ == 0 ? manyBlobs_ : many_;
    textsHeld_ = 0;
    if (many == nullptr || sqlite3_reset(many) != SQLITE_OK || sqlite3_clear_bindings(many) != SQLITE_OK) {
        return false;
    }
    // The values are bound without a copy: the type must be the row's own,
    // not a temporary that is gone when the statement runs.
    const std::optional<std::string> untyped;
    for (std::size_t k = 0; k < rows_.size(); ++k) {
        const Row& row = rows_[k];
        const std::optional<std::string>& type = parameters_ == 3 ? row.type : untyped;
        if (!bindFragmentRow(many, static_cast<int>(k) * parameters_, row.geometry, row.blob, row.orgID, type)) {
            // The rows before it go in; the row itself fails as it would alone.
            return writeSingly(k + 1);
        }
    }
    bool done = false;
    if (gated_) {
        SharedCancelFlag flag = setThreadCancelFlag(nullptr);
        gateFlag = flag.get();
        const int before = sqlite3_total_changes(sqlite3_db_handle(many));
        done = sqlite3_step(many) == SQLITE_DONE;
        // Rows held back by the filter: the cancel came while it ran.
        stopped_ = done && sqlite3_total_changes(sqlite3_db_handle(many)) - before != static_cast<int>(rows_.size());
        gateFlag = nullptr;
        restoreThreadCancelFlag(std::move(flag));
    } else {
        done = sqlite3_step(many) == SQLITE_DONE;
    }
    if (sqlite3_reset(many) == SQLITE_OK && done) return !stopped_;
    if (done) return false;
    // A failed statement wrote none of its rows: one by one, those before
    // the one that fails go in.
    return writeSingly(rows_.size());
}

bool FragmentInsertBatch::writeSingly(std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        const Row& row = rows_[k];
        const std::optional<std::string> type = parameters_ == 3 ? row.type : std::nullopt;
        const bool written =
            row.blob ? runFragmentInsert(single_, std::vector<std::uint8_t>(row.geometry.begin(), row.geometry.end()),
                                         row.orgID, type)
                     : runFragmentInsert(single_, row.geometry, row.orgID, type);
        if (!written) return false;
    }
    return true;
}

bool FragmentInsertBatch::finish() {
    const std::size_t held = held_;
    held_ = 0;
    textsHeld_ = 0;
    return writeSingly(held);
}
