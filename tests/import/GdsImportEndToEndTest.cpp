// GDS files imported through the coordinator with its real actions: the
// reader, the native build, the staging, the publication and the promotion,
// with a stand-in panel driving the dialogs. Every body publishes through the
// index singleton and so runs in a process of its own.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "GdsTestWriter.h"
#include "ImportPanelStandIn.h"
#include "RealGdsVerdicts.h"
#include "TestSupport.h"
#include "spatialite/SpatialiteFixture.h"
#include "workspace/DBIndexEntry.h"

namespace {

namespace fs = std::filesystem;
using importtest::PanelStandIn;
using State = GdsImportTaskState;

// Every file below the data root's "db" folder with its bytes; the index
// database is compared by its rows instead.
std::map<std::string, std::string> dbFolder(const fs::path& root)
{
    std::map<std::string, std::string> files;
    const fs::path db = root / "db";
    if (!fs::exists(db))
        return files;
    for (const auto& entry : fs::recursive_directory_iterator(db)) {
        const std::string name = fs::relative(entry.path(), db).string();
        if (name.rfind("DBIndex.db", 0) == 0)
            continue;
        files[name] = entry.is_regular_file() ? tvtest::readFile(entry.path()) : std::string("<folder>");
    }
    return files;
}

std::string indexRows(const fs::path& root)
{
    const fs::path index = root / "db" / "DBIndex.db";
    if (!fs::exists(index))
        return {};
    tvtest::SqliteTestConnection db(index, SQLITE_OPEN_READONLY, tvtest::SqliteTestConnection::Spatialite::Skip);
    return db.text("SELECT group_concat(r, char(10)) FROM (SELECT baseName||'|'||Name||'|'||type||'|'||"
                   "ifnull(sourceKind,'')||'|'||ifnull(sourcePath,'')||'|'||ifnull(sourceCellName,'') AS r "
                   "FROM DBIndex ORDER BY 1)");
}

// What a cancelled or failed import must leave as it found.
struct Before {
    std::map<std::string, std::string> folder;
    std::string index;
    std::string source;
};

Before take(const fs::path& root, const fs::path& source)
{
    return {dbFolder(root), indexRows(root), fs::exists(source) ? tvtest::readFile(source) : std::string()};
}

void expectUnchanged(const fs::path& root, const fs::path& source, const Before& before)
{
    EXPECT_EQ(dbFolder(root), before.folder);
    EXPECT_EQ(indexRows(root), before.index);
    EXPECT_EQ(fs::exists(source) ? tvtest::readFile(source) : std::string(), before.source);
}

// Each binding (display id, row) names a GDSShapeSources row carrying that
// display id and row, in the layer table of its polygon, where the row
// exists; every row with a positive display id is named by exactly one
// binding. A polygon placed several times has one row, and one binding, per
// placement; array placements carry display id 0 and have no binding.
void expectBindingsMatchTheDatabase(const fs::path& database, const std::vector<IngestDisplayRowBinding>& bindings)
{
    tvtest::SqliteTestConnection db(database, SQLITE_OPEN_READONLY, tvtest::SqliteTestConnection::Spatialite::Skip);
    std::map<std::pair<std::uint64_t, std::int64_t>, std::vector<std::string>> sources;  // (display id, row) → tables
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT displayId, rowId, tableName FROM GDSShapeSources WHERE displayId > 0",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    std::size_t rowCount = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        ++rowCount;
        sources[{static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0)), sqlite3_column_int64(statement, 1)}]
            .push_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 2)));
    }
    sqlite3_finalize(statement);
    EXPECT_EQ(rowCount, bindings.size());

    std::map<std::string, std::set<std::int64_t>> tableRows;
    std::set<std::pair<std::uint64_t, std::int64_t>> named;
    for (const IngestDisplayRowBinding& binding : bindings) {
        const std::pair<std::uint64_t, std::int64_t> key{binding.displayId, binding.dbRowId};
        EXPECT_TRUE(named.insert(key).second) << "binding named twice: " << binding.displayId;
        const auto source = sources.find(key);
        ASSERT_NE(source, sources.end()) << "display id " << binding.displayId << " row " << binding.dbRowId;
        ASSERT_EQ(source->second.size(), 1u) << "display id " << binding.displayId;
        const std::string& table = source->second.front();
        auto& rows = tableRows[table];
        if (rows.empty()) {
            sqlite3_stmt* ids = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(db.get(), ("SELECT rowid FROM \"" + table + "\"").c_str(), -1, &ids, nullptr),
                      SQLITE_OK);
            while (sqlite3_step(ids) == SQLITE_ROW)
                rows.insert(sqlite3_column_int64(ids, 0));
            sqlite3_finalize(ids);
        }
        EXPECT_EQ(rows.count(binding.dbRowId), 1u) << table << " row " << binding.dbRowId;
    }
}

// A third of the files, by position (TARVELO_REAL_FILES_PART 0 to 2), per process.
TV_CHILD_TEST(ImportEveryRealFileThroughTheCoordinator)
{
    const char* partText = std::getenv("TARVELO_REAL_FILES_PART");
    ASSERT_NE(partText, nullptr);
    const std::size_t part = static_cast<std::size_t>(std::atoi(partText));
    tvtest::DataRoot root;
    PanelStandIn panel;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(tvtest::realTestDataDir() / "gds"))
        if (entry.path().extension() == ".gds")
            files.push_back(entry.path());
    // By size, so that the parts take about as long.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return std::pair(fs::file_size(a), a) < std::pair(fs::file_size(b), b);
    });
    ASSERT_EQ(files.size(), tvtest::kVerdicts.size());

    std::vector<std::string> completed;
    for (std::size_t position = 0; position < files.size(); ++position) {
        if (position % 3 != part)
            continue;
        const fs::path& file = files[position];
        SCOPED_TRACE(file.filename().string());
        const tvtest::NativeVerdict& verdict = tvtest::kVerdicts.at("gds/" + file.filename().string());
        const Before before = take(root.path(), file);
        panel.maxReservations = 0;
        panel.calls.clear();
        const std::size_t questions = panel.questions.size();
        const QString id = panel.start(file.string());
        panel.settle(id);
        const GdsImportTaskSnapshot snapshot = panel.snapshot(id);
        if (verdict.code != 0) {
            EXPECT_EQ(snapshot.state, State::Failed);
            EXPECT_EQ(snapshot.message.toStdString(), verdict.message);
            EXPECT_TRUE(panel.calls.empty());
            expectUnchanged(root.path(), file, before);
            continue;
        }
        ASSERT_EQ(snapshot.state, State::Completed) << snapshot.message.toStdString();
        completed.push_back(file.stem().string());
        EXPECT_TRUE(panel.coordinator->targetReservationTable().isEmpty());
        EXPECT_TRUE(panel.coordinator->sourcePathTable().isEmpty());
        EXPECT_EQ(panel.calls, (std::vector<std::string>{"install " + id.toStdString(),
                                                         "prepare T" + std::to_string(panel.tickets),
                                                         "complete T" + std::to_string(panel.tickets)}));
        const bool severalTops = file.filename() == "issue-1353.gds";
        EXPECT_EQ(panel.questions.size() - questions, severalTops ? 1u : 0u);
        EXPECT_EQ(panel.maxReservations, severalTops ? 5 : 1);
        EXPECT_EQ(snapshot.targetNames.size(), severalTops ? 5 : 1);
        const std::string Name = severalTops ? "issue-1353_TOP_CELL_3_C" : file.stem().string();
        EXPECT_EQ(snapshot.targetNames.front().toStdString(), Name);

        // One database published, and one index row naming it.
        std::map<std::string, std::string> after = dbFolder(root.path());
        for (const auto& [name, bytes] : before.folder)
            after.erase(name);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after.begin()->first, Name + ".db");
        tvtest::SqliteTestConnection index(root.path() / "db" / "DBIndex.db", SQLITE_OPEN_READONLY,
                                           tvtest::SqliteTestConnection::Spatialite::Skip);
        EXPECT_EQ(index.text("SELECT count(*)||'|'||max(Name) FROM DBIndex WHERE sourceKind = 'gds' AND sourcePath = " +
                             sqlQuote(fs::canonical(file).string())),
                  "1|" + Name);
        ASSERT_EQ(panel.completed.count(id), 1u);
        // Only the array files place every polygon through an AREF.
        EXPECT_EQ(panel.completed[id].empty(), file.stem().string().rfind("arefs", 0) == 0);
        expectBindingsMatchTheDatabase(root.path() / "db" / (Name + ".db"), panel.completed[id]);
        EXPECT_EQ(tvtest::readFile(file), before.source);
    }
    std::vector<std::string> expected;
    for (std::size_t position = 0; position < files.size(); ++position) {
        if (position % 3 == part && tvtest::kVerdicts.at("gds/" + files[position].filename().string()).code == 0)
            expected.push_back(files[position].stem().string());
    }
    EXPECT_EQ(completed, expected);
}

// The files the native build accepts, which must end Completed.
TEST(GdsImportEndToEnd, SixRealFilesAreImportable)
{
    std::vector<std::string> importable;
    for (const auto& [file, verdict] : tvtest::kVerdicts)
        if (verdict.code == 0)
            importable.push_back(file);
    EXPECT_EQ(importable, (std::vector<std::string>{"gds/arefs.gds", "gds/arefs_skew.gds", "gds/issue-1353.gds",
                                                    "gds/issue_568_au.gds", "gds/t11.gds", "gds/t166_au.gds"}));
}

TEST(GdsImportEndToEnd, RealFilesFirstPartCompleteOrFailWithTheirVerdict)
{
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::expectChildPassed(
        tvtest::runChild("ImportEveryRealFileThroughTheCoordinator", {{"TARVELO_REAL_FILES_PART", "0"}}));
}

TEST(GdsImportEndToEnd, RealFilesSecondPartCompleteOrFailWithTheirVerdict)
{
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::expectChildPassed(
        tvtest::runChild("ImportEveryRealFileThroughTheCoordinator", {{"TARVELO_REAL_FILES_PART", "1"}}));
}

TEST(GdsImportEndToEnd, RealFilesThirdPartCompleteOrFailWithTheirVerdict)
{
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::expectChildPassed(
        tvtest::runChild("ImportEveryRealFileThroughTheCoordinator", {{"TARVELO_REAL_FILES_PART", "2"}}));
}

// ---- cancellation at every stage, on generated files

std::string twoTopStream()
{
    tvtest::GdsTestWriter writer;
    writer.beginStructure("A").boundary(1, 0, {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}).endStructure();
    writer.beginStructure("B").boundary(2, 0, {{0, 0}, {2000, 0}, {2000, 1000}, {0, 1000}}).endStructure();
    return writer.finish();
}

struct CancelFixture {
    tvtest::DataRoot root;
    tvtest::TempDir sources;
    PanelStandIn panel;

    fs::path write(const std::string& name, const std::string& bytes)
    {
        const fs::path path = sources.path() / name;
        tvtest::writeFile(path, bytes);
        return path;
    }

    // The task of `file` ends Cancelled (or, with `declined`, as the decline
    // left it), nothing changed, and the file imports afterwards.
    void expectCancelledCleanly(const fs::path& file, const QString& id, const Before& before,
                                const char* message = nullptr)
    {
        panel.settle(id);
        EXPECT_EQ(panel.state(id), State::Cancelled) << panel.snapshot(id).message.toStdString();
        if (message) {
            EXPECT_EQ(panel.snapshot(id).message.toStdString(), message);
        }
        expectUnchanged(root.path(), file, before);
        EXPECT_TRUE(panel.coordinator->sourcePathTable().isEmpty());
        EXPECT_TRUE(panel.coordinator->targetReservationTable().isEmpty());
        panel.onPrepare = nullptr;
        panel.onComplete = nullptr;
        panel.onChange = nullptr;
        panel.onQuestion = nullptr;
        panel.autoIngest = true;
        const QString again = panel.start(file.string());
        panel.settle(again);
        EXPECT_EQ(panel.state(again), State::Completed) << panel.snapshot(again).message.toStdString();
    }
};

// The stages in three parts, each a process of its own, so that no test runs
// long; TARVELO_CANCEL_PART names the part.
TV_CHILD_TEST(CancelAtEveryStage)
{
    CancelFixture f;
    PanelStandIn& panel = f.panel;
    const fs::path& root = f.root.path();
    const std::string big = tvtest::generatedGdsStream(4000);
    const char* partText = std::getenv("TARVELO_CANCEL_PART");
    ASSERT_NE(partText, nullptr);
    const int part = std::atoi(partText);
    if (part == 0) {
        {
            SCOPED_TRACE("during the read");
            const fs::path file = f.write("read.gds", big);
            const Before before = take(root, file);
            const QString id = panel.start(file.string());
            ASSERT_TRUE(panel.coordinator->requestCancel(id));
            f.expectCancelledCleanly(file, id, before, "Import cancelled");
        }
        for (const bool decline : {true, false}) {
            SCOPED_TRACE(decline ? "top cell declined" : "cancel at the top-cell question");
            const fs::path file = f.write(decline ? "decline.gds" : "question.gds", twoTopStream());
            const Before before = take(root, file);
            panel.onQuestion = [&](const QString& taskId, const TopCellPreviewInfo& info) {
                EXPECT_EQ(info.rows.size(), 2u);
                if (decline)
                    EXPECT_TRUE(panel.coordinator->submitTopCellSelection(taskId, QString(), false));
                else
                    EXPECT_TRUE(panel.coordinator->requestCancel(taskId));
            };
            const QString id = panel.start(file.string());
            f.expectCancelledCleanly(file, id, before,
                                     decline ? "Top-cell selection cancelled" : "Import cancelled");
        }
        {
            SCOPED_TRACE("during the native build");
            const fs::path file = f.write("build.gds", big);
            const Before before = take(root, file);
            panel.onChange = [&](const GdsImportTaskSnapshot& s) {
                if (s.state == State::Running)
                    panel.coordinator->requestCancel(s.taskId);
            };
            const QString id = panel.start(file.string());
            f.expectCancelledCleanly(file, id, before, "Import cancelled");
        }
        {
            SCOPED_TRACE("Parsed");
            const fs::path file = f.write("parsed.gds", twoTopStream());
            const Before before = take(root, file);
            panel.autoIngest = false;
            const QString id = panel.start(file.string());
            ASSERT_TRUE(PanelStandIn::pumpUntil([&] { return panel.state(id) == State::Parsed; }));
            ASSERT_TRUE(panel.coordinator->requestCancel(id));
            f.expectCancelledCleanly(file, id, before, "Import cancelled");
        }
    }
    if (part == 1) {
        {
            SCOPED_TRACE("IngestQueued behind another task");
            const fs::path holder = f.write("holder.gds", twoTopStream());
            const fs::path file = f.write("queued.gds", twoTopStream());
            panel.autoIngest = false;
            const QString first = panel.start(holder.string());
            const QString second = panel.start(file.string());
            ASSERT_TRUE(PanelStandIn::pumpUntil(
                [&] { return panel.state(first) == State::Parsed && panel.state(second) == State::Parsed; }));
            const Before before = take(root, file);
            // The holder's persistence waits in its preparation while the second
            // task is queued behind it and cancelled there.
            panel.onPrepare = [&](const QString& taskId) {
                if (taskId != first)
                    return;
                EXPECT_TRUE(panel.coordinator->startIngest(second));
                EXPECT_EQ(panel.state(second), State::IngestQueued);
                EXPECT_TRUE(panel.coordinator->requestCancel(second));
            };
            ASSERT_TRUE(panel.coordinator->startIngest(first));
            panel.settle(first);
            panel.settle(second);
            EXPECT_EQ(panel.state(first), State::Completed);
            Before expected = before;
            expected.folder = dbFolder(root);
            expected.index = indexRows(root);
            EXPECT_EQ(expected.folder.size(), before.folder.size() + 1);
            f.expectCancelledCleanly(file, second, expected, "Import cancelled");
        }
        {
            SCOPED_TRACE("during staging");
            const fs::path file = f.write("staging.gds", big);
            const Before before = take(root, file);
            panel.onChange = [&](const GdsImportTaskSnapshot& s) {
                if (s.state == State::Persisting && s.progress > 0.0)
                    panel.coordinator->requestCancel(s.taskId);
            };
            const QString id = panel.start(file.string());
            f.expectCancelledCleanly(file, id, before, "GDS import cancelled");
        }
        {
            SCOPED_TRACE("inside the prepare hook");
            const fs::path file = f.write("prepare.gds", twoTopStream());
            const Before before = take(root, file);
            panel.calls.clear();
            panel.onPrepare = [&](const QString& taskId) { EXPECT_TRUE(panel.coordinator->requestCancel(taskId)); };
            const QString id = panel.start(file.string());
            panel.settle(id);
            const std::string ticket = "T" + std::to_string(panel.tickets);
            EXPECT_EQ(std::count(panel.calls.begin(), panel.calls.end(), "abort " + ticket), 1);
            EXPECT_EQ(std::count_if(panel.calls.begin(), panel.calls.end(),
                                    [](const std::string& c) { return c.rfind("complete", 0) == 0; }),
                      0);
            f.expectCancelledCleanly(file, id, before, "GDS import cancelled");
        }
    }
    if (part == 2) {
        {
            SCOPED_TRACE("before the prepare call reaches the owner");
            const fs::path file = f.write("unanswered.gds", twoTopStream());
            const Before before = take(root, file);
            panel.autoIngest = false;
            const QString id = panel.start(file.string());
            ASSERT_TRUE(PanelStandIn::pumpUntil([&] { return panel.state(id) == State::Parsed; }));
            panel.calls.clear();
            ASSERT_TRUE(panel.coordinator->startIngest(id));
            // No event is delivered while the small staging runs up to its
            // question; the cancel then lands before the question does.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (panel.state(id) != State::Persisting && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ASSERT_TRUE(panel.coordinator->requestCancel(id));
            panel.settle(id);
            EXPECT_TRUE(std::none_of(panel.calls.begin(), panel.calls.end(),
                                     [](const std::string& c) { return c.rfind("prepare", 0) == 0; }));
            f.expectCancelledCleanly(file, id, before, "GDS import cancelled");
        }
        {
            SCOPED_TRACE("inside the complete hook: too late");
            const fs::path file = f.write("late.gds", twoTopStream());
            panel.onComplete = [&](const QString& taskId) { panel.coordinator->requestCancel(taskId); };
            const QString id = panel.start(file.string());
            panel.settle(id);
            EXPECT_EQ(panel.state(id), State::Completed);
            EXPECT_TRUE(fs::exists(root / "db" / "late_A.db"));
            panel.onComplete = nullptr;
        }
        {
            SCOPED_TRACE("a cancelled re-import keeps the old database");
            const fs::path file = f.write("again.gds", twoTopStream());
            const QString first = panel.start(file.string());
            panel.settle(first);
            ASSERT_EQ(panel.state(first), State::Completed);
            const Before before = take(root, file);
            ASSERT_TRUE(before.folder.count("again_A.db"));
            panel.onPrepare = [&](const QString& taskId) { EXPECT_TRUE(panel.coordinator->requestCancel(taskId)); };
            const QString id = panel.start(file.string(), true);
            f.expectCancelledCleanly(file, id, before, "GDS import cancelled");
        }
    }
}

TEST(GdsImportEndToEnd, CancelBeforeAndWhileParsing)
{
    tvtest::expectChildPassed(tvtest::runChild("CancelAtEveryStage", {{"TARVELO_CANCEL_PART", "0"}}));
}

TEST(GdsImportEndToEnd, CancelWhileQueuedStagingOrPreparing)
{
    tvtest::expectChildPassed(tvtest::runChild("CancelAtEveryStage", {{"TARVELO_CANCEL_PART", "1"}}));
}

TEST(GdsImportEndToEnd, CancelAroundThePromotionAndOfAReimport)
{
    tvtest::expectChildPassed(tvtest::runChild("CancelAtEveryStage", {{"TARVELO_CANCEL_PART", "2"}}));
}

TV_CHILD_TEST(ShutdownWhilePersisting)
{
    tvtest::DataRoot root;
    tvtest::TempDir sources;
    const fs::path file = sources.path() / "chip.gds";
    tvtest::writeFile(file, tvtest::generatedGdsStream(20000));
    auto panel = std::make_unique<PanelStandIn>();
    panel->autoIngest = false;
    const QString id = panel->start(file.string());
    ASSERT_TRUE(PanelStandIn::pumpUntil([&] { return panel->state(id) == State::Parsed; }));
    const Before before = take(root.path(), file);
    ASSERT_TRUE(panel->coordinator->startIngest(id));
    ASSERT_TRUE(PanelStandIn::pumpUntil([&] { return panel->state(id) == State::Persisting; }));
    panel->coordinator->shutdown();
    EXPECT_FALSE(panel->coordinator->hasActiveWork());
    const State state = panel->state(id);
    EXPECT_TRUE(state == State::Cancelled || state == State::Completed) << static_cast<int>(state);
    EXPECT_FALSE(fs::exists(root.path() / "db" / ".gds-staging"));
    if (state == State::Cancelled) {
        expectUnchanged(root.path(), file, before);
    } else {
        EXPECT_TRUE(fs::exists(root.path() / "db" / "chip.db"));
    }
    panel.reset();
}

TEST(GdsImportEndToEnd, ShutdownWhilePersistingReturnsAfterTheTaskEnded)
{
    tvtest::expectChildPassed(tvtest::runChild("ShutdownWhilePersisting"));
}

TV_CHILD_TEST(BadInputFails)
{
    tvtest::DataRoot root;
    tvtest::TempDir sources;
    PanelStandIn panel;
    const std::string t11 = tvtest::readFile(tvtest::realTestDataDir() / "gds" / "t11.gds");
    const fs::path truncated = sources.path() / "t11.gds";
    tvtest::writeFile(truncated, t11.substr(0, t11.size() / 2));
    const fs::path removed = sources.path() / "removed.gds";
    for (const fs::path& file : {truncated, removed}) {
        SCOPED_TRACE(file.filename().string());
        const Before before = take(root.path(), file);
        const QString id = panel.start(file.string());
        panel.settle(id);
        EXPECT_EQ(panel.state(id), State::Failed);
        EXPECT_FALSE(panel.snapshot(id).message.isEmpty());
        EXPECT_TRUE(panel.calls.empty());
        expectUnchanged(root.path(), file, before);
    }
}

// Without a prepare hook the staging is rejected and nothing is published.
TV_CHILD_TEST(NoPrepareHookPublishesNothing)
{
    tvtest::DataRoot root;
    tvtest::TempDir sources;
    PanelStandIn panel;
    std::vector<std::unique_ptr<PreparedLayoutGeometry>> layouts;
    panel.coordinator->setNativeLayoutHooks(
        [&](const QString&, std::uint64_t, std::unique_ptr<PreparedLayoutGeometry> layout, QString&) {
            layouts.push_back(std::move(layout));
            return true;
        },
        nullptr, nullptr, nullptr);
    const fs::path file = sources.path() / "chip.gds";
    tvtest::writeFile(file, twoTopStream());
    const Before before = take(root.path(), file);
    const QString id = panel.start(file.string());
    panel.settle(id);
    EXPECT_EQ(layouts.size(), 1u);
    EXPECT_EQ(panel.state(id), State::Failed);
    EXPECT_EQ(panel.snapshot(id).message, "GDS preparePromotion callback is unavailable");
    expectUnchanged(root.path(), file, before);
    EXPECT_FALSE(fs::exists(root.path() / "db" / ".gds-staging"));
}

TEST(GdsImportEndToEnd, WithoutAPrepareHookNothingIsPublished)
{
    tvtest::expectChildPassed(tvtest::runChild("NoPrepareHookPublishesNothing"));
}

TEST(GdsImportEndToEnd, TruncatedOrMissingFilesFailWithoutWriting)
{
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::expectChildPassed(tvtest::runChild("BadInputFails"));
}

}  // namespace
