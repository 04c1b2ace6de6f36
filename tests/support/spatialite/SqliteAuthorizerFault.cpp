/*
 * Makes chosen SQLite statements fail by way of an authorizer callback. Creating a fault registers
 * an open hook and stores the watched file and a predicate in one process-wide state. The hook
 * installs the authorizer on connections whose main file matches, and the authorizer puts each
 * action SQLite reports to the predicate, counting the refusals. The static functions build
 * predicates for common cases.
 */
#include "SqliteAuthorizerFault.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tvtest {
namespace {

// The mutex guards file and refuse; refusals is atomic because it is counted and read without the
// lock.
struct FaultState {
    std::mutex mutex;
    std::filesystem::path file;  // canonical
    std::shared_ptr<const SqliteAuthorizerFault::Refuse> refuse;
    std::atomic<int> refusals{0};
};

FaultState& state() {
    static FaultState s;
    return s;
}

// Resolves links and dots even when the file does not exist yet; on an error the path is used as
// given.
std::filesystem::path canonicalFile(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path result = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : result;
}

int authorize(void*, int action, const char* first, const char* second, const char*, const char*) {
    std::shared_ptr<const SqliteAuthorizerFault::Refuse> refuse;
    {
        // Only the pointer is copied under the lock. The copy keeps the predicate alive if the
        // fault ends meanwhile, and a predicate that opens a connection would otherwise block on
        // this mutex in onOpen.
        std::lock_guard<std::mutex> lock(state().mutex);
        refuse = state().refuse;
    }
    if (!refuse || !(*refuse)(action, first != nullptr ? first : "", second != nullptr ? second : "")) {
        return SQLITE_OK;
    }
    ++state().refusals;
    return SQLITE_DENY;
}

int onOpen(sqlite3* db, char**, const void*) {
    const char* name = sqlite3_db_filename(db, "main");
    // In-memory and temporary databases have no file name and are left alone.
    if (name == nullptr || *name == '\0') return SQLITE_OK;
    bool watched = false;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        // Both sides are in canonical form, so different spellings of one path still match.
        watched = state().refuse && canonicalFile(name) == state().file;
    }
    if (watched) sqlite3_set_authorizer(db, &authorize, nullptr);
    return SQLITE_OK;
}

}  // namespace

SqliteAuthorizerFault::SqliteAuthorizerFault(const std::filesystem::path& file, Refuse refuse) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Thrown before anything is changed, so the fault already active carries on.
    if (state().refuse) throw std::logic_error("one SqliteAuthorizerFault at a time");
    // Registered for every fault, not once per process: SpatiaLite's clean-up
    // resets SQLite's automatic extensions, and registering an entry already
    // present does nothing.
    sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&onOpen));
    state().file = canonicalFile(file);
    state().refuse = std::make_shared<const Refuse>(std::move(refuse));
    state().refusals = 0;
}

SqliteAuthorizerFault::~SqliteAuthorizerFault() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().refuse.reset();
}

void SqliteAuthorizerFault::attach(sqlite3* connection) const {
    if (connection != nullptr) sqlite3_set_authorizer(connection, &authorize, nullptr);
}

SqliteAuthorizerFault::Refuse SqliteAuthorizerFault::callTo(const std::string& function) {
    // For a function call SQLite passes the function's name as the second text; the first is NULL.
    return [function](int action, const std::string&, const std::string& second) {
        return action == SQLITE_FUNCTION && sqlite3_stricmp(second.c_str(), function.c_str()) == 0;
    };
}

int SqliteAuthorizerFault::refusals() const { return state().refusals.load(); }

SqliteAuthorizerFault::Refuse SqliteAuthorizerFault::transaction(const std::string& verb) {
    // The comparison is exact, so the verb has to be in upper case as SQLite reports it.
    return [verb](int action, const std::string& first, const std::string&) {
        return action == SQLITE_TRANSACTION && first == verb;
    };
}

SqliteAuthorizerFault::Refuse SqliteAuthorizerFault::insertInto(const std::string& table) {
    // The table name is the first text and is compared with regard to letter case.
    return [table](int action, const std::string& first, const std::string&) {
        return action == SQLITE_INSERT && first == table;
    };
}

SqliteAuthorizerFault::Refuse SqliteAuthorizerFault::deleteFrom(const std::string& table) {
    return [table](int action, const std::string& first, const std::string&) {
        return action == SQLITE_DELETE && first == table;
    };
}

}  // namespace tvtest
