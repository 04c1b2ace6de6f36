/*
 * Runs inserts under a savepoint on an in-memory database and checks that the outcome reported
 * agrees with the rows left in the table: kept, undone, or gone with the caller's whole
 * transaction. Each of these tests prepares the savepoint once and then hands it the insert as a
 * callback, whose bool says whether the statement worked. The last test needs no database and
 * follows the buffer that gathers rows for one statement, through filling, release and reuse.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <string>

#include "db/CuttingThreadContext.h"
#include "db/RowBatch.h"
#include "utils/SqliteStatement.h"

namespace {

// Declared first in each test, so it is destroyed last: sqlite3_close refuses to close a
// connection that still has unfinalized statements.
struct BatchConnection {
    BatchConnection() {
        sqlite3_open(":memory:", &db);
        // The UNIQUE column is what lets a multi-row insert fail part way.
        sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v UNIQUE);", nullptr, nullptr, nullptr);
    }
    ~BatchConnection() { sqlite3_close(db); }
    // A failed ASSERT returns from this helper only; the test calling it goes on.
    void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
    std::int64_t rows() {
        SqliteStatement count(db, "SELECT count(*) FROM t;");
        // A count that cannot be read gives -1, which no expected row count equals.
        return count.step() == SQLITE_ROW ? count.int64(0) : -1;
    }
    sqlite3* db = nullptr;
};

// Three rows, the third taking the first one's value: inside a transaction
// an insert of plain values keeps no statement journal, so without the
// savepoint the first two would stay.
constexpr const char* kFailsOnItsThirdRow = "INSERT INTO t (v) VALUES (1), (2), (1);";

TEST(BatchSavepointTest, OutcomeAndRowsKeptForEachWayAStatementEnds) {
    struct Case {
        const char* name;
        bool transaction;
        const char* sql;
        BatchSavepoint::Outcome outcome;
        std::int64_t rows;
    };
    for (const Case& k : {
             Case{"written in a transaction", true, "INSERT INTO t (v) VALUES (1), (2);",
                  BatchSavepoint::Outcome::Written, 2},
             Case{"written on its own", false, "INSERT INTO t (v) VALUES (1), (2);", BatchSavepoint::Outcome::Written,
                  2},
             Case{"failed in a transaction", true, kFailsOnItsThirdRow, BatchSavepoint::Outcome::Failed, 0},
             Case{"failed on its own", false, kFailsOnItsThirdRow, BatchSavepoint::Outcome::Failed, 0},
         }) {
        SCOPED_TRACE(k.name);
        BatchConnection c;
        BatchSavepoint savepoint;
        ASSERT_TRUE(savepoint.prepare(c.db, "tv_test_batch"));
        if (k.transaction) c.exec("BEGIN;");
        SqliteStatement insert(c.db, k.sql);
        // With the rows 1, 2, 1 the third breaks the UNIQUE rule after two are in, and rolling
        // back to the savepoint brings the count to 0.
        EXPECT_EQ(savepoint.run(c.db, [&] { return insert.run(); }), k.outcome);
        EXPECT_EQ(c.rows(), k.rows);
        // The savepoint is let go whatever happened: the caller's
        // transaction is as it was.
        EXPECT_EQ(sqlite3_get_autocommit(c.db), k.transaction ? 0 : 1);
        if (k.transaction) c.exec("COMMIT;");
        // The count must be the same after the commit, so the rows were really kept or undone and
        // not just pending.
        EXPECT_EQ(c.rows(), k.rows);
    }
}

TEST(BatchSavepointTest, AStatementThatEndsTheTransactionLosesTheBatch) {
    BatchConnection c;
    BatchSavepoint savepoint;
    ASSERT_TRUE(savepoint.prepare(c.db, "tv_test_batch"));
    c.exec("BEGIN;");
    c.exec("INSERT INTO t (v) VALUES (0);");
    SqliteStatement insert(c.db, "INSERT INTO t (v) VALUES (1);");
    // The callback returns false as an ordinary failure does, so Lost can only be told from Failed
    // by the transaction being gone. Row 0, written before the savepoint, is lost too, hence the
    // count of 0.
    EXPECT_EQ(savepoint.run(c.db,
                            [&] {
                                insert.run();
                                // As a failure that rolls the whole transaction back.
                                sqlite3_exec(c.db, "ROLLBACK;", nullptr, nullptr, nullptr);
                                return false;
                            }),
              BatchSavepoint::Outcome::Lost);
    EXPECT_EQ(c.rows(), 0);
}

TEST(BatchSavepointTest, ARaisedCancelFlagDoesNotKeepTheSavepointFromClosing) {
    BatchConnection c;
    const auto flag = std::make_shared<std::atomic<bool>>(true);
    const ScopedThreadCancelFlag installed(flag);
    sqlite3_progress_handler(c.db, 1, &sqliteCancelProgressHandler, nullptr);
    BatchSavepoint savepoint;
    ASSERT_TRUE(savepoint.prepare(c.db, "tv_test_batch"));
    // The handler is off for BEGIN, which the raised flag would otherwise interrupt, and on again
    // for the part under test.
    sqlite3_progress_handler(c.db, 0, nullptr, nullptr);
    c.exec("BEGIN;");
    sqlite3_progress_handler(c.db, 1, &sqliteCancelProgressHandler, nullptr);
    SqliteStatement insert(c.db, "INSERT INTO t (v) VALUES (1);");
    EXPECT_EQ(savepoint.run(c.db,
                            [&] {
                                // Only the insert is shielded from the flag here. Opening and
                                // releasing the savepoint happen outside this scope, so run has to
                                // get through them by itself with the flag still raised.
                                const ScopedThreadCancelFlag detached(nullptr);
                                return insert.run();
                            }),
              BatchSavepoint::Outcome::Written);
    sqlite3_progress_handler(c.db, 0, nullptr, nullptr);
    c.exec("COMMIT;");
    EXPECT_EQ(c.rows(), 1);
}

TEST(RowBatchTest, HoldsRowsUntilAWholeStatementsWorthAndCountsTexts) {
    RowBatch<std::string> batch(3);
    // The argument says whether the row carries a text; the reference returned is the slot to
    // fill.
    batch.take(false) = "a";
    EXPECT_FALSE(batch.full());
    EXPECT_FALSE(batch.anyText());
    batch.take(true) = "b";
    batch.take(false) = "c";
    EXPECT_TRUE(batch.full());
    EXPECT_TRUE(batch.anyText());
    EXPECT_EQ(batch.release(), 3U);
    EXPECT_EQ(batch.held(), 0U);
    EXPECT_FALSE(batch.anyText());
    // Released rows stay readable until they are taken again.
    EXPECT_EQ(batch[1], "b");
    // After a release the next row goes into slot 0 again, the same object and not a new one.
    EXPECT_EQ(&batch.take(false), &batch[0]);
}

}  // namespace
