/*
 * Hands open source-file connections from one task to the next: a kept one belongs to the map, a
 * taken one to the task's db, and mutex_ guards the map on both moves.
 */
#include "db/RequestSourceFacts.h"

#include <sqlite3.h>

#include "db/TvDBUtils.h"

RequestSourceFacts::~RequestSourceFacts() {
    for (auto& [path, kept] : connections_) {
        ScopedSpatialiteDb closing;
        closing.handle = kept.first;
        closing.cache = kept.second;
    }
}

bool RequestSourceFacts::takeConnection(const std::string& path, ScopedSpatialiteDb& db) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = connections_.find(path);
    if (found == connections_.end() || db.handle != nullptr || db.cache != nullptr) return false;
    db.handle = found->second.first;
    db.cache = found->second.second;
    connections_.erase(found);
    return true;
}

void RequestSourceFacts::keepConnection(const std::string& path, ScopedSpatialiteDb& db) {
    // Databases 0 and 1 are main and temp, so a name at 2 means another is attached.
    if (db.handle == nullptr || sqlite3_get_autocommit(db.handle) == 0 || sqlite3_db_name(db.handle, 2) != nullptr) {
        return;
    }
    // Statements prepared and reset may stay: the R*Tree keeps its own while
    // its table stays connected.
    for (sqlite3_stmt* statement = sqlite3_next_stmt(db.handle, nullptr); statement != nullptr;
         statement = sqlite3_next_stmt(db.handle, statement)) {
        if (sqlite3_stmt_busy(statement) != 0) return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    // Several connections may be kept for one path. db lets go only after the insert, so a
    // throwing insert leaves it the owner.
    connections_.emplace(path, std::make_pair(db.handle, db.cache));
    db.handle = nullptr;
    db.cache = nullptr;
}
