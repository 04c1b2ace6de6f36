// Companion files beside a database: those a crash left are recovered and
// neither a re-import nor a deletion refuses over them; those a live
// connection holds refuse both, and the database stays as it is.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "PublicationFiles.h"
#include "workspace/DatabaseCompanions.h"

namespace {

using namespace wstest;
namespace fs = std::filesystem;

// A database with enough rows that a transaction touches many pages.
void makeRowsDatabase(const fs::path& path, const char* journalMode) {
    SqliteTestConnection db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kPlain);
    // Set before any table exists. WAL mode is recorded in the database file, so later connections
    // and copies of the file take it up too.
    db.exec(std::string("PRAGMA journal_mode = ") + journalMode + ";");
    db.exec(shapeTableSql("Old_Layer_1"));
    db.exec("CREATE TABLE filler (x TEXT);");
    // 400 texts of 500 digits come to about 200,000 bytes, far more than the two-page cache that
    // the journal case sets.
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
            "INSERT INTO filler SELECT printf('%0500d', i) FROM n;");
}

void copyAs(const fs::path& from, const fs::path& to) { fs::copy_file(from, to, fs::copy_options::overwrite_existing); }

// What a kill in the middle of a write leaves: the database and its hot
// journal, copied while the writer holds them, with no writer any more.
void crashLeftJournal(const fs::path& target, const fs::path& scratch) {
    const fs::path source = scratch / "source.db";
    makeRowsDatabase(source, "DELETE");
    SqliteTestConnection writer(source, SQLITE_OPEN_READWRITE, kPlain);
    // The tiny cache forces changed pages into the file before any commit, and SQLite must write
    // their old content to the journal first. With a large cache the changes could stay in memory,
    // and the copied database would need no recovery.
    writer.exec("PRAGMA cache_size = 2; BEGIN; UPDATE filler SET x = 'changed';");
    copyAs(source, target);
    // SQLite finds a journal by its name alone, so the copy has to be named after the target and
    // not after the source.
    copyAs(fs::path(source.string() + "-journal"), fs::path(target.string() + "-journal"));
    // Only the source is put back; the copies keep the interrupted state.
    writer.exec("ROLLBACK;");
}

// Committed rows that only the WAL holds, without its index: what a kill of
// the last connection leaves.
void crashLeftWal(const fs::path& target, const fs::path& scratch) {
    const fs::path source = scratch / "source.db";
    makeRowsDatabase(source, "WAL");
    SqliteTestConnection writer(source, SQLITE_OPEN_READWRITE, kPlain);
    // With automatic checkpoints off, the new table and its row stay in the WAL, so a copy of the
    // main file alone lacks them.
    writer.exec("PRAGMA wal_autocheckpoint = 0; CREATE TABLE late (x INTEGER); INSERT INTO late VALUES (7);");
    // Both files are copied while the writer is open, because closing the last connection would
    // move the WAL's content into the database and delete the WAL.
    copyAs(source, target);
    copyAs(fs::path(source.string() + "-wal"), fs::path(target.string() + "-wal"));
}

// Keeps a connection alive after the arrange step has returned. Cases without a live connection
// leave it empty, and resetting it closes the connection.
struct Holder {
    std::unique_ptr<SqliteTestConnection> connection;
};

bool hasCompanions(const fs::path& database) {
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        // Looks at the entry itself without following links, so a link whose target is missing
        // still counts as a companion.
        if (fs::exists(fs::symlink_status(database.string() + suffix))) return true;
    }
    return false;
}

// Runs seven arrangements along three roads, 21 combinations, each in a workspace of its own
// because a road may change or remove the database.
TEST(DatabaseCompanions, ACrashesLeftoversAreRecoveredAndALiveConnectionsRefuse) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& chip, const fs::path& scratch, Holder&)> arrange;
        CompanionState state;
        bool rowsOfLateTable;  // the WAL's committed table is in the database afterwards
    };
    const std::vector<Case> cases = {
        {"none", [](const fs::path& chip, const fs::path&, Holder&) { makeRowsDatabase(chip, "DELETE"); },
         CompanionState::None, false},
        {"hot journal left by a kill", [](const fs::path& chip, const fs::path& scratch, Holder&) { crashLeftJournal(chip, scratch); },
         CompanionState::Recovered, false},
        {"WAL left by a kill", [](const fs::path& chip, const fs::path& scratch, Holder&) { crashLeftWal(chip, scratch); },
         CompanionState::Recovered, true},
        {"empty journal nobody holds",
         [](const fs::path& chip, const fs::path&, Holder&) {
             // In DELETE mode the journal disappears with each commit, so the empty file written
             // next belongs to no transaction.
             makeRowsDatabase(chip, "DELETE");
             tvtest::writeFile(chip.string() + "-journal", "");
         },
         CompanionState::Recovered, false},
        {"stray WAL and index of a rollback database",
         [](const fs::path& chip, const fs::path&, Holder&) {
             // A database in DELETE mode uses neither a WAL nor its index, so both files written
             // here are leftovers by construction.
             makeRowsDatabase(chip, "DELETE");
             tvtest::writeFile(chip.string() + "-wal", "");
             tvtest::writeFile(chip.string() + "-shm", "");
         },
         CompanionState::Recovered, false},
        {"journal of a running write transaction",
         [](const fs::path& chip, const fs::path&, Holder& holder) {
             makeRowsDatabase(chip, "DELETE");
             holder.connection = std::make_unique<SqliteTestConnection>(chip, SQLITE_OPEN_READWRITE, kPlain);
             // The update creates the journal, and the transaction is left open so that journal
             // and lock last as long as the holder.
             holder.connection->exec("BEGIN IMMEDIATE; UPDATE filler SET x = 'changed';");
         },
         CompanionState::Held, false},
        {"WAL of an open connection",
         [](const fs::path& chip, const fs::path&, Holder& holder) {
             makeRowsDatabase(chip, "WAL");
             holder.connection = std::make_unique<SqliteTestConnection>(chip, SQLITE_OPEN_READWRITE, kPlain);
             // SQLite opens a database lazily, so it takes a query for the connection to really
             // use the WAL and its index.
             holder.connection->exec("SELECT count(*) FROM filler;");
         },
         CompanionState::Held, false},
    };
    for (const Case& c : cases) {
        for (const char* road : {"check", "re-import", "deletion"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + road);
            Workspace ws;
            tvtest::TempDir scratch;
            const fs::path chip = ws.database("chip");
            Holder holder;
            c.arrange(chip, scratch.path(), holder);
            // Taken before the road runs, since settling removes the files. The comparison further
            // down uses it to prove that the arrangement really left companions, without which a
            // case would pass while testing nothing.
            const bool hadCompanions = hasCompanions(chip);
            if (std::string(road) == "check") {
                EXPECT_EQ(settleDatabaseCompanions(chip.string()).state, c.state);
            } else if (std::string(road) == "re-import") {
                // The temporary store is destroyed at the end of this statement, so it holds no
                // connection of its own when the import starts.
                DBIndexStore().reload();
                FakeStaging staging(ws);
                const ImportProgressState state = publishStagedGdsImport(kSource, staging, nullptr, nullptr);
                if (c.state == CompanionState::Held) {
                    EXPECT_EQ(state.stage, ImportStage::Failed);
                    EXPECT_EQ(outcomeText(state),
                              "目标数据库正被打开或写入，未替换（请关闭相关图形页面及其他程序后重试）：" + chip.string());
                } else {
                    EXPECT_EQ(state.stage, ImportStage::Completed) << outcomeText(state);
                    // The whole list must be this one row, so the earlier database's Old set may
                    // not linger.
                    EXPECT_EQ(publishedRows(ws), std::vector<std::string>{"Orig|chip|/data/in/chip.gds|TOP"});
                }
            } else {
                // The row the list had before the crash: a scan now could
                // not read the file read-only.
                DBIndexStore store;
                DBIndexEntry entry;
                entry.Name = "chip";
                entry.baseName = "Old";
                entry.desc.mType = 0;
                // Needed first, because insertEntry returns false outside a scan.
                ASSERT_TRUE(store.beginScan());
                ASSERT_TRUE(store.insertEntry(entry));
                const int code = deleteWorkspaceDatabase(store, entry);
                // A refusal returns 1 and must leave the file in place; 0 means the database is
                // gone.
                EXPECT_EQ(code, c.state == CompanionState::Held ? 1 : 0);
                EXPECT_EQ(fs::exists(chip), c.state == CompanionState::Held);
            }
            if (c.state == CompanionState::Held) {
                EXPECT_TRUE(hasCompanions(chip)) << "a live connection's files stay";
                // Closed only after the check above, since closing would itself remove the files.
                // It also rolls back a running update, so the row checks below find the old values
                // in this case too.
                holder.connection.reset();
            } else {
                EXPECT_FALSE(hasCompanions(chip)) << "nothing is left beside the database";
            }
            EXPECT_EQ(hadCompanions, c.state != CompanionState::None);
            // A re-import replaces the content and a deletion removes the file, so the original
            // rows can be inspected only after the plain check.
            if (fs::exists(chip) && std::string(road) == "check") {
                SqliteTestConnection db(chip, SQLITE_OPEN_READONLY, kPlain);
                EXPECT_EQ(db.text("PRAGMA integrity_check;"), "ok");
                // A rolled-back journal gives the rows their old values.
                EXPECT_EQ(db.integer("SELECT count(*) FROM filler WHERE x = 'changed';"), 0);
                // No companion is left at this point in the WAL case, so finding the table proves
                // that its commit was carried into the main file and not thrown away with the WAL.
                EXPECT_EQ(db.integer("SELECT count(*) FROM sqlite_master WHERE name = 'late';"), c.rowsOfLateTable ? 1 : 0);
            }
        }
    }
}

}  // namespace
