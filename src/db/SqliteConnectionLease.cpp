#include "db/SqliteConnectionLease.h"

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <mutex>

#include "db/CuttingThreadContext.h"

namespace {

// One lock per connection, alive while some lease holds it: a semaphore, so
// that a lease handed over may end on another thread. Entries are never
// erased; an expired one gets a fresh lock from the next lease. The
// registry lives for the whole process so that leases ending during exit
// still find it.
struct LeaseRegistry {
    std::mutex mutex;
    std::map<sqlite3*, std::weak_ptr<std::binary_semaphore>> locks;
};

LeaseRegistry& leaseRegistry() {
    static LeaseRegistry* registry = new LeaseRegistry();
    return *registry;
}

std::shared_ptr<std::binary_semaphore> connectionLock(sqlite3* connection) {
    LeaseRegistry& registry = leaseRegistry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    std::weak_ptr<std::binary_semaphore>& slot = registry.locks[connection];
    std::shared_ptr<std::binary_semaphore> lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<std::binary_semaphore>(1);
        slot = lock;
    }
    return lock;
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
    std::shared_ptr<std::binary_semaphore> lock = connectionLock(connection_);
    while (!isCancelled()) {
        if (lock->try_acquire_until(sliceDeadline())) {
            lock_ = std::move(lock);
            break;
        }
    }
    if (lock_ != nullptr) {
        sqlite3_progress_handler(connection_, 1000, &sqliteCancelProgressHandler, nullptr);
        acquired_ = true;
    }
}

SqliteConnectionLease::~SqliteConnectionLease() {
    if (!acquired_) return;
    sqlite3_progress_handler(connection_, 0, nullptr, nullptr);
    lock_->release();
}

HandedOverLease SqliteConnectionLease::handOver() {
    HandedOverLease handed;
    if (!acquired_) return handed;
    // The cancel of this thread's job no longer reaches the connection.
    sqlite3_progress_handler(connection_, 0, nullptr, nullptr);
    handed.connection_ = connection_;
    handed.lock_ = std::move(lock_);
    acquired_ = false;
    return handed;
}

HandedOverLease::HandedOverLease(HandedOverLease&& other) noexcept
    : connection_(other.connection_), lock_(std::move(other.lock_)) {
    other.connection_ = nullptr;
}

HandedOverLease& HandedOverLease::operator=(HandedOverLease&& other) noexcept {
    if (this != &other) {
        release();
        connection_ = other.connection_;
        lock_ = std::move(other.lock_);
        other.connection_ = nullptr;
    }
    return *this;
}

void HandedOverLease::release() {
    if (lock_ == nullptr) return;
    lock_->release();
    lock_.reset();
    connection_ = nullptr;
}
