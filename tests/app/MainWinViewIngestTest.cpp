// A GDS file imported through the main window's database manager panel,
// offscreen, with the real coordinator, publication and native tab: the
// preview, the ingest with its task rows, the switch to the published
// database, and a re-ingest of the same tab after the file changed. The
// index, read on a connection of the test's own, names exactly the database
// files present.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>

#include "GdsTestWriter.h"
#include "MainWinViewTestSupport.h"
#include "import/GdsImportCoordinator.h"
#include "manager/GdsDatabaseListModel.h"
#include "spatialite/SpatialiteFixture.h"
#include "widgets/ModalResponder.h"

namespace {

namespace fs = std::filesystem;
using State = GdsImportTaskState;

std::string squaresGds(int count) {
    tvtest::GdsTestWriter writer;
    writer.beginStructure("TOP");
    for (int i = 0; i < count; ++i) {
        const std::int32_t x = i * 20000;
        writer.boundary(1, 0, {{x, 0}, {x + 10000, 0}, {x + 10000, 10000}, {x, 10000}});
    }
    return writer.endStructure().finish();
}

bool turnUntil(const std::function<bool()>& done, int limitMs = 60000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs) return false;
        windowtest::spin(5);
    }
    return true;
}

// The database files of the data root's "db" folder, by name without ".db".
std::set<std::string> databaseFiles(const fs::path& db) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(db)) {
        if (entry.path().extension() == ".db" && entry.path().filename() != "DBIndex.db") {
            names.insert(entry.path().stem().string());
        }
    }
    return names;
}

std::set<std::string> indexedDatabases(const fs::path& index) {
    tvtest::SqliteTestConnection db(index, SQLITE_OPEN_READONLY, tvtest::SqliteTestConnection::Spatialite::Skip);
    std::set<std::string> names;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db.get(), "SELECT DISTINCT Name FROM DBIndex", -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        names.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    return names;
}

std::int64_t publishedShapes(const fs::path& database) {
    tvtest::SqliteTestConnection db(database, SQLITE_OPEN_READONLY, tvtest::SqliteTestConnection::Spatialite::Skip);
    std::int64_t total = 0;
    std::vector<std::string> tables;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db.get(),
                       "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE '%\\_Layer\\_%' ESCAPE '\\' "
                       "AND name NOT LIKE 'idx\\_%' ESCAPE '\\'",
                       -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    for (const std::string& table : tables) total += db.integer("SELECT count(*) FROM \"" + table + "\"");
    return total;
}

}  // namespace

TEST(MainWinViewIngest, GdsFromThePanelEndsAsAPublishedTab) {
    windowtest::app();
    const fs::path root = windowtest::workspace().path();
    fs::create_directories(root / "db");
    tvtest::TempDir sources;
    const fs::path gds = sources.path() / "fixture.gds";
    tvtest::writeFile(gds, squaresGds(3));

    MainWinView window;
    MainWinViewProbe probe{window};
    ShapesManagerUI* panel = probe.databaseManager();
    ASSERT_NE(panel, nullptr);
    auto* coordinator = panel->findChild<GdsImportCoordinator*>();
    auto* model = qobject_cast<GdsDatabaseListModel*>(panel->findChild<QTableView*>("ShapeTable")->model());
    ASSERT_NE(model, nullptr);
    QStringList taskTexts;
    const auto recordTaskRows = [&] {
        for (int row = 0; row < model->rowCount(); ++row) {
            if (!model->isImportTaskRow(model->index(row, 0))) continue;
            const QString text = model->index(row, 1).data().toString();
            if (taskTexts.isEmpty() || taskTexts.last() != text) taskTexts << text;
        }
    };
    QObject::connect(model, &QAbstractItemModel::rowsInserted, model, recordTaskRows);
    QObject::connect(model, &QAbstractItemModel::dataChanged, model, recordTaskRows);
    const QString path = QString::fromStdString(gds.string());
    const auto taskOfFile = [&] {
        return coordinator->taskIdForPathKey(
            GdsImportCoordinator::normalizedPathKey(GdsImportCoordinator::canonicalPath(path)));
    };
    const auto state = [&](const QString& id) {
        const std::optional<GdsImportTaskSnapshot> s = coordinator->taskSnapshot(id);
        return s ? s->state : State::Cancelling;
    };

    // Native preview in a tab of the window.
    panel->importGDS(path);
    QString taskId;
    ASSERT_TRUE(turnUntil([&] {
        taskId = taskOfFile();
        return !taskId.isEmpty() && state(taskId) == State::Parsed && probe.tabs().size() == 1;
    }));
    ShapeDrawDialog* tab = probe.tabs().front();
    EXPECT_EQ(tab->gdsIngestState(), 1);
    ASSERT_NE(tab->persistentCanvasHost(), nullptr);

    // The ingest: task rows "等待入库", "正在入库", then gone.
    EXPECT_TRUE(panel->startIngestForTask(taskId));
    ASSERT_TRUE(turnUntil([&] { return state(taskId) == State::Completed && tab->gdsIngestState() == 5; }));
    EXPECT_EQ(taskTexts, (QStringList{"等待入库", "正在入库"}));
    EXPECT_EQ(model->findImportTaskRow(taskId), -1);
    EXPECT_TRUE(tab->documentKey().startsWith("gds:")) << tab->documentKey().toStdString();
    EXPECT_TRUE(tab->tabTitle().startsWith("fixture:")) << tab->tabTitle().toStdString();
    EXPECT_EQ(panel->findChild<QLabel*>("statusLabel")->text(), "数据库与 native 画布已同步更新");
    int listed = 0;
    for (int row = 0; row < model->rowCount(); ++row) listed += model->index(row, 1).data().toString() == "fixture";
    EXPECT_EQ(listed, 1);
    EXPECT_EQ(publishedShapes(root / "db" / "fixture.db"), 3);
    EXPECT_EQ(databaseFiles(root / "db"), indexedDatabases(root / "db" / "DBIndex.db"));
    probe.expectConsistent("published");

    // The file changes; a re-ingest of the same tab publishes the new content.
    // The tab may still hold a lease on the file while it opens its published
    // layout, and the writer's open waits until the holder lets go: written
    // from another thread, with the event loop turning meanwhile.
    auto written = std::async(std::launch::async, [&] { tvtest::writeFile(gds, squaresGds(5)); });
    ASSERT_TRUE(turnUntil([&] { return written.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    written.get();
    tvtest::ModalResponder confirm({QMessageBox::Yes});
    auto* button = tab->findChild<QPushButton*>("gdsIngestActionButton");
    ASSERT_EQ(button->text(), "重新入库");
    button->click();
    QString again;
    ASSERT_TRUE(turnUntil([&] {
        again = taskOfFile();
        return !again.isEmpty() && again != taskId && state(again) == State::Parsed && tab->gdsIngestState() == 1;
    }));
    EXPECT_TRUE(panel->startIngestForTask(again));
    ASSERT_EQ(confirm.questions().size(), 1u);
    EXPECT_EQ(confirm.questions().front().title, "确认重新入库");
    ASSERT_TRUE(turnUntil([&] { return state(again) == State::Completed && tab->gdsIngestState() == 5; }));
    EXPECT_EQ(tab->gdsTaskId(), again);
    EXPECT_EQ(publishedShapes(root / "db" / "fixture.db"), 5);
    EXPECT_EQ(probe.tabs().size(), 1u);
    EXPECT_EQ(probe.tabs().front(), tab);
    EXPECT_EQ(databaseFiles(root / "db"), indexedDatabases(root / "db" / "DBIndex.db"));
    EXPECT_EQ(databaseFiles(root / "db"), (std::set<std::string>{"fixture"}));
    probe.expectConsistent("re-ingested");
}
