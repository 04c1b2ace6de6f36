// The throwing statement layer of the small-shape code: strict column reads,
// and an interrupted statement that becomes CancelledError only on a thread
// whose cancel flag is raised.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "cutting/SmallShapeStatements.h"
#include "db/CuttingThreadContext.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

using namespace smallshape;
using tvtest::SqliteTestConnection;

// The sum has no row to give before all 100 million numbers are added, so a single step runs the
// whole recursion and leaves ample time for an interrupt to take effect.
constexpr const char* kLongQuery =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000000) SELECT sum(i) FROM n;";

// Each call opens a separate, empty in-memory database. SpatiaLite is skipped because these
// statements use plain SQLite only.
std::unique_ptr<SqliteTestConnection> memoryDatabase() {
    return std::make_unique<SqliteTestConnection>(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                                  SqliteTestConnection::Spatialite::Skip);
}

// The message of what the call throws, and whether it was CancelledError.
struct Thrown {
    bool cancelled = false;
    std::string message;
};

// The CancelledError handler comes first so that the type is told apart even if it is itself a
// runtime_error. When nothing is thrown the failure is recorded and an empty result returned, so
// the calling test goes on.
Thrown thrownBy(const std::function<void()>& call) {
    try {
        call();
    } catch (const CancelledError& error) {
        return {true, error.what()};
    } catch (const std::runtime_error& error) {
        return {false, error.what()};
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
}

SharedCancelFlag raisedFlag() { return std::make_shared<std::atomic<bool>>(true); }

TEST(SmallShapeStatements, RequiredColumnsAreReadStrictly) {
    auto db = memoryDatabase();
    struct Case {
        const char* value;
        const char* thrown;  // nullptr: read as 0 / as the empty text
    };
    // SQLite's own integer read would quietly convert these: 1.0 to 1, '7' to 7 and NULL to 0. The
    // strict read goes by the stored type, so a real 0 passes while NULL does not.
    const Case integers[] = {{"0", nullptr},
                             {"1.0", kNotAnInteger},
                             {"NULL", kNotAnInteger},
                             {"'7'", kNotAnInteger},
                             {"x'07'", kNotAnInteger}};
    for (const Case& c : integers) {
        Statement statement = prepareStatement(db->get(), std::string("SELECT ") + c.value + ";");
        ASSERT_TRUE(stepStatement(statement));
        if (c.thrown == nullptr) {
            EXPECT_EQ(requireInt64Column(statement, 0), 0) << c.value;
        } else {
            EXPECT_EQ(thrownBy([&] { requireInt64Column(statement, 0); }).message, c.thrown) << c.value;
        }
    }
    // NULL and the empty text must stay distinct: the first is refused, the second is a valid
    // value.
    Statement texts = prepareStatement(db->get(), "SELECT NULL, '';");
    ASSERT_TRUE(stepStatement(texts));
    EXPECT_EQ(thrownBy([&] { requireTextColumn(texts, 0); }).message, kMissingText);
    EXPECT_EQ(requireTextColumn(texts, 1), "");
}

TEST(SmallShapeStatements, QueryInt64NeedsOneIntegerRow) {
    auto db = memoryDatabase();
    db->exec("CREATE TABLE t(v); INSERT INTO t VALUES(5),(6);");
    EXPECT_EQ(queryInt64(db->get(), "SELECT v FROM t ORDER BY v;"), 5) << "further rows are ignored";
    EXPECT_EQ(thrownBy([&] { queryInt64(db->get(), "SELECT v FROM t WHERE v > 9;"); }).message, kNoResultRow);
    EXPECT_EQ(thrownBy([&] { queryInt64(db->get(), "SELECT NULL;"); }).message, kNotAnInteger);
    // With no cancel flag on this thread, a failing prepare surfaces as an ordinary error with
    // SQLite's own message.
    const Thrown missing = thrownBy([&] { queryInt64(db->get(), "SELECT v FROM nowhere;"); });
    EXPECT_FALSE(missing.cancelled);
    EXPECT_EQ(missing.message, "no such table: nowhere");
}

TEST(SmallShapeStatements, FailedBindsCarryTheirMessages) {
    auto db = memoryDatabase();
    Statement statement = prepareStatement(db->get(), "SELECT ?;");
    // The statement has one parameter and SQLite counts from 1, so both 2 and 0 are out of range.
    // The refused binds leave the statement usable, as the valid bind after them shows.
    EXPECT_EQ(thrownBy([&] { bindTextParameter(statement, 2, "x"); }).message, kBindTextFailed);
    EXPECT_EQ(thrownBy([&] { bindInt64Parameter(statement, 0, 1); }).message, kBindIntegerFailed);
    bindTextParameter(statement, 1, "text");
    ASSERT_TRUE(stepStatement(statement));
    EXPECT_EQ(requireTextColumn(statement, 0), "text");
    EXPECT_EQ(thrownBy([&] { execStatement(db->get(), "CREATE TABLE"); }).message, "incomplete input");
}

// Interrupts reach prepare, exec and step; with the flag raised they become
// CancelledError, without it they stay SQLite's own failure.
TEST(SmallShapeStatements, InterruptOfACancelledThreadIsCancelledError) {
    enum class Operation { Prepare, Exec, Step };
    for (Operation operation : {Operation::Prepare, Operation::Exec, Operation::Step}) {
        for (bool raised : {true, false}) {
            SCOPED_TRACE(testing::Message() << "operation " << static_cast<int>(operation) << " raised " << raised);
            auto db = memoryDatabase();
            // SQLite calls the handler about every 1000 virtual machine instructions, and a
            // nonzero return interrupts the running statement.
            sqlite3_progress_handler(db->get(), 1000, &sqliteCancelProgressHandler, nullptr);
            ScopedThreadCancelFlag flag(raised ? raisedFlag() : std::make_shared<std::atomic<bool>>(false));
            // Without a raised flag the progress handler lets everything run,
            // so an interrupt is requested by hand while a statement is active.
            Statement active = prepareStatement(db->get(), "SELECT 1 UNION ALL SELECT 2;");
            // Stops on the first of two rows, which keeps the statement active. SQLite drops an
            // interrupt request once no statement is running, so without this one the requests
            // below would have no effect.
            ASSERT_TRUE(stepStatement(active));
            Thrown thrown;
            switch (operation) {
                case Operation::Prepare:
                    // Requested in both rounds, so only the flag decides which of the two errors
                    // comes out.
                    sqlite3_interrupt(db->get());
                    thrown = thrownBy([&] { prepareStatement(db->get(), "SELECT 1;"); });
                    break;
                case Operation::Exec:
                    // With the flag raised the progress handler stops the long query by itself;
                    // only the other round needs the request.
                    if (!raised) sqlite3_interrupt(db->get());
                    thrown = thrownBy([&] { execStatement(db->get(), kLongQuery); });
                    break;
                case Operation::Step: {
                    // Prepared before the interrupt is requested, since otherwise the prepare
                    // would fail and the step would never be tested.
                    Statement statement = prepareStatement(db->get(), kLongQuery);
                    if (!raised) sqlite3_interrupt(db->get());
                    thrown = thrownBy([&] { stepStatement(statement); });
                    break;
                }
            }
            EXPECT_EQ(thrown.cancelled, raised);
            EXPECT_EQ(thrown.message, raised ? "处理已取消" : "interrupted");
        }
    }
}

TEST(SmallShapeStatements, ThrowIfCancelledFollowsTheThreadsFlag) {
    EXPECT_NO_THROW(throwIfCancelled()) << "a thread without a flag is never cancelled";
    // An interrupt code alone is not a cancellation; the thread's flag has to be raised as well.
    EXPECT_NO_THROW(throwIfInterruptCancelled(SQLITE_INTERRUPT));
    ScopedThreadCancelFlag flag(raisedFlag());
    EXPECT_THROW(throwIfCancelled(), CancelledError);
    // The reverse case: the flag is raised, but a code other than SQLITE_INTERRUPT must remain an
    // ordinary failure.
    EXPECT_NO_THROW(throwIfInterruptCancelled(SQLITE_ERROR));
    const CancelledError original;
    // Exceptions may be copied while they are thrown or caught by value, so the message has to
    // survive a copy.
    const CancelledError copy = original;
    EXPECT_STREQ(copy.what(), "处理已取消");
}

}  // namespace
