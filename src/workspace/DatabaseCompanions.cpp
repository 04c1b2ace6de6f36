#include "workspace/DatabaseCompanions.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/os/FileDeleteHold.h"
#include "utils/Logger.h"

namespace {

constexpr const char* kSuffixes[] = {"-journal", "-wal", "-shm"};

// The companions found, "" when there are none; unreadable marks a status
// that could not be read (counted as present).
std::string presentCompanions(const std::string& databasePath, bool& unreadable) {
    std::string found;
    unreadable = false;
    for (const char* suffix : kSuffixes) {
        struct stat info {};
        if (::lstat((databasePath + suffix).c_str(), &info) == 0) {
            found += found.empty() ? suffix : std::string(" ") + suffix;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            unreadable = true;
            found += found.empty() ? suffix : std::string(" ") + suffix;
        }
    }
    return found;
}

}  // namespace

CompanionCheck settleDatabaseCompanions(const std::string& databasePath) {
    CompanionCheck check;
    bool unreadable = false;
    const std::string before = presentCompanions(databasePath, unreadable);
    if (before.empty()) return check;
    check.detail = before;
    if (unreadable) {
        check.state = CompanionState::Held;
        return check;
    }

    // No busy wait: a lock held now means the companions are another
    // connection's, and that is the answer.
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    const int primary = rc & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
        check.state = CompanionState::Held;
        return check;
    }

    const std::string after = presentCompanions(databasePath, unreadable);
    if (after.empty()) {
        check.state = CompanionState::Recovered;
        TV_LOG(LogLevel::INFO, "Recovered " << before << " left beside " << databasePath);
        return check;
    }
    check.detail = after;
    if (rc != SQLITE_OK) {
        // A journal SQLite could not play back may be all that makes the
        // database whole again: it stays.
        check.state = CompanionState::Damaged;
        check.detail = after + ": " + message;
        return check;
    }
    // SQLite read the database and left these alone: not hot (an empty
    // journal, a WAL of a database in rollback mode). Unless some descriptor
    // has them open, they are a crash's and go; the hold is granted only
    // while no other descriptor of the file is open, in any process.
    for (const char* suffix : kSuffixes) {
        const std::string companion = databasePath + suffix;
        struct stat info {};
        if (::lstat(companion.c_str(), &info) != 0 && errno == ENOENT) continue;
        int error = 0;
        std::unique_ptr<tv::os::FileDeleteHold> hold = tv::os::FileDeleteHold::acquire(companion, error);
        if (!hold || !hold->mark(error) || !hold->close(error)) {
            check.state = CompanionState::Held;
            return check;
        }
    }
    check.state = CompanionState::Recovered;
    TV_LOG(LogLevel::INFO, "Removed " << after << " left beside " << databasePath);
    return check;
}
