// Shared in-memory copies on real files: sharing, saving, dropping, the
// deletion guard, cancellation, and failures that must never be mistaken for
// a loaded or saved database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "TestSupport.h"
#include "db/CuttingThreadContext.h"
#include "db/TvDBMemory.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

using tvtest::SqliteTestConnection;

// The row counts and locks made through this need only SQLite itself. Checks that call SpatiaLite
// functions, such as ST_AsText in the round trip test, must leave this argument out.
constexpr auto kPlain = SqliteTestConnection::Spatialite::Skip;

// Hands out a reference, since an acquire and its release are separate calls and must meet in one
// registry.
TvDBMemoryRegistry& registry() { return TvDBMemory::registry(); }

// The callback returns 0 and a refusal returns 1, so 1 can only mean that the callback was
// refused. A path whose file does not exist is refused too, so ask only about files that are on
// disk; otherwise true says nothing about a copy.
bool isLoaded(const std::string& path) {
    return TvDBMemory::runIfNotLoaded(registry(), path, [] { return 0; }) == 1;
}

// A failing ASSERT leaves only this helper, not the test that called it: the test runs on with the
// statement not applied, and later expectations may fail as a consequence.
void exec(TvDBMemory* copy, const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(copy->db.handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

// Opens a fresh connection for each call, so the count comes from the file and never from the
// shared copy. The second argument is pasted in after FROM and may therefore carry a WHERE clause,
// as in the sqlite_master query below.
std::int64_t rowsOnDisk(const std::filesystem::path& path, const std::string& table) {
    SqliteTestConnection db(path, SQLITE_OPEN_READONLY, kPlain);
    return db.integer("SELECT count(*) FROM " + table + ";");
}

// Installs a flag for the calling thread and puts the previous one back.
class ScopedCancelFlag {
public:
    explicit ScopedCancelFlag(bool raised)
        : flag_(std::make_shared<std::atomic<bool>>(raised)), previous_(setThreadCancelFlag(flag_)) {}
    // Has to run on the thread that built the object, because it sets the flag of whichever thread
    // calls it. As a destructor it also runs when a failed ASSERT leaves the scope early.
    ~ScopedCancelFlag() { restoreThreadCancelFlag(previous_); }
    void raise() { flag_->store(true); }
    // Lets another thread take a share of the flag and raise it while this object's thread is
    // blocked.
    const SharedCancelFlag& flag() const { return flag_; }

private:
    // Must stay declared before previous_: members are initialised in declaration order, and the
    // initialiser of previous_ passes flag_ on to setThreadCancelFlag.
    SharedCancelFlag flag_;
    SharedCancelFlag previous_;
};

// Makes the file unusable for a copy: either another connection holds it
// exclusively (returned, to be rolled back) or it is overwritten with bytes
// that are not a database.
std::unique_ptr<SqliteTestConnection> spoil(const std::filesystem::path& file, bool lockExclusively) {
    // The null result tells the caller that there is no lock to give back. The damage stays for
    // the rest of the test.
    if (!lockExclusively) {
        tvtest::writeFile(file, std::string(8192, 'x'));
        return nullptr;
    }
    // Opened without SQLITE_OPEN_CREATE, so a real database must already be at this path. The
    // caller has to keep the returned connection alive during the operation under test, since
    // closing it would give up the lock.
    auto locker = std::make_unique<SqliteTestConnection>(file, SQLITE_OPEN_READWRITE, kPlain);
    // EXCLUSIVE takes the lock at once; a plain BEGIN would take none until the first read or
    // write, and the operation under test would go through.
    locker->exec("BEGIN EXCLUSIVE;");
    return locker;
}

// Code selects what counts as the expected failure: TarveloErr for a cancel, int for an SQLite
// result code. An exception of another type is not caught here and fails the test. If nothing is
// thrown the result is empty, which compares unequal to every code, so a missing exception fails
// the comparison as well.
template <typename Code>
std::optional<Code> thrownCode(const std::function<void()>& operation) {
    try {
        operation();
    } catch (Code code) {
        return code;
    }
    return std::nullopt;
}

TEST(TvDBMemory, AcquiresOfOnePathShareOneCopyUntilTheLastRelease) {
    tvtest::TempDir dir;
    const std::string path = tvtest::copySpatialiteTemplate(dir / "chip.db").string();

    TvDBMemory* first = TvDBMemory::acquire(registry(), path);
    TvDBMemory* second = TvDBMemory::acquire(registry(), path);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->refCount, 2);
    EXPECT_EQ(first->path, path);

    // Takes the count from 2 to 1, so the path has to stay registered.
    TvDBMemory::release(registry(), path);
    EXPECT_TRUE(isLoaded(path));
    // Takes the count from 1 to 0. The pointers first and second must not be used from here on.
    TvDBMemory::release(registry(), path);
    EXPECT_FALSE(isLoaded(path));
    TvDBMemory::release(registry(), path);  // not registered: nothing happens
    EXPECT_FALSE(isLoaded(path));
}

TEST(TvDBMemory, AcquiringAMissingFileCreatesItWithSpatialMetadataInTheCopy) {
    tvtest::TempDir dir;
    const std::string path = (dir / "new.db").string();
    TvDBMemory* copy = TvDBMemory::acquire(registry(), path);
    EXPECT_TRUE(std::filesystem::exists(path));
    std::string srids;
    // The comparison makes SQLite answer 1 or 0, so the expected text holds for whatever number of
    // reference systems gets installed.
    EXPECT_EQ(querySqlOneResult(copy->db.handle, "SELECT count(*) > 0 FROM spatial_ref_sys;", srids), 0);
    EXPECT_EQ(srids, "1");
    TvDBMemory::release(registry(), path);
}

TEST(TvDBMemory, SaveReachesTheDiskAndADropWithoutSaveLeavesTheFile) {
    tvtest::TempDir dir;
    const auto file = tvtest::copySpatialiteTemplate(dir / "chip.db");
    const std::string path = file.string();

    TvDBMemory* copy = TvDBMemory::acquire(registry(), path);
    // Returns 0 on success. ASSERT, because the insert below needs the table.
    ASSERT_EQ(createShapeTable(copy->db.handle, "chip_Layer_1"), 0);
    exec(copy, "INSERT INTO chip_Layer_1 (type, geometry) VALUES "
               "('Polygon', GeomFromText('POLYGON((0 0, 5 0, 5 5, 0 0))', 3857));"
               "CREATE TABLE org_scratch (x); INSERT INTO org_scratch VALUES (1);");
    // Asks sqlite_master, because a count on chip_Layer_1 itself would fail while the file has no
    // such table.
    EXPECT_EQ(rowsOnDisk(file, "sqlite_master WHERE name = 'chip_Layer_1'"), 0) << "nothing before the save";

    MemorySaveTimings timings;
    // No elapsed time is negative, so a value of 0 or more afterwards shows that the save filled
    // in this field.
    timings.dbCloseUs = -1;
    TvDBMemory::saveToDisk(registry(), path, &timings);
    EXPECT_GE(timings.dbCloseUs, 0) << "the save ran to its end";
    EXPECT_EQ(rowsOnDisk(file, "chip_Layer_1"), 1);
    EXPECT_EQ(rowsOnDisk(file, "org_scratch"), 1) << "scratch tables are saved too";
    EXPECT_GT(rowsOnDisk(file, "spatial_ref_sys"), 0);

    // Taken after the save, as the state the file must still have, byte for byte, once the copy is
    // gone.
    const std::string saved = tvtest::readFile(file);
    // Makes the copy differ from the file again; without this a release that wrote the copy back
    // could go unnoticed.
    exec(copy, "DELETE FROM chip_Layer_1; DROP TABLE org_scratch;");
    TvDBMemory::release(registry(), path);
    EXPECT_EQ(tvtest::readFile(file), saved) << "unsaved changes are dropped with the copy";

    // Saving a path without a copy writes nothing.
    TvDBMemory::saveToDisk(registry(), path, nullptr);
    // The call above also shows that a null timings pointer is accepted.
    EXPECT_EQ(tvtest::readFile(file), saved);
}

TEST(TvDBMemory, RunIfNotLoadedRefusesWhileAnyCopyOfTheFileIsLoaded) {
    tvtest::TempDir dir;
    const std::string path = tvtest::copySpatialiteTemplate(dir / "chip.db").string();
    // Differs from path only as text: the extra "." component names the same directory, so both
    // strings lead to one file.
    const std::string otherSpelling = (dir.path() / "." / "chip.db").string();
    const std::string other = tvtest::copySpatialiteTemplate(dir / "other.db").string();

    int calls = 0;
    // The comma operator counts the call and then yields 7, a result that cannot be mistaken for
    // the 1 of a refusal.
    const auto callback = [&calls] { return ++calls, 7; };
    EXPECT_EQ(TvDBMemory::runIfNotLoaded(registry(), path, callback), 7);

    TvDBMemory* copy = TvDBMemory::acquire(registry(), path);
    // Copies are keyed by path text: another spelling loads a second copy.
    TvDBMemory* second = TvDBMemory::acquire(registry(), otherSpelling);
    EXPECT_NE(copy, second);
    // Leaves only the copy under path loaded, so the refusal for otherSpelling below has to come
    // from recognising the file and not from the text of the key.
    TvDBMemory::release(registry(), otherSpelling);

    struct Case {
        const char* name;
        std::string path;
        int expected;
    };
    // Unlike acquire, the check goes by file. A path that cannot be matched to a file is refused
    // as if it were loaded, since the check cannot rule out that a copy of it exists.
    const Case cases[] = {
        {"the loaded path", path, 1},
        {"another spelling of the loaded file", otherSpelling, 1},
        {"a file that cannot be identified", (dir / "missing.db").string(), 1},
        {"another file", other, 7},
    };
    // Forgets the call made before the copy was loaded, so the count covers the table alone.
    calls = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(TvDBMemory::runIfNotLoaded(registry(), c.path, callback), c.expected) << c.name;
    }
    EXPECT_EQ(calls, 1) << "the callback runs only for the file that is not loaded";

    // An empty std::function throws when it is called. The path has to be the file that is not
    // loaded: for the others the callback is refused before it is called, and nothing would be
    // thrown.
    EXPECT_THROW(TvDBMemory::runIfNotLoaded(registry(), other, std::function<int()>()), std::bad_function_call);
    TvDBMemory::release(registry(), path);  // the lock was released by the throw
    EXPECT_FALSE(isLoaded(path));
}

TEST(TvDBMemory, ARaisedCancelFlagGivesTarveloErr36) {
    tvtest::TempDir dir;
    const auto file = tvtest::copySpatialiteTemplate(dir / "chip.db");
    const std::string path = file.string();

    // The cases run in order on one file, so each must leave path without a copy for the next one.
    // The lambdas capture the locals by reference and are run while these are still in scope.
    struct Case {
        const char* name;
        std::function<void()> run;  // runs under a cancel flag of its own and checks the file
    };
    const Case cases[] = {
        {"acquire with the flag already raised",
         [&] {
             ScopedCancelFlag cancel(true);
             EXPECT_EQ(thrownCode<TarveloErr>([&] { TvDBMemory::acquire(registry(), path); }), TvErrCancelled);
             // The cancelled acquire took no reference, so no release is owed here.
             EXPECT_FALSE(isLoaded(path));
         }},
        {"acquire waiting for a busy registry",
         [&] {
             // Carries the waiter's flag back to this thread. The flag belongs to a thread, so the
             // waiter has to install it for itself.
             std::promise<SharedCancelFlag> waiterFlag;
             std::future<std::optional<TarveloErr>> waiter;
             const std::string other = tvtest::copySpatialiteTemplate(dir / "other.db").string();
             // The callback holds the registry lock until the waiter has given up.
             TvDBMemory::runIfNotLoaded(registry(), other, [&] {
                 // std::launch::async forces a thread of its own. A deferred task would run inside
                 // waiter.get() below, on the very thread that holds the registry lock.
                 waiter = std::async(std::launch::async, [&] {
                     ScopedCancelFlag cancel(false);
                     waiterFlag.set_value(cancel.flag());
                     return thrownCode<TarveloErr>([&] { TvDBMemory::acquire(registry(), path); });
                 });
                 // Blocks until the waiter has installed its flag, so the flag raised below is the
                 // one its acquire looks at.
                 const SharedCancelFlag flag = waiterFlag.get_future().get();
                 // Gives the waiter time to reach the lock. The result does not hang on the
                 // length: were the flag raised before acquire started, the first case shows that
                 // it ends with the same code. The pause only makes it likely that the waiting
                 // itself is tested.
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                 flag->store(true);
                 // Waits for the waiter while the lock is still held, so its acquire can only end
                 // by noticing the flag. If it did not, this line would never return.
                 EXPECT_EQ(waiter.get(), TvErrCancelled);
                 return 0;
             });
             EXPECT_FALSE(isLoaded(path));
         }},
        {"save",
         [&] {
             TvDBMemory* copy = TvDBMemory::acquire(registry(), path);
             // Gives the save something to write; with a copy equal to the file, unchanged bytes
             // would prove little.
             exec(copy, "CREATE TABLE unsaved (x);");
             const std::string before = tvtest::readFile(file);
             {
                 // Limited to a block of its own so that the checks and the release below run
                 // without a raised flag.
                 ScopedCancelFlag cancel(true);
                 EXPECT_EQ(thrownCode<TarveloErr>([&] { TvDBMemory::saveToDisk(registry(), path, nullptr); }),
                           TvErrCancelled);
             }
             EXPECT_EQ(tvtest::readFile(file), before) << "the file keeps its old content";
             // A cancelled save keeps the copy and its reference, so the release below is still
             // due.
             EXPECT_TRUE(isLoaded(path));
             TvDBMemory::release(registry(), path);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

// A copy whose load failed is never registered, so no later save can write
// an empty or partial database over the file.
TEST(TvDBMemory, AFailedLoadRegistersNothingAndLeavesTheFile) {
    struct Case {
        const char* name;
        bool lockedByAnotherConnection;  // else the file is not a database
        int expected;
    };
    // The expected values are SQLite's own result codes, thrown as plain int, unlike the
    // TarveloErr of a cancel.
    for (const Case& c : {Case{"not a database", false, SQLITE_NOTADB},
                          Case{"locked by another connection", true, SQLITE_BUSY}}) {
        SCOPED_TRACE(c.name);
        tvtest::TempDir dir;
        const auto file = dir / "chip.db";
        // Only the locked case needs a real database first; in the other one spoil writes the
        // whole file itself.
        if (c.lockedByAnotherConnection) tvtest::copySpatialiteTemplate(file);
        std::unique_ptr<SqliteTestConnection> locker = spoil(file, c.lockedByAnotherConnection);
        // Read after spoil, so the baseline of the first case is the overwritten content.
        const std::string before = tvtest::readFile(file);

        // Both streams are captured, but only standard output is examined, since the log line is
        // expected there. What arrives on standard error is fetched and dropped.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const auto code = thrownCode<int>([&] { TvDBMemory::acquire(registry(), file.string()); });
        testing::internal::GetCapturedStderr();
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, c.expected);
        EXPECT_NE(log.find("Copy disk -> memory failed"), std::string::npos) << log;
        EXPECT_FALSE(isLoaded(file.string()));
        EXPECT_EQ(tvtest::readFile(file), before);

        if (locker) {
            // Ends the transaction without having changed the file, which frees it for the acquire
            // below.
            locker->exec("ROLLBACK;");
            TvDBMemory::acquire(registry(), file.string());  // the lock was all that was wrong
            TvDBMemory::release(registry(), file.string());
        }
    }
}

// A save that did not reach the disk is thrown to the caller, never logged
// and taken for saved.
TEST(TvDBMemory, AFailedSaveIsThrownAndTheFileKeepsItsContent) {
    struct Case {
        const char* name;
        bool lockedByAnotherConnection;  // else the file was replaced by one that is not a database
        int expected;
    };
    for (const Case& c : {Case{"locked by another connection", true, SQLITE_BUSY},
                          Case{"replaced by a file that is not a database", false, SQLITE_NOTADB}}) {
        SCOPED_TRACE(c.name);
        tvtest::TempDir dir;
        const auto file = tvtest::copySpatialiteTemplate(dir / "chip.db");
        const std::string path = file.string();
        // Has to come before spoil: with the file already unusable the load would fail, and there
        // would be no copy to save.
        TvDBMemory* copy = TvDBMemory::acquire(registry(), path);
        // Exists only in the copy and so serves as the mark that the retry at the end must bring
        // to disk.
        exec(copy, "CREATE TABLE chip_Layer_1 (x); INSERT INTO chip_Layer_1 VALUES (1);");

        std::unique_ptr<SqliteTestConnection> locker = spoil(file, c.lockedByAnotherConnection);
        // For the replaced file this is the overwritten content: the save must not put a database
        // back over it.
        const std::string before = tvtest::readFile(file);

        testing::internal::CaptureStderr();
        const auto code = thrownCode<int>([&] { TvDBMemory::saveToDisk(registry(), path, nullptr); });
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, c.expected);
        EXPECT_EQ(tvtest::readFile(file), before);
        EXPECT_TRUE(isLoaded(path)) << "the copy and its changes survive a failed save";

        if (locker) {
            locker->exec("ROLLBACK;");
            locker.reset();
            // Saves again without redoing the changes: the row found afterwards was inserted
            // before the failed attempt, so the copy kept it.
            TvDBMemory::saveToDisk(registry(), path, nullptr);
            EXPECT_EQ(rowsOnDisk(file, "chip_Layer_1"), 1);
        }
        // Due in both cases, as a failed save does not give up the reference.
        TvDBMemory::release(registry(), path);
    }
}

// A shape table written through a shared copy, saved, and read back by a
// plain connection with mod_spatialite.
TEST(TvDBMemory, ShapeTableRoundTripThroughTheSharedCopy) {
    struct Case {
        const char* name;
        bool blob;
    };
    // Both variants run the same inserts and checks; they differ only in how the table is created
    // and in the recovery step after the inserts.
    for (const Case& c : {Case{"standard table", false}, Case{"blob table recovered at the end", true}}) {
        SCOPED_TRACE(c.name);
        tvtest::TempDir dir;
        const auto file = tvtest::copySpatialiteTemplate(dir / "chip.db");
        const std::string path = file.string();
        TvDBMemory* copy = TvDBMemory::acquire(registry(), path);
        sqlite3* db = copy->db.handle;
        ASSERT_EQ(c.blob ? createShapeTableWithBlob(db, "chip_Layer_3") : createShapeTable(db, "chip_Layer_3"), 0);
        // The doubled quote is SQL's escape and stores it's. The coordinates of 2000000000000 test
        // that large values come back digit for digit; a double holds whole numbers exactly up to
        // 2^53, about 9 * 10^15.
        exec(copy,
             "INSERT INTO chip_Layer_3 (type, dose, centerX, centerY, radius1, radius2, angle1, angle2, orgID, "
             "groupID, extra, geometry) VALUES "
             "('Polygon', 1.25, 0, 0, 0, 0, 0, 0, -1, 0, 'it''s', "
             " GeomFromText('POLYGON((-2000000000000 5000000, 2000000000000 5000000, 2000000000000 6000000, "
             "-2000000000000 6000000, -2000000000000 5000000))', 3857)),"
             "('Polygon', 2.5, 0, 0, 0, 0, 0, 0, 7, 1, '', "
             " GeomFromText('POLYGON((0 0, 3000 0, 3000 4000, 0 4000, 0 0), (1000 1000, 2000 1000, 2000 2000, "
             "1000 2000, 1000 1000))', 3857));");
        // Has to follow the inserts and precede the save: the recovery registers the column and
        // fills the index from the rows present, and the file must receive both.
        if (c.blob) {
            ASSERT_EQ(recoverGeometryColumn(db, "chip_Layer_3"), 0);
        }
        TvDBMemory::saveToDisk(registry(), path, nullptr);
        // Drops the copy first, so the checks below can only see what the save wrote.
        TvDBMemory::release(registry(), path);

        SqliteTestConnection check(file, SQLITE_OPEN_READONLY);
        // The name is in lower case because SpatiaLite stores table names that way in
        // geometry_columns; the mixed-case name would find no row.
        EXPECT_EQ(check.text("SELECT srid || ',' || spatial_index_enabled FROM geometry_columns "
                             "WHERE f_table_name = 'chip_layer_3';"),
                  "3857,1");
        EXPECT_EQ(check.integer("SELECT count(*) FROM idx_chip_Layer_3_geometry;"), 2);
        EXPECT_EQ(check.text("SELECT extra || '|' || dose || '|' || orgID FROM chip_Layer_3 WHERE id = 1;"),
                  "it's|1.25|-1");
        EXPECT_EQ(check.text("SELECT ST_AsText(geometry) FROM chip_Layer_3 WHERE id = 1;"),
                  "POLYGON((-2000000000000 5000000, 2000000000000 5000000, 2000000000000 6000000, "
                  "-2000000000000 6000000, -2000000000000 5000000))");
        // The outer ring covers 3000 * 4000 = 12000000 and the hole 1000 * 1000 = 1000000, which
        // leaves 11000000. A lost hole would show as 12000000.
        EXPECT_EQ(check.integer("SELECT CAST(ST_Area(geometry) AS INTEGER) FROM chip_Layer_3 WHERE id = 2;"),
                  11000000);
        // The saved R*Tree answers a window query.
        EXPECT_EQ(check.text("SELECT group_concat(id) FROM chip_Layer_3 WHERE ROWID IN (SELECT pkid FROM "
                             "idx_chip_Layer_3_geometry WHERE xmin <= 3500 AND xmax >= 2500 AND ymin <= 3500 "
                             "AND ymax >= 2500);"),
                  "2");
    }
}

}  // namespace
