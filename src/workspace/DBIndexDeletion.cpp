// Deleting a database file of the workspace together with its index rows.
//
//   1. Name and file checks refuse anything that is not one plain database
//      file of the "db" folder, or whose companion files another connection
//      holds (those a crash left are recovered first).
//   2. Under the shared-copy registry lock (nothing can load the file
//      meanwhile), on the deleting store's own connection:
//      "BEGIN IMMEDIATE;", the row checks, the file held exclusively and
//      marked for deletion, the row deletion, "COMMIT;".
//   3. Only after the commit does the hold close, which unlinks the file.
// Every failure before the commit takes the mark back and rolls back, so file
// and rows survive together; 35 is the one outcome where they may disagree.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <iostream>

#include "db/TarveloErr.h"
#include "db/TvDBMemory.h"
#include "platform/os/FileDeleteHold.h"
#include "utils/DataPaths.h"
#include "utils/SqliteStatement.h"
#include "workspace/DBIndexStore.h"
#include "workspace/DatabaseCompanions.h"

namespace {

constexpr int kBusy = 1;
constexpr int kRefused = 3;
constexpr int kPrepare = 12;
constexpr int kQuery = 13;
constexpr int kTransaction = 34;
constexpr int kMayDisagree = 35;

bool refusedName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return true;
    if (name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos) return true;
    std::string lower = name;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "dbindex") return true;
    return name.back() == '.' || name.back() == ' ';
}

// Rolls back an open transaction; code becomes 34 when that fails, unless
// file and index may already disagree (35 stays).
int rollBack(sqlite3* db, int code) {
    if (sqlite3_get_autocommit(db) == 0 && sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr) != SQLITE_OK &&
        code != kMayDisagree) {
        return kTransaction;
    }
    return code;
}

// Takes the mark back and lets the file go; false when either fails.
bool releaseHold(tv::os::FileDeleteHold& hold) {
    int error = 0;
    const bool unmarked = hold.unmark(error);
    const bool closed = hold.close(error);
    if (!unmarked || !closed) {
        std::cerr << "Database deletion rollback failed: " << hold.path() << std::endl;
        return false;
    }
    return true;
}

// 0 with a row, 3 without, 13 on a step error, 12 when it cannot be prepared
// or bound.
int findRow(sqlite3* db, const char* sql, const std::vector<std::string>& values) {
    SqliteStatement query(db, sql);
    if (!query.ok()) return kPrepare;
    int index = 0;
    for (const std::string& value : values) {
        if (!query.bind(++index, value)) return kPrepare;
    }
    const int rc = query.step();
    if (rc == SQLITE_ROW) return 0;
    if (rc == SQLITE_DONE) return kRefused;
    return kQuery;
}

}  // namespace

int DBIndexStore::deleteDatabase(DBIndexStore& store, const DBIndexEntry& entry, const std::string& filePath) {
    auto guard = store.lock();
    sqlite3* db = store.db_;
    if (sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) return kTransaction;

    const int row = findRow(db, "SELECT 1 FROM DBIndex WHERE Name = ? AND baseName = ? AND type = ?;",
                            {entry.Name, entry.baseName, typeText(entry.desc.mType)});
    if (row != 0) return rollBack(db, row);
    // Another database whose name differs only in case is the same file to a
    // case-insensitive file system.
    const int twin =
        findRow(db, "SELECT 1 FROM DBIndex WHERE Name = ? COLLATE NOCASE AND Name != ? LIMIT 1;", {entry.Name, entry.Name});
    if (twin == 0) return rollBack(db, kRefused);
    if (twin != kRefused) return rollBack(db, twin);

    SqliteStatement remove(db, "DELETE FROM DBIndex WHERE Name = ?;");
    if (!remove.ok() || !remove.bind(1, entry.Name)) return rollBack(db, kPrepare);

    int error = 0;
    std::unique_ptr<tv::os::FileDeleteHold> hold = tv::os::FileDeleteHold::acquire(filePath, error);
    if (!hold) return rollBack(db, kBusy);
    if (!hold->mark(error)) {
        int closeError = 0;
        const int code = hold->close(closeError) ? kBusy : kMayDisagree;
        return rollBack(db, code);
    }

    if (remove.step() != SQLITE_DONE || sqlite3_changes(db) < 1) {
        const int code = releaseHold(*hold) ? kQuery : kMayDisagree;
        return rollBack(db, code);
    }
    if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return rollBack(db, releaseHold(*hold) ? kTransaction : kMayDisagree);
    }

    // The rows are gone for good; closing the marked hold removes the file.
    if (!hold->close(error)) return kMayDisagree;
    struct stat st {};
    if (::lstat(filePath.c_str(), &st) == 0 || errno != ENOENT) return kMayDisagree;
    return findRow(db, "SELECT 1 FROM DBIndex WHERE Name = ? LIMIT 1;", {entry.Name}) == kRefused ? 0 : kMayDisagree;
}

int deleteWorkspaceDatabase(DBIndexStore& store, const DBIndexEntry& entry, std::string* message) {
    if (message != nullptr) message->clear();
    if (entry.baseName.empty() || refusedName(entry.Name)) return kRefused;
    const std::string path = dataFilePath("db", entry.Name + ".db");
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kRefused;
    // Deleting the file without its companions, or with them, would leave a
    // journal that belongs to nothing: a crash's are recovered first, another
    // connection's refuse the deletion.
    if (!settleDatabaseCompanions(path).clear()) return kBusy;
    return TvDBMemory::runIfNotLoaded(TvDBMemory::registry(), path,
                                      [&] { return DBIndexStore::deleteDatabase(store, entry, path); });
}
