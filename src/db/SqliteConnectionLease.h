#pragma once

// Exclusive use of one SQLite connection that several threads share (the
// connection of a shared in-memory copy). The lease waits in 20 ms slices and
// gives up when the calling thread's job is cancelled; while it is held, the
// connection's progress handler interrupts statements of a cancelled job
// every 1000 virtual-machine instructions.
//
// Holders check acquired() before touching the connection. A thread that
// needs two connections leases the working one first and releases it last.

#include <memory>
#include <mutex>

struct sqlite3;

class SqliteConnectionLease {
public:
    explicit SqliteConnectionLease(sqlite3* connection);
    ~SqliteConnectionLease();
    SqliteConnectionLease(const SqliteConnectionLease&) = delete;
    SqliteConnectionLease& operator=(const SqliteConnectionLease&) = delete;

    // False for a null connection or when the job was cancelled while waiting.
    bool acquired() const { return acquired_; }
    sqlite3* connection() const { return connection_; }

private:
    sqlite3* connection_ = nullptr;
    bool acquired_ = false;
    std::shared_ptr<std::timed_mutex> mutex_;
    std::unique_lock<std::timed_mutex> lock_;
};
