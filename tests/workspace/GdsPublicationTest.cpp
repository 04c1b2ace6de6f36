// The publication of a staged GDS import: outcome, files and index rows for
// every way it can end, on a staging source that stages the graph-database
// fixture; the file rollback and clean-up on hand-made target lists.
#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <optional>
#include <set>

#include "PublicationFiles.h"
#include "spatialite/SqliteAuthorizerFault.h"

namespace {

using namespace wstest;
namespace fs = std::filesystem;
using tvtest::SqliteAuthorizerFault;

// The text publishedRows gives for the single row a completed import of the fixture leaves. The
// lists are compared whole, so a second published row, or another source path or top cell, fails a
// test as much as a missing row does.
const char* const kPublished = "Orig|chip|/data/in/chip.gds|TOP";

// What chip.db holds after a publication. None stands both for a missing file and for one that is
// neither the old nor the new database; no case expects it, so a half-made file cannot pass as
// either.
enum class Final { Old, New, None };

// What a case may change before the publication runs. The references point at objects of the
// current loop pass, while the two pointers own what has to stay in force during the whole
// publication and is dropped before the checks.
struct Context {
    Workspace& ws;
    FakeStaging& staging;
    CancelFlag& flag;
    GdsPublicationOptions& options;
    std::unique_ptr<SqliteAuthorizerFault> fault;
    std::unique_ptr<SqliteTestConnection> lockHolder;
};

// A database at chip.db that a publication must keep or restore, indexed.
std::string makeOldChip(const Workspace& ws) {
    // The table base Old differs from the fixture's Orig, so both the file and its index row tell
    // which database they belong to. The reload writes that row from the folder, and the bytes are
    // read after it, as the publication will find them.
    makeShapeDatabase(ws.database("chip"), {"Old_Layer_1"});
    DBIndexStore store;
    store.reload();
    return tvtest::readFile(ws.database("chip"));
}

// Tells old from new by content, since both have the same name. Empty oldBytes means there was no
// earlier database, so the byte comparison is skipped; otherwise it comes first, because Old
// demands an unchanged file, not merely one that still has its tables. New needs just the
// fixture's table Orig_Layer_1.
Final finalState(const Workspace& ws, const std::string& oldBytes) {
    if (!fs::exists(ws.database("chip"))) return Final::None;
    if (!oldBytes.empty() && tvtest::readFile(ws.database("chip")) == oldBytes) return Final::Old;
    SqliteTestConnection db(ws.database("chip"), SQLITE_OPEN_READONLY, kPlain);
    return db.integer("SELECT count(*) FROM sqlite_master WHERE name = 'Orig_Layer_1';") == 1 ? Final::New : Final::None;
}

// Finds backups of whatever task made them, since it searches for the middle part of the name. A
// file planted by a case is therefore listed too and must be expected there.
std::vector<std::string> backupsLeft(const Workspace& ws) {
    std::vector<std::string> left;
    for (const std::string& name : dbFolderNames(ws)) {
        if (name.find(".gds-backup-") != std::string::npos) left.push_back(name);
    }
    return left;
}

// Runs one publication per case, each in a workspace of its own, and checks the same things after
// it: status, chip.db, staging folder, backups, index rows and the reader's callback. A new way to
// end needs a row in the table, plus a special check below only if its text holds a path.
TEST(GdsPublication, OutcomeFilesAndIndexOfEveryEnding) {
    struct Case {
        const char* name;
        bool oldChip;
        // Runs before the publication, but mostly installs hooks that act later: in the staging,
        // at a named phase or while an index statement is being prepared.
        std::function<void(Context&)> arrange;
        int stage;
        // Empty where the exact text is not compared through the table. A failed ending must still
        // give some text, and two of these cases are checked further down because their messages
        // contain the workspace's path.
        std::string text;
        Final final;
        bool published;
    };
    const auto none = [](Context&) {};
    // Makes an arrange step that throws when the named phase is reported. The exception is
    // captured by value and thrown with its own type, so a runtime_error takes the path that
    // quotes its text and an int the path for unknown exceptions. The phase is compared as a
    // string, since comparing two const char pointers would compare addresses.
    const auto throwAt = [](const char* when, auto exception) {
        return [when, exception](Context& c) {
            c.options.phaseObserver = [when, exception](const char* phase) {
                if (std::string(phase) == when) throw exception;
            };
        };
    };
    // The index commit divides the table. An ending before it, failed or cancelled, must leave the
    // old chip.db and no published row; an exception thrown at "committed" still counts as
    // Completed with the new file, because the index already names it.
    const Case cases[] = {
        {"flag raised at the start", true, [](Context& c) { c.flag.raise(); }, ImportStage::Cancelled,
         "gds import cancelled before persistence", Final::Old, false},
        {"first import", false, none, ImportStage::Completed, "gds publication complete", Final::New, true},
        {"re-import over chip.db", true, none, ImportStage::Completed, "gds publication complete", Final::New, true},
        {"staging failed", true, [](Context& c) { c.staging.result = [](ImportProgressState& s) { s.markFailed("GDS reader persistence may only run once"); }; },
         ImportStage::Failed, "GDS reader persistence may only run once", Final::Old, false},
        {"staging failed without a text", true, [](Context& c) { c.staging.result = [](ImportProgressState& s) { s.markFailed(""); }; },
         ImportStage::Failed, "gds staging persistence failed", Final::Old, false},
        {"staging cancelled", true, [](Context& c) { c.staging.during = [&c](const std::string&) { c.flag.raise(); }; },
         ImportStage::Cancelled, "gds import cancelled during staging", Final::Old, false},
        {"flag raised during a staging that ends well", true,
         [](Context& c) { c.staging.result = [&c](ImportProgressState&) { c.flag.raise(); }; },
         ImportStage::Cancelled, "gds import cancelled during staging", Final::Old, false},
        {"promotion preparer throws", true,
         [](Context& c) { c.staging.during = [](const std::string&) { throw std::runtime_error("promotion refused by the tab"); }; },
         ImportStage::Failed, "promotion refused by the tab", Final::Old, false},
        {"staging throws a non-standard exception", true, [](Context& c) { c.staging.during = [](const std::string&) { throw 7; }; },
         ImportStage::Failed, "unknown gds staging persistence error", Final::Old, false},
        {"no outputs", true, [](Context& c) { c.staging.outputCount = 0; }, ImportStage::Failed,
         "GDS staging produced no publish targets", Final::Old, false},
        {"two outputs on one file", true, [](Context& c) { c.staging.outputCount = 2; }, ImportStage::Failed,
         "colliding GDS publish target mapping", Final::Old, false},
        {"a leftover backup name", true,
         [](Context& c) { c.staging.during = [&c](const std::string& task) { tvtest::writeFile(c.ws.file("chip.db.gds-backup-" + task + "-0"), "x"); }; },
         ImportStage::Failed, "GDS backup path already exists", Final::Old, false},
        {"cancel before publication", true, [](Context& c) { c.options.phaseObserver = [&c](const char* p) { if (std::string(p) == "validation") c.flag.raise(); }; },
         ImportStage::Cancelled, "gds import cancelled before publication", Final::Old, false},
        {"cancel during the index update", true,
         [](Context& c) {
             // SQLite asks the authorizer while it prepares a statement and passes the table as
             // the first name of an update. Returning false refuses nothing, so the flag goes up
             // inside the open index transaction and the cancellation has to undo both the rows
             // and the installed file.
             c.fault = std::make_unique<SqliteAuthorizerFault>(c.ws.index(), [&c](int action, const std::string& first, const std::string&) {
                 if (action == SQLITE_UPDATE && first == "DBIndex") c.flag.raise();
                 return false;
             });
         },
         ImportStage::Cancelled, "gds import cancelled during index publication", Final::Old, false},
        {"BEGIN refused", true,
         [](Context& c) {
             // Cuts the wait for the lock to 50 ms, so the case ends quickly with the refusal.
             c.options.indexBusyTimeoutMs = 50;
             c.lockHolder = std::make_unique<SqliteTestConnection>(c.ws.index(), SQLITE_OPEN_READWRITE, kPlain);
             // IMMEDIATE takes the write lock at once; a plain BEGIN would take no lock until its
             // first statement, and the publication's own BEGIN could then succeed.
             c.lockHolder->exec("BEGIN IMMEDIATE;");
         },
         ImportStage::Failed, "", Final::Old, false},
        {"COMMIT refused", true,
         [](Context& c) { c.fault = std::make_unique<SqliteAuthorizerFault>(c.ws.index(), SqliteAuthorizerFault::transaction("COMMIT")); },
         ImportStage::Failed, "DBIndex COMMIT failed: not authorized", Final::Old, false},
        {"published row not indexed", true,
         [](Context& c) { c.fault = std::make_unique<SqliteAuthorizerFault>(c.ws.index(), SqliteAuthorizerFault::insertInto("DBIndex")); },
         ImportStage::Failed, "", Final::Old, false},
        {"exception before the commit", true, throwAt("index", std::runtime_error("disk gone")), ImportStage::Failed,
         "GDS publication state machine exception: disk gone", Final::Old, false},
        {"non-standard exception before the commit", true, throwAt("installation", 3), ImportStage::Failed,
         "unknown GDS publication state machine exception", Final::Old, false},
        {"exception after the commit", true, throwAt("committed", std::runtime_error("late")), ImportStage::Completed,
         "gds publication complete", Final::New, true},
        // As a deletion would, the replacement waits for the file to be let go.
        {"chip.db held in a write transaction", true,
         [](Context& c) {
             c.lockHolder = std::make_unique<SqliteTestConnection>(c.ws.database("chip"), SQLITE_OPEN_READWRITE, kPlain);
             // The new table is never committed, so chip.db still has its old bytes once the
             // holder is gone, which Final::Old compares exactly.
             c.lockHolder->exec("BEGIN IMMEDIATE; CREATE TABLE held(x INTEGER);");
         },
         ImportStage::Failed, "", Final::Old, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace ws;
        // An empty string tells finalState that this case has no old database to compare with.
        const std::string oldBytes = c.oldChip ? makeOldChip(ws) : std::string();
        FakeStaging staging(ws);
        CancelFlag flag;
        GdsPublicationOptions options;
        // Declared after the objects it refers to, so it is destroyed before them. The two null
        // pointers are the authorizer and the lock holder, which a case fills in if it needs them.
        Context context{ws, staging, flag, options, nullptr, nullptr};
        c.arrange(context);
        const ImportProgressState state = publishStagedGdsImport(kSource, staging, nullptr, &flag, options);
        // Both must go before the checks, which open the index and chip.db themselves. Closing the
        // lock holder's connection without a COMMIT lets SQLite roll its transaction back.
        context.fault.reset();
        context.lockHolder.reset();

        EXPECT_EQ(state.stage, c.stage);
        // The percentage reaches 100 in failed and cancelled endings too, so it says that the
        // publication is over, not that it succeeded; the stage tells which.
        EXPECT_EQ(state.percent, 100.0);
        if (!c.text.empty()) { EXPECT_EQ(outcomeText(state), c.text); }
        if (std::string(c.name) == "BEGIN refused") {
            // Said before the staging's long run, with what holds it.
            EXPECT_EQ(outcomeText(state), "DBIndex BEGIN failed: database is locked：工作区索引正被其他程序占用（" +
                                              ws.index().string() + "），请关闭占用它的程序后重试");
            EXPECT_EQ(staging.calls, 0);
        }
        if (std::string(c.name) == "chip.db held in a write transaction") {
            EXPECT_EQ(outcomeText(state), "目标数据库正被打开或写入，未替换（请关闭相关图形页面及其他程序后重试）：" +
                                              ws.database("chip").string());
        }
        if (c.stage == ImportStage::Failed) { EXPECT_FALSE(state.resultText.empty()); }
        // The bindings belong to a completed import alone: two for the fixture, none after a
        // failure or a cancellation.
        EXPECT_EQ(state.bindings.size(), c.stage == ImportStage::Completed ? 2u : 0u);
        EXPECT_TRUE(finalState(ws, oldBytes) == c.final);
        EXPECT_FALSE(fs::exists(ws.dbFolder() / ".gds-staging"));
        std::vector<std::string> expectedBackups;
        // The planted file was there before the publication came to make its own backup, so it is
        // not the publication's to remove and must survive. The final 0 is the position of the
        // target in the list.
        if (std::string(c.name) == "a leftover backup name") expectedBackups = {"chip.db.gds-backup-" + staging.taskId + "-0"};
        EXPECT_EQ(backupsLeft(ws), expectedBackups);
        EXPECT_EQ(publishedRows(ws), c.published ? std::vector<std::string>{kPublished} : std::vector<std::string>{});
        EXPECT_EQ(staging.callback(), nullptr) << "the reader points at the caller's callback again";
        // The whole key set is compared, so this catches a lost old row as well as a new row that
        // outlived the rollback.
        if (c.oldChip && !c.published) {
            EXPECT_EQ(indexKeys(ws.index()), (std::set<Key>{{"Old", "chip", "MultilayersTypeOrg"}}));
        }
    }
}

// A file named like a database that is none, or only half of one, neither
// stops a publication nor loses its rows, and stays as it is.
TEST(GdsPublication, AnUnreadableDatabaseFileNeitherStopsItNorLosesItsRows) {
    // Each damage turns the bytes of a good database into those of a bad one. The text has no
    // SQLite header at all; the 1000 bytes keep the 100-byte header but break off inside the first
    // page, so the file looks like a database until its content is read.
    const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> damages = {
        {"text", [](const std::string&) { return std::string("not a database\n"); }},
        {"a database cut short in its first page", [](const std::string& bytes) { return bytes.substr(0, 1000); }},
    };
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        Workspace ws;
        // Three different table bases in one file give three index rows, so losing some of them
        // shows as well as losing them all. They have to be indexed while the file is still whole,
        // because the damaged one can no longer yield them.
        makeShapeDatabase(ws.database("junk"), {"J_Layer_1", "K_Layer_2", "L_Layer_1"});
        DBIndexStore().reload();
        std::set<Key> junkRows;
        for (const Key& key : indexKeys(ws.index())) {
            // The second part of a key is the database's name, the first the table base.
            if (std::get<1>(key) == "junk") junkRows.insert(key);
        }
        // Without this the loop over junkRows further down could pass by checking nothing.
        ASSERT_EQ(junkRows.size(), 3U);
        const std::string bytes = damage(tvtest::readFile(ws.database("junk")));
        tvtest::writeFile(ws.database("junk"), bytes);

        FakeStaging staging(ws);
        const ImportProgressState state = publishStagedGdsImport(kSource, staging, nullptr, nullptr);
        EXPECT_EQ(state.stage, ImportStage::Completed) << outcomeText(state);
        EXPECT_EQ(publishedRows(ws), std::vector<std::string>{kPublished});
        const std::set<Key> keys = indexKeys(ws.index());
        for (const Key& key : junkRows) EXPECT_EQ(keys.count(key), 1U) << std::get<0>(key);
        EXPECT_EQ(tvtest::readFile(ws.database("junk")), bytes);
    }
}

TEST(GdsPublication, ProgressOfTheStagingThenOfTheValidationReachesTheCaller) {
    Workspace ws;
    FakeStaging staging(ws);
    // One value in range and one beyond each end. The 150 is cut to 100 and shows as the staging's
    // full share, the -5 as 0; with a share of 80, for example, the 40 would show as 32.
    staging.reports = {40.0, 150.0, -5.0};
    RecordingProgress progress;
    const ImportProgressState state = publishStagedGdsImport(kSource, staging, &progress, nullptr);
    EXPECT_EQ(state.stage, ImportStage::Completed);
    // The staging's clamped and scaled to its share, then the validation's
    // (how many depends on how its two readers interleave) up to its end.
    const double end = kGdsStagingEndPercent;
    const std::vector<double>& shown = progress.percents;
    // Must stop the test when it fails, since the next lines reach the fifth element by position.
    ASSERT_GE(shown.size(), 5U);
    // The first 0 comes before the staging's own reports; the other three answer them in order.
    // The last one falls back to 0 because values are clamped but not kept from falling, so the
    // check for rising order can start only at the fifth.
    EXPECT_EQ(std::vector<double>(shown.begin(), shown.begin() + 4), (std::vector<double>{0.0, 40.0 * end / 100.0, end, 0.0}));
    EXPECT_TRUE(std::is_sorted(shown.begin() + 4, shown.end()));
    EXPECT_GE(shown[4], end);
    EXPECT_EQ(shown.back(), 100.0);
    EXPECT_EQ(staging.callback(), &progress);

    // With the flag already up the staging is not called at all, yet its callback must still end
    // as the caller's, the same as after a full run.
    CancelFlag raised;
    raised.raise();
    FakeStaging untouched(ws);
    const ImportProgressState cancelled = publishStagedGdsImport(kSource, untouched, &progress, &raised);
    EXPECT_EQ(cancelled.detail, "gds import cancelled before persistence");
    EXPECT_EQ(untouched.calls, 0);
    EXPECT_EQ(untouched.callback(), &progress);
}

TEST(GdsPublication, AReimportKeepsTheOldFileAsBackupUntilTheCommit) {
    Workspace ws;
    const std::string oldBytes = makeOldChip(ws);
    FakeStaging staging(ws);
    GdsPublicationOptions options;
    // Tells three results apart: no value if the phase was never reported, an empty string if the
    // backup was missing then, and the bytes otherwise. Only the last can equal the old database.
    std::optional<std::string> backupDuringIndex;
    options.phaseObserver = [&](const char* phase) {
        // The index phase lies between the installation and the commit, when the new file already
        // has the name and a rollback would still need the old one. The task id is read through
        // the reference at that moment, because it is not known when the observer is set.
        if (std::string(phase) != "index") return;
        const fs::path backup = ws.file("chip.db.gds-backup-" + staging.taskId + "-0");
        backupDuringIndex = fs::exists(backup) ? tvtest::readFile(backup) : std::string();
    };
    const ImportProgressState state = publishStagedGdsImport(kSource, staging, nullptr, nullptr, options);
    EXPECT_EQ(state.detail, "gds publication complete");
    EXPECT_EQ(backupDuringIndex, oldBytes);
    EXPECT_TRUE(backupsLeft(ws).empty());
    EXPECT_EQ(indexKeys(ws.index()), (std::set<Key>{{"Orig", "chip", "MultilayersTypeOrg"}}));
}

TEST(GdsPublication, ABackupThatCannotBeRemovedIsNamedInTheCompletion) {
    Workspace ws;
    makeOldChip(ws);
    FakeStaging staging(ws);
    GdsPublicationOptions options;
    fs::path backup;
    options.phaseObserver = [&](const char* phase) {
        // At this phase the commit is done and the clean-up is still to come. Putting a folder
        // with something in it in the backup's place makes the removal fail, as a plain remove
        // refuses a non-empty folder; the file has to go first to free the name.
        if (std::string(phase) != "committed") return;
        backup = ws.file("chip.db.gds-backup-" + staging.taskId + "-0");
        fs::remove(backup);
        fs::create_directories(backup / "kept");
    };
    const ImportProgressState state = publishStagedGdsImport(kSource, staging, nullptr, nullptr, options);
    // The index is committed by now, so a leftover is named in the detail and does not turn the
    // import into a failure.
    EXPECT_EQ(state.stage, ImportStage::Completed);
    EXPECT_EQ(state.detail, "gds publication complete; cleanup pending: " + backup.string());
    EXPECT_TRUE(fs::exists(backup / "kept"));
    EXPECT_EQ(publishedRows(ws), std::vector<std::string>{kPublished});
}

// The publication marks its rows by their table base; the layer sets of
// every other database keep the names the user gave them.
TEST(GdsPublication, AReimportOverARenamedLayerSetBringsTheRowBackUnderItsTableBase) {
    Workspace ws;
    FakeStaging first(ws);
    ASSERT_EQ(publishStagedGdsImport(kSource, first, nullptr, nullptr).stage, ImportStage::Completed);
    makeShapeDatabase(ws.database("other"), {"A_Layer_1"});
    // The cut result is a second kind of database, whose row has the type MultilayersTypeSingle,
    // so the renames are tried on both kinds beside the re-imported one.
    CutResultSpec cut;
    cut.cell = "Cut_OrigLLayer1";
    makeCutResult(ws.database("chip_Cut_OrigLLayer1_cut_result"), cut);
    {
        // The reload brings in the two databases made by hand, which must have rows before they
        // can be renamed. The store lives in its own block, so it is gone before the second
        // publication starts.
        DBIndexStore store;
        store.reload();
        ASSERT_EQ(store.renameLayerSet("chip", "Orig", "Renamed"), 0);
        ASSERT_EQ(store.renameLayerSet("other", "A", "A renamed"), 0);
        ASSERT_EQ(store.renameLayerSet("chip_Cut_OrigLLayer1_cut_result", "Cut_OrigLLayer1", "cut renamed"), 0);
    }
    FakeStaging second(ws);
    const ImportProgressState state = publishStagedGdsImport(kSource, second, nullptr, nullptr);
    EXPECT_EQ(state.detail, "gds publication complete");
    // Renamed is replaced by Orig rather than kept beside it: three databases, three rows. The
    // other two names would be lost if the publication rebuilt rows it did not publish from their
    // table names.
    EXPECT_EQ(indexKeys(ws.index()), (std::set<Key>{{"Orig", "chip", "MultilayersTypeOrg"},
                                                    {"A renamed", "other", "MultilayersTypeOrg"},
                                                    {"cut renamed", "chip_Cut_OrigLLayer1_cut_result",
                                                     "MultilayersTypeSingle"}}));
    EXPECT_EQ(publishedRows(ws), std::vector<std::string>{kPublished});
}

TEST(GdsPublication, ADirectoryAtTheFinalNameIsNeverMoved) {
    Workspace ws;
    // The inner folder serves as the mark: had the directory been moved aside or replaced, it
    // would no longer be found under chip.db.
    fs::create_directories(ws.database("chip") / "inside");
    FakeStaging staging(ws);
    const ImportProgressState state = publishStagedGdsImport(kSource, staging, nullptr, nullptr);
    EXPECT_EQ(state.resultText, "existing GDS final target is not a regular file");
    EXPECT_TRUE(fs::exists(ws.database("chip") / "inside"));
    EXPECT_FALSE(fs::exists(ws.dbFolder() / ".gds-staging"));
    EXPECT_TRUE(publishedRows(ws).empty());
}

TEST(GdsPublication, AnIndexThatCannotBeOpenedEndsLikeARefusedBegin) {
    Workspace ws;
    // A folder at the index's path is something SQLite cannot open as a database, so the failure
    // comes before any transaction begins.
    fs::create_directories(ws.index() / "inside");
    FakeStaging staging(ws);
    const ImportProgressState state = publishStagedGdsImport(kSource, staging, nullptr, nullptr);
    EXPECT_EQ(state.resultText, "DBIndex BEGIN failed: unable to open database file");
    EXPECT_FALSE(fs::exists(ws.database("chip")));
    EXPECT_FALSE(fs::exists(ws.dbFolder() / ".gds-staging"));
}

// After "COMMIT;" and "ROLLBACK;" both failed the new files stay installed;
// the publication's own connection is closed, so the GUI's singleton writes
// on and a later publication completes.
TV_CHILD_TEST(CommitAndRollbackRefused) {
    Workspace ws;
    const std::string oldBytes = makeOldChip(ws);
    // Fetched before the publication so that the same singleton is in the process during the
    // refused commit and is the one that has to write afterwards.
    DBIndexStore& gui = DBIndexStore::instance();
    FakeStaging staging(ws);
    ImportProgressState state;
    {
        // Here true refuses the statement. SQLite passes the transaction's verb as the first name,
        // so BEGIN and the row updates go through and only the two ways to end the transaction
        // fail. The block ends the refusal before the later writes, which need their own COMMIT.
        SqliteAuthorizerFault fault(ws.index(), [](int action, const std::string& first, const std::string&) {
            return action == SQLITE_TRANSACTION && (first == "COMMIT" || first == "ROLLBACK");
        });
        state = publishStagedGdsImport(kSource, staging, nullptr, nullptr);
    }
    EXPECT_EQ(state.resultText, "DBIndex COMMIT failed: not authorized; DBIndex ROLLBACK unconfirmed blocker: not authorized");
    EXPECT_EQ(finalState(ws, oldBytes), Final::New);
    // With the rollback unconfirmed nothing is cleaned up: the old database stays whole under its
    // backup name and the task folder stays as well, so neither version is lost while the index
    // and the file disagree.
    EXPECT_EQ(tvtest::readFile(ws.file("chip.db.gds-backup-" + staging.taskId + "-0")), oldBytes);
    EXPECT_TRUE(fs::exists(ws.dbFolder() / ".gds-staging" / staging.taskId));
    EXPECT_EQ(indexKeys(ws.index()), (std::set<Key>{{"Old", "chip", "MultilayersTypeOrg"}})) << "closing discarded it";

    // This write would fail if the publication's connection still held its lock on the index. Of
    // the values passed, the 5 is the one read back as the height.
    gui.updateMainField("chip", "Old", 0, 5, 6, 7, 8);
    EXPECT_EQ(indexValue(ws.index(), "SELECT MainFieldHeight FROM DBIndex WHERE baseName = 'Old';"), "5");
    FakeStaging again(ws);
    EXPECT_EQ(publishStagedGdsImport(kSource, again, nullptr, nullptr).detail, "gds publication complete");
    EXPECT_EQ(publishedRows(ws), std::vector<std::string>{kPublished});
}

TEST(GdsPublication, CommitAndRollbackRefusedLeaveTheIndexUsable) {
    // Runs in a process of its own because the singleton lives as long as its process and would
    // carry this state into other tests.
    tvtest::expectChildPassed(tvtest::runChild("CommitAndRollbackRefused"));
}

TEST(GdsPublication, TaskIdsDifferWithinOneClockTick) {
    std::set<std::string> ids;
    std::uint64_t previous = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = makePublicationTaskId();
        ASSERT_EQ(id.rfind("gds_", 0), 0u) << id;
        // Takes what follows the last underscore: gds_123_1 gives 1.
        const std::uint64_t counter = std::stoull(id.substr(id.rfind('_') + 1));
        // The first id has nothing to compare with, and its counter may start anywhere, since
        // earlier publications in the same process draw from it too.
        if (i > 0) { EXPECT_EQ(counter, previous + 1) << id; }
        previous = counter;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 1000u);
    GdsStagedOutput output;
    output.finalPath = L"/root/db/chip.db";
    // The target's position follows the task id, which keeps the backup names of one task apart.
    EXPECT_EQ(gdsBackupPath(output, "gds_123_1", 0), L"/root/db/chip.db.gds-backup-gds_123_1-0");
    EXPECT_EQ(formatCleanupPending({L"/a b/x", L"/y"}), "gds publication complete; cleanup pending: /a b/x /y");
}

// Two installed targets with backups, as the installation leaves them.
struct TwoTargets {
    // Builds the files as well as the flags, because rollback and clean-up look at both. For
    // target 0, db0.db holds "new0" and its backup "old0"; the staging name stays free, but its
    // folder exists so that a rollback can move the new file back there.
    explicit TwoTargets(const Workspace& ws) {
        fs::create_directories(ws.dbFolder() / ".gds-staging" / "gds_9_9");
        for (int i = 0; i < 2; ++i) {
            GdsPublishTarget t;
            const std::string n = std::to_string(i);
            t.stagingPath = (ws.dbFolder() / ".gds-staging" / "gds_9_9" / ("target-" + n + ".db")).wstring();
            t.finalPath = ws.database("db" + n).wstring();
            t.backupPath = gdsBackupPath(t, "gds_9_9", static_cast<std::size_t>(i));
            tvtest::writeFile(t.finalPath, "new" + n);
            tvtest::writeFile(t.backupPath, "old" + n);
            // The rollback and the clean-up go by these flags: one that is not set means that step
            // was not taken for the target and there is nothing of it to undo or remove.
            t.finalExisted = t.backedUp = t.installed = true;
            targets.push_back(t);
        }
    }
    std::vector<GdsPublishTarget> targets;
};

TEST(GdsPublication, RollbackOfTwoTargetsReportsTheLowestFailure) {
    struct Case {
        const char* name;
        std::function<void(std::vector<GdsPublishTarget>&)> breakIt;
        bool ok;
        const char* message;
    };
    // Each case breaks one step of the way back: finding the new file, moving it aside, or putting
    // the backup in its place. When both targets fail the text is that of the lower position,
    // whichever step failed there. A symbolic link at a backup path is refused and not followed.
    const Case cases[] = {
        {"nothing fails", [](auto&) {}, true, ""},
        {"new final of the first missing", [](auto& t) { fs::remove(t[0].finalPath); }, false, "failed to query new final during rollback"},
        {"staging name of the second taken by a folder", [](auto& t) { fs::create_directories(fs::path(t[1].stagingPath) / "x"); }, false,
         "failed to move new final aside during rollback"},
        {"backup of the second missing", [](auto& t) { fs::remove(t[1].backupPath); }, false, "failed to restore old final database"},
        {"both fail: the first target's text", [](auto& t) { fs::remove(t[1].backupPath); fs::remove(t[0].finalPath); }, false,
         "failed to query new final during rollback"},
        {"a link at a backup path", [](auto& t) { fs::remove(t[1].backupPath); fs::create_symlink("/tmp", t[1].backupPath); }, false,
         "rollback path contains an unsafe reparse point"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace ws;
        TwoTargets two(ws);
        c.breakIt(two.targets);
        std::string message;
        EXPECT_EQ(rollbackInstalledTargets(two.targets, message), c.ok);
        EXPECT_EQ(message, c.message);
        // A full rollback swaps the contents back, "old" under the final name and "new" under the
        // staging name, and clears both flags, so the target no longer counts as installed or
        // backed up.
        if (c.ok) {
            for (int i = 0; i < 2; ++i) {
                const std::string n = std::to_string(i);
                EXPECT_EQ(tvtest::readFile(two.targets[i].finalPath), "old" + n);
                EXPECT_EQ(tvtest::readFile(two.targets[i].stagingPath), "new" + n);
                EXPECT_FALSE(two.targets[i].installed || two.targets[i].backedUp);
            }
        }
    }
    Workspace ws;
    TwoTargets two(ws);
    // Breaks the first target only, to show that its failure does not end the rollback early. Its
    // flags stay set because its old database is still under the backup name and not yet restored.
    fs::remove(two.targets[0].finalPath);
    std::string message;
    EXPECT_FALSE(rollbackInstalledTargets(two.targets, message));
    EXPECT_EQ(tvtest::readFile(two.targets[1].finalPath), "old1") << "the second target is restored all the same";
    EXPECT_TRUE(two.targets[0].installed && two.targets[0].backedUp) << "the first keeps its backup";
    EXPECT_EQ(tvtest::readFile(two.targets[0].backupPath), "old0");
}

TEST(GdsPublication, CleanupListsWhatItCouldNotRemove) {
    struct Case {
        const char* name;
        std::function<void(const Workspace&, std::vector<GdsPublishTarget>&)> arrange;
        // Gives the expected list as a function, since the paths depend on the workspace made for
        // the case.
        std::function<std::vector<std::wstring>(const Workspace&, const std::vector<GdsPublishTarget>&)> left;
    };
    const auto task = [](const Workspace& ws) { return (ws.dbFolder() / ".gds-staging" / "gds_9_9").wstring(); };
    const Case cases[] = {
        {"everything removed", [](auto&, auto&) {}, [](auto&, auto&) { return std::vector<std::wstring>{}; }},
        {"a backup that is a non-empty folder",
         [](auto&, auto& t) { fs::remove(t[0].backupPath); fs::create_directories(fs::path(t[0].backupPath) / "x"); },
         [](auto&, auto& t) { return std::vector<std::wstring>{t[0].backupPath}; }},
        {"a backup that is a link stays untouched",
         [](auto& ws, auto& t) { fs::remove(t[1].backupPath); fs::create_symlink(ws.file("db0.db"), t[1].backupPath); },
         [](auto&, auto& t) { return std::vector<std::wstring>{t[1].backupPath}; }},
        {"a task folder that is a link stays untouched",
         [&](auto& ws, auto&) { fs::rename(task(ws), ws.file("moved")); fs::create_directory_symlink(ws.file("moved"), task(ws)); },
         [&](auto& ws, auto&) { return std::vector<std::wstring>{task(ws)}; }},
        {"a target without a backup passes silently", [](auto&, auto& t) { fs::remove(t[0].backupPath); },
         [](auto&, auto&) { return std::vector<std::wstring>{}; }},
        {"a file at the backup name of a target never backed up is not ours", [](auto&, auto& t) { t[0].backedUp = false; },
         [](auto&, auto&) { return std::vector<std::wstring>{}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace ws;
        TwoTargets two(ws);
        c.arrange(ws, two.targets);
        EXPECT_EQ(cleanupPublication(two.targets, "gds_9_9"), c.left(ws, two.targets));
        // The final databases must outlast the clean-up in each case, also where a backup has been
        // replaced by a link to db0.db.
        EXPECT_TRUE(fs::exists(two.targets[0].finalPath) && fs::exists(two.targets[1].finalPath));
        // Applies to the case that clears the flag: the file has the very name a backup would
        // have, and only the flag tells that this publication did not make it.
        if (!two.targets[0].backedUp) { EXPECT_EQ(tvtest::readFile(two.targets[0].backupPath), "old0"); }
    }
    // A task without targets and without a folder has nothing to remove and reports nothing. The
    // staging root is shared between tasks, so another task's folder in it keeps it in place.
    Workspace ws;
    fs::create_directories(ws.dbFolder() / ".gds-staging" / "other");
    EXPECT_TRUE(cleanupPublication({}, "gds_9_9").empty());
    EXPECT_TRUE(fs::exists(ws.dbFolder() / ".gds-staging" / "other")) << "a staging root in use stays";
}

}  // namespace
