// Both EDB panels end to end: a layer cut by the cut job runner, exported by
// the EDB writer, opened in an EDB tab as the database manager panel opens it,
// and one graphic of every kind the export holds selected through the tab's
// view state. Each is shown with the points the viewer's loader read, and the
// absolute points are the cut fragment's vertices. A picture of both panels is
// kept beside the test binary (unstyled: the style sheet is the main window's).

#include <gtest/gtest.h>

#include <QComboBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>

#include <future>
#include <map>
#include <set>

#include "../workflow/CutJobFixture.h"
#include "EdbPanelsTestSupport.h"
#include "RealGdsCut.h"
#include "exposure/ExposureDatabaseWriter.h"
#include "panels/EdbGraphicPropertiesPanel.h"
#include "panels/EdbOverviewPanel.h"
#include "panels/EdbPanelBlocks.h"
#include "workflow/CutJobRunner.h"

namespace {

namespace fs = std::filesystem;
using Vertices = std::set<std::pair<std::int64_t, std::int64_t>>;

// Layer 4 over the 4 x 4 grid of 1000 pm sub fields: a rectangle across sub
// field edges, a triangle, trapezoids with horizontal and with vertical
// parallel sides, a circle and a ring that fit one sub field, and a point.
std::string layerFourRows() {
    return "INSERT INTO chip_Layer_4(type,dose,centerX,centerY,radius1,radius2,geometry) VALUES"
           "('Polygon',1.0,NULL,NULL,NULL,NULL,GeomFromText('POLYGON((200 300,1700 300,1700 1900,200 1900,200 "
           "300))',3857)),"
           "('Polygon',2.0,NULL,NULL,NULL,NULL,GeomFromText('POLYGON((1500 2200,2900 2200,1500 3600,1500 2200))',"
           "3857)),"
           "('Polygon',3.0,NULL,NULL,NULL,NULL,GeomFromText('POLYGON((2100 100,2900 100,2700 700,2300 700,2100 "
           "100))',3857)),"
           "('Polygon',4.0,NULL,NULL,NULL,NULL,GeomFromText('POLYGON((3100 1100,3900 1300,3900 1700,3100 1900,3100 "
           "1100))',3857)),"
           "('Circle',5.0,500,3500,200,NULL,GeomFromText('POLYGON((300 3300,700 3300,700 3700,300 3700,300 "
           "3300))',3857)),"
           "('Ring',6.0,3500,3500,100,300,GeomFromText('POLYGON((3200 3200,3800 3200,3800 3800,3200 3800,3200 "
           "3200))',3857)),"
           "('Point',7.0,NULL,NULL,NULL,NULL,GeomFromText('POINT(300 2500)',3857));";
}

class EdbPanelsEndToEnd : public cutjobtest::CutJobTest {};

TEST_F(EdbPanelsEndToEnd, EveryKindOfARealExportShowsWhatTheLoaderRead) {
    edbpanelstest::app();
    addLayer(4, layerFourRows());
    CutJobRunner runner({task(4, "Cut_chipLLayer4")}, &sink, "chip", std::make_shared<std::atomic<bool>>(false));
    const ConversionResult cut = std::async(std::launch::async, [&runner] { return runner.run(); }).get();
    ASSERT_TRUE(cut.succeeded()) << cut.toMessage();

    ExposureExportRequest request;
    request.cutResultPath = resultPath("Cut_chipLLayer4");
    request.exportFolder = (root.path() / "export").string();
    request.previewEdge = 64;
    const ExposureExportResult exported = runExposureExport(request);
    ASSERT_TRUE(exported.success) << exported.error;

    EdbViewerLoadResult loaded = openEdbViewerDocument(QString::fromStdString(exported.edbPath), nullptr);
    ASSERT_NE(loaded.document, nullptr) << loaded.error.toStdString();
    const std::shared_ptr<const EdbViewerDocument> document = loaded.document;
    std::unique_ptr<ShapeDrawDialog> tab = edbpanelstest::openEdbTab(std::move(loaded));
    ASSERT_NE(tab, nullptr);
    ASSERT_EQ(tab->edbViewerDocument(), document);

    // The fragments of the cut, by sub field (row, column), as vertex sets.
    const std::vector<tvtest::ExactRow> fragments = tvtest::readExactRows(request.cutResultPath, "Cut_chipLLayer4", true);
    ASSERT_EQ(document->primitives.size(), fragments.size());
    std::map<std::pair<std::int64_t, std::int64_t>, std::multiset<Vertices>> fragmentVertices;
    for (const tvtest::ExactRow& fragment : fragments) {
        Vertices vertices;
        for (const Path64& path : fragment.rings) {
            for (const Point64& p : path) vertices.insert({p.x, p.y});
        }
        fragmentVertices[{fragment.yNum, fragment.xNum}].insert(vertices);
    }

    // The first graphic of every kind, selected through the view state.
    std::map<std::int32_t, std::int64_t> firstOfKind;
    for (const auto& [id, graphic] : document->primitives) {
        auto [it, added] = firstOfKind.emplace(graphic.type, id);
        if (!added) it->second = std::min(it->second, id);
    }
    std::set<std::int32_t> kinds;
    for (const auto& entry : firstOfKind) kinds.insert(entry.first);
    // The cut splits polygons into bands with horizontal parallel sides, so
    // Y trapezoids and lines do not come out of it.
    const std::set<std::int32_t> expectedKinds = {0xA012, 0xA013, 0xA014, 0xA015, 0xA018};
    EXPECT_EQ(kinds, expectedKinds);
    std::vector<std::uint64_t> ids;
    for (const auto& entry : firstOfKind) ids.push_back(static_cast<std::uint64_t>(entry.second));
    std::sort(ids.begin(), ids.end());  // the selection's order
    ASSERT_TRUE(tab->viewState().selectByDisplayIds(ids, false));

    QWidget both;
    auto* layout = new QHBoxLayout(&both);
    auto& overview = *new EdbOverviewPanel;
    auto& graphics = *new EdbGraphicPropertiesPanel;
    layout->addWidget(&overview);
    layout->addWidget(&graphics);
    both.resize(760, 900);
    both.show();
    overview.setOverview(*tab->edbViewerDocument(), tab->edbFieldOutlinesVisible());
    graphics.setSelection(tab.get());

    QLabel* count = nullptr;
    for (QLabel* value : overview.findChildren<QLabel*>("EdbMetricValue")) {
        if (value->property("edbPrimaryMetric").toBool()) count = value;
    }
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->text(), QString::number(exported.graphicCount));

    auto* combo = graphics.findChild<QComboBox*>("EdbSelectedGraphics");
    ASSERT_EQ(combo->count(), static_cast<int>(ids.size()));
    auto* title = graphics.findChild<QLabel*>("EdbPanelTitle");
    auto* absolute = graphics.findChild<QTableWidget*>("EdbAbsoluteCoordinates");
    auto* local = graphics.findChild<QTableWidget*>("EdbLocalCoordinates");
    for (int index = 0; index < combo->count(); ++index) {
        combo->setCurrentIndex(index);
        const std::int64_t id = combo->itemData(index).toLongLong();
        EXPECT_EQ(id, static_cast<std::int64_t>(ids[static_cast<std::size_t>(index)]));
        const EdbPrimitive& graphic = document->primitives.at(id);
        SCOPED_TRACE(edbGraphicKindName(graphic).toStdString());
        EXPECT_EQ(title->text(), edbGraphicKindName(graphic));
        EXPECT_FALSE(title->text().isEmpty());
        ASSERT_EQ(absolute->rowCount(), static_cast<int>(graphic.localPoints.size()));
        ASSERT_EQ(local->rowCount(), absolute->rowCount());
        Vertices shown;
        for (int r = 0; r < absolute->rowCount(); ++r) {
            const ShapePoint& p = graphic.localPoints[static_cast<std::size_t>(r)];
            EXPECT_EQ(local->item(r, 1)->text(), QString::number(p.x));
            EXPECT_EQ(local->item(r, 2)->text(), QString::number(p.y));
            const std::int64_t x = absolute->item(r, 1)->text().toLongLong();
            const std::int64_t y = absolute->item(r, 2)->text().toLongLong();
            EXPECT_EQ(x, graphic.originX + p.x);
            EXPECT_EQ(y, graphic.originY + p.y);
            shown.insert({x, y});
        }
        const std::int32_t type = graphic.type;
        if (type == 0xA012 || type == 0xA013) {
            // Circles and rings show their centre; the fragment is its outline.
            EXPECT_EQ(absolute->item(0, 0)->text(), "圆心");
            continue;
        }
        const std::pair<std::int64_t, std::int64_t> cell{graphic.subRow, graphic.subCol};
        EXPECT_EQ(fragmentVertices[cell].count(shown), 1u);
    }

    // Kept for a look by eye; the main window's screenshot shows it styled.
    const QImage picture = both.grab().toImage();
    ASSERT_FALSE(picture.isNull());
    const fs::path artifacts = fs::path(TV_PANELS_ARTIFACT_DIR);
    fs::create_directories(artifacts);
    EXPECT_TRUE(picture.save(QString::fromStdString((artifacts / "edb-panels.png").string()), "PNG"));
}

}  // namespace
