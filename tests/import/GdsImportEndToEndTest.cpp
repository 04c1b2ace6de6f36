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
#include "workspace/DBIndexStore.h"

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

// ---- layers the workbench cannot record

std::vector<tvtest::GdsPoint> box(std::int32_t x)
{
    return {{x, 0}, {x + 1000, 0}, {x + 1000, 1000}, {x, 1000}};
}

// TOP with `count` boxes on each layer, layers in the order given.
std::string flatBoxes(const std::vector<std::pair<int, int>>& layerCounts)
{
    tvtest::GdsTestWriter writer;
    writer.beginStructure("TOP");
    std::int32_t x = 0;
    for (const auto& [layer, count] : layerCounts)
        for (int i = 0; i < count; ++i, x += 2000)
            writer.boundary(layer, 0, box(x));
    writer.endStructure();
    return writer.finish();
}

std::string layerRefusal(const std::string& cell, int polygon, int layer, int datatype)
{
    return "GDS 导入失败：Cell「" + cell + "」的第 " + std::to_string(polygon) + " 个多边形位于图层 " +
           std::to_string(layer) + "（数据类型 " + std::to_string(datatype) +
           "），超出工作台记录的图层范围 0 到 127。未跳过任何图形，请修复源文件后重新导入。";
}

// GDS files of boxes through the coordinator as the panel runs them: a file
// with a box of the chosen top cell's hierarchy on a layer beyond 127 is
// refused before anything is written, naming the layer, its datatype and
// the cell, and leaves the workspace byte for byte as it was; any other
// refusal of the file comes first. Layers 0 and 127 import under their own
// numbers, and a layer only in a top cell not chosen is not imported.
TV_CHILD_TEST(LayersBeyond127Refused)
{
    tvtest::DataRoot root;
    tvtest::TempDir sources;
    PanelStandIn panel;
    tvtest::GdsTestWriter sref;
    sref.beginStructure("LEAF").boundary(189, 4, box(0)).endStructure();
    sref.beginStructure("TOP").boundary(1, 0, box(0)).sref("LEAF", {5000, 0}).endStructure();
    tvtest::GdsTestWriter aref;
    aref.beginStructure("LEAF").boundary(300, 0, box(0)).boundary(2, 0, box(2000)).endStructure();
    aref.beginStructure("ROW").aref("LEAF", 3, 1, {0, 0}, {15000, 0}, {0, 5000}).endStructure();
    aref.beginStructure("TOP").boundary(1, 0, box(0)).sref("ROW", {0, 5000}, {true, 1.0, 90.0}).endStructure();
    tvtest::GdsTestWriter labelled;  // the cell on layer 189 comes first
    labelled.beginStructure("LEAF").boundary(189, 4, box(0)).endStructure();
    labelled.beginStructure("TOP").boundary(1, 0, box(0)).text(1, 0, {0, 0}, "pin").sref("LEAF", {5000, 0}).endStructure();
    tvtest::GdsTestWriter twoTops;  // the panel chooses the first
    twoTops.beginStructure("TOP").boundary(1, 0, box(0)).endStructure();
    twoTops.beginStructure("SPARE").boundary(200, 0, box(0)).endStructure();
    struct Case {
        std::string name;
        std::string stream;
        std::string refusal;                                 // else it imports
        std::vector<std::pair<int, std::string>> listed;  // layer and table of the index row
    };
    const std::vector<Case> cases = {
        {"layers_1_128", flatBoxes({{1, 1}, {128, 1}}), layerRefusal("TOP", 2, 128, 0), {}},
        {"layers_1_189", flatBoxes({{1, 1}, {189, 1}}), layerRefusal("TOP", 2, 189, 0), {}},
        {"layers_5_300", flatBoxes({{5, 1}, {300, 1}}), layerRefusal("TOP", 2, 300, 0), {}},
        {"layers_44_300", flatBoxes({{44, 1}, {300, 5}}), layerRefusal("TOP", 2, 300, 0), {}},
        {"layer_189_below_an_sref", sref.finish(), layerRefusal("LEAF", 1, 189, 4), {}},
        {"layer_300_below_an_aref", aref.finish(), layerRefusal("LEAF", 1, 300, 0), {}},
        {"a_text_beside_layer_189", labelled.finish(), tvtest::kPathOrLabel, {}},
        {"layers_0_127", flatBoxes({{0, 1}, {127, 2}}), "", {{0, "Orig_Layer_0"}, {127, "Orig_Layer_127"}}},
        {"layer_200_in_a_top_not_chosen", twoTops.finish(), "", {{1, "TOP_Layer_1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = sources.path() / (c.name + ".gds");
        tvtest::writeGdsFile(file, c.stream);
        const std::map<std::string, std::string> before = importtest::workspaceFiles(root.path());
        panel.calls.clear();
        std::string log;
        const QString id = panel.runToTheEnd(file.string(), log);
        const std::string message = panel.snapshot(id).message.toStdString();
        if (c.refusal.empty()) {
            ASSERT_EQ(panel.state(id), State::Completed) << message;
            std::vector<DBIndexEntry> entries;
            ASSERT_TRUE(DBIndexStore::instance().loadEntries(entries));
            std::vector<std::pair<int, std::string>> listed;
            for (const DBIndexEntry& entry : entries) {
                if (entry.sourceKind != "gds" || entry.sourcePath != fs::canonical(file).string())
                    continue;
                std::vector<LayerDesc> layers;
                entry.desc.layerDescs(layers);
                for (const LayerDesc& layer : layers)
                    listed.emplace_back(layer.layer, layer.tbName);
            }
            EXPECT_EQ(listed, c.listed);
            continue;
        }
        EXPECT_EQ(panel.state(id), State::Failed);
        EXPECT_EQ(message, c.refusal);
        EXPECT_TRUE(panel.calls.empty());  // no layout installed, nothing prepared
        EXPECT_EQ(tvtest::linesHolding(log, "Import failed: code=import.parse"), 1) << log;
        EXPECT_EQ(tvtest::linesHolding(log, c.refusal), 1) << log;
        EXPECT_TRUE(importtest::workspaceFiles(root.path()) == before) << "the workspace changed";
    }
}

TEST(GdsImportEndToEnd, ALayerBeyond127IsRefusedBeforeAnythingIsWritten)
{
    tvtest::expectChildPassed(tvtest::runChild("LayersBeyond127Refused"));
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
