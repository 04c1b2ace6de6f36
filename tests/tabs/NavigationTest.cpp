// Finding a database row in a tab and showing Cells and placements.
#include <gtest/gtest.h>

#include <QColor>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ShapeDrawDialogProbe.h"
#include "TabsTestSupport.h"
#include "display/DocumentBounds.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "tabs/NavigationTargets.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

using P = ShapeDrawDialogProbe;
// Checks how a tab turns a database row or a Cell name into a selection, a zoomed view or a
// highlight, and when it refuses. The zoom box arithmetic is tested alone, then a shared fixture
// builds a persistent tab with unique, repeated and hidden rows, and a last test repeats the
// navigation on the legacy canvas. The fixture fills the tab's document first, installs matching
// shapes in the host, binds the two and only then hides a Cell. Tests that set a busy state put it
// back to 0 before going on, since navigation is refused while it lasts.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(NavigationZoomBox, MarginRuleAndSaturation) {
    struct Case {
        const char* name;
        CanvasPmBox shape;
        CanvasPmBox expected;
    };
    // The 20000000 pm side gives a margin of 4000000, a fifth of the longer side, while the small
    // square still gets 1000000. In the last case even the width, kMax - kMin - 20, does not fit
    // in 64 signed bits, so the result has to stop at the limits instead of wrapping.
    const Case cases[] = {
        {"10 nm square: 1 000 000 pm", {0, 0, 10000, 10000}, {-1000000, -1000000, 1010000, 1010000}},
        {"20e6 x 5e6: 4e6", {0, 0, 20000000, 5000000}, {-4000000, -4000000, 24000000, 9000000}},
        {"near the limits", {kMin + 10, kMin + 10, kMax - 10, kMax - 10}, {kMin, kMin, kMax, kMax}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(navigationZoomBox(c.shape.left, c.shape.bottom, c.shape.right, c.shape.top), c.expected) << c.name;
    }
}

// Builds a synced 1000 pm square whose lower left corner lies at (offset, offset). The row id goes
// into both dbRowId and the binding, and the display id doubles as the id of the single
// occurrence. Two calls with the same row but different ids therefore model one row shown twice.
DisplayShapeId dbShape(std::uint64_t id, std::int64_t row, const std::string& cell, std::int64_t offset) {
    DisplayShapeId shape;
    shape.displayId = id;
    shape.source = "db";
    shape.layer = 1;
    shape.cellName = cell;
    shape.instancePath = cell;
    shape.dbRowId = row;
    shape.binding.rowId = row;
    shape.binding.tableName = "chip_Layer_1";
    shape.occurrences.push_back({static_cast<std::int64_t>(id), cell, cell, 1, 0});
    shape.minX = shape.minY = offset;
    shape.maxX = shape.maxY = offset + 1000;
    shape.syncState = ShapeSyncState::Synced;
    return shape;
}

// A persistent tab over a "db" source whose document holds row 10 once
// (display id 3), row 20 twice (ids 5 and 6) and row 30 in the hidden Cell
// SUB (id 7), installed in the view.
class NavigationTab : public testing::Test {
protected:
    // Builds the same four shapes for either source kind, so that the document given to the host
    // and the one kept by the tab agree in display ids and geometry. The offsets 0, 2000, 4000 and
    // 6000 leave a gap of 1000 pm between neighbouring squares.
    static DisplayDocument fixtureDocument(const std::string& source) {
        DisplayDocument document("TOP");
        document.addCell("TOP", ShapeSyncState::Synced);
        document.addCell("SUB", ShapeSyncState::Synced);
        DisplayInstance placement;
        placement.id = 1;
        placement.parentCellName = "TOP";
        placement.targetCellName = "SUB";
        placement.syncState = ShapeSyncState::Synced;
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // be used in a function that returns a document.
        EXPECT_TRUE(document.addInstance(placement));
        const std::vector<DisplayShapeId> shapes = {dbShape(3, 10, "TOP", 0), dbShape(5, 20, "TOP", 2000),
                                                    dbShape(6, 20, "TOP", 4000), dbShape(7, 30, "SUB", 6000)};
        // Taken by value, since the list is const and each shape's source is replaced before it is
        // added.
        for (DisplayShapeId shape : shapes) {
            shape.source = source;
            EXPECT_TRUE(document.addShape(shape));
            DisplayShapeGeometry geometry;
            geometry.displayId = shape.displayId;
            geometry.shapeType = 2;
            geometry.primaryPart.kind = 3;
            geometry.primaryPart.closed = true;
            const std::int64_t o = shape.minX;
            // The four corners are listed once, and the closed flag stands in for repeating the
            // first point.
            geometry.primaryPart.outline = {{o, o}, {o + 1000, o}, {o + 1000, o + 1000}, {o, o + 1000}};
            EXPECT_TRUE(document.setShapeGeometry(geometry));
        }
        return document;
    }

    // Order matters here: the document is filled before its address is handed to the host, and the
    // host is activated before shapes are installed. A fatal failure in any step keeps the test
    // body from running on a half built tab.
    void SetUp() override {
        tabtest::app();
        const std::filesystem::path db = root.path() / "db" / "chip.db";
        tvtest::copySpatialiteTemplate(db);
        DBIndexEntry entry;
        entry.sourceKind = "db";
        entry.sourcePath = db.string();
        entry.Name = "chip";
        entry.baseName = "chip_Layer_1";
        tab = std::make_unique<ShapeDrawDialog>(entry, nullptr, "chip", "chip_Layer_1", 0, nullptr);
        // A reference into the tab, not a copy, because the host later keeps this address.
        DisplayDocument& document = P::document(*tab);
        document = fixtureDocument("db");
        tab->resize(400, 300);
        tab->show();
        host = tab->persistentCanvasHost();
        ASSERT_NE(host, nullptr);
        host->setDocumentActive(true);
        std::shared_ptr<const KLayoutSourceIdentityIndex> index;
        QString error;
        bool reload = false;
        // The view proves a "db" document's rows unique, which row 20 is not;
        // it is given the same shapes as an exposure document, then bound to
        // the real one.
        const DisplayDocument installable = fixtureDocument("edb");
        // Fills index from the installed copy. That index also fits the tab's document, as both
        // hold the display ids 3, 5, 6 and 7.
        ASSERT_TRUE(host->installDocument(installable, 1000, index, &error, &reload)) << error.toStdString();
        CanvasHostProbe::boundDocument(*host) = &document;
        host->hostSideRecord().identityIndex = index;
        host->hostSideRecord().identityAligned = true;
        ASSERT_TRUE(host->checkSelectionAvailable().ok) << host->checkSelectionAvailable().message.toStdString();
        // Hidden last, once the host is bound to the real document, so row 30 starts out in a Cell
        // that is not visible.
        ASSERT_TRUE(host->applyCellVisibility("SUB", false).ok);
    }

    std::vector<std::uint64_t> selected() const {
        std::vector<std::uint64_t> ids;
        for (const SelectedShapeRecord& r : tab->viewState().selectedShapesSnapshot()) ids.push_back(r.shape.displayId);
        return ids;
    }

    // Members are destroyed in reverse order, so the tab goes before the data root that holds its
    // database.
    tvtest::DataRoot root;
    std::unique_ptr<ShapeDrawDialog> tab;
    // Borrowed from the tab. The test that drops the host uses this pointer only before doing so.
    KLayoutPersistentCanvasHost* host = nullptr;
};

TEST_F(NavigationTab, LookupListsEveryOccurrenceByRowThenTable) {
    // Starts with a stale entry to show that the lookup replaces the list instead of appending to
    // it.
    std::vector<ShapeInstanceRow> rows{{"stale", 1, 1}};
    QString message;
    ASSERT_TRUE(tab->lookupShapeInstances(rows, message));
    std::vector<std::pair<std::int64_t, std::uint64_t>> got;
    for (const ShapeInstanceRow& r : rows) got.emplace_back(r.rowId, r.displayId);
    // Row 20 is listed once per display shape, and row 30 is listed although its Cell is hidden.
    // Visibility does not limit the lookup.
    EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::uint64_t>>{{10, 3}, {20, 5}, {20, 6}, {30, 7}}));
    EXPECT_EQ(rows.front().tableName, "chip_Layer_1");
}

TEST_F(NavigationTab, ShowsAUniqueRowAndRefusesEverythingElse) {
    const std::string table = "chip_Layer_1";
    struct Refusal {
        const char* name;
        ShapeNavigationTarget target;
        const char* message;
    };
    // Row 20 is shown by ids 5 and 6, so it gets the message about several instances; the others
    // get the one for a shape not found. The last case uses row 10, which exists, so only the
    // table name can make it fail.
    const Refusal refusals[] = {
        {"two occurrences", {table, 20}, "该 ID 对应多个实例，请先缩小范围。"},
        {"row id -1", {table, -1}, "当前画布中未找到该图形。"},
        {"table name with quotes", {"\"x\"\"; DROP TABLE t; --\"", 10}, "当前画布中未找到该图形。"},
    };
    for (const Refusal& r : refusals) {
        QString message;
        EXPECT_FALSE(tab->navigateToShape(r.target, message)) << r.name;
        EXPECT_EQ(message.toStdString(), r.message) << r.name;
        EXPECT_TRUE(selected().empty()) << r.name;
    }

    // Blockers come first.
    P::setIngestState(*tab, 7);
    QString message;
    EXPECT_FALSE(tab->navigateToShape({table, 10}, message));
    EXPECT_EQ(message.toStdString(), "请先结束当前编辑或加载操作。");
    P::setIngestState(*tab, 0);

    // Both flags start opposite to what the checks below expect, which shows that navigation
    // itself switches to selecting and releases the held Ctrl.
    tab->viewState().selectOrMagnifier = false;
    tab->viewState().ctrlHeld = true;
    message.clear();
    // Row 30 is unique but lies in the hidden Cell SUB, so success needs the Cell shown, the shape
    // selected and the view moved, all in one call.
    ASSERT_TRUE(tab->navigateToShape({table, 30}, message)) << message.toStdString();
    EXPECT_TRUE(message.isEmpty());
    EXPECT_TRUE(tab->viewState().selectOrMagnifier);
    EXPECT_FALSE(tab->viewState().ctrlHeld);
    EXPECT_TRUE(tab->displayDocument().isCellVisible("SUB")) << "hidden Cell made visible";
    EXPECT_EQ(selected(), std::vector<std::uint64_t>{7});
    const CanvasPmBox view = host->viewBoxPm();
    // The square of id 7 runs from 6000 to 7000 pm in both directions. The upper limit on the
    // width catches a view that merely contains the shape because it was never zoomed in.
    const CanvasPmBox wanted = navigationZoomBox(6000, 6000, 7000, 7000);
    EXPECT_LE(view.left, wanted.left + 1000);
    EXPECT_GE(view.right, wanted.right - 1000);
    EXPECT_LT(view.right - view.left, 10 * (wanted.right - wanted.left)) << "zoomed to the shape";
}

TEST_F(NavigationTab, UnsyncedItemsAndMissingDatabaseRefuse) {
    DisplayShapeId pending = dbShape(9, 40, "TOP", 8000);
    pending.syncState = ShapeSyncState::PreviewOnly;
    ASSERT_TRUE(P::document(*tab).addShape(pending));
    QString message;
    // Row 10 is itself synced and unique, so a refusal here is caused by the other, pending shape.
    // The check applies only when the document counts PreviewOnly as unsynced.
    if (tab->displayDocument().hasUnsyncedItems()) {
        EXPECT_FALSE(tab->navigateToShape({"chip_Layer_1", 10}, message));
        EXPECT_EQ(message.toStdString(), "请先结束当前编辑或加载操作。");
    }

    // This entry has no source path and is not of kind "db", so the lookup has no database to list
    // rows from and must fail with a message.
    DBIndexEntry none;
    none.sourceKind = "edb";
    ShapeDrawDialog noDb(none, nullptr, "chip", "t", 0, nullptr);
    std::vector<ShapeInstanceRow> rows;
    EXPECT_FALSE(noDb.lookupShapeInstances(rows, message));
    EXPECT_EQ(message.toStdString(), "请先打开已入库的图形。");
}

TEST_F(NavigationTab, CellVisibilityUpdatesTheFirstProjectionEntry) {
    NativeLayoutSummary projection;
    // SUB appears twice and TOP comes last, so a change to TOP must land at index 2 and a change
    // to SUB at index 0 only.
    projection.cells = {{1, "SUB", false, true}, {2, "SUB", false, true}, {3, "TOP", true, true}};
    tab->setCellProjection(projection);
    const CanvasCommandResult hidden = tab->setCellVisible("TOP", false);
    ASSERT_TRUE(hidden.ok) << hidden.message.toStdString();
    EXPECT_FALSE(tab->cellProjection()->cells[2].present);
    ASSERT_TRUE(tab->setCellVisible("TOP", true).ok);
    EXPECT_TRUE(tab->cellProjection()->cells[2].present);
    EXPECT_TRUE(tab->setCellVisible("SUB", true).ok);
    EXPECT_TRUE(tab->cellProjection()->cells[0].present);
    ASSERT_TRUE(tab->setCellVisible("SUB", false).ok);
    EXPECT_FALSE(tab->cellProjection()->cells[0].present);
    EXPECT_TRUE(tab->cellProjection()->cells[1].present) << "only the first entry of the name";
    EXPECT_FALSE(tab->displayDocument().isCellVisible("SUB"));

    // A name missing from the record still reaches the canvas.
    const CanvasCommandResult unknown = tab->setCellVisible("NOPE", true);
    // The tab's answer is compared with the host's own answer for the same name, so the test does
    // not depend on the wording.
    EXPECT_EQ(unknown.message, host->applyCellVisibility("NOPE", true).message);

    // An empty target is accepted on a persistent tab, whereas the legacy tab below refuses it.
    EXPECT_TRUE(tab->navigateToCell({}));
    P::setIngestState(*tab, 7);
    EXPECT_FALSE(tab->navigateToCell({true, "TOP", std::nullopt}));
    P::setIngestState(*tab, 0);

    // Without a host the tab has to answer by itself: code 1 with a fixed text for visibility, and
    // false for navigation even though TOP exists.
    P::dropHost(*tab);
    const CanvasCommandResult noHost = tab->setCellVisible("TOP", true);
    EXPECT_EQ(noHost.code, 1);
    EXPECT_EQ(noHost.message.toStdString(), "CellVisibility is disabled in P2 persistent readonly mode");
    EXPECT_FALSE(tab->navigateToCell({true, "TOP", std::nullopt}));
}

// Runs Cell navigation on the legacy canvas, where the result is a highlight box instead of a host
// view. Expected boxes come from the bounds functions, so the test checks that navigation picks
// the right one of the two: the Cell's own bounds without a placement, the placed bounds with one.
TEST(LegacyNavigation, HighlightsCellAndInstanceBoundsAndNeverFindsAShape) {
    tabtest::app();
    tvtest::DataRoot root;
    const std::filesystem::path db = root.path() / "db" / "chip.db";
    tvtest::copySpatialiteTemplate(db);
    DBIndexEntry entry;
    entry.sourceKind = "db";
    entry.sourcePath = db.string();
    ShapeDrawDialog tab(entry, nullptr, "chip", "chip_Layer_1", 1, nullptr);
    DisplayDocument& document = P::document(tab);
    // Replaces the whole document in place, so the reference taken above stays valid.
    document = DisplayDocument("TOP");
    document.addCell("TOP", ShapeSyncState::Synced);
    document.addCell("SUB", ShapeSyncState::Synced);
    ASSERT_TRUE(document.addShape(dbShape(3, 10, "SUB", 0)));
    DisplayInstance placement;
    placement.parentCellName = "TOP";
    placement.targetCellName = "SUB";
    // The shift is what tells the two boxes apart: the shape at 0 to 1000 in SUB lies at 5000 to
    // 6000 once placed. With no shift both highlights would be equal.
    placement.dxPm = 5000;
    placement.id = 1;
    placement.syncState = ShapeSyncState::Synced;
    const std::uint64_t instanceId = placement.id;
    ASSERT_TRUE(document.addInstance(placement));

    DocumentBounds cellBox;
    ASSERT_TRUE(computeCellBounds(document, "SUB", cellBox));
    ASSERT_TRUE(tab.navigateToCell({true, "SUB", std::nullopt}));
    EXPECT_EQ(tab.viewState().highlightBox, (CanvasPmBox{cellBox.minX, cellBox.minY, cellBox.maxX, cellBox.maxY}));
    EXPECT_TRUE(tab.viewState().highlightVisible);

    DocumentBounds instanceBox;
    ASSERT_TRUE(computeInstanceBounds(document, instanceId, instanceBox));
    // Passing the placement along with the Cell name switches the highlight from the Cell's bounds
    // to those of this instance.
    ASSERT_TRUE(tab.navigateToCell({true, "SUB", placement}));
    EXPECT_EQ(tab.viewState().highlightBox,
              (CanvasPmBox{instanceBox.minX, instanceBox.minY, instanceBox.maxX, instanceBox.maxY}));
    EXPECT_EQ(instanceBox.minX, cellBox.minX + 5000);

    // An unknown Cell, an empty target and a busy state are each refused. SUB was found before, so
    // the last refusal is due to the state.
    EXPECT_FALSE(tab.navigateToCell({true, "MISSING", std::nullopt}));
    EXPECT_FALSE(tab.navigateToCell({}));
    P::setIngestState(tab, 7);
    EXPECT_FALSE(tab.navigateToCell({true, "SUB", std::nullopt}));
    P::setIngestState(tab, 0);

    QString message;
    // Row 10 is in the document exactly once, yet the legacy canvas still reports it as not found.
    EXPECT_FALSE(tab.navigateToShape({"chip_Layer_1", 10}, message));
    EXPECT_EQ(message.toStdString(), "当前画布中未找到该图形。");
    const CanvasCommandResult cell = tab.setCellVisible("SUB", false);
    // Code 2 sets this apart from the code 1 that a persistent tab returns when it has no host.
    EXPECT_EQ(cell.code, 2);
    EXPECT_EQ(cell.message.toStdString(), "typed P2 capability rejection only applies to persistent readonly mode");

    tab.setEdbFieldOutlinesVisible(true);
    EXPECT_TRUE(tab.edbFieldOutlinesVisible());
}

}  // namespace
