/*
 * Checks the wrapper that owns a prepared SQLite statement: moving it, preparing again over a held
 * one, binding values, and running it repeatedly. Each test opens its own in-memory database, so
 * no rows pass between tests. Finalizing is proved from outside, by whether the connection agrees
 * to close. Stored values are read back as SQL literals to show their type as well as their
 * content.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "utils/SqliteStatement.h"

namespace {

// Owns one connection and its table. Declare it before any statement, so that the statements are
// destroyed first and the connection can close.
struct Connection {
    Connection() {
        sqlite3_open(":memory:", &db);
        // The value column has no declared type, so SQLite stores each value in the type it was
        // bound with.
        sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, value);", nullptr, nullptr, nullptr);
    }
    ~Connection() { sqlite3_close(db); }
    // Statements not finalized keep sqlite3_close from closing.
    bool closes() {
        const bool closed = sqlite3_close(db) == SQLITE_OK;
        // The destructor closes again; with a null pointer that call does nothing.
        if (closed) db = nullptr;
        return closed;
    }
    std::vector<std::string> values() {
        std::vector<std::string> out;
        // quote() writes blobs as X'..', text in quotes and null as NULL, so the three cannot be
        // confused. Ordering by id gives the order of insertion.
        SqliteStatement select(db, "SELECT quote(value) FROM t ORDER BY id;");
        while (select.step() == SQLITE_ROW) out.push_back(select.text(0));
        return out;
    }
    sqlite3* db = nullptr;
};

// Ownership passes from first to second to third, and only the holder may finalize. The inner
// block ends before the connection is asked to close, so a statement leaked on the way would make
// that fail.
TEST(SqliteStatementTest, MovedStatementIsFinalizedOnceByItsLastOwner) {
    Connection connection;
    {
        SqliteStatement first(connection.db, "INSERT INTO t (value) VALUES (?1);");
        ASSERT_TRUE(first.ok());
        SqliteStatement second(std::move(first));
        EXPECT_FALSE(first.ok());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
        SqliteStatement third;
        third = std::move(second);
        ASSERT_TRUE(third.bind(1, std::int64_t{7}));
        EXPECT_TRUE(third.run());
        // Assigning over a held statement finalizes it.
        third = SqliteStatement(connection.db, "SELECT 1;");
        EXPECT_TRUE(third.ok());
    }
    EXPECT_EQ(connection.values(), std::vector<std::string>{"7"});
    EXPECT_TRUE(connection.closes());
}

TEST(SqliteStatementTest, PrepareLaterReportsSqliteCodeAndReplacesWhatWasHeld) {
    Connection connection;
    SqliteStatement statement;
    EXPECT_FALSE(statement.ok());
    // The code is SQLITE_OK although nothing is held, so ok() is the one to ask whether a
    // statement exists.
    EXPECT_EQ(statement.prepareResult(), SQLITE_OK);
    EXPECT_FALSE(statement.prepare(connection.db, "SELECT nothing FROM nowhere;"));
    EXPECT_EQ(statement.prepareResult(), SQLITE_ERROR);
    EXPECT_FALSE(statement.ok());
    // A null connection is reported as misuse, with no statement held afterwards.
    EXPECT_FALSE(statement.prepare(nullptr, "SELECT 1;"));
    EXPECT_EQ(statement.prepareResult(), SQLITE_MISUSE);
    ASSERT_TRUE(statement.prepare(connection.db, "SELECT 1;"));
    ASSERT_TRUE(statement.prepare(connection.db, "SELECT 2;", SQLITE_PREPARE_PERSISTENT));
    ASSERT_EQ(statement.step(), SQLITE_ROW);
    // Reading 2 shows that the second statement took the place of the first.
    EXPECT_EQ(statement.int64(0), 2);
    statement.finalize();
    EXPECT_FALSE(statement.ok());
    EXPECT_TRUE(connection.closes());
}

TEST(SqliteStatementTest, BindsBlobsTextAndNullAndClearsThemBetweenRuns) {
    Connection connection;
    SqliteStatement insert(connection.db, "INSERT INTO t (value) VALUES (?1);");
    const std::vector<unsigned char> bytes{0x00, 0x01, 0xFE};
    // The explicit length keeps the NUL and the b; without it the string would end after a.
    const std::string text("a\0b", 3);
    ASSERT_TRUE(insert.bindStaticBlob(1, bytes.data(), bytes.size()));
    EXPECT_TRUE(insert.run());
    // Length zero with a non-null pointer has to store an empty blob, which is not the same as
    // NULL.
    ASSERT_TRUE(insert.bindBlob(1, bytes.data(), 0));
    EXPECT_TRUE(insert.run());
    // SQLite refuses to bind while a statement is mid-run, so this succeeds only because run()
    // leaves it reset.
    ASSERT_TRUE(insert.bindStaticText(1, text));
    EXPECT_TRUE(insert.run());
    // A reset keeps the binding; cleared, the parameter is NULL again.
    EXPECT_TRUE(insert.run());
    EXPECT_EQ(insert.clearBindings(), SQLITE_OK);
    EXPECT_TRUE(insert.run());
    // The text rows show only 'a' because quote() stops at the first NUL.
    EXPECT_EQ(connection.values(),
              (std::vector<std::string>{"X'0001FE'", "X''", "'a'", "'a'", "NULL"}));
    SqliteStatement type(connection.db, "SELECT value FROM t ORDER BY id;");
    ASSERT_EQ(type.step(), SQLITE_ROW);
    EXPECT_EQ(type.columnType(0), SQLITE_BLOB);
    EXPECT_EQ(type.reset(), SQLITE_OK);
}

// The row has a fixed key, so the second run breaks the primary key. Once the table is emptied the
// same statement must succeed, without being prepared again.
TEST(SqliteStatementTest, RunReportsAFailedStepAndLeavesTheStatementReusable) {
    Connection connection;
    SqliteStatement insert(connection.db, "INSERT INTO t (id, value) VALUES (1, 'x');");
    EXPECT_TRUE(insert.run());
    EXPECT_FALSE(insert.run());  // the key is taken
    sqlite3_exec(connection.db, "DELETE FROM t;", nullptr, nullptr, nullptr);
    EXPECT_TRUE(insert.run());
}

}  // namespace
