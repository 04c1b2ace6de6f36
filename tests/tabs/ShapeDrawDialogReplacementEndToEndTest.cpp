// A dose save on an open cut-result tab whose exposure output is recorded as
// valid, driven the way the tab registry's property save drives it; a
// geometry change reinstalling over a real row; and a GDS preview tab walked
// by the database manager panel from "start ingest" to its published
// database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QPushButton>
#include <QSignalSpy>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GDS/GDSReader.h"
#include "GdsTestWriter.h"
#include "TabOpenFixtures.h"
#include "TabsTestSupport.h"
#include "TestSupport.h"
#include "display/DocumentSyncCopies.h"
#include "display/ShapePropertySave.h"
#include "display/ShapeProperties.h"
#include "exposure/ExposureDatabaseWriter.h"
#include "publish/PublishedGds.h"
#include "sidecar/SidecarFixture.h"
#include "sidecar/SidecarReader.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

namespace fs = std::filesystem;
using tabtest::PanelStandIn;

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

// Runs one or more SQL statements on a file through its own short-lived connection. The ASSERT
// macros return only from this helper, so a failure marks the test as fatally failed but the
// caller carries on with its next line.
void exec(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // The message is copied before sqlite3_free releases it. The result is asserted only after the
    // close, so a failing statement does not leave the handle open.
    const std::string text = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text << " in " << sql;
}

// Reads the first column of the first row as text, so results compare as strings such as "4.25".
// An SQL NULL becomes "NULL", while a statement that does not compile or yields no row becomes
// "<error>", which makes a comparison fail visibly instead of passing on an empty string.
std::string scalar(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    // Opening read-only means a missing file is not created by the act of checking it.
    sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    std::string out = "<error>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
        out = sqlite3_column_type(s, 0) == SQLITE_NULL ? "NULL" : reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    // The statement has to be finalized first, because sqlite3_close refuses with SQLITE_BUSY
    // while one is outstanding. Finalizing a null statement does nothing.
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

std::string dump(const fs::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const std::string text = tvtest::dumpTables(db);
    sqlite3_close(db);
    return text;
}

// Shared by the catalog updates, the tab's entry and the row edits, so they all address the same
// table.
const char* kTable = "chip_Layer_1_cut";

// The property save of the tab registry: the rows, then inside the same
// transaction the exposure mark and the canvas of every live tab.
bool saveThroughStandIn(const fs::path& database, const std::vector<ShapePropertyEdit>& edits,
                        const std::vector<ShapeDrawDialog*>& tabs, QString& error) {
    const QString path = q(database);
    return saveShapeProperties(
        path, edits,
        [&](ScopedSpatialiteDb& connection, QString& message) {
            // The exposure mark goes first, so when it is refused no tab has been asked to change
            // its canvas. Returning false here fails the whole save.
            if (!ShapeDrawDialog::invalidateExposureOutputsForDoseChange(connection.handle, path, edits, message)) {
                return false;
            }
            for (ShapeDrawDialog* tab : tabs) {
                // Tabs get the saving connection rather than the path, because the new row values
                // are not committed yet and a separate connection would not see them.
                if (!tab->applySavedShapeProperties(connection.handle, edits, message)) return false;
            }
            return true;
        },
        error);
}

// Builds an edit that changes only the dose: edited equals the baseline, so the geometry is the
// same on both sides. The baseline is read from the file at the time of the call, so build the
// edit just before the save it belongs to.
ShapePropertyEdit doseEdit(const fs::path& database, std::int64_t rowId, double dose) {
    ShapePropertyEdit edit;
    QString error;
    // EXPECT is used because ASSERT cannot return from a function that yields a value.
    EXPECT_TRUE(readShapePropertiesFromFile(q(database), {kTable, rowId}, edit.baseline, error)) << error.toStdString();
    edit.dose = dose;
    edit.edited = edit.baseline;
    return edit;
}

// Searches by database row, since the document's map is keyed by display id. The result is a copy
// taken at that moment, so call it again after a save to see the new state.
std::optional<DisplayShapeId> shapeOfRow(const ShapeDrawDialog& tab, std::int64_t rowId) {
    for (const auto& [id, shape] : tab.displayDocument().shapeMap()) {
        if (shape.dbRowId == rowId) return shape;
    }
    return std::nullopt;
}

// A cut result of four squares exported to an exposure database whose output
// the catalog records as valid (the export itself records nothing).
class ExposedCutResult : public ::testing::Test {
protected:
    // The order matters: write the cut result, export it, record the output as valid, and only
    // then open the tab. A fatal failure in here, including one inside exec, keeps the test body
    // from running.
    void SetUp() override {
        tabtest::app();
        cut_ = tabtest::writeCutResult(dir_.path(), 4, true);
        ExposureExportRequest request;
        request.cutResultPath = cut_.string();
        request.exportFolder = (dir_ / "export").string();
        request.previewEdge = 64;
        const ExposureExportResult exported = runExposureExport(request);
        ASSERT_TRUE(exported.success) << exported.error;
        edb_ = exported.edbPath;
        // Setting exposureGeneration equal to generation records that the output matches the
        // current rows; the first test sees this as "3:3".
        exec(cut_, "UPDATE tv_graph_tables SET exposureDatabasePath='" + edb_.string() +
                       "',exposureGeneration=generation WHERE tableName='" + kTable + "';");
        exec(edb_, "CREATE TABLE IF NOT EXISTS t_exposure_result_generation(resultDatabasePath TEXT, "
                   "resultTableName TEXT, resultGeneration INTEGER, valid INTEGER);");
        // The generation is read back from the cut result instead of being written as a constant,
        // so both databases agree whatever number the fixture reached.
        exec(edb_, "INSERT INTO t_exposure_result_generation VALUES('" + cut_.string() + "','" + kTable + "'," +
                       scalar(cut_, std::string("SELECT generation FROM tv_graph_tables WHERE tableName='") + kTable +
                              "'") +
                       ",1);");

        // The layer and table name must describe the table that was written above, as this entry
        // is what the tab opens from.
        DBIndexEntry e;
        e.sourceKind = "cut_result";
        e.sourcePath = cut_.string();
        e.sourceCellName = "TOP";
        e.tableName = kTable;
        e.layer = 1;
        e.coordinateUnitPm = 1000;
        tab_ = std::make_unique<ShapeDrawDialog>(e, nullptr, "chip", kTable, 0, nullptr);
        tab_->resize(400, 300);
        tab_->show();
        PanelStandIn panel(*tab_);
        tab_->startPersistentOpen(nullptr);
        ASSERT_TRUE(tabtest::spinUntil([&] { return panel.finished(); }, 30000));
        ASSERT_TRUE(panel.failures.empty()) << panel.lastFailure();
        // The condition never holds, so this waits out its full limit and lets work that is still
        // queued after the open run before a test begins.
        tabtest::spinUntil([] { return false; }, 100);
    }

    // Condenses both databases into one string, "generation:exposureGeneration valid=flags". For
    // example "3:3 valid=1" is a current output and "4:-1 valid=0" a cancelled one. group_concat
    // joins the flags of every row, so an unexpected second row would show up as "1,1".
    std::string exposureState() const {
        return scalar(cut_, std::string("SELECT generation||':'||exposureGeneration FROM tv_graph_tables WHERE "
                                        "tableName='") + kTable + "'") +
               " valid=" + scalar(edb_, "SELECT group_concat(valid) FROM t_exposure_result_generation");
    }

    // Members are destroyed in reverse order, so the tab goes first, while the temporary directory
    // and the data root it was opened under still exist. Keep tab_ last.
    tvtest::DataRoot root_;
    tvtest::TempDir dir_;
    fs::path cut_;
    fs::path edb_;
    std::unique_ptr<ShapeDrawDialog> tab_;
};

}  // namespace

TEST_F(ExposedCutResult, DoseSaveMarksTheOutputInvalidAndTheTabShowsTheDose) {
    ASSERT_EQ(exposureState(), "3:3 valid=1");
    // Checked before the save because the lines below dereference the optional directly.
    ASSERT_TRUE(shapeOfRow(*tab_, 2).has_value());
    QString error;
    ASSERT_TRUE(saveThroughStandIn(cut_, {doseEdit(cut_, 2, 4.25)}, {tab_.get()}, error)) << error.toStdString();
    EXPECT_EQ(scalar(cut_, std::string("SELECT dose FROM ") + kTable + " WHERE id=2"), "4.25");
    // One save raises the generation from 3 to 4, replaces the recorded exposure generation with
    // -1 and clears the flag in the other database.
    EXPECT_EQ(exposureState(), "4:-1 valid=0");
    EXPECT_EQ(shapeOfRow(*tab_, 2)->dose, 4.25);
    // The neighbouring row keeps its fixture dose, which shows the update reached only the edited
    // shape.
    EXPECT_EQ(shapeOfRow(*tab_, 1)->dose, 1.5);
    EXPECT_TRUE(tab_->persistentCanvasHost()->checkSelectionAvailable().ok);

    // A later save finds the output already marked: it passes without the exposure file.
    ASSERT_TRUE(saveThroughStandIn(cut_, {doseEdit(cut_, 3, 2.0)}, {tab_.get()}, error)) << error.toStdString();
    // The generation still advances with each save, here from 4 to 5, while the -1 and the cleared
    // flag stay as they were.
    EXPECT_EQ(exposureState(), "5:-1 valid=0");
}

TEST_F(ExposedCutResult, ExposureInWalModeRefusesTheSaveAndChangesNothing) {
    // SQLite stores WAL mode in the database file, so it stays in force for the connections the
    // save opens later.
    exec(edb_, "PRAGMA journal_mode=WAL;");
    // Both dumps are taken after the mode switch, so any difference found later can come only from
    // the refused save.
    const std::string cutBefore = dump(cut_);
    const std::string edbBefore = dump(edb_);
    QString error;
    EXPECT_FALSE(saveThroughStandIn(cut_, {doseEdit(cut_, 2, 4.25)}, {tab_.get()}, error));
    // The text tells the user that the old exposure output could not be invalidated and the dose
    // change was undone.
    EXPECT_EQ(error, "无法使旧曝光输出失效，剂量修改已撤销。");
    EXPECT_EQ(dump(cut_), cutBefore);
    EXPECT_EQ(dump(edb_), edbBefore);
    EXPECT_EQ(scalar(cut_, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(shapeOfRow(*tab_, 2)->dose, 1.5) << "the tab was not touched";
}

// A plain source table (geometry is editable only without the GDS sidecar,
// so the fixture drops it once the tab is open): the changed outline is
// re-read, the layout reinstalled and the new shape selectable.
TEST(ShapeDrawDialogSavedProperties, GeometryChangeReinstallsAndShowsTheNewOutline) {
    tabtest::app();
    tvtest::DataRoot root;
    tvtest::TempDir dir;
    const fs::path database = dir / "chip.db";
    tvtest::writeGraphDatabase(database, tvtest::flatLayout(6));  // rows 1..3 of "chip_Layer_1"
    DBIndexEntry e;
    e.sourceKind = "db";
    e.sourcePath = database.string();
    e.sourceCellName = "TOP";
    e.tableName = "chip_Layer_1";
    e.layer = 1;
    e.coordinateUnitPm = 1000;
    ShapeDrawDialog tab(e, nullptr, "chip", "chip_Layer_1", 0, nullptr);
    tab.resize(400, 300);
    tab.show();
    PanelStandIn panel(tab);
    tab.startPersistentOpen(nullptr);
    ASSERT_TRUE(tabtest::spinUntil([&] { return panel.finished(); }, 30000));
    ASSERT_TRUE(panel.failures.empty()) << panel.lastFailure();
    exec(database, "DROP TABLE GDSShapeSources;");

    ShapePropertyEdit edit;
    QString error;
    ASSERT_TRUE(readShapePropertiesFromFile(q(database), {"chip_Layer_1", 2}, edit.baseline, error))
        << error.toStdString();
    ASSERT_TRUE(edit.baseline.geometryEditable) << edit.baseline.readOnlyReason.toStdString();
    // The dose is set to its present value, so this save differs from the stored row in geometry
    // alone.
    edit.dose = edit.baseline.dose;
    edit.edited = edit.baseline;
    edit.geometryEdited = true;
    std::int64_t oldMaxX = INT64_MIN;
    for (const auto& p : edit.baseline.geometry.outline) oldMaxX = std::max<std::int64_t>(oldMaxX, p.x);
    // Moves each vertex lying on the right-hand edge and leaves the others, so the shape is
    // stretched rather than shifted. With a right edge at x = 1000, the new one would be at 1700
    // and the left edge would not move.
    for (auto& p : edit.edited.geometry.outline) {
        if (p.x == oldMaxX) p.x += 700;
    }
    const std::int64_t newMaxX = oldMaxX + 700;

    // The spy must exist before the save, because it counts only signals sent after its
    // construction.
    QSignalSpy changed(&tab, &ShapeDrawDialog::displayDocumentChanged);
    // edit and error are captured by reference, so the later saves through this lambda use
    // whatever edit holds by then.
    const auto saveRows = [&](ShapeDrawDialog& t) {
        return saveShapeProperties(
            q(database), {edit},
            [&](ScopedSpatialiteDb& connection, QString& message) {
                return t.applySavedShapeProperties(connection.handle, {edit}, message);
            },
            error);
    };
    ASSERT_TRUE(saveRows(tab)) << error.toStdString();
    EXPECT_EQ(changed.count(), 1) << "reinstalled";
    std::optional<DisplayShapeId> shape;
    for (const auto& [id, s] : tab.displayDocument().shapeMap()) {
        if (s.dbRowId == 2) shape = s;
    }
    ASSERT_TRUE(shape.has_value());
    EXPECT_EQ(shape->maxX, newMaxX);
    // The bounds in the shape map and the outline are held separately, so both are checked: a
    // refresh of only one would leave the shape drawn or bounded in its old place.
    const auto geometry = tab.displayDocument().findShapeGeometry(shape->displayId);
    ASSERT_TRUE(geometry.has_value());
    std::int64_t shownMaxX = INT64_MIN;
    for (const auto& p : geometry->primaryPart.outline) shownMaxX = std::max<std::int64_t>(shownMaxX, p.x);
    EXPECT_EQ(shownMaxX, newMaxX);
    EXPECT_TRUE(tab.persistentCanvasHost()->checkSelectionAvailable().ok);
    EXPECT_TRUE(tab.selectDisplayIds({shape->displayId}, false)) << "the reinstalled shape is selectable";

    // A tab in refresh-failed state, or one whose shapes are still being
    // persisted, refuses, and the whole save rolls back.
    ASSERT_TRUE(readShapePropertiesFromFile(q(database), {"chip_Layer_1", 2}, edit.baseline, error));
    // The baseline was read again just above because the first save changed the row. From here the
    // edit concerns only the dose, and the same edit serves both refusals and the final accepted
    // save.
    edit.dose = 9.0;
    edit.geometryEdited = false;
    const std::string before = dump(database);
    struct Refusal {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
        QString text;
    };
    // Shapes still being persisted do not resolve to their rows (the
    // document's cells stay Synced, so the first check lets them through).
    const Refusal refusals[] = {
        {"ingest state 7", [&] { tab.setGdsRefreshState("task", true); }, [&] { tab.setGdsIngestState("task", 0); },
         "同一数据库的画布正在编辑或加载，请先完成当前操作。"},
        {"shapes being persisted", [&] { tab.setAllShapesSyncState(ShapeSyncState::Persisting); },
         [&] { tab.setAllShapesSyncState(ShapeSyncState::Synced); }, "图形尚未入库或有未保存修改"},
    };
    // Each case is undone before the next, so a refusal can come only from its own condition. The
    // exact message shows which check refused, and the dump shows that the row written before the
    // tab was asked has been rolled back.
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        r.arrange();
        EXPECT_FALSE(saveRows(tab));
        EXPECT_EQ(error, r.text);
        EXPECT_EQ(dump(database), before);
        r.undo();
    }
    // The same edit is still valid here, since the refused saves left the stored row equal to its
    // baseline.
    ASSERT_TRUE(saveRows(tab)) << error.toStdString() << " (accepted again once both are undone)";
}

// The preview tab of a GDS file: start ingest (1), waiting (2), ingesting (3,
// every shape Persisting), the publication (snapshot, source rebound to the
// published database, its document bound), re-ingest (5).
TEST(ShapeDrawDialogPreviewIngest, StatesOneToFiveWithThePublishedDocument) {
    tabtest::app();
    tvtest::DataRoot root;
    const fs::path gds = root.path() / "chip.gds";
    // Two separate squares of side 4000 on layers 1 and 2, with a gap of 2000 between them, so the
    // preview has more than one shape and more than one layer.
    tvtest::writeGdsFile(gds, tvtest::GdsTestWriter()
                                  .beginStructure("TOP")
                                  .boundary(1, 0, {{0, 0}, {4000, 0}, {4000, 4000}, {0, 4000}})
                                  .boundary(2, 0, {{6000, 0}, {10000, 0}, {10000, 4000}, {6000, 4000}})
                                  .endStructure()
                                  .finish());
    const std::unique_ptr<GDSReader> reader = GDSReader::create(gds.wstring().c_str(), nullptr, {});
    const DisplayDocument preview = reader->buildPreviewDocument("TOP", ShapeSyncState::PreviewOnly);
    DBIndexEntry e;
    e.sourceKind = "gds";
    e.sourcePath = gds.string();
    e.sourceCellName = "TOP";
    // The database and table names are empty because nothing has been published yet; rebindSource
    // supplies the name later.
    ShapeDrawDialog tab(e, nullptr, "", "", 0, nullptr);
    tab.resize(400, 300);
    tab.show();
    PanelStandIn panel(tab);
    tab.openDocumentPreview(preview);
    ASSERT_TRUE(tabtest::spinUntil([&] { return panel.finished(); }));
    ASSERT_TRUE(panel.failures.empty()) << panel.lastFailure();
    // The button is looked up by its Qt object name, so renaming it in the tab makes this lookup
    // return null.
    QPushButton* button = tab.findChild<QPushButton*>("gdsIngestActionButton");
    ASSERT_NE(button, nullptr);

    QSignalSpy start(&tab, &ShapeDrawDialog::gdsStartIngestRequested);
    tab.setGdsIngestState("task-1", 1);
    EXPECT_TRUE(button->isEnabled());
    button->click();
    // The second click arrives while the first request is still pending and must not send another,
    // hence the count of one.
    button->click();
    EXPECT_EQ(start.count(), 1);
    EXPECT_TRUE(tab.isIngestRequestPending());
    // Moving to the waiting state is what ends the pending request; the button then stays
    // disabled.
    tab.setGdsIngestState("task-1", 2);
    EXPECT_FALSE(tab.isIngestRequestPending());
    EXPECT_FALSE(button->isEnabled());
    tab.setGdsIngestState("task-1", 3);
    // The state number and the shapes' sync state are set by separate calls, and the panel's role
    // here includes making both.
    tab.setAllShapesSyncState(ShapeSyncState::Persisting);
    for (const auto& [id, shape] : tab.displayDocument().shapeMap()) {
        EXPECT_EQ(shape.syncState, ShapeSyncState::Persisting) << id;
    }
    EXPECT_TRUE(tab.isGdsIngestPending());

    // The publication, on the panel's side.
    const tvtest::PublishedGds published = tvtest::publishGds(gds, "TOP");
    ASSERT_TRUE(published.published()) << published.state.resultText;
    SidecarProjection projection = loadSidecarProjection(published.database.string(), [] { return false; });
    ASSERT_TRUE(projection.ok) << projection.message;
    // Copied from the preview's entry with only Name changed, so the source still points to the
    // GDS file.
    DBIndexEntry publishedEntry = e;
    publishedEntry.Name = published.name;
    // The sidecar's projection carries no geometry, which an install cannot
    // draw; the panel hands over the tab's shapes, now persisted.
    const DisplayDocument persisted = copyDocumentWithSyncState(preview, ShapeSyncState::Synced);
    // The projection serves as the check on the substitute document: both must hold the same
    // number of shapes.
    ASSERT_EQ(persisted.shapeCount(), projection.document.shapeCount());
    // The snapshot comes first because the bind below takes its document from it, and it may be
    // cleared only once the bind and the rebinding of the source are done.
    tab.setPublishedSnapshot("task-1", q(gds), publishedEntry, QString::fromStdString(published.name), "", persisted);
    ASSERT_TRUE(tab.canAcceptPublishedDocument());
    QString reason;
    // Starts as true so that the check after the bind proves bindDocument itself reported false.
    bool rollbackFailed = true;
    ASSERT_TRUE(tab.bindDocument(tab.publishedSnapshot()->document, &reason, &rollbackFailed)) << reason.toStdString();
    EXPECT_FALSE(rollbackFailed);
    tab.rebindSource(publishedEntry, QString::fromStdString(published.name), "");
    tab.clearPublishedSnapshot();
    tab.setReingestSourcePath(q(gds));
    tab.setGdsIngestState("task-1", 5);
    EXPECT_FALSE(tab.isGdsIngestPending());
    EXPECT_FALSE(tab.hasPublishedSnapshot());
    // The caption now offers to ingest again, and the button is enabled once more after being
    // disabled during the ingest.
    EXPECT_EQ(button->text(), "重新入库");
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(tab.displayDocument().shapeCount(), projection.document.shapeCount());
    for (const auto& [id, shape] : tab.displayDocument().shapeMap()) {
        EXPECT_EQ(shape.syncState, ShapeSyncState::Synced) << id;
    }
    EXPECT_TRUE(tab.persistentCanvasHost()->checkSelectionAvailable().ok);
    // The map's key is the display id that selection expects. Taking the first entry relies on the
    // document not being empty.
    const std::uint64_t first = tab.displayDocument().shapeMap().begin()->first;
    EXPECT_TRUE(tab.selectDisplayIds({first}, false));
}
