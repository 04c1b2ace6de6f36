// The index store under threads: a publication's transaction on a store of
// its own against the GUI's singleton, and two threads on the singleton. The
// singleton lives for its process, so each scenario runs in a child process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "WorkspaceFiles.h"
#include "db/TvDBUtils.h"

namespace {

using namespace wstest;
using namespace std::chrono_literals;

// Sets threads and connections of the index store against each other. In one scenario a
// publication keeps a write transaction open on its own store while a second thread reads, edits
// and reloads through the singleton. In the other, two threads reload and edit through the
// singleton at once. The scenarios are child tests that the ordinary tests start by name, so a
// name must be the same in both places.
const char* const kOrg = "MultilayersTypeOrg";

// Joins the four numbers in the order of updateMainField's last four arguments, so an edit with 1,
// 2, -3, -4 reads back as "1,2,-3,-4".
std::string mainField(const Workspace& ws, const std::string& baseName) {
    return indexValue(ws.index(), "SELECT MainFieldHeight||','||MainFieldWidth||','||MainFieldStartX||','||"
                                  "MainFieldStartY FROM DBIndex WHERE Name = 'chip' AND baseName = " +
                                      sqlQuote(baseName) + ";");
}

// Counts over the given store's own connection, since two stores keep separate scans under the
// same table name.
std::string scanRows(DBIndexStore& store) {
    std::string count;
    querySqlOneResult(store.connection(), "SELECT count(*) FROM CurrentDBIndexScan;", count);
    return count;
}

// A publication holding "BEGIN IMMEDIATE;" through a checked reload that
// finds a new database, while the GUI thread uses the singleton; the
// publication rolls back at the end.
void publicationAgainstSingleton(int singletonTimeoutMs, bool waitsForIt) {
    Workspace ws;
    makeShapeDatabase(ws.database("chip"), {"A_Layer_1", "single"});
    DBIndexStore::instance().reload();
    // Decides how the scenario ends: 20000 ms outlasts the publication, so the edit waits its
    // turn, while 100 ms runs out during it, so edit and reload both give up.
    DBIndexStore::instance().setBusyTimeout(singletonTimeoutMs);
    const std::set<Key> before = indexKeys(ws.index());
    // Created after the singleton's reload and the snapshot of keys, so the publication's scan is
    // the first to find it. It is the one row by which the published count exceeds the snapshot.
    makeShapeDatabase(ws.database("staged"), {"S_Layer_1"});

    DBIndexStore publication;
    auto guard = publication.lock();
    // IMMEDIATE takes SQLite's write lock at once rather than at the first write, so from here on
    // the singleton's writes collide with the publication while its reads go on.
    ASSERT_EQ(sqlite3_exec(publication.connection(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    // The checked reload's steps, so that its scan can be looked at halfway.
    ASSERT_TRUE(publication.beginScan());
    ASSERT_TRUE(publication.reloadDatabase(ws.database("staged").string()));
    const std::string recorded = scanRows(publication);

    // Reports the read on its own, so that it can be awaited with a limit while the edits behind
    // it may still be blocked.
    std::promise<std::size_t> read;
    std::atomic<bool> editsDone{false};
    testing::internal::CaptureStdout();
    std::thread gui([&] {
        std::vector<DBIndexEntry> entries;
        // The read has to come before the edit, which may block until the publication ends and
        // would hide whether reading was possible meanwhile.
        DBIndexStore::instance().loadEntries(entries);
        read.set_value(entries.size());
        DBIndexStore::instance().updateMainField("chip", "A", 0, 1, 2, -3, -4);
        DBIndexStore::instance().reload();
        editsDone = true;
    });
    std::future<std::size_t> listed = read.get_future();
    ASSERT_EQ(listed.wait_for(30s), std::future_status::ready) << "a read waits only for a commit";
    EXPECT_EQ(listed.get(), before.size()) << "the publication's rows are not visible before its commit";
    if (waitsForIt) {
        // Gives the edit time to start and reach the lock; with the long timeout it must still be
        // waiting afterwards.
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(editsDone) << "the edit waits for the publication's transaction";
    } else {
        while (!editsDone) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(scanRows(publication), recorded) << "the singleton's scan never touches the publication's";
    // The second half of the scan. Once chip is recorded as well, finishing leaves the earlier
    // rows plus the staged one, visible only on this connection.
    ASSERT_TRUE(publication.reloadDatabase(ws.database("chip").string()));
    ASSERT_TRUE(publication.finishScan());
    std::string published;
    querySqlOneResult(publication.connection(), "SELECT count(*) FROM DBIndex;", published);
    EXPECT_EQ(published, std::to_string(before.size() + 1));
    ASSERT_EQ(sqlite3_exec(publication.connection(), "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    // The rollback and this unlock come before the join, because a waiting edit can finish only
    // once the transaction is over.
    guard.unlock();
    gui.join();
    const std::string output = testing::internal::GetCapturedStdout();

    if (waitsForIt) {
        EXPECT_EQ(mainField(ws, "A"), "1,2,-3,-4") << "written after the rollback, not inside it";
        EXPECT_EQ(indexKeys(ws.index()).count(Key{"S", "staged", kOrg}), 1u) << "the plain reload ran after it";
        EXPECT_EQ(output.find("[ERROR]"), std::string::npos) << output;
    } else {
        // The values are still an entry's defaults, so the edit that gave up wrote nothing, not
        // even in part.
        EXPECT_EQ(mainField(ws, "A"), "100000000,100000000,0,0");
        EXPECT_EQ(indexKeys(ws.index()), before);
        EXPECT_NE(output.find("DBIndex main-field edit begin failed: database is locked"), std::string::npos)
            << output;
        EXPECT_NE(output.find("DBIndex reload could not begin: database is locked"), std::string::npos) << output;
    }
}

TV_CHILD_TEST(SingletonWaitsForAPublication) { publicationAgainstSingleton(20000, true); }
TV_CHILD_TEST(SingletonGivesUpOnALongPublication) { publicationAgainstSingleton(100, false); }

TEST(DBIndexThreads, SingletonEditsRunBeforeOrAfterAPublicationNeverInsideIt) {
    tvtest::expectChildPassed(tvtest::runChild("SingletonWaitsForAPublication"));
    tvtest::expectChildPassed(tvtest::runChild("SingletonGivesUpOnALongPublication"));
}

TV_CHILD_TEST(TwoThreadsOnTheSingleton) {
    Workspace ws;
    makeShapeDatabase(ws.database("chip"), {"A_Layer_1", "A_Layer_2", "single"});
    makeShapeDatabase(ws.database("other"), {"B_Layer_1"});
    DBIndexStore& store = DBIndexStore::instance();
    store.reload();

    constexpr int kRounds = 40;
    std::thread reloads([&] {
        for (int i = 0; i < kRounds; ++i) store.reload();
    });
    std::thread edits([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Even rounds rename A to A2 and odd rounds rename it back. With i running from 0 to
            // 39, the last round goes from A2 to A.
            const std::string from = i % 2 == 0 ? "A" : "A2";
            const std::string to = i % 2 == 0 ? "A2" : "A";
            // Each rename starts from the name the previous round left, so a reload that disturbed
            // that name would make a later round fail.
            EXPECT_EQ(store.renameLayerSet("chip", from, to), 0) << i;
            store.updateMainField("chip", to, 0, i, i, i, i);
        }
    });
    reloads.join();
    edits.join();
    // A last reload without a rival thread, so the comparison below sees a settled index.
    store.reload();
    // kRounds is even: the layer set ends under its own name with the last edit whole.
    EXPECT_EQ(indexKeys(ws.index()), (std::set<Key>{{"A", "chip", kOrg},
                                                    {"single", "chip", "MultilayersTypeSingle"},
                                                    {"B", "other", kOrg}}));
    // The last round writes i = 39 into all four fields; a mixture of numbers would mean that an
    // edit was torn or overwritten.
    const std::string last = std::to_string(kRounds - 1);
    EXPECT_EQ(mainField(ws, "A"), last + "," + last + "," + last + "," + last);
}

TEST(DBIndexThreads, ReloadsRenamesAndEditsOnTheSingletonFromTwoThreads) {
    tvtest::expectChildPassed(tvtest::runChild("TwoThreadsOnTheSingleton"));
}

}  // namespace
