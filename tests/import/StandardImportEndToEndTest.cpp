// EBW and CIF files imported through the coordinator with the standard
// actions and a stand-in panel: question, preview with its prepared display,
// target name, publication of the prepared source as a new database.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "CifTestFiles.h"
#include "EbwTestWriter.h"
#include "GdsTestWriter.h"
#include "ImportPanelStandIn.h"
#include "TestSupport.h"
#include "canvas/KLayoutPreparedDisplay.h"
#include "display/GraphTableLoader.h"
#include "workspace/DBIndexStore.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

namespace fs = std::filesystem;
using importtest::PanelStandIn;
using State = GdsImportTaskState;

// The three symbols are not called from one another, so each is a top cell and an import of this
// text has to ask which one to show. They use layers 1, 2, and 1 with 3, which gives the import
// four pairs of cell and layer.
std::string threeSymbolCif()
{
    return "DS 1;\nL 1;\nB 10 10 0 0;\nDF;\n"
           "DS 2;\nL 2;\nB 20 10 0 0;\nB 20 10 50 0;\nDF;\n"
           "DS 3;\nL 1;\nB 10 30 0 0;\nL 3;\nB 5 5 100 100;\nDF;\nE\n";
}

// Neither cell refers to the other, so both are top cells and this file raises the question too.
// RIGHT holds shapes on two layers, LEFT on one.
tvtest::EbwTestModel twoTopEbw()
{
    tvtest::EbwTestModel model;
    model.layer(1).layer(2);
    model.cell(1, "LEFT").entities.push_back(tvtest::ebwRectangle(11, 1, {0.0, 0.0}, 1000.0, 1000.0));
    tvtest::EbwTestCell& right = model.cell(2, "RIGHT");
    right.entities.push_back(tvtest::ebwRectangle(12, 2, {0.0, 0.0}, 2000.0, 1000.0));
    right.entities.push_back(tvtest::ebwCircle(13, 1, {5000.0, 0.0}, 800.0));
    return model;
}

// Takes the task through preview, display hand-over, the target name and the
// ingest, as the panel does; returns the task id.
QString importStandard(PanelStandIn& panel, const fs::path& file, const QString& name, bool severalCells)
{
    // The helper names the target and starts the ingest itself, so the task has to rest in Parsed.
    // The flag is not restored: tasks started later on the same panel also stop there until a test
    // sets it again.
    panel.autoIngest = false;
    // The panel is reused for several files and its questions add up, so only the difference to
    // this count belongs to the present import.
    const std::size_t questions = panel.questions.size();
    const QString id = panel.start(file.string());
    // A final state ends the wait as well, so an import that fails early is reported below with
    // its own message instead of using up the waiting time.
    EXPECT_TRUE(PanelStandIn::pumpUntil([&] {
        return panel.state(id) == State::Parsed || isFinalImportTaskState(panel.state(id));
    }));
    EXPECT_EQ(panel.state(id), State::Parsed) << panel.snapshot(id).message.toStdString();
    // One top cell is taken without asking, several lead to exactly one question.
    EXPECT_EQ(panel.questions.size() - questions, severalCells ? 1u : 0u);
    // The preview is waited for separately from the state, before its display is taken.
    EXPECT_TRUE(PanelStandIn::pumpUntil([&] { return panel.previews.count(id) != 0; }));
    const std::shared_ptr<KLayoutPreparedDisplay> display = panel.coordinator->takePreparedDisplay(id);
    EXPECT_NE(display, nullptr);
    if (display) {
        EXPECT_TRUE(display->ok);
        EXPECT_NE(display->layout, nullptr);
        EXPECT_NE(display->identityIndex, nullptr);
    }
    // The display is handed over once: the first take empties the task's hold on it, and a second
    // one yields null.
    EXPECT_EQ(panel.coordinator->takePreparedDisplay(id), nullptr);
    // Typed letter by letter: a blank is refused, the final name accepted.
    EXPECT_FALSE(panel.coordinator->validateTargetDatabaseName(id, name + " ").isEmpty());
    // Validation answers with the reason for a refusal, so an empty string means the name is
    // accepted.
    EXPECT_TRUE(panel.coordinator->validateTargetDatabaseName(id, name).isEmpty());
    QString error;
    // Confirming comes before the ingest starts. Without it the ingest falls back on a name taken
    // from the file, as the clash with gas.cif further down shows.
    EXPECT_TRUE(panel.coordinator->confirmTargetDatabaseName(id, name, error)) << error.toStdString();
    EXPECT_TRUE(panel.coordinator->startIngest(id));
    // The end state is left to the caller; the helper itself does not demand that the import
    // completes.
    panel.settle(id);
    return id;
}

// The index rescan lists every catalog table of the published database, and
// the graph-table loader opens each with all its rows.
void expectListedAndLoadable(const fs::path& database, const std::string& name)
{
    std::map<std::string, std::pair<std::string, int>> catalog;  // table → (cell, layer)
    // The counts come from SQL, independently of the loader, so they can be held against its
    // shapeCount.
    std::map<std::string, std::int64_t> rows;
    {
        // The block ends this connection's life before the store and the loader turn to the same
        // file. The queries read plain columns and count rows, so Spatialite is not needed.
        tvtest::SqliteTestConnection db(database, SQLITE_OPEN_READONLY, tvtest::SqliteTestConnection::Spatialite::Skip);
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT tableName, cellName, layer FROM tv_graph_tables", -1, &statement,
                                     nullptr),
                  SQLITE_OK);
        while (sqlite3_step(statement) == SQLITE_ROW)
            catalog[reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))] = {
                reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)), sqlite3_column_int(statement, 2)};
        // SQLite needs its statements finalized before their connection can be closed.
        sqlite3_finalize(statement);
        for (const auto& [table, cell] : catalog)
            rows[table] = db.integer("SELECT count(*) FROM \"" + table + "\"");
    }
    DBIndexStore& store = DBIndexStore::instance();
    // The store is one instance for the whole process and the cases run one after another in it,
    // so it has to look again to find the database just published.
    store.reload();
    std::vector<DBIndexEntry> entries;
    ASSERT_TRUE(store.loadEntries(entries));
    std::set<std::string> listed;
    for (const DBIndexEntry& entry : entries) {
        // The data root gathers databases over the cases: when two_tops is checked, gas.db and
        // three_symbols.db are there as well.
        if (entry.Name != name)
            continue;
        // An entry may hold empty layer pointers, which are passed over. Tables of all entries
        // with this name go into one set, so it does not matter how they are spread over the
        // entries.
        for (const auto& layer : entry.desc.entries())
            if (layer)
                listed.insert(layer->tbName);
    }
    std::set<std::string> tables;
    for (const auto& [table, cell] : catalog)
        tables.insert(table);
    // Comparing whole sets catches both a catalog table the index misses and a listed table the
    // catalog does not know.
    EXPECT_EQ(listed, tables);
    for (const auto& [table, cell] : catalog) {
        GraphTableLoadRequest request;
        request.databasePath = database.string();
        request.tableName = table;
        request.cellName = cell.first;
        request.layer = cell.second;
        request.coordinateUnitPm = 1000;
        const GraphTableLoadResult loaded = loadGeometryStoreDocument(request);
        EXPECT_TRUE(loaded.ok) << table << ": " << loaded.message;
        // A loader that dropped a row but still reported ok would show up here, as its count would
        // fall below the one from SQL.
        EXPECT_EQ(loaded.shapeCount, rows[table]) << table;
    }
}

// One data root and one panel serve the whole test, and the order matters: the blocks after the
// loop need three_symbols.db and gas.db, which the loop publishes.
TV_CHILD_TEST(StandardFilesImportEndToEnd)
{
    tvtest::DataRoot root;
    tvtest::TempDir sources;
    // Locals are destroyed in reverse order, so the panel goes before the source directory and the
    // data root it works in.
    PanelStandIn panel;
    const fs::path generated = sources.path() / "three.cif";
    tvtest::writeFile(generated, threeSymbolCif());
    // The extension is in capitals here and in small letters in fine.ebw below; both have to be
    // recognized.
    const fs::path ebw = sources.path() / "two.EBW";
    twoTopEbw().writeFile(ebw);
    // A real file whose layer names are written as numbers.
    const fs::path gasSensor = sources.path() / "gas-sensor.cif";
    tvtest::writeFile(gasSensor, numberedLayers(tvtest::readFile(tvtest::realTestDataDir() / "cif" / "gas-sensor.cif")));
    struct Case {
        fs::path file;
        const char* name;
        bool several;
    } cases[] = {{gasSensor, "gas", false},
                 {generated, "three_symbols", true},
                 {ebw, "two_tops", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        // The bytes are kept to show after the import that the source file was only read.
        const std::string sourceBytes = tvtest::readFile(c.file);
        const QString id = importStandard(panel, c.file, c.name, c.several);
        EXPECT_EQ(panel.state(id), State::Completed) << panel.snapshot(id).message.toStdString();
        ASSERT_EQ(panel.completed.count(id), 1u);
        EXPECT_TRUE(panel.completed[id].empty());
        EXPECT_TRUE(panel.calls.empty());  // no install, no promotion
        // The database carries the confirmed name, not that of the file: two.EBW becomes
        // two_tops.db.
        const fs::path database = root.path() / "db" / (std::string(c.name) + ".db");
        ASSERT_TRUE(fs::exists(database));
        tvtest::SqliteTestConnection db(database, SQLITE_OPEN_READONLY, tvtest::SqliteTestConnection::Spatialite::Skip);
        EXPECT_GT(db.integer("SELECT count(*) FROM tv_graph_tables WHERE role = 'source'"), 0);
        EXPECT_EQ(tvtest::readFile(c.file), sourceBytes);
        expectListedAndLoadable(database, c.name);
        // The claim on the target name ends with the task, so nothing is reserved when the next
        // file starts.
        EXPECT_TRUE(panel.coordinator->targetReservationTable().isEmpty());
    }

    // The same name again: refused while typed, with the path.
    {
        // The panel still has autoIngest off from importStandard, so this task waits in Parsed
        // while its name is checked.
        const QString id = panel.start(generated.string());
        ASSERT_TRUE(PanelStandIn::pumpUntil([&] { return panel.state(id) == State::Parsed; }));
        const QString refusal = panel.coordinator->validateTargetDatabaseName(id, "three_symbols");
        // The text says in Chinese that the target database already exists; the next check looks
        // for its file name in it.
        EXPECT_TRUE(refusal.startsWith(QStringLiteral("目标数据库已存在"))) << refusal.toStdString();
        EXPECT_TRUE(refusal.contains(QStringLiteral("three_symbols.db")));
        // The refused task is cancelled and settled, so that it is not left in Parsed while the
        // next block runs.
        ASSERT_TRUE(panel.coordinator->requestCancel(id));
        panel.settle(id);
    }
    // Pushed through with the default name of a file whose database exists.
    {
        // The first part of this file's name equals the database the first case published, so its
        // default target is gas.db.
        const fs::path clash = sources.path() / "gas.cif";
        tvtest::writeFile(clash, threeSymbolCif());
        const fs::path existing = root.path() / "db" / "gas.db";
        const std::string before = tvtest::readFile(existing);
        const QString id = panel.start(clash.string());
        ASSERT_TRUE(PanelStandIn::pumpUntil([&] { return panel.state(id) == State::Parsed; }));
        // No name is validated or confirmed here. The ingest itself has to notice the existing
        // database, as the check made while typing is skipped.
        ASSERT_TRUE(panel.coordinator->startIngest(id));
        panel.settle(id);
        EXPECT_EQ(panel.state(id), State::Failed);
        EXPECT_TRUE(panel.snapshot(id).message.contains(QStringLiteral("已存在")))
            << panel.snapshot(id).message.toStdString();
        EXPECT_EQ(tvtest::readFile(existing), before);
        // Names in the db folder that begin with gas are counted. Only gas.db may be among them; a
        // leftover such as gas.db.import- with some suffix would make it two.
        std::size_t files = 0;
        for (const auto& entry : fs::directory_iterator(root.path() / "db"))
            files += entry.path().filename().string().rfind("gas", 0) == 0 ? 1 : 0;
        EXPECT_EQ(files, 1u);
    }
}

TEST(StandardImportEndToEnd, CifAndEbwFilesArePublishedThroughTheCoordinator)
{
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::expectChildPassed(tvtest::runChild("StandardFilesImportEndToEnd"));
}

// CIF files through the coordinator as the panel runs them: numbered layers
// keep their tables apart; a file whose layers the reader cannot keep apart,
// or whose shapes it cannot read, is refused with its line and cause (the
// log line carries them too) and leaves the workspace byte for byte as it
// was. gas-sensor's own first lines join the cases when the real files are
// there.
TV_CHILD_TEST(CifLayersApartOrRefused)
{
    tvtest::DataRoot root;
    tvtest::TempDir sources;
    PanelStandIn panel;
    // An empty refusal marks a file that has to import, and then tables gives the row count
    // expected in each table. For the other cases tables stays empty and is not looked at.
    struct Case {
        std::string name;
        std::string text;
        std::map<std::string, std::int64_t> tables;  // of an import
        std::string refusal;                         // the start of the text shown, else
    };
    // A table is named after the symbol's number and the layer. In the first case symbol 2 puts a
    // polygon and a wire on layer 5 and a box on layer 1, so CIF_2_Layer_5 holds 2 rows and
    // CIF_2_Layer_1 holds 1. Layer 1 of both symbols stays in two tables. The refusals count lines
    // from 1: in layer_128 the command L 128 is the fourth line.
    std::vector<Case> cases = {
        {"numbered",
         "DS 1;\nL 1;\nB 10 10 0 0;\nL 2;\nB 10 10 40 0;\nB 4 4 80 0;\nDF;\n"
         "DS 2;\nL 5;\nP 3 0 0 10 0 0 10;\nW 2 0 0 50 50;\nL 1;\nB 6 6 0 0;\nDF;\nE\n",
         {{"CIF_1_Layer_1", 1}, {"CIF_1_Layer_2", 2}, {"CIF_2_Layer_1", 1}, {"CIF_2_Layer_5", 2}},
         ""},
        {"two_named_layers", "DS 1;\nL CMF;\nB 10 10 0 0;\nL CPG;\nB 10 10 40 0;\nDF;\nE\n", {},
         "CIF 第 2 行的层命令“L CMF”不是数字层号"},
        {"layout_editor_layer", "DS 1 1 10;\n9 TOP;\nL L1D0;\nB 1000 1000 500 500;\nDF;\nE\n", {},
         "CIF 第 3 行的层命令“L L1D0”不是数字层号"},
        {"layer_128", "DS 1;\nL 1;\nB 10 10 0 0;\nL 128;\nB 10 10 40 0;\nDF;\nE\n", {},
         "CIF 第 4 行的层命令“L 128”的层号超出 0 到 127 的范围"},
        {"polygon_short_of_its_count", "DS 1;\nL 1;\nP 5 0 0 10 0 10 10 0 10;\nDF;\nE\n", {},
         "CIF 第 3 行的多边形“P 5 0 0 10 0 10 10 0 10”声明 5 个顶点，该行只有 4 对坐标"},
        {"box_of_three_fields", "DS 1;\nL 1;\nB 10 10 0;\nDF;\nE\n", {}, "CIF 第 3 行的矩形“B 10 10 0”缺少字段"},
        {"polygon_of_two_points", "DS 1;\nL 1;\nP 2 0 0 10 0;\nDF;\nE\n", {},
         "CIF 第 3 行的多边形“P 2 0 0 10 0”不足三个不同的顶点"},
        {"no_shapes", "DS2 1 10;\nL 1;\nB 10 10 0 0;\nDF;\nE\n", {}, "CIF 文件中没有读到任何图形"},
    };
    const fs::path real = tvtest::realTestDataDir() / "cif" / "gas-sensor.cif";
    // This test also runs without the real files, so the case is added only when the file is
    // found.
    if (fs::exists(real)) {
        std::string firstLines;
        std::istringstream in(tvtest::readFile(real));
        std::string line;
        for (int i = 0; i < 12 && std::getline(in, line); ++i)
            firstLines += line + "\n";
        // The twelve lines are cut from the middle of the file, so DF and E are added to close
        // them. Each line got its line break back above, which keeps the line number in the
        // refusal true to the file.
        cases.push_back({"gas_sensor_start", firstLines + "DF;\nE\n", {}, "CIF 第 3 行的层命令“L CMS”不是数字层号"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = sources.path() / (c.name + ".cif");
        tvtest::writeFile(file, c.text);
        // The snapshot is taken anew for each case, because an earlier import has already added
        // its database to the workspace. The source files lie in another directory and do not
        // disturb the comparison.
        const std::map<std::string, std::string> before = importtest::workspaceFiles(root.path());
        std::string log;
        const QString id = panel.runToTheEnd(file.string(), log);
        const std::string message = panel.snapshot(id).message.toStdString();
        if (c.refusal.empty()) {
            ASSERT_EQ(panel.state(id), State::Completed) << message;
            tvtest::SqliteTestConnection db(root.path() / "db" / (c.name + ".db"), SQLITE_OPEN_READONLY,
                                            tvtest::SqliteTestConnection::Spatialite::Skip);
            std::map<std::string, std::int64_t> tables;
            // The join pairs the table's rows with its catalog row, so the count is right only if
            // the table is cataloged exactly once. CIF_1_Layer_2 has two boxes and gives 2;
            // without a catalog row it would give 0, with two of them 4.
            for (const auto& [table, count] : c.tables)
                tables[table] = db.integer("SELECT count(*) FROM tv_graph_tables t JOIN " + table +
                                           " ON t.tableName='" + table + "'");
            EXPECT_EQ(tables, c.tables);
            // The loop looks only at expected tables, so this count makes sure the catalog holds
            // no further ones.
            EXPECT_EQ(db.integer("SELECT count(*) FROM tv_graph_tables"), static_cast<std::int64_t>(c.tables.size()));
            continue;
        }
        EXPECT_EQ(panel.state(id), State::Failed);
        // Searching backwards from position 0 finds the text only at the very start, so this asks
        // whether the message begins with the refusal.
        EXPECT_EQ(message.rfind(c.refusal, 0), 0u) << message;
        // The failure has to be logged once, with its code, and the refusal's text has to stand on
        // one line of the log as well.
        EXPECT_EQ(tvtest::linesHolding(log, "Import failed: code=import.parse"), 1) << log;
        EXPECT_EQ(tvtest::linesHolding(log, c.refusal), 1) << log;
        EXPECT_EQ(importtest::workspaceFiles(root.path()), before);
    }
}

// The real files are not demanded here: the child brings its own CIF texts and adds the real one
// only if it is there.
TEST(StandardImportEndToEnd, CifLayersStayApartOrTheFileIsRefusedWithItsLineAndCause)
{
    tvtest::expectChildPassed(tvtest::runChild("CifLayersApartOrRefused"));
}

// Features finer than a nanometre (a circle of radius 0.5 nm, a ring whose
// hole lies 0.4 nm inside its outline) are valid in picometres: the import's
// preview draws them coarsely instead of refusing the file, and the stored
// geometry keeps them exactly.
TV_CHILD_TEST(SubNanometreEbwFeatures)
{
    tvtest::DataRoot root;
    tvtest::TempDir sources;
    PanelStandIn panel;
    // The model's numbers are nanometres and the database stores picometres, so 20.0 here is 20000
    // there.
    tvtest::EbwTestModel model;
    model.layer(1);
    tvtest::EbwTestCell& top = model.cell(1, "TOP");
    top.entities.push_back(tvtest::ebwRectangle(11, 1, {0.0, 0.0}, 10.0, 10.0));
    // Radius 0.5 becomes 500. Around the centre at 20000 and 3000 the circle reaches from 19500 to
    // 20500 in x and from 2500 to 3500 in y, the bounds the query below expects.
    top.entities.push_back(tvtest::ebwCircle(12, 1, {20.0, 3.0}, 0.5));
    // The radii become 600 and 1000, which leaves a band of 400 picometres between hole and
    // outline.
    top.entities.push_back(tvtest::ebwRing(13, 1, {40.0, 0.0}, 0.6, 1.0));
    const fs::path file = sources.path() / "fine.ebw";
    model.writeFile(file);
    const QString id = importStandard(panel, file, "fine", false);
    ASSERT_EQ(panel.state(id), State::Completed) << panel.snapshot(id).message.toStdString();

    // Spatialite is not skipped this time, since the queries below call its ST_ and Mbr functions.
    tvtest::SqliteTestConnection db(root.path() / "db" / "fine.db", SQLITE_OPEN_READONLY);
    // One cell with one layer gives a single source table, so the query needs no further
    // condition.
    const std::string table = db.text("SELECT tableName FROM tv_graph_tables WHERE role='source'");
    // In SQL a null would turn the whole joined string into null, hence the COALESCE for the
    // second radius, which a circle lacks. Bounds that match exactly mean that the stored outline
    // touches the full radius on all four sides.
    EXPECT_EQ(db.text("SELECT type || '|' || centerX || '|' || centerY || '|' || radius1 || '|' || "
                      "COALESCE(radius2, 'null') || '|' || ST_IsValid(geometry) || '|' || MbrMinX(geometry) || '|' || "
                      "MbrMaxX(geometry) || '|' || MbrMinY(geometry) || '|' || MbrMaxY(geometry) FROM " + table +
                      " WHERE orgID = 12"),
              "Circle|20000|3000|500|null|1|19500.0|20500.0|2500.0|3500.0");
    // The ring keeps its hole: its area is the annulus' within the
    // tessellation, not the disc's.
    EXPECT_EQ(db.integer("SELECT ST_NumInteriorRing(geometry) FROM " + table + " WHERE orgID = 13"), 1);
    EXPECT_EQ(db.integer("SELECT ST_IsValid(geometry) FROM " + table + " WHERE orgID = 13"), 1);
    // The annulus measures pi times 640000, about 2010619. The area has to lie between nine tenths
    // of that, about 1809557, and the full value. A disc without its hole would measure about
    // 3141593 and fail the upper bound.
    const double ringArea = std::stod(db.text("SELECT ST_Area(geometry) FROM " + table + " WHERE orgID = 13"));
    const double pi = 3.14159265358979;
    EXPECT_LT(ringArea, pi * (1000.0 * 1000.0 - 600.0 * 600.0));
    EXPECT_GT(ringArea, 0.9 * pi * (1000.0 * 1000.0 - 600.0 * 600.0));
}

TEST(StandardImportEndToEnd, SubNanometreFeaturesImportExactly)
{
    tvtest::expectChildPassed(tvtest::runChild("SubNanometreEbwFeatures"));
}

// The same panel goes through a cancel at four points of an import, then through two unreadable
// files, and at last through a complete import. Each block takes back its callbacks, or they would
// act on the tasks after it.
TV_CHILD_TEST(StandardFilesCancelAndBadInput)
{
    tvtest::DataRoot root;
    tvtest::TempDir sources;
    PanelStandIn panel;
    // Only files ending in .db count, and the index's own DBIndex.db is left out. The folder may
    // not exist yet, and iterating over a missing one would throw.
    const auto nothingPublished = [&] {
        std::size_t files = 0;
        if (fs::exists(root.path() / "db"))
            for (const auto& entry : fs::directory_iterator(root.path() / "db"))
                files += entry.path().extension() == ".db" && entry.path().filename() != "DBIndex.db" ? 1 : 0;
        EXPECT_EQ(files, 0u);
    };
    const fs::path cif = sources.path() / "three.cif";
    tvtest::writeFile(cif, threeSymbolCif());
    {
        SCOPED_TRACE("during the conversion");
        const fs::path big = sources.path() / "big.cif";
        // The file is large so that its conversion is still under way when the cancel follows the
        // start directly.
        tvtest::writeFile(big, manyBoxesCif(200000));
        const QString id = panel.start(big.string());
        ASSERT_TRUE(panel.coordinator->requestCancel(id));
        panel.settle(id);
        EXPECT_EQ(panel.state(id), State::Cancelled);
    }
    {
        SCOPED_TRACE("at the top-cell question");
        // The cancel comes from inside the question's callback, before any answer is given. The
        // three rows are the three symbols of the file.
        panel.onQuestion = [&](const QString& taskId, const TopCellPreviewInfo& info) {
            EXPECT_EQ(info.rows.size(), 3u);
            EXPECT_TRUE(panel.coordinator->requestCancel(taskId));
        };
        const QString id = panel.start(cif.string());
        panel.settle(id);
        EXPECT_EQ(panel.state(id), State::Cancelled);
        panel.onQuestion = nullptr;
    }
    {
        SCOPED_TRACE("during the display preparation");
        const fs::path boxes = sources.path() / "boxes.cif";
        // A sanitizer build converts each box far more slowly: fewer boxes
        // keep the display preparation as long without outlasting the wait.
        tvtest::writeFile(boxes, manyBoxesCif(30000 / tvtest::kWaitScale));
        // Every change seen in Running asks for the cancel, possibly more than once for a task, so
        // the result of the request is not checked.
        panel.onChange = [&](const GdsImportTaskSnapshot& s) {
            if (s.state == State::Running)
                panel.coordinator->requestCancel(s.taskId);
        };
        const QString id = panel.start(boxes.string());
        panel.settle(id);
        panel.onChange = nullptr;
        EXPECT_EQ(panel.state(id), State::Cancelled);
        // A task cancelled before its display was ready must not hand the panel a preview.
        EXPECT_EQ(panel.previews.count(id), 0u);
    }
    {
        SCOPED_TRACE("Parsed");
        // With autoIngest off the finished preview stays in Parsed, so the cancel meets a task
        // that is waiting and not working. The setting also holds for the bad files below.
        panel.autoIngest = false;
        const QString id = panel.start(cif.string());
        ASSERT_TRUE(PanelStandIn::pumpUntil([&] { return panel.state(id) == State::Parsed; }));
        ASSERT_TRUE(panel.coordinator->requestCancel(id));
        panel.settle(id);
        EXPECT_EQ(panel.state(id), State::Cancelled);
    }
    nothingPublished();
    // The EBW text breaks off inside its list, and the CIF text chooses a layer but draws nothing.
    // Both have to end in Failed with some message; its wording is not checked here.
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"bad.ebw", "{\"LayerList\": [ {"}, {"bad.cif", "L 1;\nE\n"}}) {
        SCOPED_TRACE(name);
        const fs::path file = sources.path() / name;
        tvtest::writeFile(file, bytes);
        const QString id = panel.start(file.string());
        panel.settle(id);
        EXPECT_EQ(panel.state(id), State::Failed);
        EXPECT_FALSE(panel.snapshot(id).message.isEmpty());
    }
    nothingPublished();
    // Every cancelled file imports afterwards.
    panel.autoIngest = true;
    // This file was cancelled twice above, at the question and in Parsed. That it now runs to
    // Completed shows that neither cancel left anything behind that blocks it.
    const QString again = panel.start(cif.string());
    panel.settle(again);
    EXPECT_EQ(panel.state(again), State::Completed) << panel.snapshot(again).message.toStdString();
}

TEST(StandardImportEndToEnd, CancelAndBadInputPublishNothing)
{
    tvtest::expectChildPassed(tvtest::runChild("StandardFilesCancelAndBadInput"));
}

// The publication's own stages: queued behind a GDS persistence, the backup
// copy cancelled, the rename blocked and retried. The copy is short, so the
// test acts on the first progress of the copy and repeats with a fresh file
// when the copy was faster than the event.
TV_CHILD_TEST(StandardFilesPublicationStages)
{
    tvtest::DataRoot root;
    tvtest::TempDir sources;
    PanelStandIn panel;
    const fs::path db = root.path() / "db";
    // Finds the files of unfinished publications, named after the target with .db.import- and a
    // suffix. The suffix is not known beforehand, so only the start of the name is compared.
    const auto attempts = [&](const std::string& base) {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(db))
            if (entry.path().filename().string().rfind(base + ".db.import-", 0) == 0)
                found.push_back(entry.path().string());
        return found;
    };
    {
        SCOPED_TRACE("IngestQueued behind a GDS persistence");
        tvtest::GdsTestWriter writer;
        writer.beginStructure("TOP").boundary(1, 0, {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}).endStructure();
        const fs::path gds = sources.path() / "holder.gds";
        tvtest::writeFile(gds, writer.finish());
        const fs::path cif = sources.path() / "queued.cif";
        tvtest::writeFile(cif, threeSymbolCif());
        // Both tasks have to wait in Parsed, so that the test decides which one begins its ingest
        // first.
        panel.autoIngest = false;
        const QString holder = panel.start(gds.string());
        const QString queued = panel.start(cif.string());
        ASSERT_TRUE(PanelStandIn::pumpUntil(
            [&] { return panel.state(holder) == State::Parsed && panel.state(queued) == State::Parsed; }));
        // The callback runs while the holder's ingest is under way, so starting the second one
        // there has to queue it. This fixes the order without relying on timing, and the cancel
        // reaches the task before its own publication begins. It has to be set before the holder
        // starts.
        panel.onPrepare = [&](const QString&) {
            EXPECT_TRUE(panel.coordinator->startIngest(queued));
            EXPECT_EQ(panel.state(queued), State::IngestQueued);
            EXPECT_TRUE(panel.coordinator->requestCancel(queued));
        };
        ASSERT_TRUE(panel.coordinator->startIngest(holder));
        panel.settle(holder);
        panel.settle(queued);
        panel.onPrepare = nullptr;
        EXPECT_EQ(panel.state(holder), State::Completed);
        EXPECT_EQ(panel.state(queued), State::Cancelled);
        EXPECT_FALSE(fs::exists(db / "queued.db"));
        // A task cancelled in the queue never began to copy, so not even an attempt file may
        // exist.
        EXPECT_TRUE(attempts("queued").empty());
    }
    // Rounds of growing size until one is caught in the copy; a sanitizer
    // build converts each box far more slowly, so its rounds start smaller.
    bool cancelledInCopy = false;
    // Without a sanitizer the rounds have 30000, 60000 and so on up to 150000 boxes. Each has its
    // own base name, because a round that was too fast leaves its finished database behind.
    for (int round = 0; round < 5 && !cancelledInCopy; ++round) {
        SCOPED_TRACE("cancel during the backup copy");
        const std::string base = "copy" + std::to_string(round);
        const fs::path cif = sources.path() / (base + ".cif");
        tvtest::writeFile(cif, manyBoxesCif(30000 / tvtest::kWaitScale * (round + 1)));
        panel.autoIngest = true;
        panel.onChange = [&](const GdsImportTaskSnapshot& s) {
            // Progress above zero in Persisting means that the copy has begun, so the cancel falls
            // into it and not before it.
            if (s.state == State::Persisting && s.progress > 0.0)
                panel.coordinator->requestCancel(s.taskId);
        };
        const QString id = panel.start(cif.string());
        panel.settle(id);
        panel.onChange = nullptr;
        // The copy finished before the cancel took effect; the next round tries a longer one.
        if (panel.state(id) == State::Completed)
            continue;
        cancelledInCopy = true;
        EXPECT_EQ(panel.state(id), State::Cancelled);
        EXPECT_EQ(panel.snapshot(id).message, "GDS import cancelled");
        EXPECT_FALSE(fs::exists(db / (base + ".db")));
        EXPECT_EQ(attempts(base).size(), 1u);  // left beside, as reported
    }
    // If no round was caught, the checks inside the loop never ran, and the test has to fail
    // instead of passing without them.
    EXPECT_TRUE(cancelledInCopy);

    bool blocked = false;
    for (int round = 0; round < 5 && !blocked; ++round) {
        SCOPED_TRACE("rename blocked, then retried");
        const std::string base = "blocked" + std::to_string(round);
        const fs::path cif = sources.path() / (base + ".cif");
        tvtest::writeFile(cif, manyBoxesCif(30000 / tvtest::kWaitScale * (round + 1)));
        const fs::path destination = db / (base + ".db");
        panel.autoIngest = true;
        // A foreign file is put at the destination once the copy has begun, so the check for an
        // existing database is already past and the final rename meets it. The test for existence
        // keeps a later event from overwriting a file that is already there, be it this one or the
        // published database.
        panel.onChange = [&](const GdsImportTaskSnapshot& s) {
            if (s.state == State::Persisting && s.progress > 0.0 && !fs::exists(destination))
                tvtest::writeFile(destination, "not a database");
        };
        const QString id = panel.start(cif.string());
        panel.settle(id);
        panel.onChange = nullptr;
        // The database was published before the foreign file could block it. It is removed, and a
        // larger round follows.
        if (panel.state(id) == State::Completed) {
            fs::remove(destination);
            continue;
        }
        blocked = true;
        ASSERT_EQ(panel.state(id), State::Failed);
        const std::vector<std::string> attempt = attempts(base);
        ASSERT_EQ(attempt.size(), 1u);
        // The message names the attempt file by its path, so the copy that was made can still be
        // found.
        EXPECT_EQ(panel.snapshot(id).message.toStdString(),
                  "Cannot publish source (destination may already exist)\nUnpublished attempt: " + attempt.front());
        // The failed rename must leave the file that stood in its way as it was.
        EXPECT_EQ(tvtest::readFile(destination), "not a database");

        // The obstacle has to go before the retry, which aims at the same destination.
        fs::remove(destination);
        panel.autoIngest = false;
        // The retry is a new task with its own id that takes over the prepared source. It is in
        // Parsed at once, checked without any waiting, so nothing is converted a second time.
        const QString retry = panel.coordinator->retryFromPreparedTask(id);
        ASSERT_FALSE(retry.isEmpty());
        EXPECT_EQ(panel.state(retry), State::Parsed);
        ASSERT_TRUE(panel.coordinator->startIngest(retry));
        panel.settle(retry);
        EXPECT_EQ(panel.state(retry), State::Completed) << panel.snapshot(retry).message.toStdString();
        EXPECT_TRUE(fs::exists(destination));
    }
    EXPECT_TRUE(blocked);
}

TEST(StandardImportEndToEnd, PublicationQueuedCancelledInTheCopyOrBlockedAtTheRename)
{
    tvtest::expectChildPassed(tvtest::runChild("StandardFilesPublicationStages"));
}

}  // namespace
