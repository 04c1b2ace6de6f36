#include "db/SqliteConnectionLease.h"

#include <sqlite3.h>

#include <chrono>
#include <map>

#include "db/CuttingThreadContext.h"

namespace {

// One timed mutex per connection, alive while some lease holds it. Entries are
// never erased; an expired one gets a fresh mutex from the next lease. The
// registry lives for the whole process so that leases ending during exit
// still find it.
struct LeaseRegistry {
    std::mutex mutex;
    std::map<sqlite3*, std::weak_ptr<std::timed_mutex>> mutexes;
};

LeaseRegistry& leaseRegistry() {
    static LeaseRegistry* registry = new LeaseRegistry();
    return *registry;
}

std::shared_ptr<std::timed_mutex> connectionMutex(sqlite3* connection) {
    LeaseRegistry& registry = leaseRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    std::weak_ptr<std::timed_mutex>& slot = registry.mutexes[connection];
    std::shared_ptr<std::timed_mutex> mutex = slot.lock();
    if (!mutex) {
        mutex = std::make_shared<std::timed_mutex>();
        slot = mutex;
    }
    return mutex;
}

std::chrono::steady_clock::time_point sliceDeadline() {
    using Clock = std::chrono::steady_clock;
    constexpr auto slice = std::chrono::milliseconds(20);
    const Clock::time_point now = Clock::now();
    if (now > Clock::time_point::max() - slice) return Clock::time_point::max();
    return now + slice;
}

}  // namespace

SqliteConnectionLease::SqliteConnectionLease(sqlite3* connection) : connection_(connection) {
    if (connection_ == nullptr) return;
    mutex_ = connectionMutex(connection_);
    lock_ = std::unique_lock<std::timed_mutex>(*mutex_, std::defer_lock);
    while (!isCancelled()) {
        if (lock_.try_lock_until(sliceDeadline())) break;
    }
    if (lock_.owns_lock()) {
        sqlite3_progress_handler(connection_, 1000, &sqliteCancelProgressHandler, nullptr);
        acquired_ = true;
    }
}

SqliteConnectionLease::~SqliteConnectionLease() {
    if (acquired_) sqlite3_progress_handler(connection_, 0, nullptr, nullptr);
    if (lock_.owns_lock()) lock_.unlock();
    lock_.release();
    mutex_.reset();
}
