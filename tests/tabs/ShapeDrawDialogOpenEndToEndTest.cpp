// Opening tabs end to end on the offscreen platform, the way the database
// manager panel opens them: tables, cut results and a published real GDS
// file to persistentOpenReady; the prepared and preview entries; bad sources;
// the first viewport; and every way applying a result fails after the canvas
// step, each with its text and whether the host was shut down.
#include <gtest/gtest.h>

#include <QEvent>
#include <QImage>
#include <QPointer>
#include <QSignalSpy>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "GDS/GDSReader.h"
#include "GDS/KLayoutStableSourceLease.h"
#include "GdsTestWriter.h"
#include "PublishedGdsTab.h"
#include "ShapeDrawDialogProbe.h"
#include "TabOpenFixtures.h"
#include "TabsTestSupport.h"
#include "TestSupport.h"
#include "canvas/KLayoutPreparedDisplay.h"
#include "exposure/EdbViewerDocument.h"
#include "exposure/ExposureDatabaseWriter.h"
#include "exposure_view/EdbViewerOpen.h"
#include "platform/klayout/view/CellView.h"
#include "platform/klayout/view/FaultSwitch.h"
#include "publish/PublishedGds.h"
#include "sidecar/SidecarFixture.h"
#include "sidecar/SidecarReader.h"
#include "tabs/ShapeDialogOpenCoordinator.h"
#include "tabs/ShapeDrawDialog.h"
#include "utils/BackgroundPool.h"

namespace {

namespace fs = std::filesystem;
using tabtest::PanelStandIn;

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

// Table before database, as most tabs here name a table.
DBIndexEntry entry(const std::string& kind, const std::string& path, const std::string& table = "",
                   const std::string& database = "", const std::string& cell = "TOP") {
    // Kind, path and cell pass straight through, while table and database change places for the
    // descriptor. Both are strings, so a swapped pair at a call site still compiles and merely
    // names the wrong source.
    return tabtest::descriptor(kind, path, database, table, cell);
}

// Builds a tab without layer styles or a parent, gives it a size and shows it, because the
// readiness checks wait for a frame that is really painted. The application must exist before any
// widget is constructed, hence the call to app() ahead of the dialog.
std::unique_ptr<ShapeDrawDialog> shownTab(const DBIndexEntry& e, const QString& database = "chip",
                                          const QString& table = "chip_Layer_1") {
    tabtest::app();
    auto tab = std::make_unique<ShapeDrawDialog>(e, nullptr, database, table, 0, nullptr);
    tab->resize(400, 300);
    tab->show();
    return tab;
}

// Joins the eight readiness flags into one answer for tests that expect a complete open. Tests
// about a partial open read the single flags instead, since a false result here does not tell
// which step is open.
bool allEight(const PersistentOpenReadiness& r) {
    return r.resultReceived && r.canvasOpened && r.documentApplied && r.selectionAvailable && r.dataValidated &&
           r.layerStylesRestored && r.firstFramePresented && r.readyEmitted;
}

// Opens through the coordinator and waits for ready or a failure, then lets
// the queued first-viewport steps run.
void openAndWait(ShapeDrawDialog& tab, PanelStandIn& panel) {
    tab.startPersistentOpen(&panel.reporter);
    // A fatal assertion leaves only this helper, not the test that called it. That is why the
    // callers look at the panel's failures themselves right after the call.
    ASSERT_TRUE(tabtest::spinUntil([&] { return panel.finished(); }, 60000)) << "no answer";
    // The condition never holds, so this simply runs the event loop for 150 ms. Its false result
    // is expected and dropped; the same idiom serves as a plain pause throughout these tests.
    tabtest::spinUntil([] { return false; }, 150);
}

// Two squares and a triangle, one shape on each of the layers 1, 2 and 3, all directly in TOP.
// Tests lean on exactly this content: a preview of it counts 3 shapes, and a style for layer 7
// finds no such layer.
std::string threeLayerGds() {
    return tvtest::GdsTestWriter()
        .beginStructure("TOP")
        .boundary(1, 0, {{0, 0}, {4000, 0}, {4000, 4000}, {0, 4000}})
        .boundary(2, 0, {{6000, 0}, {10000, 0}, {10000, 4000}, {6000, 4000}})
        .boundary(3, 0, {{0, 6000}, {10000, 6000}, {5000, 10000}})
        .endStructure()
        .finish();
}

// The tab's source read and applied on the GUI thread, in one call: the
// queued first-viewport steps are still to come when it returns.
void readAndApplyHere(ShapeDrawDialog& tab) {
    // The request comes from the tab itself, so the signature carried by the result matches what
    // the tab compares it with. No prepared display is handed over, and reading as well as
    // applying block the calling thread.
    KLayoutDisplaySourceRequest request = tab.buildDisplaySourceRequest();
    request.retainSourceLease = true;
    tab.applyDisplaySourceResult(buildKLayoutDisplaySource(request), 0, nullptr);
}

}  // namespace

// 1: tables and a cut result, each to ready once, its rows on the canvas.
TEST(ShapeDrawDialogOpenEndToEnd, TablesAndCutResultsOpenToReadyOnce) {
    tvtest::DataRoot root;
    tvtest::TempDir dir;
    const fs::path graph = dir / "chip.db";
    tvtest::writeGraphDatabase(graph, tvtest::flatLayout(40));  // 20 squares on layer 1
    const fs::path cut = tabtest::writeCutResult(dir.path(), 12);
    struct Case {
        const char* kind;
        fs::path database;
        const char* table;
        std::size_t rows;
    };
    const Case cases[] = {{"db", graph, "chip_Layer_1", 20}, {"cut_result", cut, "chip_Layer_1_cut", 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // The same table name goes into the index entry and into the dialog, so both agree on
        // which rows are meant. For the graph database that is layer 1 only: 20 of the 40 squares
        // written.
        auto tab = shownTab(entry(c.kind, c.database.string(), c.table), "chip", c.table);
        PanelStandIn panel(*tab);
        openAndWait(*tab, panel);
        // Stops this test at the first failed open, with the panel's text in the log; the checks
        // below would otherwise only repeat that nothing was opened.
        ASSERT_TRUE(panel.failures.empty()) << panel.lastFailure();
        EXPECT_EQ(panel.count("changed"), 1);
        EXPECT_EQ(panel.count("ready"), 1);
        // Positions are compared, not only counts. If the document signal never came, find returns
        // the end, which is not before ready, and the comparison fails as well.
        const auto changed = std::find(panel.order.begin(), panel.order.end(), "changed");
        const auto ready = std::find(panel.order.begin(), panel.order.end(), "ready");
        EXPECT_LT(changed, ready) << "the document first, then ready";
        EXPECT_EQ(tab->displayDocument().shapeCount(), c.rows);
        EXPECT_TRUE(allEight(tab->openReadiness()));
        EXPECT_FALSE(panel.progress.empty());
        panel.expectProgressNeverGoesBack();
        // The asynchronous road reports 100 only when ready came within the
        // apply; the first frame usually comes after it.
        EXPECT_LE(panel.reporter.percents.size(), 1u);
        for (double percent : panel.reporter.percents) EXPECT_EQ(percent, 100.0);
        EXPECT_TRUE(tab->persistentCanvasHost()->checkSelectionAvailable().ok);
    }
}

// A table of a GDS import holds doses on the GDS scale (property 1.5 reads as
// 150): its "db" canvas accepts them as the cutting of that table does. The
// same doses in a database that is no GDS import stay refused.
TEST(ShapeDrawDialogOpenEndToEnd, GdsScaleDosesOpenOnlyFromAGdsImport) {
    tvtest::DataRoot root;
    struct Case {
        const char* name;
        const char* sql;  // applied to the written database
        bool ready;
    };
    const Case cases[] = {
        {"GDS import", "", true},
        {"no GDS source table", "DROP TABLE GDSShapeSources;", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tvtest::TempDir dir;
        const fs::path graph = dir / "chip.db";
        // Two databases are written alike, four squares each with a dose of 150. The single
        // difference between the cases is the statement run next, so the outcome can depend on
        // nothing but the table that statement drops.
        tvtest::writeGraphDatabase(graph, tvtest::flatLayout(4, 150.0));
        // An empty statement means the database stays as written. The connection is a temporary
        // that ends with this line, before the tab opens the same file.
        if (*c.sql != '\0') tvtest::SqliteTestConnection(graph).exec(c.sql);
        auto tab = shownTab(entry("db", graph.string(), "chip_Layer_1"), "chip", "chip_Layer_1");
        PanelStandIn panel(*tab);
        openAndWait(*tab, panel);
        EXPECT_EQ(panel.count("ready"), c.ready ? 1 : 0);
        if (c.ready) {
            EXPECT_TRUE(panel.failures.empty()) << panel.lastFailure();
            // Guards the line below, which dereferences the first element of the map and would be
            // undefined on an empty one.
            ASSERT_FALSE(tab->displayDocument().shapeMap().empty());
            EXPECT_EQ(tab->displayDocument().shapeMap().begin()->second.dose, 150.0);
        } else {
            ASSERT_EQ(panel.failures.size(), 1u);
            // The refusal comes from the validation step, the same text that a changed edit state
            // or missing cutting rows produce in the test of the validation further down.
            EXPECT_EQ(panel.failures[0], "加载失败：校验编辑与切割数据：业务映射不完整或状态不同步。");
        }
    }
}

// 1: a grab of the host after ready, against the stored picture. Run with
// TV_UPDATE_REFERENCE_IMAGES set to write it anew. Tolerance: at most 0.5 %
// of the pixels may differ by more than 24 in a channel (anti-aliasing of
// the offscreen platform's fonts and edges).
TEST(ShapeDrawDialogOpenEndToEnd, ReadyCanvasMatchesTheReferencePicture) {
    tvtest::DataRoot root;
    tvtest::TempDir dir;
    tvtest::GraphLayout layout;
    tvtest::GraphCell top;
    top.name = "TOP";
    const std::vector<std::pair<std::int32_t, std::vector<ShapePoint>>> squares = {
        {1, {{0, 0}, {40000, 0}, {40000, 40000}, {0, 40000}}},
        {2, {{60000, 0}, {100000, 0}, {100000, 40000}, {60000, 40000}}},
        {3, {{0, 60000}, {100000, 60000}, {100000, 100000}, {0, 100000}}},
        {1, {{45000, 45000}, {55000, 45000}, {55000, 55000}, {45000, 55000}}},
    };
    for (const auto& [layer, ring] : squares) {
        tvtest::GraphPolygon polygon;
        polygon.layer = layer;
        polygon.ring = ring;
        top.polygons.push_back(polygon);
    }
    layout.cells = {top};
    tvtest::writeGraphDatabase(dir / "chip.db", layout);
    auto tab = shownTab(entry("db", (dir / "chip.db").string(), "chip_Layer_1"));
    // The fixed size replaces the 400 by 300 of the helper. The size of the grab follows from it,
    // and the stored picture can only be compared with a grab of equal size.
    tab->setFixedSize(240, 180);
    PanelStandIn panel(*tab);
    openAndWait(*tab, panel);
    ASSERT_TRUE(panel.failures.empty()) << panel.lastFailure();
    ASSERT_EQ(panel.count("ready"), 1);
    // A further 300 ms of events after ready, so that repaints still queued are done before the
    // picture is taken.
    tabtest::spinUntil([] { return false; }, 300);
    // Both pictures are brought to the same 32-bit format, so the comparison below works on like
    // channel values whatever format the grab or the PNG decoder delivers.
    const QImage image = tab->persistentCanvasHost()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(image.isNull());

    const fs::path reference = fs::path(TV_TABS_TEST_SOURCE_DIR) / "reference" / "open_db_ready.png";
    // With the variable set the picture is written first and the test then goes on as usual: it
    // reads back the file just saved. PNG is lossless, so that run compares the grab with itself,
    // yet the count of colours is still checked.
    if (std::getenv("TV_UPDATE_REFERENCE_IMAGES")) {
        fs::create_directories(reference.parent_path());
        ASSERT_TRUE(image.save(q(reference), "PNG"));
    }
    // A missing or unreadable reference gives a null image, and converting it leaves it null, so
    // the assertion below reports the path instead of comparing garbage.
    const QImage expected = QImage(q(reference)).convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(expected.isNull()) << reference;
    // Has to stand before the loop, which walks the size of the grab and reads the reference at
    // the same coordinates.
    ASSERT_EQ(image.size(), expected.size());
    int differing = 0;
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb a = image.pixel(x, y);
            const QRgb b = expected.pixel(x, y);
            colours.insert(a);
            // One channel over the limit is enough to count a pixel, and it counts once. A red of
            // 100 against 124 still passes, 100 against 125 does not. Alpha is left out of the
            // comparison.
            if (std::abs(qRed(a) - qRed(b)) > 24 || std::abs(qGreen(a) - qGreen(b)) > 24 ||
                std::abs(qBlue(a) - qBlue(b)) > 24) {
                ++differing;
            }
        }
    }
    // Integer division by 200 gives the half percent: a grab of 200 by 150 pixels has 30000 of
    // them and may differ in 150.
    EXPECT_LE(differing, image.width() * image.height() / 200) << "pixels off the reference";
    // Protects against a picture and a reference that agree because both are blank; one flat
    // colour would give a set of size 1.
    EXPECT_GE(colours.size(), 3u) << "background and at least two layer colours drawn";
}

// 1: a real GDS file published by the import, opened as a "gds" tab on its
// database: the file shows, then the sidecar's projection, then ready.
TEST(ShapeDrawDialogOpenEndToEnd, PublishedRealGdsOpensToReady) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::DataRoot root;
    const fs::path file = tvtest::realTestDataDir() / "gds" / "t166_au.gds";
    const tvtest::PublishedGds published = tvtest::publishGds(file);
    ASSERT_TRUE(published.published()) << published.state.resultText;
    // The sidecar is read a second time here, past the tab, to get the expected shape count. A
    // fixed number would tie the test to the contents of one file.
    SidecarProjection projection = loadSidecarProjection(published.database.string(), [] { return false; });
    ASSERT_TRUE(projection.ok) << projection.message;

    // A GDS tab names no table: it is found by file, database and root cell. Name and root are
    // taken from the publication, as the import decides both.
    auto tab = shownTab(entry("gds", file.string(), "", published.name, published.root),
                        QString::fromStdString(published.name), "");
    PanelStandIn panel(*tab);
    openAndWait(*tab, panel);
    ASSERT_TRUE(panel.failures.empty()) << panel.lastFailure();
    EXPECT_EQ(panel.count("ready"), 1);
    EXPECT_EQ(tab->displayDocument().shapeCount(), projection.document.shapeCount());
    EXPECT_TRUE(allEight(tab->openReadiness()));
    panel.expectProgressNeverGoesBack();
    EXPECT_TRUE(tab->persistentCanvasHost()->hostSideRecord().identityAligned);
    EXPECT_EQ(tab->persistentCanvasHost()->view()->cellviews(), 1u) << "the projection kept the loaded file";
}

// The GDS file of a published layout is read on a worker: the stage of its
// load shows how far the read got, rising to 100, not one standing value.
TEST(ShapeDrawDialogOpenEndToEnd, TheLoadOfAPublishedGdsShowsHowFarTheReadGot) {
    tvtest::DataRoot root;
    tvtest::TempDir dir;
    tvtest::GdsTestWriter w;
    w.beginStructure("TOP");
    // Squares 10 units wide at a step of 20, so neighbours never touch: number 0 covers x 0 to 10
    // on layer 1, number 1 covers 20 to 30 on layer 2, the last one 79980 to 79990. The sheer
    // number makes the file long enough for the read to report in between.
    for (int i = 0; i < 4000; ++i) w.boundary(1 + i % 2, 0, {{i * 20, 0}, {i * 20 + 10, 0}, {i * 20 + 10, 10}, {i * 20, 10}});
    const fs::path gds = dir / "many.gds";
    // The structure opened before the loop is closed here; the writer carries its state from call
    // to call.
    tvtest::writeGdsFile(gds, w.endStructure().finish());
    const tvtest::PublishedGds published = tvtest::publishGds(gds, "TOP");
    ASSERT_TRUE(published.published()) << published.state.resultText;

    auto tab = shownTab(entry("gds", gds.string(), "", published.name, "TOP"), QString::fromStdString(published.name), "");
    PanelStandIn panel(*tab);
    openAndWait(*tab, panel);
    ASSERT_TRUE(panel.failures.empty()) << panel.lastFailure();
    EXPECT_EQ(panel.count("ready"), 1);
    panel.expectProgressNeverGoesBack();
    // A set, since the same percentage may be reported repeatedly. A stage that only jumped from 0
    // to 100 would leave two entries and miss the four demanded below.
    std::set<int> loading;
    for (const auto& p : panel.progress) {
        // Only this one stage counts, and only entries with a real percentage. The other stages
        // have their own progress and would fill the set without saying anything about the read.
        if (p.text == QStringLiteral("正在加载 GDS") && p.determinate) loading.insert(p.percent);
    }
    EXPECT_GE(loading.size(), 4u) << "percentages of the load";
    EXPECT_TRUE(loading.count(100)) << "the read ends at 100";
}

// 4: the entries that take a prepared result.
TEST(ShapeDrawDialogOpenEndToEnd, PreparedAndPreviewEntriesShowTheirDocument) {
    tvtest::DataRoot root;
    tvtest::TempDir dir;
    {  // openPreparedPreview: a display built off the tab, installed at 1000 pm.
        // The test never writes none.db, so whatever the tab shows can only stem from the document
        // and display handed to it.
        auto tab = shownTab(entry("db", (dir / "none.db").string(), "chip_Layer_1"));
        const DisplayDocument document = tabtest::squaresDocument("TOP", {1, 2, 3});
        QString error;
        // The identity index is built from the very document that is passed on, and the same
        // document goes to the tab below. Display and document therefore speak of the same shape
        // ids, which the selection of id 2 at the end relies on.
        auto prepared = prepareKLayoutDisplay(document, 1000,
                                              std::make_shared<const KLayoutSourceIdentityIndex>(document),
                                              [] { return false; }, [](const QString&) {}, error);
        ASSERT_NE(prepared, nullptr) << error.toStdString();
        PanelStandIn panel(*tab);
        tab->openPreparedPreview(document, prepared);
        ASSERT_TRUE(tabtest::spinUntil([&] { return panel.finished(); }));
        ASSERT_TRUE(panel.failures.empty()) << panel.lastFailure();
        EXPECT_EQ(tab->displayDocument().shapeCount(), 3u);
        // The unit of 1000 pm given at the preparation must be the one the canvas works with after
        // the install.
        EXPECT_TRUE(tab->persistentCanvasHost()->layoutDbuMatches(1000));
        EXPECT_TRUE(tab->selectDisplayIds({2}, false));
    }
    {  // openDocumentPreview: the GDS file loaded into the view, the preview bound.
        const fs::path gds = dir / "preview.gds";
        tvtest::writeGdsFile(gds, threeLayerGds());
        const std::unique_ptr<GDSReader> reader = GDSReader::create(gds.wstring().c_str(), nullptr, {});
        // The preview is read from the same file that the tab will load, under the same cell. Only
        // then can each shape of the document be matched with one in the view and the identities
        // come out aligned.
        const DisplayDocument preview = reader->buildPreviewDocument("TOP", ShapeSyncState::PreviewOnly);
        auto tab = shownTab(entry("gds", gds.string()), "", "");
        PanelStandIn panel(*tab);
        tab->openDocumentPreview(preview);
        ASSERT_TRUE(tabtest::spinUntil([&] { return panel.finished(); }));
        ASSERT_TRUE(panel.failures.empty()) << panel.lastFailure();
        EXPECT_EQ(tab->displayDocument().shapeCount(), 3u);
        // One cell view proves the file was loaded once, and that binding the preview put no
        // second layout beside it.
        EXPECT_EQ(tab->persistentCanvasHost()->view()->cellviews(), 1u);
        EXPECT_TRUE(tab->persistentCanvasHost()->hostSideRecord().identityAligned);
    }
}

// Bad sources: a text starting "加载失败：", nothing shown, the tab closes.
TEST(ShapeDrawDialogOpenEndToEnd, BadSourcesFailAndLeaveNothingHalfShown) {
    tvtest::DataRoot root;
    tvtest::TempDir dir;
    tvtest::writeGraphDatabase(dir / "chip.db", tvtest::flatLayout(4));
    const fs::path gds = dir / "chip.gds";
    tvtest::writeGdsFile(gds, threeLayerGds());
    struct Case {
        const char* name;
        DBIndexEntry e;
        QString database;
    };
    // Each row breaks another link: a database file that was never written, a table name missing
    // from a good database, and a good GDS file whose named database does not exist in the fresh
    // data root.
    const Case cases[] = {
        {"missing file", entry("db", (dir / "missing.db").string(), "chip_Layer_1"), "chip"},
        {"unknown table", entry("db", (dir / "chip.db").string(), "no_such_table"), "chip"},
        {"gds database without sidecar", entry("gds", gds.string(), "", "absent", "TOP"), "absent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto tab = shownTab(c.e, c.database, QString::fromStdString(c.e.tableName));
        PanelStandIn panel(*tab);
        openAndWait(*tab, panel);
        // Exactly one failure, not at least one: a source that fails in the worker must not be
        // reported again by a later step of the same open.
        ASSERT_EQ(panel.failures.size(), 1u);
        EXPECT_TRUE(panel.failures[0].startsWith(QStringLiteral("加载失败："))) << panel.lastFailure();
        EXPECT_EQ(panel.count("ready"), 0);
        EXPECT_EQ(panel.count("changed"), 0);
        EXPECT_EQ(tab->displayDocument().shapeCount(), 0u);
        EXPECT_FALSE(tab->openReadiness().documentApplied);
        // The pointer turns null once the QObject is destroyed, so it shows that the tab really
        // went away after a failed open.
        QPointer<ShapeDrawDialog> alive(tab.get());
        tab.reset();
        EXPECT_TRUE(alive.isNull());
        // Events left over from the failed open get their turn now that the tab is gone; a
        // callback still holding the tab would run into it here and not in the next case.
        tabtest::spinUntil([] { return false; }, 50);
    }
}

// The first viewport: a refused zoom fails the open; a tab gone before the
// queued step is no fault; the repaint step sends the host event 77.
TEST(ShapeDrawDialogOpenEndToEnd, FirstViewportSteps) {
    tvtest::DataRoot root;
    tvtest::TempDir dir;
    tvtest::writeGraphDatabase(dir / "chip.db", tvtest::flatLayout(6));
    const DBIndexEntry e = entry("db", (dir / "chip.db").string(), "chip_Layer_1");
    {
        auto tab = shownTab(e);
        PanelStandIn panel(*tab);
        // Applying directly instead of through the coordinator gives the test the moment between a
        // finished apply and its queued steps, which the next lines use to disturb the first
        // viewport.
        readAndApplyHere(*tab);
        ASSERT_TRUE(panel.failures.empty()) << panel.lastFailure();
        tab->persistentCanvasHost()->setDocumentActive(false);  // every zoom is refused now
        // The outcome of the wait is not looked at here: after a timeout the assertion on the
        // number of failures reports the same thing.
        tabtest::spinUntil([&] { return !panel.failures.empty(); }, 2000);
        ASSERT_EQ(panel.failures.size(), 1u);
        EXPECT_EQ(panel.failures[0], "加载失败：准备显示：画布拒绝首次视口。");
    }
    {
        auto tab = shownTab(e);
        readAndApplyHere(*tab);
        EXPECT_TRUE(tab->openReadiness().documentApplied);
        tab.reset();  // before the queued step
        tabtest::spinUntil([] { return false; }, 100);
    }
    {
        // The queued steps set the first viewport and repaint the host; the
        // frame is proven through the window that paints it, never through an
        // update request sent to the host by hand.
        auto tab = shownTab(e);
        // Overrides a virtual only and declares no signals, so a local struct without Q_OBJECT
        // will do. Returning false lets each event go on to the host, so watching does not change
        // what happens.
        struct Recorder : QObject {
            int updateRequests = 0;
            bool eventFilter(QObject*, QEvent* event) override {
                if (event->type() == QEvent::UpdateRequest) ++updateRequests;
                return false;
            }
        } recorder;
        // Installed before the apply, so that the count covers the apply itself as well as the
        // steps it queues.
        tab->persistentCanvasHost()->installEventFilter(&recorder);
        readAndApplyHere(*tab);
        EXPECT_FALSE(tab->openReadiness().firstFramePresented) << "nothing before the queued steps";
        ASSERT_TRUE(tabtest::spinUntil([&] { return tab->openReadiness().firstFramePresented; }, 5000));
        EXPECT_EQ(recorder.updateRequests, 0);
        // The recorder is declared after the tab and is therefore destroyed before it; the filter
        // is taken off while both still exist.
        tab->persistentCanvasHost()->removeEventFilter(&recorder);
    }
}

namespace {

// A tab whose result is applied by hand (generation 0 stands for the
// coordinator's current one), with the GDS file the results point at.
class ApplyFailures : public ::testing::Test {
protected:
    // Writes the file anew for each test of this fixture, because some rows below replace it on
    // disk. The folder already exists here: members are constructed before SetUp runs.
    void SetUp() override {
        tabtest::app();
        gds_ = dir_ / "chip.gds";
        tvtest::writeGdsFile(gds_, threeLayerGds());
    }

    // Builds a result as a successful read would leave it, with the signature of the tab's own
    // current request. A test then spoils one thing in it, so the failure it sees belongs to that
    // one change. Lease and document stay unset unless the test adds them.
    KLayoutDisplaySourceResult fileResult(ShapeDrawDialog& tab) const {
        KLayoutDisplaySourceResult r;
        r.ok = true;
        r.sourceKind = tab.buildDisplaySourceRequest().sourceKind;
        r.sourcePath = q(gds_);
        r.gdsPath = q(gds_);
        r.cellName = "TOP";
        r.requestSignature = buildDisplaySourceSignature(tab.buildDisplaySourceRequest());
        return r;
    }

    tvtest::DataRoot root_;
    tvtest::TempDir dir_;
    fs::path gds_;
};

}  // namespace

TEST_F(ApplyFailures, EachRowHasItsTextAndShutdown) {
    // Only a path: the test writes no database there. The results are made by hand, so the apply
    // has to get along with the name alone.
    const std::string db = (dir_ / "chip.db").string();
    struct Row {
        const char* name;
        const char* kind;
        // Runs after the result is built and before it is applied. It may change the tab, the
        // result or the generation; a generation left at 0 matches the current open.
        std::function<void(ShapeDrawDialog&, KLayoutDisplaySourceResult&, std::uint64_t&)> arrange;
        // An empty text means that only the common beginning of the message is checked, for rows
        // whose ending is not pinned down.
        QString text;
        // Whether the host has lost its view after the apply. It is checked in both directions, so
        // a row with false also fails when the host was shut down needlessly.
        bool shutdown;
    };
    // A stopped view refuses every install.
    const auto installOnAStoppedView = [](ShapeDrawDialog& tab, KLayoutDisplaySourceResult& r, std::uint64_t&) {
        r.prepareNativeDisplay = true;
        r.document = tabtest::squaresDocument("TOP", {1});
        r.dbuPm = 1000;
        tab.persistentCanvasHost()->shutdown();
    };
    const std::vector<Row> rows = {
        {"install failure, cut result", "cut_result",
         installOnAStoppedView,
         "加载失败：构建切割结果画布：切割结果包含无法安全转换的图形或 Cell 层次。", true},
        {"install failure, EDB", "edb",
         installOnAStoppedView,
         "", true},
        {"install failure, other source", "db",
         installOnAStoppedView,
         "加载失败：构建切割结果画布：切割结果包含无法安全转换的图形或 Cell 层次。", true},
        {"GDS load failure", "db",
         [&](ShapeDrawDialog&, KLayoutDisplaySourceResult& r, std::uint64_t&) {
             // Only the path of the file to load is bent; the source path still names the good
             // file. A file that cannot be loaded leaves the host running, hence the false in this
             // row.
             r.gdsPath = q(dir_ / "missing.gds");
         },
         "", false},
        {"generation replaced during the load", "db",
         [](ShapeDrawDialog&, KLayoutDisplaySourceResult&, std::uint64_t& generation) { generation = 41; },
         "加载失败：准备显示：打开请求已被更新请求替代。", true},
        // The host checks the file's lease before and after its load; the
        // tab's own check right after the load cannot see a change the
        // host's second check missed.
        {"source file replaced before the load", "db",
         [&](ShapeDrawDialog&, KLayoutDisplaySourceResult& r, std::uint64_t&) {
             QString error;
             // The lease is taken on the first file, then another file is renamed over it. Both
             // hold the same bytes, so the contents give nothing away: the refusal must come from
             // the identity of the file.
             r.sourceLease = KLayoutStableSourceLease::acquire(q(gds_), error);
             ASSERT_NE(r.sourceLease, nullptr) << error.toStdString();
             const fs::path next = dir_ / "next.gds";
             tvtest::writeGdsFile(next, threeLayerGds());
             fs::rename(next, gds_);
         },
         "加载失败：加载 GDS：GDS 文件身份在加载前发生变化，请重新打开。", false},
        {"source file replaced during the load", "db",
         [&](ShapeDrawDialog&, KLayoutDisplaySourceResult& r, std::uint64_t&) {
             QString error;
             r.sourceLease = KLayoutStableSourceLease::acquire(q(gds_), error);
             ASSERT_NE(r.sourceLease, nullptr) << error.toStdString();
             // The callback swaps the file from within the load, after the first check of the
             // lease has passed, which no change made before the apply could do. It uses members
             // of the fixture, which outlive the loop that may trigger it.
             lay::FaultSwitch::arm("redraw", 1, lay::FaultSwitch::Action::Callback, [this] {
                 const fs::path next = dir_ / "next.gds";
                 tvtest::writeGdsFile(next, threeLayerGds());
                 fs::rename(next, gds_);
             });
         },
         "加载失败：加载 GDS：GDS 文件身份在加载期间发生变化，请重新打开。", false},
        {"signature drift", "db",
         [&](ShapeDrawDialog&, KLayoutDisplaySourceResult& r, std::uint64_t&) {
             r.databasePath = QString::fromStdString(db);
             // Replaces the signature computed from the tab's request. The file is unchanged and
             // loads, so the difference is noticed against the request and not against the file.
             r.requestSignature = "an older request";
         },
         "加载失败：检查数据源：源文件或数据库身份已变化。", true},
        {"dbu mismatch", "db",
         [&](ShapeDrawDialog&, KLayoutDisplaySourceResult& r, std::uint64_t&) {
             r.databasePath = QString::fromStdString(db);
             r.dbuPm = 0;  // the load takes any unit; the publication recorded none
         },
         "加载失败：GDS 数据库单位与发布记录不一致。", true},
        {"selection unavailable", "db",
         [&](ShapeDrawDialog&, KLayoutDisplaySourceResult& r, std::uint64_t&) {
             r.document = tabtest::squaresDocument("TOP", {1, 2});  // not the file's shapes
         },
         "加载失败：建立图形身份映射：原生对象与数据库来源不一致。", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A database row gets the database path, the other kinds the GDS path. The kind must be
        // settled before the result is built, because the result copies the source kind from the
        // tab's request.
        auto tab = shownTab(entry(row.kind, (row.kind == std::string("db") ? db : gds_.string()), "chip_Layer_1"));
        PanelStandIn panel(*tab);
        // Taken before the row makes its change, so the signature in it is good unless the row
        // overwrites it on purpose.
        KLayoutDisplaySourceResult result = fileResult(*tab);
        std::uint64_t generation = 0;
        row.arrange(*tab, result, generation);
        tab->applyDisplaySourceResult(std::move(result), generation, nullptr);
        // Disarms whatever the row has set. A fault that did not fire would otherwise go off in
        // the load of the next row and fail it for a foreign reason.
        lay::FaultSwitch::clear();
        // No events are run between the apply and this check, so the failure has to be reported
        // within the call itself.
        ASSERT_EQ(panel.failures.size(), 1u);
        if (!row.text.isEmpty()) {
            EXPECT_EQ(panel.failures[0], row.text);
        } else {
            EXPECT_TRUE(panel.failures[0].startsWith(QStringLiteral("加载失败："))) << panel.lastFailure();
        }
        EXPECT_EQ(tab->persistentCanvasHost()->view() == nullptr, row.shutdown) << panel.lastFailure();
        EXPECT_EQ(panel.count("ready"), 0);
        tabtest::spinUntil([] { return false; }, 20);
    }
}

TEST_F(ApplyFailures, ValidationRefusesEditStateAndMissingCuttingRows) {
    tvtest::TempDir dir;
    tvtest::writeGraphDatabase(dir / "chip.db", tvtest::flatLayout(6));
    const DBIndexEntry e = entry("db", (dir / "chip.db").string(), "chip_Layer_1");
    struct Row {
        const char* name;
        std::function<void(KLayoutDisplaySourceResult&)> change;
    };
    // Both changes leave the geometry alone. The canvas can thus be built and the shapes matched
    // as usual, and only the later check of editing and cutting data has a reason to refuse.
    const std::vector<Row> rows = {
        {"edit state 2", [](KLayoutDisplaySourceResult& r) { ASSERT_TRUE(r.document.setEditState(DocumentEditState::Modified)); }},
        {"no cutting rows",
         [](KLayoutDisplaySourceResult& r) {
             // The document is changed by way of a snapshot: take it, empty the binding of every
             // shape, put it back. The restore itself must succeed, or the row would test an
             // unchanged document.
             DisplayDocumentSnapshot snapshot = r.document.snapshot();
             for (DisplayShapeId& shape : snapshot.shapes) shape.binding = {};
             ASSERT_TRUE(r.document.restore(snapshot));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto tab = shownTab(e);
        KLayoutDisplaySourceRequest request = tab->buildDisplaySourceRequest();
        request.retainSourceLease = true;
        // A genuine result read from the database, not a handmade one, so that the row's change is
        // all that separates it from an open that succeeds.
        KLayoutDisplaySourceResult result = buildKLayoutDisplaySource(request);
        ASSERT_TRUE(result.ok) << result.message.toStdString();
        row.change(result);
        PanelStandIn panel(*tab);
        tab->applyDisplaySourceResult(std::move(result), 0, nullptr);
        ASSERT_EQ(panel.failures.size(), 1u);
        EXPECT_EQ(panel.failures[0], "加载失败：校验编辑与切割数据：业务映射不完整或状态不同步。");
        EXPECT_EQ(tab->persistentCanvasHost()->view(), nullptr) << "shut down";
        EXPECT_FALSE(tab->openReadiness().dataValidated);
    }
}

// A layer style the view refuses: the open fails without shutting the host
// down and never becomes ready.
TEST_F(ApplyFailures, RefusedLayerStyleFailsWithoutShutdown) {
    Multilayers layers;
    layers.desc.mType = 0;
    // Layer 1 exists in the file, layer 7 does not, as the file has only 1, 2 and 3. The good
    // layer beside the bad one shows that the message names the one that was refused.
    for (std::int8_t l : {1, 7}) layers.desc.addLayer(l, "L" + std::to_string(l), "t" + std::to_string(l));
    DBIndexEntry e = entry("db", (dir_ / "chip.db").string(), "chip_Layer_1");
    // Built by hand because the helper passes no layer styles. The layers are declared before the
    // tab and so outlive it.
    auto tab = std::make_unique<ShapeDrawDialog>(e, &layers, "chip", "chip_Layer_1", 0, nullptr);
    tab->resize(400, 300);
    tab->show();
    PanelStandIn panel(*tab);
    KLayoutDisplaySourceResult result = fileResult(*tab);
    const std::unique_ptr<GDSReader> reader = GDSReader::create(gds_.wstring().c_str(), nullptr, {});
    // The document comes from the file being loaded, so the matching of identities succeeds and
    // the apply gets as far as the styles. With foreign shapes it would fail one step earlier and
    // the host would be shut down.
    result.document = reader->buildPreviewDocument("TOP", ShapeSyncState::PreviewOnly);
    tab->applyDisplaySourceResult(std::move(result), 0, nullptr);
    ASSERT_EQ(panel.failures.size(), 1u);
    EXPECT_EQ(panel.failures[0], "加载失败：恢复图层状态：KLayout layer 7 is unavailable");
    EXPECT_NE(tab->persistentCanvasHost()->view(), nullptr) << "no shutdown";
    EXPECT_TRUE(tab->openReadiness().selectionAvailable);
    EXPECT_FALSE(tab->openReadiness().layerStylesRestored);
    // Gives a ready that is still queued the time to arrive, so that the count of 0 below means
    // something.
    tabtest::spinUntil([] { return false; }, 200);
    EXPECT_EQ(panel.count("ready"), 0);
}

// 4: the exposure database viewer's result of a real export.
TEST(ShapeDrawDialogOpenEndToEnd, EdbViewerResultOpensTheExport) {
    tvtest::DataRoot root;
    tvtest::TempDir dir;
    const fs::path cut = tabtest::writeCutResult(dir.path(), 3, true);
    ExposureExportRequest request;
    request.cutResultPath = cut.string();
    request.exportFolder = (dir / "export").string();
    request.previewEdge = 64;
    const ExposureExportResult exported = runExposureExport(request);
    ASSERT_TRUE(exported.success) << exported.error;
    EdbViewerLoadResult loaded = openEdbViewerDocument(QString::fromStdString(exported.edbPath), nullptr);
    ASSERT_TRUE(loaded.error.isEmpty()) << loaded.error.toStdString();
    // Kept now, since the loaded result is moved into the tab below and must not be read
    // afterwards.
    const std::size_t shapes = loaded.displayDocument.shapeCount();
    ASSERT_EQ(shapes, 3u);
    auto tab = shownTab(entry("edb", exported.edbPath), "", "");
    PanelStandIn panel(*tab);
    tab->openEdbViewerResult(std::move(loaded));
    ASSERT_TRUE(tabtest::spinUntil([&] { return panel.finished(); }));
    ASSERT_TRUE(panel.failures.empty()) << panel.lastFailure();
    EXPECT_EQ(tab->displayDocument().shapeCount(), shapes);
    ASSERT_NE(tab->edbViewerDocument(), nullptr);
    EXPECT_TRUE(allEight(tab->openReadiness()));

    // Without a viewer document: the viewer's error, nothing opened.
    auto empty = shownTab(entry("edb", exported.edbPath), "", "");
    PanelStandIn refused(*empty);
    // Holds an error and no viewer document. The tab puts its own stage text in front and passes
    // the error on unchanged, within the call and without the event loop.
    EdbViewerLoadResult failed;
    failed.error = "EDB 缺少所需的表或字段，或数据库无法读取。";
    empty->openEdbViewerResult(std::move(failed));
    ASSERT_EQ(refused.failures.size(), 1u);
    EXPECT_EQ(refused.failures[0], "加载失败：读取数据：EDB 缺少所需的表或字段，或数据库无法读取。");
}

// 2: a "gds" tab opened while its database is still being published on
// another thread: the file shows first, the wait text comes, the projection
// is applied over the loaded file without loading it again, then ready.
TEST(ShapeDrawDialogOpenEndToEnd, PendingPublicationShowsTheFileFirstThenTheProjection) {
    tabtest::app();
    tvtest::TempDir dir;
    const fs::path gds = dir / "chip.gds";
    tvtest::writeGdsFile(gds, threeLayerGds());
    // Needed before the tab is built, because the tab's entry names the database that is yet to be
    // published. A trial publication in a data root of its own supplies it, and that root is gone
    // before the real one is made.
    std::string name;
    {  // The name the publication gives the database in an empty workspace.
        tvtest::DataRoot probe;
        const tvtest::PublishedGds published = tvtest::publishGds(gds, "TOP");
        ASSERT_TRUE(published.published()) << published.state.resultText;
        name = published.name;
    }
    tvtest::DataRoot root;
    auto tab = shownTab(entry("gds", gds.string(), "", name, "TOP"), QString::fromStdString(name), "");
    // Set before the open starts: without a pending publication a missing database is a plain
    // failure, as the test of bad sources shows, and not something to wait for.
    tab->setPublicationPending(true);
    tab->openCoordinator()->setIdentityWaitForTest(1500, 20);
    PanelStandIn panel(*tab);
    tab->startPersistentOpen(&panel.reporter);

    const QString waiting = QStringLiteral("正在等待入库完成并发布图形身份（最多 5 分钟，可关闭页面取消）");
    // Ends on an answer as well as on the waiting text, so an open that fails early is reported by
    // the next line and not after a timeout.
    ASSERT_TRUE(tabtest::spinUntil([&] {
        return panel.finished() ||
               std::any_of(panel.progress.begin(), panel.progress.end(), [&](const auto& p) { return p.text == waiting; });
    }));
    ASSERT_TRUE(panel.failures.empty()) << panel.lastFailure();
    EXPECT_TRUE(tab->openReadiness().canvasOpened) << "the file shows while the publication runs";
    EXPECT_FALSE(tab->openReadiness().documentApplied);
    EXPECT_EQ(tab->persistentCanvasHost()->view()->cellviews(), 1u);
    // The serial of the load that put the file on the canvas. Comparing it after ready tells
    // whether the projection was laid over this load or the file was read once more.
    const auto loads = CanvasHostProbe::loadSerial(*tab->persistentCanvasHost());

    tvtest::PublishedGds published;
    std::thread publication([&] { published = tvtest::publishGds(gds, "TOP"); });
    // The publication runs on its own thread while this one keeps serving events, since the tab
    // needs them to notice that the database has appeared.
    const bool answered = tabtest::spinUntil([&] { return panel.finished(); }, 60000);
    // Joined before any assertion: leaving the test with the thread still joinable would end the
    // whole program, and the result the thread writes may only be read after the join.
    publication.join();
    ASSERT_TRUE(published.published()) << published.state.resultText;
    // The trial and the real publication must agree on the name, otherwise the tab would have
    // waited for a database that never comes.
    ASSERT_EQ(published.name, name);
    ASSERT_TRUE(answered);
    ASSERT_TRUE(panel.failures.empty()) << panel.lastFailure();
    tabtest::spinUntil([] { return false; }, 150);
    EXPECT_EQ(panel.count("ready"), 1);
    EXPECT_EQ(CanvasHostProbe::loadSerial(*tab->persistentCanvasHost()), loads) << "keepLayout: no second load";
    EXPECT_EQ(tab->persistentCanvasHost()->view()->cellviews(), 1u);
    SidecarProjection projection = loadSidecarProjection(published.database.string(), [] { return false; });
    ASSERT_TRUE(projection.ok) << projection.message;
    EXPECT_EQ(tab->displayDocument().shapeCount(), projection.document.shapeCount());
    EXPECT_TRUE(tab->persistentCanvasHost()->hostSideRecord().identityAligned);
    panel.expectProgressNeverGoesBack();
}

// Ready once per open, whether the frame comes after the apply's flags (a
// first open) or the view was already presenting when they were set (a
// second open of the same tab).
TEST(ShapeDrawDialogOpenEndToEnd, ReadyOncePerOpenWhateverTheFrameOrder) {
    tvtest::DataRoot root;
    tvtest::TempDir dir;
    tvtest::writeGraphDatabase(dir / "chip.db", tvtest::flatLayout(8));
    auto tab = shownTab(entry("db", (dir / "chip.db").string(), "chip_Layer_1"));
    PanelStandIn panel(*tab);
    openAndWait(*tab, panel);
    ASSERT_TRUE(panel.failures.empty()) << panel.lastFailure();
    EXPECT_EQ(panel.count("ready"), 1);

    // A second open of the same tab: ready once more.
    openAndWait(*tab, panel);
    tabtest::spinUntil([] { return false; }, 200);
    // The panel adds up over both opens, so 2 stands for one ready each. A second open that found
    // the view already presenting and waited for a fresh frame would stay at 1.
    EXPECT_EQ(panel.count("ready"), 2);
    EXPECT_TRUE(panel.failures.empty()) << panel.lastFailure();
}

// A prepared display that no longer answers the tab's request is released
// away from the GUI thread.
TEST(ShapeDrawDialogOpenEndToEnd, StalePreparedDisplayIsReleasedOffTheGuiThread) {
    tvtest::DataRoot root;
    // The path does not exist and need not: the result is handed over directly, and the tab
    // refuses it by its signature before any source is touched.
    auto tab = shownTab(entry("cut_result", "/nonexistent/chip_cut_result.db", "chip_Layer_1_cut"));
    PanelStandIn panel(*tab);
    std::atomic<int> released{0};
    std::atomic<int> releasedOnGui{0};
    auto* display = new KLayoutPreparedDisplay();
    // A shared pointer runs its deleter on the thread that drops the last reference, so the
    // deleter can record where that happened. The total is raised last: once the test sees it at
    // 1, the other counter is final.
    std::shared_ptr<KLayoutPreparedDisplay> prepared(display, [&](KLayoutPreparedDisplay* doomed) {
        if (QThread::currentThread() == QCoreApplication::instance()->thread()) ++releasedOnGui;
        delete doomed;
        ++released;
    });
    KLayoutDisplaySourceResult stale;
    stale.ok = true;
    stale.prepareNativeDisplay = true;
    stale.requestSignature = "an older request";
    // Moving the pointer gives up the test's own reference. A copy kept here would be the last one
    // and would be dropped on the GUI thread, whatever the tab does.
    tab->applyDisplaySourceResult(std::move(stale), 0, std::move(prepared));
    ASSERT_EQ(panel.failures.size(), 1u);
    EXPECT_EQ(panel.failures[0], "加载失败：准备显示：打开请求或数据库身份已变化。");
    ASSERT_TRUE(tabtest::spinUntil([&] { return released.load() == 1; }, 5000));
    EXPECT_EQ(releasedOnGui.load(), 0);
    EXPECT_NE(tab->persistentCanvasHost()->view(), nullptr) << "nothing was opened, nothing shut down";
}

// 3: two quick opens of a table: only the second applies.
TEST(ShapeDrawDialogOpenEndToEnd, TwoQuickOpensApplyOnlyTheCurrentOne) {
    tvtest::DataRoot root;
    tvtest::TempDir dir;
    tvtest::writeGraphDatabase(dir / "chip.db", tvtest::flatLayout(20));
    auto tab = shownTab(entry("db", (dir / "chip.db").string(), "chip_Layer_1"));
    PanelStandIn panel(*tab);
    tab->startPersistentOpen(nullptr);
    // Follows without running events in between, so the first open cannot deliver its result
    // before it is overtaken.
    tab->startPersistentOpen(nullptr);
    ASSERT_TRUE(tabtest::spinUntil([&] { return panel.finished(); }, 30000));
    // Long enough for the overtaken open to come in late; if it were applied after all, the counts
    // below would rise to 2.
    tabtest::spinUntil([] { return false; }, 300);
    ASSERT_TRUE(panel.failures.empty()) << panel.lastFailure();
    EXPECT_EQ(panel.count("changed"), 1);
    EXPECT_EQ(panel.count("ready"), 1);
    // Half of the 20 squares lie on layer 1, the table this tab opens.
    EXPECT_EQ(tab->displayDocument().shapeCount(), 10u);
}

namespace {

// LEAF is an L, so a rotation or a mirror shows in the boxes of its parts.
tvtest::GdsTestWriter& leafL(tvtest::GdsTestWriter& writer) {
    return writer.beginStructure("LEAF")
        .boundary(1, 0, {{0, 0}, {30, 0}, {30, 10}, {0, 10}})
        .boundary(1, 0, {{0, 10}, {10, 10}, {10, 40}, {0, 40}})
        .endStructure();
}

// MID holds LEAF in 2 columns 50 apart and 2 rows 60 apart, starting at x 100; TOP holds MID three
// times, 400 apart. Each LEAF shape thus occurs 3 x 4 = 12 times, the last at 800 + 150, 60, and
// the square of MID 3 times. Array corners are given as origin plus count times step.
std::string arrayOfArraysGdsBytes() {
    tvtest::GdsTestWriter writer;
    leafL(writer)
        .beginStructure("MID")
        .boundary(2, 0, {{0, 0}, {5, 0}, {5, 5}, {0, 5}})
        .aref("LEAF", 2, 2, {100, 0}, {100 + 2 * 50, 0}, {100, 2 * 60})
        .endStructure()
        .beginStructure("TOP")
        .aref("MID", 3, 1, {0, 0}, {3 * 400, 0}, {0, 300})
        .endStructure();
    return writer.finish();
}

// Turned, mirrored, both at once, and a turned array. In GDS the mirror at the x axis comes before
// the rotation: the lower bar mirrored and turned by 270 degrees at x 600 covers 590 to 600 by -30
// to 0. The array steps by 100 along x although its elements are turned.
std::string rotatedAndMirroredGdsBytes() {
    tvtest::GdsTestWriter writer;
    leafL(writer)
        .beginStructure("TOP")
        .boundary(2, 0, {{0, 0}, {5, 0}, {5, 5}, {0, 5}})
        .sref("LEAF", {200, 0}, {false, 1.0, 90.0})
        .sref("LEAF", {400, 0}, {true, 1.0, 0.0})
        .sref("LEAF", {600, 0}, {true, 1.0, 270.0})
        .aref("LEAF", 2, 1, {800, 0}, {800 + 2 * 100, 0}, {800, 100}, {false, 1.0, 270.0})
        .endStructure();
    return writer.finish();
}

// OTHER is a second top cell beside TOP; the layout published is TOP's.
std::string twoTopCellsGdsBytes() {
    tvtest::GdsTestWriter writer;
    leafL(writer)
        .beginStructure("OTHER")
        .boundary(3, 0, {{0, 0}, {7, 0}, {7, 7}, {0, 7}})
        .sref("LEAF", {0, 100})
        .endStructure()
        .beginStructure("TOP")
        .boundary(2, 0, {{0, 0}, {5, 0}, {5, 5}, {0, 5}})
        .sref("LEAF", {100, 0}, {true, 1.0, 180.0})
        .endStructure();
    return writer.finish();
}

// Display id, box and occurrence count of every shape, in id order.
std::vector<std::array<std::int64_t, 6>> documentRows(const ShapeDrawDialog& t) {
    std::vector<std::array<std::int64_t, 6>> rows;
    for (const auto& [id, shape] : t.displayDocument().shapeMap()) {
        rows.push_back({static_cast<std::int64_t>(id), shape.minX, shape.minY, shape.maxX, shape.maxY,
                        static_cast<std::int64_t>(shape.occurrences.size())});
    }
    return rows;
}

// Holds the canvas host's GDS reads and identity proofs at their start
// until the test lets that stage through.
class WorkerGate {
public:
    WorkerGate() {
        // The hook owns a share of the state and not a pointer to the gate, so a worker still
        // inside it stays valid when the gate is gone. Any stage other than the load is treated as
        // the proof.
        KLayoutPersistentCanvasHost::setWorkerStartHookForTest([state = state_](const char* stage) {
            while (std::string(stage) == "load" ? state->holdLoad.load() : state->holdProof.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // Opens both stages first and removes the hook afterwards; a worker already waiting inside the
    // hook would otherwise never come out. This also covers a test that leaves early through an
    // assertion.
    ~WorkerGate() {
        release();
        KLayoutPersistentCanvasHost::setWorkerStartHookForTest({});
    }
    // Lets the reads go but keeps the proofs waiting, which carries an open up to its proof and
    // stops it there.
    void letLoadsThrough() { state_->holdLoad = false; }
    void release() {
        state_->holdLoad = false;
        state_->holdProof = false;
    }

private:
    struct State {
        std::atomic<bool> holdLoad{true};
        std::atomic<bool> holdProof{true};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Builds and shows the tab but starts nothing, so the test decides how and when it is opened.
std::unique_ptr<ShapeDrawDialog> publishedTab(const tabtest::PublishedGdsTab& published) {
    auto t = std::make_unique<ShapeDrawDialog>(published.entry(), nullptr, published.databaseName(), "TOP", 0, nullptr);
    t->resize(400, 300);
    t->show();
    return t;
}

}  // namespace

// An open from the list reads the file and proves the identities on workers;
// what it shows is what the same apply run wholly on the GUI thread showed.
TEST(ShapeDrawDialogOpenEndToEnd, AnOpenReadAndProvenOnWorkersShowsWhatTheGuiThreadApplyShowed) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"flat", tabtest::flatGdsBytes()},
        {"array", tabtest::arrayGdsBytes()},
        {"array of arrays", arrayOfArraysGdsBytes()},
        {"rotated and mirrored", rotatedAndMirroredGdsBytes()},
        {"two top cells", twoTopCellsGdsBytes()},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        tabtest::PublishedGdsTab published(bytes);
        ASSERT_TRUE(published.published());
        std::unique_ptr<ShapeDrawDialog> worker = published.open();
        ASSERT_NE(worker, nullptr);

        auto gui = publishedTab(published);
        // The spies are connected before the apply, since a signal sent during that call would be
        // missed by a later one.
        QSignalSpy ready(gui.get(), &ShapeDrawDialog::persistentOpenReady);
        QSignalSpy failed(gui.get(), &ShapeDrawDialog::persistentOpenFailed);
        KLayoutDisplaySourceRequest request = gui->buildDisplaySourceRequest();
        request.retainSourceLease = true;
        gui->applyDisplaySourceResult(buildKLayoutDisplaySource(request), 0, nullptr);
        ASSERT_TRUE(tabtest::spinUntil([&] { return !ready.isEmpty() || !failed.isEmpty(); }));
        ASSERT_TRUE(failed.isEmpty()) << failed.last().at(0).toString().toStdString();

        // Two empty documents would be equal too, so the comparison only counts once there is
        // something to compare.
        ASSERT_GT(gui->displayDocument().shapeCount(), 0U);
        EXPECT_EQ(documentRows(*worker), documentRows(*gui));
        EXPECT_EQ(tabtest::shownBoxes(*worker), tabtest::shownBoxes(*gui));
        EXPECT_TRUE(worker->openReadiness().selectionAvailable && worker->openReadiness().dataValidated);
        EXPECT_TRUE(worker->persistentCanvasHost()->checkSelectionAvailable().ok);
        // Equal rows do not yet show that a shape can be picked on the canvas; each id is
        // therefore selected in both tabs.
        for (const auto& [id, shape] : gui->displayDocument().shapeMap()) {
            EXPECT_TRUE(worker->selectDisplayIds({id}, false)) << id;
            EXPECT_TRUE(gui->selectDisplayIds({id}, false)) << id;
        }
    }
}

// The tab closed while its file is read, and a second open started then or
// while the identities are proven.
TEST(ShapeDrawDialogOpenEndToEnd, WhatHappensWhileTheOpenWorksOnAWorkerEndsAsOnTheGuiThread) {
    tabtest::PublishedGdsTab published(rotatedAndMirroredGdsBytes());
    ASSERT_TRUE(published.published());
    // Opened without any interference, before a gate exists. The disturbed opens below must end
    // with the same rows and boxes.
    std::unique_ptr<ShapeDrawDialog> reference = published.open();
    ASSERT_NE(reference, nullptr);
    // Counted while the reference tab is open, so its layout belongs to the baseline and only
    // layouts beyond it are expected to vanish.
    const long handles = lay::LayoutHandle::live_handles();

    {
        SCOPED_TRACE("closed while the file is read");
        WorkerGate gate;
        auto t = publishedTab(published);
        t->startPersistentOpen(nullptr);
        ASSERT_TRUE(tabtest::spinUntil([&] { return t->persistentCanvasHost()->loadPending(); }));
        // The tab goes while the worker is still held, so the layout is read for a tab that no
        // longer exists. The gate is opened only afterwards, and the handle count shows that
        // nobody is left holding that layout.
        t.reset();
        gate.release();
        EXPECT_TRUE(tabtest::spinUntil([&] { return lay::LayoutHandle::live_handles() <= handles; }))
            << "the layout read for the closed tab is freed";
    }
    {
        SCOPED_TRACE("a second open while the file is read");
        WorkerGate gate;
        auto t = publishedTab(published);
        QSignalSpy ready(t.get(), &ShapeDrawDialog::persistentOpenReady);
        QSignalSpy failed(t.get(), &ShapeDrawDialog::persistentOpenFailed);
        t->startPersistentOpen(nullptr);
        ASSERT_TRUE(tabtest::spinUntil([&] { return t->persistentCanvasHost()->loadPending(); }));
        // Starts while the first read is held at the gate, so both opens are under way when the
        // gate opens. The single ready below must belong to the second.
        t->startPersistentOpen(nullptr);
        gate.release();
        ASSERT_TRUE(tabtest::spinUntil([&] { return !ready.isEmpty() || !failed.isEmpty(); }));
        // A ready of the overtaken open would arrive late, so the count is taken only after a
        // further 100 ms.
        tabtest::spinUntil([] { return false; }, 100);
        EXPECT_TRUE(failed.isEmpty());
        EXPECT_EQ(ready.size(), 1);
        EXPECT_EQ(documentRows(*t), documentRows(*reference));
        EXPECT_EQ(tabtest::shownBoxes(*t), tabtest::shownBoxes(*reference));
    }
    {
        SCOPED_TRACE("a second open while the identities are proven");
        WorkerGate gate;
        auto t = publishedTab(published);
        QSignalSpy ready(t.get(), &ShapeDrawDialog::persistentOpenReady);
        QSignalSpy failed(t.get(), &ShapeDrawDialog::persistentOpenFailed);
        t->startPersistentOpen(nullptr);
        // The file is read and on its way to the canvas, while the proof waits. The second open
        // thus meets a tab that already holds a layout but no proven identities.
        gate.letLoadsThrough();
        ASSERT_TRUE(tabtest::spinUntil([&] { return t->persistentCanvasHost()->identityProofPending(); }));
        t->startPersistentOpen(nullptr);
        gate.release();
        ASSERT_TRUE(tabtest::spinUntil([&] { return !ready.isEmpty() || !failed.isEmpty(); }));
        tabtest::spinUntil([] { return false; }, 100);
        EXPECT_TRUE(failed.isEmpty()) << (failed.isEmpty() ? std::string() : failed.last().at(0).toString().toStdString());
        EXPECT_EQ(ready.size(), 1);
        EXPECT_EQ(documentRows(*t), documentRows(*reference));
        EXPECT_EQ(tabtest::shownBoxes(*t), tabtest::shownBoxes(*reference));
        EXPECT_TRUE(t->persistentCanvasHost()->checkSelectionAvailable().ok);
    }
}

// Closing a tab hands its layout and document to a worker to free: they are
// freed all the same, a copy of the document taken before stays whole, and
// a tab of the same layout left open shows what it showed.
TEST(ShapeDrawDialogOpenEndToEnd, AClosedTabIsFreedOnAWorkerAndTheTabLeftOpenShowsWhatItShowed) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"flat", tabtest::flatGdsBytes()},
        {"array of arrays", arrayOfArraysGdsBytes()},
        {"rotated and mirrored", rotatedAndMirroredGdsBytes()},
        {"two top cells", twoTopCellsGdsBytes()},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        tabtest::PublishedGdsTab published(bytes);
        ASSERT_TRUE(published.published());
        std::unique_ptr<ShapeDrawDialog> kept = published.open();
        ASSERT_NE(kept, nullptr);
        const auto rows = documentRows(*kept);
        const auto boxes = tabtest::shownBoxes(*kept);
        ASSERT_FALSE(rows.empty());
        // Taken with the first tab open. The count must rise with the second tab and come back to
        // this value when that one closes, while the first keeps its layout.
        const long handles = lay::LayoutHandle::live_handles();

        std::unique_ptr<ShapeDrawDialog> closed = published.open();
        ASSERT_NE(closed, nullptr);
        ASSERT_GT(lay::LayoutHandle::live_handles(), handles);
        // Taken before the tab closes and read after the worker has freed the tab's own document,
        // to show that freeing one leaves the other whole.
        const DisplayDocument copy = closed->displayDocument();
        closed.reset();
        EXPECT_TRUE(tabtest::spinUntil([&] { return lay::LayoutHandle::live_handles() <= handles; }))
            << "the closed tab's layout is freed";
        // The handle count speaks only for the layout. Waiting for the pool makes sure that the
        // rest of the work handed to it is over too before the copy is read.
        backgroundPool().waitForDone();

        // The same six numbers as in documentRows, collected here because that function takes a
        // tab and the tab is gone. They must equal the rows of the tab left open, as both come
        // from one publication.
        std::vector<std::array<std::int64_t, 6>> copied;
        for (const auto& [id, shape] : copy.shapeMap()) {
            copied.push_back({static_cast<std::int64_t>(id), shape.minX, shape.minY, shape.maxX, shape.maxY,
                              static_cast<std::int64_t>(shape.occurrences.size())});
        }
        EXPECT_EQ(copied, rows);
        EXPECT_EQ(documentRows(*kept), rows);
        EXPECT_EQ(tabtest::shownBoxes(*kept), boxes);
        EXPECT_TRUE(kept->persistentCanvasHost()->checkSelectionAvailable().ok);
        for (const auto& [id, shape] : kept->displayDocument().shapeMap()) {
            EXPECT_TRUE(kept->selectDisplayIds({id}, false)) << id;
        }
    }
}
