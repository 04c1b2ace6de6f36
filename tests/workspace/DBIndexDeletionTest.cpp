// Deleting a database: file and index rows go together or both stay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "WorkspaceFiles.h"
#include "db/TvDBMemory.h"
#include "platform/os/FileDeleteHold.h"
#include "spatialite/SqliteAuthorizerFault.h"

namespace {

using namespace wstest;
namespace fs = std::filesystem;
using tvtest::SqliteAuthorizerFault;

// Type text of a row that groups layer tables, such as A_Layer_1 under "A"; entryOf's default type
// 0 selects it.
const char* const kOrg = "MultilayersTypeOrg";

// What a case leaves in place while the deletion runs.
using Holders = std::vector<std::shared_ptr<void>>;

// Owns one descriptor so that a Holders list can keep it open. A failed open leaves -1, which the
// destructor skips. A copy would close the same descriptor twice, so share it by pointer.
struct Fd {
    int fd;
    explicit Fd(int value) : fd(value) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Sets just the three parts that identify an index row; the other fields keep their defaults.
DBIndexEntry entryOf(const std::string& baseName, const std::string& Name, int type = 0) {
    DBIndexEntry entry;
    entry.baseName = baseName;
    entry.Name = Name;
    entry.desc.mType = type;
    return entry;
}

std::size_t rowsOf(const Workspace& ws, const std::string& Name) {
    std::size_t count = 0;
    // Each comparison adds 0 or 1. It is case-sensitive, so rows of "Chip" do not count for
    // "chip".
    for (const Key& key : indexKeys(ws.index())) count += std::get<1>(key) == Name;
    return count;
}

// Each case gets a fresh workspace with a scanned "chip" database, puts one obstacle in place and
// tries the deletion. Whatever the obstacle, the index rows and the directory entry must be as
// they were just after setup.
TEST(DatabaseDeletion, RefusalsLeaveFileAndRowsAlone) {
    struct Case {
        const char* name;
        DBIndexEntry entry;
        std::function<void(const Workspace&, Holders&)> setup;
        // The expected code tells the stages apart: 3 for an entry or file that does not qualify,
        // 1 for a database in use, 34 for a transaction that cannot begin or commit, 12 and 13 for
        // a row deletion that fails to prepare or to run.
        int code;
    };
    const auto none = [](const Workspace&, Holders&) {};
    // A companion that some descriptor has open belongs to a live connection.
    const auto companion = [](const char* suffix) {
        // The returned lambda outlives this call and keeps only the pointer, so suffix must be a
        // string literal or live as long.
        return [suffix](const Workspace& ws, Holders& holders) {
            const fs::path path = ws.file(std::string("chip.db") + suffix);
            tvtest::writeFile(path, "");
            holders.push_back(std::make_shared<Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
        };
    };
    const std::vector<Case> cases = {
        {"the index itself", entryOf("A", "DBIndex"), none, 3},
        {"the index in other case", entryOf("A", "dBiNdEx"), none, 3},
        {"colon", entryOf("A", "c:hip"), none, 3},
        {"slash", entryOf("A", "../db/chip"), none, 3},
        {"backslash", entryOf("A", "x\\chip"), none, 3},
        {"dot", entryOf("A", "."), none, 3},
        {"dot dot", entryOf("A", ".."), none, 3},
        {"trailing dot", entryOf("A", "chip."), none, 3},
        {"trailing blank", entryOf("A", "chip "), none, 3},
        {"NUL", entryOf("A", std::string("chip\0x", 6)), none, 3},
        {"empty layer set", entryOf("", "chip"), none, 3},
        {"no such row", entryOf("Q", "chip"), none, 3},
        {"row of another type", entryOf("A", "chip", 1), none, 3},
        {"missing file", entryOf("A", "chip"), [](const Workspace& ws, Holders&) { fs::remove(ws.database("chip")); },
         3},
        {"a directory", entryOf("A", "chip"),
         [](const Workspace& ws, Holders&) {
             fs::remove(ws.database("chip"));
             fs::create_directory(ws.database("chip"));
         },
         3},
        {"a symbolic link", entryOf("A", "chip"),
         [](const Workspace& ws, Holders&) {
             // The link still leads to a valid database, so the refusal can only come from the
             // link itself.
             fs::rename(ws.database("chip"), ws.file("real.bin"));
             fs::create_symlink(ws.file("real.bin"), ws.database("chip"));
         },
         3},
        {"names differing only in case", entryOf("A", "chip"),
         [](const Workspace& ws, Holders&) {
             // Needs a file system that tells "Chip" from "chip". The scan gives both files their
             // rows before the deletion is tried.
             makeShapeDatabase(ws.database("Chip"), {"A_Layer_1"});
             DBIndexStore store;
             store.reload();
         },
         3},
        {"-wal of an open connection", entryOf("A", "chip"),
         [](const Workspace& ws, Holders& holders) {
             auto reader = std::make_shared<SqliteTestConnection>(ws.database("chip"), SQLITE_OPEN_READWRITE, kPlain);
             // Reading after the switch to WAL makes SQLite create the companion files, and they
             // stay while this connection is open.
             reader->exec("PRAGMA journal_mode = WAL; SELECT count(*) FROM sqlite_master;");
             holders.push_back(reader);
         },
         1},
        {"-shm held open", entryOf("A", "chip"), companion("-shm"), 1},
        {"-journal held open", entryOf("A", "chip"), companion("-journal"), 1},
        {"a loaded shared copy", entryOf("A", "chip"),
         [](const Workspace& ws, Holders& holders) {
             const std::string path = ws.database("chip").string();
             TvDBMemory::acquire(TvDBMemory::registry(), path);
             // The pointer is null, but a shared_ptr built with a deleter still calls it when the
             // last owner goes. Clearing the holders thus releases the copy.
             holders.push_back(std::shared_ptr<void>(nullptr, [path](void*) {
                 TvDBMemory::release(TvDBMemory::registry(), path);
             }));
         },
         1},
        {"a file open elsewhere", entryOf("A", "chip"),
         [](const Workspace& ws, Holders& holders) {
             holders.push_back(std::make_shared<Fd>(::open(ws.database("chip").c_str(), O_RDONLY | O_CLOEXEC)));
         },
         1},
        {"a write lock held past the timeout", entryOf("A", "chip"),
         [](const Workspace& ws, Holders& holders) {
             auto writer = std::make_shared<SqliteTestConnection>(ws.index(), SQLITE_OPEN_READWRITE, kPlain);
             // Takes the index's write lock at once and keeps it until the holders are cleared,
             // well past the store's timeout.
             writer->exec("BEGIN IMMEDIATE;");
             holders.push_back(writer);
         },
         34},
        {"a refused COMMIT", entryOf("A", "chip"),
         [](const Workspace& ws, Holders& holders) {
             // By the time COMMIT is refused the row deletions have already run, so this case
             // shows that they are rolled back and that the file is still there.
             holders.push_back(std::make_shared<SqliteAuthorizerFault>(ws.index(), SqliteAuthorizerFault::transaction("COMMIT")));
         },
         34},
        {"a row deletion that does not prepare", entryOf("A", "chip"),
         [](const Workspace& ws, Holders& holders) {
             holders.push_back(std::make_shared<SqliteAuthorizerFault>(ws.index(), SqliteAuthorizerFault::deleteFrom("DBIndex")));
         },
         12},
        {"a row deletion that fails", entryOf("A", "chip"),
         [](const Workspace& ws, Holders&) {
             // An authorizer refuses a statement while it is being prepared; a trigger lets it
             // prepare and aborts it when it runs. The trigger is stored in the index file and
             // needs no holder.
             exec(ws.index(), "CREATE TRIGGER keep BEFORE DELETE ON DBIndex BEGIN SELECT RAISE(ABORT, 'kept'); END;");
         },
         13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace ws;
        makeShapeDatabase(ws.database("chip"), {"A_Layer_1", "B_Layer_1", "single"});
        {
            DBIndexStore store;
            store.reload();
        }
        Holders holders;
        c.setup(ws, holders);
        const std::size_t rowsBefore = rowsOf(ws, "chip");
        // symlink_status looks at the link, not its target. In the missing-file case this is false
        // and must remain so.
        const bool fileBefore = fs::exists(fs::symlink_status(ws.database("chip")));
        // The short timeout keeps the write-lock case from waiting long.
        DBIndexStore store(200);
        // A refusal must also clear text left over from an earlier call.
        std::string message = "stale";
        EXPECT_EQ(deleteWorkspaceDatabase(store, c.entry, &message), c.code);
        EXPECT_EQ(message, "");
        // The obstacles go first; otherwise a hold could not be acquired below even if the
        // deletion had released its own.
        holders.clear();
        EXPECT_EQ(rowsOf(ws, "chip"), rowsBefore);
        EXPECT_EQ(fs::exists(fs::symlink_status(ws.database("chip"))), fileBefore);
        if (fs::is_regular_file(fs::symlink_status(ws.database("chip")))) {
            int error = 0;
            EXPECT_TRUE(tv::os::FileDeleteHold::acquire(ws.database("chip").string(), error)) << "hold released";
        }
        EXPECT_NE(sqlite3_get_autocommit(store.connection()), 0) << "no transaction left open";
    }
}

// The entry names layer set B alone, yet the rows of A and "single" must go as well, because they
// describe tables in the same file.
TEST(DatabaseDeletion, RemovesTheFileWithEveryLayerSetOfIt) {
    Workspace ws;
    makeShapeDatabase(ws.database("chip"), {"A_Layer_1", "B_Layer_1", "single"});
    makeShapeDatabase(ws.database("keep"), {"A_Layer_1"});
    DBIndexStore store;
    store.reload();
    ASSERT_EQ(rowsOf(ws, "chip"), 3u);

    EXPECT_EQ(deleteWorkspaceDatabase(store, entryOf("B", "chip")), 0);
    EXPECT_FALSE(fs::exists(ws.database("chip")));
    // The whole key set is compared, so a leftover row of "chip" or a lost row of "keep" would
    // both show.
    EXPECT_EQ(indexKeys(ws.index()), (std::set<Key>{{"A", "keep", kOrg}}));
    std::vector<DBIndexEntry> entries;
    ASSERT_TRUE(store.loadEntries(entries));
    EXPECT_EQ(entries.size(), 1u);

    // File and rows are gone by now, so the answer is the refusal code 3, not a repeated success.
    EXPECT_EQ(deleteWorkspaceDatabase(store, entryOf("B", "chip")), 3) << "a second time";
}

}  // namespace
