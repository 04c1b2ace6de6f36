#include "db/FragmentInsertBatch.h"

#include <sqlite3.h>

#include <cctype>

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

}  // namespace

FragmentInsertBatch::FragmentInsertBatch(sqlite3* connection, sqlite3_stmt* single, const std::string& head,
                                         const std::string& row, int parameters)
    : single_(single), parameters_(parameters), rows_(kRows) {
    std::string sql = head;
    for (int k = 0; k < kRows; ++k) sql += (k == 0 ? "" : ",") + renumbered(row, k * parameters);
    sql += ";";
    if (sqlite3_prepare_v2(connection, sql.c_str(), static_cast<int>(sql.size()), &many_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(many_);
        many_ = nullptr;
    }
}

FragmentInsertBatch::~FragmentInsertBatch() { sqlite3_finalize(many_); }

bool FragmentInsertBatch::add(const std::string& geometry, bool blob, const std::string& orgID,
                              const std::optional<std::string>& type) {
    Row& row = rows_[held_];
    row.geometry.assign(geometry);
    row.blob = blob;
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
    if (many_ == nullptr || sqlite3_reset(many_) != SQLITE_OK || sqlite3_clear_bindings(many_) != SQLITE_OK) {
        return false;
    }
    for (std::size_t k = 0; k < rows_.size(); ++k) {
        const Row& row = rows_[k];
        if (!bindFragmentRow(many_, static_cast<int>(k) * parameters_, row.geometry, row.blob, row.orgID,
                             parameters_ == 3 ? row.type : std::nullopt)) {
            return false;
        }
    }
    const bool done = sqlite3_step(many_) == SQLITE_DONE;
    return sqlite3_reset(many_) == SQLITE_OK && done;
}

bool FragmentInsertBatch::finish() {
    const std::size_t held = held_;
    held_ = 0;
    for (std::size_t k = 0; k < held; ++k) {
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
