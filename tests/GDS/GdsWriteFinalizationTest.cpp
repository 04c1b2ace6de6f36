// The end of the flattening's writes: commit or rollback, deferred indexes,
// one save per database; refused commits, rollbacks and saves; the records.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FlatteningTestSupport.h"
#include "GDS/GDSReader.h"
#include "GdsTestWriter.h"
#include "ReaderTestSupport.h"
#include "TestSupport.h"
#include "db/TvDBMemory.h"
#include "spatialite/SqliteAuthorizerFault.h"

namespace {

namespace fs = std::filesystem;
using flattening::databaseFile;
using tvtest::GdsTestWriter;
using tvtest::SqliteAuthorizerFault;

// TOP with one square on layer 1 and one on layer 2: two tables, one database.
std::string twoTables() {
    return GdsTestWriter()
        .beginStructure("TOP")
        .boundary(1, 0, {{0, 0}, {10, 0}, {10, 10}, {0, 10}})
        .boundary(2, 0, {{0, 0}, {10, 0}, {10, 10}, {0, 10}})
        .endStructure()
        .finish();
}

// The file is named chip.gds on purpose: its stem is the database name, and the helpers below look
// for databaseFile("chip"). The reader keeps using the progress sink, so callers declare it before
// the reader and it is destroyed after it.
std::unique_ptr<GDSReader> readInto(const fs::path& folder, const std::string& bytes,
                                    ProgressCallbackPercents* progress = nullptr) {
    const fs::path path = folder / "chip.gds";
    tvtest::writeGdsFile(path, bytes);
    return GDSReader::create(path.wstring().c_str(), progress, {});
}

// The walk of the reader's one group, its writers left open.
void walk(GDSReader& reader) {
    // The groups have to be built before they can be traversed. Neither call finalizes anything,
    // so after a walk of twoTables the reader still holds two entries in layerWriters.
    reader.buildPublishGroups();
    reader.traverseGroups();
}

// Opens a connection of its own on the database file, so it counts what a save has put there and
// not what is still held in the shared copy. The table name is pasted into the SQL text and must
// be a plain identifier.
std::int64_t rowsIn(const std::string& table) {
    tvtest::SqliteTestConnection db(databaseFile("chip"));
    return db.integer("SELECT count(*) FROM " + table);
}

// "<table>:<rows>" for every layer table of the file.
std::vector<std::string> tableRows() {
    // The entries keep the order that layerTables returns, and the tests compare the whole vector,
    // so expected lists must name the tables in that order.
    tvtest::SqliteTestConnection db(databaseFile("chip"));
    std::vector<std::string> out;
    for (const std::string& table : flattening::layerTables(db)) {
        out.push_back(table + ":" + std::to_string(db.integer("SELECT count(*) FROM " + table)));
    }
    return out;
}

// SQLite answers with the single text "ok" when it finds no damage, so callers compare against
// exactly that.
std::string integrity() {
    tvtest::SqliteTestConnection db(databaseFile("chip"));
    return db.text("PRAGMA integrity_check");
}

// The search resumes one character after each hit, so overlapping matches count as well: "aa" is
// found twice in "aaa".
int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Sends the import log to a file in a temporary folder for the length of a test. Tests that loop
// over cases add a data root of their own for each case, so no case sees the database of the one
// before.
class WriteFinalization : public ::testing::Test {
protected:
    // A log that was never written reads as empty text, so a case that expects no finalize line
    // passes whether or not the file exists.
    std::string importLog() const {
        return fs::exists(files_ / "import.log") ? tvtest::readFile(files_ / "import.log") : std::string();
    }

    tvtest::DataRoot root_;
    tvtest::TempDir files_;
    // Built from files_, so it has to be declared after it: members are initialized in the order
    // of their declaration.
    tvtest::ScopedEnv log_{"TARVELO_IMPORT_LOG_FILE", (files_ / "import.log").string()};
};

// Each case walks the same layout, optionally disturbs the reader, finalizes one group and then
// compares three things: the writers left in the map, the tables in the saved file and the log
// line.
TEST_F(WriteFinalization, GroupFinalizationCommitsOrRollsBackAndSavesOnce) {
    struct Case {
        const char* name;
        std::function<void(GDSReader&)> before;
        // The layout yields one group, so 0 is the only valid index and 1 is already past the end.
        std::size_t groupIndex;
        std::size_t writersLeft;
        // Tables and rows of the file; the second table was made inside the
        // transaction, so a rollback takes it away too.
        std::vector<std::string> tables;
        // True when the run must log its finalize line exactly once, false when it must not log it
        // at all.
        bool finalizeLine;
    };
    // The file as it stands when no row was kept: the first table was saved empty before the
    // transaction began, and the second is absent because it was created inside that transaction.
    const std::vector<std::string> unsaved = {"Orig_Layer_1:0"};
    const std::vector<Case> cases = {
        {"normal end", {}, 0, 0, {"Orig_Layer_1:1", "Orig_Layer_2:1"}, true},
        {"failed before: rolled back, still saved", [](GDSReader& r) { r.failed.exchange(true); }, 0, 0, unsaved, true},
        {"an index beyond the groups does nothing", {}, 1, 2, unsaved, false},
        {"no writers does nothing",
         [](GDSReader& r) {
             // Committing ends the transaction on the shared copy but does not save it. With the
             // map then cleared, finalizeGroupWrites has nothing to work on, so the file keeps its
             // empty first table although the rows were committed.
             for (auto& [key, writer] : r.layerWriters) writer->commit();
             r.layerWriters.clear();
         },
         0, 0, unsaved, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tvtest::DataRoot root;
        // The log path is the same for every case, so a line left by an earlier case would upset
        // the count of exactly one.
        fs::remove(files_ / "import.log");
        std::unique_ptr<GDSReader> reader = readInto(files_.path(), twoTables());
        walk(*reader);
        if (c.before) c.before(*reader);
        reader->finalizeGroupWrites(c.groupIndex);
        EXPECT_EQ(reader->layerWriters.size(), c.writersLeft);
        EXPECT_EQ(tableRows(), c.tables);
        EXPECT_EQ(integrity(), "ok");
        const std::string log = importLog();
        // The elapsed time and the percent belong to the searched text, so the line must carry a
        // literal 0 and 100.00 to be counted.
        EXPECT_EQ(countOf(log, "stage=import.gds.group.finalize elapsed_ms=0 percent=100.00 "), c.finalizeLine ? 1 : 0);
        if (c.finalizeLine) {
            EXPECT_NE(log.find(" topCellName=TOP shapeCount=2"), std::string::npos) << log;
        }
        // Finalizing one group does not mark the reader as finished. That flag guards the run-once
        // path and has to stay open for finalizeWrites.
        EXPECT_FALSE(reader->writesFinalized);
    }
}

// Calls finalizeWrites twice and then destroys the reader. The first call must do all the work and
// the reporting, and the later two must stay silent.
TEST_F(WriteFinalization, RunOnceFinalizationOfTheReader) {
    struct Case {
        const char* name;
        // Decides whether percents are reported, not whether rows are kept: the case without it is
        // silent and still ends with its row in the file.
        bool persistenceStarted;
        bool failBefore;
        std::vector<double> percents;  // reported by the finalization
        std::int64_t rows;
    };
    // A failed run passes the same steps as a good one, 88 to 99, because its rollback and save
    // still happen. Only the closing 100 is withheld, and the file shows 0 rows instead of 1.
    const std::vector<Case> cases = {
        {"aborted persistence: rolled back, saved, stops at 99", true, true, {88, 91, 94, 98, 99}, 0},
        {"persistence that went well", true, false, {88, 91, 94, 98, 99, 100}, 1},
        {"no persistence started: silent", false, false, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tvtest::DataRoot root;
        RecordingProgress progress;
        std::unique_ptr<GDSReader> reader = readInto(files_.path(), twoTables(), &progress);
        walk(*reader);
        // Set by hand, after the walk, because the test calls the steps directly and does not go
        // through a full import.
        reader->persistenceStarted = c.persistenceStarted;
        if (c.failBefore) reader->failed.exchange(true);
        // Reading and walking may report percents too. They are dropped here so that the
        // comparison sees only what the finalization reports.
        progress.percents.clear();
        reader->finalizeWrites();
        EXPECT_EQ(progress.percents, c.percents);
        EXPECT_TRUE(reader->layerWriters.empty());
        EXPECT_TRUE(reader->transactionDatabases.empty());
        EXPECT_EQ(rowsIn("Orig_Layer_1"), c.rows);
        EXPECT_EQ(integrity(), "ok");
        progress.percents.clear();
        reader->finalizeWrites();
        // The reader is destroyed here and not at the end of the scope, so that the check below
        // also covers its destructor.
        reader.reset();
        EXPECT_TRUE(progress.percents.empty()) << "the second call and the destructor do nothing";
    }
}

// A reader dropped without any finalize call still commits and saves its rows. The test does not
// set persistenceStarted, so this is the silent path and no percent may appear.
TEST_F(WriteFinalization, TheDestructorFinalizesOpenWriters) {
    RecordingProgress progress;
    std::unique_ptr<GDSReader> reader = readInto(files_.path(), twoTables(), &progress);
    walk(*reader);
    progress.percents.clear();
    reader.reset();
    EXPECT_TRUE(progress.percents.empty());
    EXPECT_EQ(rowsIn("Orig_Layer_1"), 1);
    EXPECT_EQ(rowsIn("Orig_Layer_2"), 1);
}

// Refusals of the database layer fail the import; every writer still gets its
// commit or rollback and the database its one save.
TEST_F(WriteFinalization, RefusedCommitRollbackAndSaveFailTheImport) {
    // What a case has put in the way of the database. The optionals let each case create only the
    // fault it needs, and the test body takes everything down again in a fixed order.
    struct Faults {
        std::optional<SqliteAuthorizerFault> authorizer;
        std::optional<tvtest::SqliteTestConnection> locker;
        // Not owned in the C++ sense: it stands for one acquire on the registry, which needs one
        // matching release. Null means that the case took none.
        TvDBMemory* copy = nullptr;
    };
    // Acquiring by the database path yields the copy that the reader's writers share, so a fault
    // attached to its handle meets their own COMMIT or ROLLBACK. The verb is captured by value
    // because the returned function runs after the parameter is gone.
    const auto refuseOnCopy = [](const std::string& verb) {
        return [verb](Faults& f) {
            f.authorizer.emplace(databaseFile("chip"), SqliteAuthorizerFault::transaction(verb));
            f.copy = TvDBMemory::acquire(TvDBMemory::registry(), databaseFile("chip").string());
            f.authorizer->attach(f.copy->db.handle);
        };
    };
    // An exclusive transaction on a second connection keeps other connections from writing the
    // file, so a save fails while work on the copy goes on. The lock lasts until the locker is
    // reset.
    const auto lockFile = [](Faults& f) {
        f.locker.emplace(databaseFile("chip"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                         tvtest::SqliteTestConnection::Spatialite::Skip);
        f.locker->exec("BEGIN EXCLUSIVE;");
    };
    struct Case {
        const char* name;
        // Runs ahead of the walk, for faults that must already meet the first save. beforeFinalize
        // runs once the writers and their transaction are open.
        std::function<void(Faults&)> beforeWalk;
        std::function<void(GDSReader&, Faults&)> beforeFinalize;
        std::string message;
        std::size_t writersAtFinalize;
        // Rows per table once the faults are gone; -1: the file holds no
        // table; -2: not asked (a refused rollback leaves the transaction
        // open on the copy, which the failed import then discards).
        std::int64_t rows;
        // Databases with an open transaction after the walk. It is 0 when the save that comes
        // before the transaction was refused, because then none is begun.
        std::size_t transactions;
    };
    const std::vector<Case> cases = {
        {"COMMIT refused on the shared copy", {}, [&](GDSReader&, Faults& f) { refuseOnCopy("COMMIT")(f); },
         "] GDS import commit failed", 2, 0, 1},
        {"ROLLBACK refused after a failure", {},
         [&](GDSReader& r, Faults& f) {
             // The failure flag is what makes the finalization choose ROLLBACK. Without it a
             // commit would be tried and the refused verb would never be used.
             r.failed.exchange(true);
             refuseOnCopy("ROLLBACK")(f);
         },
         "] GDS import rollback failed", 2, -2, 1},
        {"save refused: the file is held exclusively", {}, [&](GDSReader&, Faults& f) { lockFile(f); },
         "] GDS import save failed", 2, 0, 1},
        {"save before the first transaction refused",
         [&](Faults& f) {
             // The copy is loaded first, so only the save meets the lock.
             f.copy = TvDBMemory::acquire(TvDBMemory::registry(), databaseFile("chip").string());
             lockFile(f);
         },
         {}, "] GDS import save failed", 2, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tvtest::DataRoot root;
        std::unique_ptr<GDSReader> reader = readInto(files_.path(), twoTables());
        Faults faults;
        // Capturing starts before the walk because the last case meets its refusal there and not
        // in the finalization.
        testing::internal::CaptureStdout();
        if (c.beforeWalk) c.beforeWalk(faults);
        walk(*reader);
        // Both counts are taken now because the finalization empties the writers. They show that
        // the walk had made both writers even where its first save was refused.
        const std::size_t writers = reader->layerWriters.size();
        const std::size_t transactions = reader->transactionDatabases.size();
        if (c.beforeFinalize) c.beforeFinalize(*reader, faults);
        reader->finalizeGroupWrites(0);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(reader->failed.load());
        // At least one message and not exactly one, since the same refusal may be reported more
        // than once.
        EXPECT_GE(countOf(log, c.message), 1) << log;
        EXPECT_EQ(writers, c.writersAtFinalize);
        EXPECT_EQ(transactions, c.transactions);
        EXPECT_TRUE(reader->layerWriters.empty());
        // The reader goes first, while its copy is still held, then the copy's extra reference,
        // then the lock. The authorizer goes last because statements on the copy may still pass
        // through it until then.
        reader.reset();
        if (faults.copy != nullptr) TvDBMemory::release(TvDBMemory::registry(), databaseFile("chip").string());
        faults.locker.reset();
        faults.authorizer.reset();
        tvtest::SqliteTestConnection db(databaseFile("chip"));
        EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
        // The value -2 matches neither branch, so after a refused rollback only the integrity of
        // the file is checked.
        if (c.rows == -1) {
            EXPECT_TRUE(flattening::layerTables(db).empty());
        } else if (c.rows >= 0) {
            EXPECT_EQ(db.integer("SELECT count(*) FROM Orig_Layer_1"), c.rows);
        }
    }
}

// With records on (read once per process): a small layout with deferred
// indexes whose first build is refused.
TV_CHILD_TEST(FlatteningRecords) {
    tvtest::DataRoot root;
    // The parent test passes its folder through the environment. There is no default, so this
    // child is meant to be started from there.
    const fs::path folder = std::getenv("TV_TEST_GDS_DIR");
    std::unique_ptr<GDSReader> reader = readInto(folder, twoTables());
    // The switch comes from the environment too. If it were not in effect, the finalization would
    // have no deferred index to build and the fault below would test nothing.
    ASSERT_TRUE(reader->deferSpatialIndex);
    reader->persistenceStarted = true;
    walk(*reader);
    // The counter rises only on RecoverGeometryColumn, because && skips the right side for
    // everything else. The first such call makes it 1 and is refused, and the second makes it 2
    // and passes.
    int calls = 0;
    SqliteAuthorizerFault fault(databaseFile("chip"), [&calls](int action, const std::string& a, const std::string& b) {
        return SqliteAuthorizerFault::callTo("RecoverGeometryColumn")(action, a, b) && ++calls == 1;
    });
    TvDBMemory* copy = TvDBMemory::acquire(TvDBMemory::registry(), databaseFile("chip").string());
    fault.attach(copy->db.handle);
    testing::internal::CaptureStdout();
    reader->finalizeGroupWrites(0);
    // The group was finalized directly, which leaves this flag unset. Setting it keeps the
    // destructor from finalizing again.
    reader->writesFinalized = true;
    const std::string log = testing::internal::GetCapturedStdout();
    TvDBMemory::release(TvDBMemory::registry(), databaseFile("chip").string());
    EXPECT_TRUE(reader->failed.load());
    EXPECT_EQ(countOf(log, "] GDS import deferred spatial index failed"), 1) << log;
    tvtest::SqliteTestConnection db(databaseFile("chip"));
    // Orig_Layer_2 is registered although the build before it was refused, so one failed index
    // does not stop the next. The lookup uses the lower-case spelling of the table names.
    EXPECT_EQ(db.integer("SELECT count(*) FROM geometry_columns WHERE f_table_name = 'orig_layer_2'"), 1);
    EXPECT_EQ(db.integer("SELECT count(*) FROM geometry_columns WHERE f_table_name = 'orig_layer_1'"), 0);
}

// Runs the child with the record switches set, reduces its log to pairs of stage and text, and
// compares those. A separate process is needed because the switches are read once per process.
TEST(WriteFinalizationRecords, StageRecordsOfASmallLayout) {
    tvtest::TempDir dir;
    const fs::path baseline = dir / "baseline.log";
    tvtest::expectChildPassed(tvtest::runChild("FlatteningRecords", {{"TARVELO_BASELINE_LOG", "1"},
                                                                      {"TARVELO_BASELINE_LOG_FILE", baseline.string()},
                                                                      {"TARVELO_GDS_DEFER_SPATIAL_INDEX", "1"},
                                                                      {"TARVELO_IMPORT_LOG_FILE", (dir / "import.log").string()},
                                                                      {"TV_TEST_GDS_DIR", dir.str()}}));
    // Each expected record: its stage and the text from its scope on.
    std::vector<std::pair<std::string, std::string>> found;
    for (const std::string& line : tvtest::readLines(baseline)) {
        const std::size_t stage = line.find("stage=");
        const std::size_t scope = line.find(" scope=");
        if (stage == std::string::npos || scope == std::string::npos) continue;
        // Elapsed times vary from run to run.
        std::string text = line.substr(scope + 1);
        // The searched text is 12 characters long, so at + 12 is the first character of the value.
        // "save_elapsed_ms=17 save_skipped=true" becomes "save_elapsed_ms=# save_skipped=true",
        // and a value at the end of the line is replaced up to that end.
        for (std::size_t at = text.find("_elapsed_ms="); at != std::string::npos; at = text.find("_elapsed_ms=", at + 1)) {
            const std::size_t value = at + 12;
            text.replace(value, text.find(' ', value) == std::string::npos ? std::string::npos : text.find(' ', value) - value, "#");
        }
        // Skips the 6 characters of "stage=" and stops at the next space. With "stage=" at 0 and
        // the space at 9, the length is 9 - 0 - 6 = 3.
        found.emplace_back(line.substr(stage + 6, line.find(' ', stage) - stage - 6), text);
    }
    // Compares whole texts, so a field that is added, dropped or moved makes a record count as
    // missing. The order of the records is not checked.
    const auto has = [&](const std::string& stage, const std::string& text) {
        for (const auto& [s, t] : found) {
            if (s == stage && t == text) return true;
        }
        return false;
    };
    // The leading space belongs to the text, as it is appended directly after another field.
    const std::string tx = R"( in_transaction=false wrote_in_transaction=true transaction_begin_count=1 commit_count=1 rollback_count=0)";
    // The second table's writer did not open the transaction: its commit
    // does nothing and counts nothing.
    const std::string tx2 = R"( in_transaction=false wrote_in_transaction=true transaction_begin_count=0 commit_count=0 rollback_count=0)";
    // Both tables live in one database, so one save serves both: the record of Orig_Layer_2 is
    // marked as skipped and names Orig_Layer_1 as the saver. success=false on Orig_Layer_1 is the
    // index call that the child refuses.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"import.gds.traverse.dispatch",
         R"(scope="gds" item="chip" count=0 cell_dispatch_mode=sequential cell_count=1 completed_cell_count=0 pending_cell_count=1)"},
        {"import.gds.traverse.cell.start",
         R"(scope="gds" item="TOP" count=0 cell_name="TOP" visited_cell_count=1 processed_shape_count=0 polygon_task_count=2 raw_reference_count=0 reference_task_count=0 expanded_reference_occurrence_count=0 total_task_count=2 completed_task_count=0 pending_task_count=2 table_write_mode=serialized polygon_task_mode=transform_parallel_write_serial reference_task_mode=inline_recursive)"},
        {"import.gds.write.transaction",
         R"(scope="chip" item="Orig_Layer_1" count=1 table_name="Orig_Layer_1" action=commit transaction_finalize_elapsed_ms=#)" + tx},
        {"import.gds.write.transaction",
         R"(scope="chip" item="Orig_Layer_2" count=1 table_name="Orig_Layer_2" action=commit transaction_finalize_elapsed_ms=#)" + tx2},
        {"import.gds.write.spatial_index",
         R"(scope="chip" item="Orig_Layer_1" count=1 table_name="Orig_Layer_1" spatial_index_deferred=true success=false spatial_index_create_elapsed_ms=#)" + tx},
        {"import.gds.write.spatial_index",
         R"(scope="chip" item="Orig_Layer_2" count=1 table_name="Orig_Layer_2" spatial_index_deferred=true success=true spatial_index_create_elapsed_ms=#)" + tx2},
        {"import.gds.write.save",
         R"(scope="chip" item="Orig_Layer_2" count=1 table_name="Orig_Layer_2" save_elapsed_ms=# save_skipped=true saved_by_table_name="Orig_Layer_1")" + tx2},
    };
    for (const auto& [stage, text] : expected) EXPECT_TRUE(has(stage, text)) << stage << " " << text;
    // Without this flag a log that lacks the total record would pass, because the loop would
    // simply check nothing.
    bool total = false;
    for (const auto& [stage, text] : found) {
        if (stage != "import.gds.write.total") continue;
        total = true;
        // The totals add up over both writers: one transaction begun and one commit for two
        // tables.
        EXPECT_NE(text.find(R"( count=2 table_count=2 in_transaction=false wrote_in_transaction=true transaction_begin_count=1 commit_count=1 rollback_count=0 )"), std::string::npos) << text;
        // One real save and one skipped make up the two tables. The index count of 2 covers
        // attempts, so it includes the one that failed.
        EXPECT_NE(text.find(" actual_save_count=1 save_skipped_count=1 spatial_index_deferred=true spatial_index_create_count=2 spatial_index_create_failed_count=1 "), std::string::npos) << text;
    }
    EXPECT_TRUE(total);
}

}  // namespace
