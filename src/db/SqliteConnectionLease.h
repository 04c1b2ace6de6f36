#pragma once

// Exclusive use of one SQLite connection that several threads share (the
// connection of a shared in-memory copy). The lease waits in 20 ms slices and
// gives up when the calling thread's job is cancelled; while it is held, the
// connection's progress handler interrupts statements of a cancelled job
// every 1000 virtual-machine instructions.
//
// Holders check acquired() before touching the connection. A thread that
// needs two connections leases the working one first and releases it last.
// A held lease may be handed over to another thread (handOver), which keeps
// the connection leased, with no moment free between the two, until it lets
// go: work left for after an answer is done before any other holder comes.

#include <memory>
#include <semaphore>

struct sqlite3;

// A lease taken over from the thread that acquired it; released by release()
// or by destruction, on whatever thread that happens. Statements run under
// it are not interrupted by any job's cancel.
class HandedOverLease {
public:
    HandedOverLease() = default;
    ~HandedOverLease() { release(); }
    HandedOverLease(HandedOverLease&& other) noexcept;
    HandedOverLease& operator=(HandedOverLease&& other) noexcept;
    HandedOverLease(const HandedOverLease&) = delete;
    HandedOverLease& operator=(const HandedOverLease&) = delete;

    bool held() const { return lock_ != nullptr; }
    sqlite3* connection() const { return connection_; }
    void release();

private:
    friend class SqliteConnectionLease;
    sqlite3* connection_ = nullptr;
    std::shared_ptr<std::binary_semaphore> lock_;
};

class SqliteConnectionLease {
public:
    explicit SqliteConnectionLease(sqlite3* connection);
    ~SqliteConnectionLease();
    SqliteConnectionLease(const SqliteConnectionLease&) = delete;
    SqliteConnectionLease& operator=(const SqliteConnectionLease&) = delete;

    // False for a null connection or when the job was cancelled while waiting.
    bool acquired() const { return acquired_; }
    sqlite3* connection() const { return connection_; }
    // The lease, still held, for another thread to end; this one no longer
    // holds it. Not held when this one was not acquired.
    HandedOverLease handOver();

private:
    sqlite3* connection_ = nullptr;
    bool acquired_ = false;
    std::shared_ptr<std::binary_semaphore> lock_;
};
