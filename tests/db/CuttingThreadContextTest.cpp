// The thread cancel flag and the connection lease that serialises the jobs
// sharing one SQLite connection.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "db/CuttingThreadContext.h"
#include "db/SqliteConnectionLease.h"

namespace {

SharedCancelFlag newFlag(bool raised) { return std::make_shared<std::atomic<bool>>(raised); }

struct MemoryConnection {
    MemoryConnection() { sqlite3_open(":memory:", &db); }
    ~MemoryConnection() { sqlite3_close(db); }
    sqlite3* db = nullptr;
};

// Counts to limit through a recursive query: long enough to need many
// progress-handler calls.
int countTo(sqlite3* db, long long limit) {
    const std::string sql = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                            std::to_string(limit) + ") SELECT count(*) FROM c;";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return -1;
    const int rc = sqlite3_step(statement);
    sqlite3_finalize(statement);
    return rc;
}

TEST(ThreadCancelFlag, SetDetachAndRestore) {
    EXPECT_FALSE(isCancelled()) << "a thread without a flag is never cancelled";
    const SharedCancelFlag job = newFlag(false);
    const SharedCancelFlag none = setThreadCancelFlag(job);
    EXPECT_EQ(none, nullptr);
    EXPECT_FALSE(isCancelled());
    job->store(true);
    EXPECT_TRUE(isCancelled());
    EXPECT_EQ(sqliteCancelProgressHandler(nullptr), 1);

    // Detached for work that must finish, then back on the job.
    const SharedCancelFlag saved = setThreadCancelFlag({});
    EXPECT_EQ(saved, job);
    EXPECT_FALSE(isCancelled());
    EXPECT_EQ(sqliteCancelProgressHandler(nullptr), 0);
    restoreThreadCancelFlag(saved);
    EXPECT_TRUE(isCancelled());

    // Another thread has its own context.
    EXPECT_FALSE(std::async(std::launch::async, [] { return isCancelled(); }).get());
    restoreThreadCancelFlag(none);
    EXPECT_FALSE(isCancelled());
}

TEST(SqliteConnectionLease, NullConnectionIsNotAcquiredAndLeasesFollowEachOther) {
    const SqliteConnectionLease none(nullptr);
    EXPECT_FALSE(none.acquired());

    MemoryConnection connection;
    for (int round = 0; round < 2; ++round) {
        // The second lease finds the registry entry of the first, whose mutex has gone.
        const SqliteConnectionLease lease(connection.db);
        EXPECT_TRUE(lease.acquired()) << "round " << round;
    }
}

TEST(SqliteConnectionLease, ASecondThreadWaitsForTheFirstLease) {
    MemoryConnection connection;
    auto first = std::make_unique<SqliteConnectionLease>(connection.db);
    ASSERT_TRUE(first->acquired());

    std::promise<bool> acquired;
    std::future<bool> secondAcquired = acquired.get_future();
    std::thread second([&] {
        const SqliteConnectionLease lease(connection.db);
        acquired.set_value(lease.acquired());
    });
    EXPECT_EQ(secondAcquired.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the connection is leased to the first thread";
    first.reset();
    EXPECT_TRUE(secondAcquired.get());
    second.join();
}

// Handed over, the lease outlives the object that took it and ends on the
// thread that lets go of it; no other lease comes between.
TEST(SqliteConnectionLease, AHandedOverLeaseHoldsUntilReleasedOnAnotherThread) {
    MemoryConnection connection;
    auto first = std::make_unique<SqliteConnectionLease>(connection.db);
    ASSERT_TRUE(first->acquired());
    HandedOverLease handed = first->handOver();
    EXPECT_TRUE(handed.held());
    EXPECT_FALSE(first->acquired());
    first.reset();

    std::future<bool> second = std::async(std::launch::async, [&] {
        const SqliteConnectionLease lease(connection.db);
        return lease.acquired();
    });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the connection is still leased to the handed-over lease";
    std::thread([held = std::move(handed)]() mutable { held.release(); }).join();
    EXPECT_TRUE(second.get());

    SqliteConnectionLease none(nullptr);
    EXPECT_FALSE(none.handOver().held());
}

TEST(SqliteConnectionLease, ACancelledWaiterGivesUpWhileTheConnectionStaysLeased) {
    MemoryConnection connection;
    const SqliteConnectionLease holder(connection.db);
    ASSERT_TRUE(holder.acquired());

    const SharedCancelFlag job = newFlag(false);
    std::future<bool> waiter = std::async(std::launch::async, [&] {
        setThreadCancelFlag(job);
        const SqliteConnectionLease lease(connection.db);
        return lease.acquired();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    job->store(true);
    // The holder keeps its lease until after this: the waiter must give up on its own.
    EXPECT_FALSE(waiter.get());
}

TEST(SqliteConnectionLease, ProgressHandlerInterruptsOnlyTheLeaseHoldersCancelledJob) {
    struct Case {
        const char* name;
        bool leaseHeld;
        bool ownJobCancelled;     // raised while the statement runs
        bool otherJobCancelled;   // another thread's job is cancelled
        long long limit;
        int expected;
    };
    const Case cases[] = {
        {"own job cancelled during a long statement", true, true, false, 1LL << 40, SQLITE_INTERRUPT},
        {"another job's flag raised", true, false, true, 200000, SQLITE_ROW},
        {"own flag raised after the lease was released", false, true, false, 200000, SQLITE_ROW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryConnection connection;
        const SharedCancelFlag ownJob = newFlag(false);
        const SharedCancelFlag otherJob = newFlag(false);
        std::promise<void> started;
        std::future<int> result = std::async(std::launch::async, [&] {
            setThreadCancelFlag(ownJob);
            std::optional<SqliteConnectionLease> lease(std::in_place, connection.db);
            if (!c.leaseHeld) lease.reset();
            if (!c.leaseHeld && c.ownJobCancelled) ownJob->store(true);
            started.set_value();
            return countTo(connection.db, c.limit);
        });
        started.get_future().wait();
        // This thread works for the other job.
        const SharedCancelFlag previous = setThreadCancelFlag(otherJob);
        if (c.otherJobCancelled) otherJob->store(true);
        if (c.leaseHeld && c.ownJobCancelled) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ownJob->store(true);
        }
        EXPECT_EQ(result.get(), c.expected);
        restoreThreadCancelFlag(previous);
    }
}

}  // namespace
