// The selected-shape panel over real tabs and fixture databases: refresh, the
// form of each shape type, the save's validation, leaving a dirty form, the
// catalog read that must not stick after a transient failure, GDS doses, and
// the selection's rows resolved on a worker.

#include <gtest/gtest.h>

#include <QMessageBox>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "GdsTestLayouts.h"
#include "GdsTestWriter.h"
#include "PublishedGdsTab.h"
#include "widgets/ModalResponder.h"
#include "SelectedPropertyFixtures.h"
#include "display/ShapePropertySave.h"
#include "display/ShapeSourceKeyStore.h"
#include "shapes/TvCurves.h"
#include "sidecar/SidecarFixture.h"

using namespace paneltest;

namespace {

// Database "chip": TOP/layer 1 with 4 rows, TOP/layer 3 with 2 rows and
// SUB/layer 3 with 1 row; tab A shows rows 1, 2, 3 of layer 1 with 1 and 3
// selected (and one shape whose row is not persisted).
class PanelRefresh : public testing::Test {
protected:
    // Runs before the body of each PanelRefresh test, and PanelSave calls it first in its own
    // SetUp. The files come before the tab: the tables and the sector are written to disk, then
    // the tab opens the finished database and is registered. A failed ASSERT here makes gtest skip
    // the test body.
    void SetUp() override {
        database = writeSourceDatabase(root, "chip",
                                       {{"chip_Layer_1", "TOP", 1, 4}, {"chip_Layer_3", "TOP", 3, 2},
                                        {"sub_Layer_3", "SUB", 3, 1}, {"chip_Layer_5", "TOP", 5, 0}});
        {
            // One sector (centre, radius, two angles) in layer 5.
            TarveloShapes sectors("chip", "chip_Layer_5", static_cast<std::uint8_t>(5));
            // The two angles are in radians, while the form shows degrees: 0.5 appears as about
            // 28.65 and 2.0 as about 114.59. The surrounding braces end the table object's life
            // before the tab opens the same database.
            TvSector sector({0, 0}, 2000000.0, 0.5, 2.0, 1.0);
            std::int64_t id = 0;
            // Inserting and saving are separate steps with different success values: insertShape
            // returns 0 and hands the new row id out through its second argument, and save returns
            // TvErrSuccess.
            ASSERT_EQ(sectors.insertShape(sector, id), 0);
            ASSERT_EQ(sectors.save(), TvErrSuccess);
        }
        // Display ids follow the order of this list, starting at 1. Tests therefore select 1 to 3
        // for the rows of chip_Layer_1 and 4 for the sector, whose third field puts it in layer 5.
        tab = tabShowing(database,
                         boundDocument({{"chip_Layer_1", 1}, {"chip_Layer_1", 2}, {"chip_Layer_1", 3},
                                        {"chip_Layer_5", 1, 5}}),
                         "chip", "TOP", 1);
        registry.registerTab(tab.get());
    }

    // Members are destroyed in reverse order of declaration: first the tab, then the registry that
    // was given its raw pointer, then the data root with the files. Keep a new member that depends
    // on one of these below it.
    tvtest::DataRoot root;
    fs::path database;
    LayoutTabRegistry registry;
    std::unique_ptr<ShapeDrawDialog> tab;
};

}  // namespace

TEST_F(PanelRefresh, RefreshFromTheActiveTab) {
    {  // No registry, then no tab.
        // A null registry is a valid argument: the panel then shows the same prompt to select a
        // shape as it does for a registry without tabs, and a save with nothing shown returns
        // false.
        SelectedProperty alone(nullptr);
        EXPECT_EQ(PanelWidgets(alone).status->text(), "请选择图形。");
        LayoutTabRegistry empty;
        SelectedProperty panel(&empty);
        EXPECT_EQ(PanelWidgets(panel).status->text(), "请选择图形。");
        EXPECT_FALSE(panel.saveEdits());
    }
    // A tab whose fourth shape is not persisted.
    auto mixed = tabShowing(database,
                            boundDocument({{"chip_Layer_1", 1}, {"chip_Layer_1", 2}, {"chip_Layer_1", 3},
                                           {"chip_Layer_1", 4, 1, "TOP", ShapeSyncState::Dirty}}),
                            "mixed", "TOP", 1);
    // The fixture's own tab is registered already. The panel is expected to follow this later one,
    // so registering a tab also brings it to the front.
    registry.registerTab(mixed.get());
    // The ids are given out of order on purpose. The list below must come out as 1, 2, 3, so its
    // order does not depend on the order of selection, and the entry shown first is ID 1 rather
    // than ID 3.
    ASSERT_TRUE(mixed->selectDisplayIds({3, 1, 4, 2}, false));
    SelectedProperty panel(&registry);
    PanelWidgets w(panel);
    // Row 4 is not persisted: left out without a message.
    EXPECT_EQ(w.items(w.list), (QStringList{"ID 1 · TOP · 层 1", "ID 2 · TOP · 层 1", "ID 3 · TOP · 层 1"}));
    EXPECT_EQ(w.value("图形 ID"), "1") << "the first entry is shown";
    EXPECT_EQ(w.searchId->text(), "1");
    EXPECT_EQ(w.status->text(), "已选 3 个图形。下方可统一修改剂量；当前表单仅编辑列表中的一项。");
    // The scope boxes are filled from the database's catalog, not from the selection: SUB is
    // offered although no shape of the tab lies in it. Layer 3 occurs in both TOP and SUB but is
    // listed once.
    EXPECT_EQ(w.items(w.cellScope), (QStringList{"全部 Cell", "SUB", "TOP"}));
    EXPECT_EQ(w.items(w.layerScope), (QStringList{"全部层", "层 1", "层 3", "层 5"}));
    EXPECT_EQ(w.cellScope->currentText(), "TOP") << "from the view state";
    EXPECT_EQ(w.layerScope->currentText(), "层 1");
    EXPECT_FALSE(w.save->isEnabled());

    // The same path is not read again: a new catalog row stays unseen.
    {
        // The row goes straight into the catalog table, behind the panel's back. Had the next
        // refresh read the catalog again, LATE would appear among the cells and layer 7 among the
        // layers.
        tvtest::SqliteTestConnection c(database);
        c.exec("INSERT INTO tv_graph_tables VALUES('late','source',1,'LATE',7,1000,0,1);");
    }
    panel.refreshFromActiveTab();
    EXPECT_EQ(w.items(w.cellScope), (QStringList{"全部 Cell", "SUB", "TOP"}));

    // A dirty form only reports, also when the active tab is its own.
    w.setValue("剂量", "5");
    EXPECT_TRUE(panel.isDirty());
    EXPECT_TRUE(w.save->isEnabled());
    EXPECT_EQ(w.status->text(), "尚未保存");
    // The tab's selection shrinks to one shape beneath the dirty form. That the list still counts
    // 3 entries afterwards shows the refresh stopped before it took up the new selection, so the
    // unsaved dose is not lost.
    ASSERT_TRUE(mixed->selectDisplayIds({2}, false));
    panel.refreshFromActiveTab();
    EXPECT_EQ(w.status->text(), "有未保存修改；请保存或取消后切换属性。");
    EXPECT_EQ(w.list->count(), 3);
    // Cancel reloads from the tab.
    w.cancel->click();
    // Cancelling does more than restore the old form: it drops the edit and takes up the selection
    // made meanwhile, so the list goes from three entries to shape 2 alone.
    EXPECT_FALSE(panel.isDirty());
    EXPECT_EQ(w.items(w.list), QStringList{"ID 2 · TOP · 层 1"});
}

TEST_F(PanelRefresh, APreviewTabIsReadOnly) {
    // The tab gets no database path, so row 7 of table x cannot be looked up. The entry is named
    // after the display id and the layer instead, here 1 and 5.
    auto preview = tabShowing({}, boundDocument({{"x", 7, 5}}), "preview");
    ASSERT_TRUE(preview->selectDisplayIds({1}, false));
    registry.registerTab(preview.get());
    SelectedProperty panel(&registry);
    PanelWidgets w(panel);
    EXPECT_EQ(w.items(w.list), QStringList{"Display_1_Layer_5"});
    EXPECT_EQ(w.status->text(), "预览或缺少标准表映射：属性只读，请先入库。");
    EXPECT_EQ(w.value("图形类型"), "多边形");
    for (int r = 0; r < w.table->rowCount(); ++r) {
        EXPECT_FALSE(w.table->item(r, 1)->flags() & Qt::ItemIsEditable) << w.table->item(r, 0)->text().toStdString();
    }
    EXPECT_TRUE(w.points->isReadOnly());
    w.points->setPlainText("1, 2");  // a read-only editor can still be set programmatically
    EXPECT_FALSE(panel.saveEdits()) << "no tab database";
}

namespace {

// Builds a shape without centre, radii, angles or line width. A parameter left unset gets no row
// in the form, so each case sets just the ones it expects to see. A non-empty sourceType adds the
// row with the type at import.
ShapeProperties record(const std::string& type, bool editable, const QString& sourceType = {}) {
    ShapeProperties r;
    r.tableName = "t";
    r.rowId = 11;
    r.catalog.cellName = "TOP";
    r.catalog.layer = 2;
    r.type = type;
    r.originalKind = sourceType;
    r.dose = 2.5;
    r.digest = "d";
    r.geometryEditable = editable;
    r.readOnlyReason = "只读原因";
    // Left, bottom, right and top in picometres. The width is 2500000 - (-1500000) = 4000000 pm,
    // which the form shows as 4.000000 µm.
    r.bbox = {-1500000, 0, 2500000, 1000000};
    r.geometry.outline = {{0, 0}, {1000000, 0}, {1000000, 1000000}};
    return r;
}

}  // namespace

TEST(SelectedPropertyForm, RowsByShapeType) {
    // The widgets need an application object, so this must come before the panel is built. The
    // panel has no registry here: shapes are handed to it directly through showShape, and no
    // database is involved.
    tabtest::app();
    SelectedProperty panel(nullptr);
    PanelWidgets w(panel);
    struct Case {
        const char* name;
        ShapeProperties r;
        QStringList labels;  // after the four identity rows and the dose
        const char* typeText;
        bool parametersEditable;
    };
    auto circle = record("Circle", true);
    // The form shows lengths in µm with six decimals, so one picometre is the last digit: -500000
    // becomes -0.500000 and the centre Y of 1 becomes 0.000001.
    circle.centerX = -500000;
    circle.centerY = 1;
    circle.radius1 = 3000000;
    // Read-only geometry locks the two radii and the rotation, but the dose stays editable, as the
    // loop checks for every case.
    auto ellipse = record("Ellipse", false);
    ellipse.radius1 = 1;
    ellipse.radius2 = 2;
    ellipse.angle1 = 0.5;
    auto ring = record("RingArc", true);
    ring.radius1 = 1;
    ring.radius2 = 2;
    ring.angle1 = 0.1;
    ring.angle2 = 3.0;
    // The sector has neither a centre nor an end angle, so those rows must be missing rather than
    // empty or zero.
    auto sector = record("Sector", true);
    sector.radius1 = 5;
    sector.angle1 = 1.0;
    // With a source type, the centre and the radius are labelled as import parameters. They stay
    // read-only although the geometry itself is editable, because they describe what the shape was
    // made from.
    auto point = record("Point", true, "Circle");
    point.centerX = 7;
    point.radius1 = 8;
    point.angle1 = 0.25;
    auto polygonNoSource = record("Polygon", true);
    polygonNoSource.centerX = 7;  // not shown without a source type
    auto straight = record("PolygonLine", true, "Line");
    // A 3-4-5 triangle makes the length easy to check: the root of 3000000² + 4000000² is 5000000
    // pm, shown as 5.000000 µm. The source type Line is what turns the type text from polyline to
    // straight line.
    straight.geometry.outline = {{0, 0}, {3000000, 4000000}};
    straight.lineWidthPm = 250000;
    straight.lineWidthEditable = true;
    auto polyline = record("PolygonLine", true);
    // This width belongs to the drawn geometry, not to a stored value. The form falls back to it,
    // 1000 pm shown as 0.001000, and keeps the row read-only since lineWidthEditable is not set.
    polyline.geometry.lineWidth = 1000;
    const QStringList box{"包围盒左 X (µm)", "包围盒下 Y (µm)", "包围盒右 X (µm)", "包围盒上 Y (µm)", "包围盒宽 (µm)",
                          "包围盒高 (µm)"};
    const Case cases[] = {
        {"circle", circle, QStringList{"中心 X (µm)", "中心 Y (µm)", "半径 1 (µm)"} + box, "圆", true},
        {"ellipse", ellipse, QStringList{"长半径 (µm)", "短半径 (µm)", "旋转角 (°)"} + box, "椭圆", false},
        {"ring arc", ring, QStringList{"内半径 (µm)", "外半径 (µm)", "起始角 (°)", "结束角 (°)"} + box, "环弧", true},
        {"sector", sector, QStringList{"半径 1 (µm)", "起始角 (°)"} + box, "扇形", true},
        {"point with a source type", point,
         QStringList{"导入参数：中心 X (µm)", "导入参数：半径 1 (µm)", "起始角 (°)"} + box, "点", false},
        {"polygon without a source type", polygonNoSource, box, "多边形", false},
        {"straight line", straight, QStringList{"线宽 (µm)"} + box + QStringList{"线长 (µm)"}, "直线", false},
        {"polyline", polyline, QStringList{"线宽 (µm)"} + box + QStringList{"线长 (µm)"}, "折线", false},
        {"unknown type", record("Blob", true), box, "Blob", false},
    };
    // One panel shows all cases in turn, so the exact comparison of labels also proves that no row
    // of the previous shape is left behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        panel.showShape(c.r);
        QStringList labels;
        for (int r = 0; r < w.table->rowCount(); ++r) labels << w.table->item(r, 0)->text();
        QStringList expected{"图形 ID", "Cell", "图层", "图形类型"};
        if (!c.r.originalKind.isEmpty()) expected << "导入时类型";
        expected << "剂量";
        expected += c.labels;
        EXPECT_EQ(labels, expected);
        EXPECT_EQ(w.value("图形类型"), c.typeText);
        EXPECT_TRUE(w.editable("剂量"));
        EXPECT_EQ(w.value("剂量"), "2.5");
        for (const QString& label : c.labels) {
            // Box rows and rows about the line are not governed by the flag of the case. The line
            // width has an editable flag of its own, which is checked separately after the loop.
            if (label.startsWith("包围盒") || label.startsWith("线")) continue;
            EXPECT_EQ(w.editable(label), c.parametersEditable) << label.toStdString();
        }
        // Filling the table and the point list changes the same widgets a user edits. Showing a
        // shape must not count as an edit, or merely changing the selection would ask for a save.
        EXPECT_FALSE(panel.isDirty());
    }
    panel.showShape(circle);
    EXPECT_EQ(w.value("中心 X (µm)"), "-0.500000");
    EXPECT_EQ(w.value("中心 Y (µm)"), "0.000001");
    EXPECT_EQ(w.value("包围盒宽 (µm)"), "4.000000");
    panel.showShape(ring);
    // Angles are kept in radians and shown in degrees with 17 significant digits, enough for the
    // text to give back exactly the same double. Fewer digits would change the angle when the text
    // is read again.
    EXPECT_EQ(w.value("起始角 (°)"), QString::number(0.1 * 180.0 / 3.141592653589793, 'g', 17));
    panel.showShape(straight);
    EXPECT_EQ(w.value("线宽 (µm)"), "0.250000");
    EXPECT_TRUE(w.editable("线宽 (µm)"));
    EXPECT_EQ(w.value("线长 (µm)"), "5.000000");
    panel.showShape(polyline);
    EXPECT_EQ(w.value("线宽 (µm)"), "0.001000") << "the canvas width without a stored one";
    EXPECT_FALSE(w.editable("线宽 (µm)"));

    // The geometry-details toggle shows the box rows.
    panel.showShape(circle);
    // The box rows are always in the table and merely hidden while the toggle is off, which is why
    // the label checks above could find them.
    EXPECT_TRUE(w.table->isRowHidden(w.row("包围盒左 X (µm)")));
    w.details->setChecked(true);
    EXPECT_FALSE(w.table->isRowHidden(w.row("包围盒左 X (µm)")));
    w.details->setChecked(false);
}

TEST(SelectedPropertyForm, PointListLimits) {
    tabtest::app();
    SelectedProperty panel(nullptr);
    PanelWidgets w(panel);
    const auto polygon = [](std::size_t n, bool editable) {
        ShapeProperties r = record("Polygon", editable);
        r.geometry.outline.clear();
        // Point i lies at (i, 0) in picometres, so each line of the list tells which point it
        // shows: the second one reads 0.000001, 0.000000. The shape has no area, which does not
        // matter as it is never saved.
        for (std::size_t i = 0; i < n; ++i) r.geometry.outline.push_back({static_cast<std::int64_t>(i), 0});
        return r;
    };
    panel.showShape(polygon(2500, true));
    // The editor holds one block per point. An editable outline has to be shown whole, because a
    // save reads the points back from this text and a shortened list would cut the shape.
    EXPECT_EQ(w.points->blockCount(), 2500);
    EXPECT_FALSE(w.points->isReadOnly());
    EXPECT_EQ(w.points->toPlainText().section('\n', 1, 1), "0.000001, 0.000000");
    panel.showShape(polygon(2500, false));
    // A read-only outline is never read back, so the list may stop at 2000 lines. The toggle's
    // text still gives the full count of 2500.
    EXPECT_EQ(w.points->blockCount(), 2000);
    EXPECT_TRUE(w.points->isReadOnly());
    EXPECT_EQ(w.details->text(), "高级几何（2500 点）");
    // One point above the limit for editing. The shape itself allows edits, yet the form treats it
    // like a read-only one: the list is cut to 2000 lines and the editor locked.
    panel.showShape(polygon(200001, true));
    EXPECT_EQ(w.points->blockCount(), 2000) << "never editable beyond 200000 points";
    EXPECT_TRUE(w.points->isReadOnly());
    EXPECT_FALSE(panel.isDirty());
}

namespace {

// Database "chip" with a circle row (editable) made from a polygon table row:
// the form edits the square of row 1 of "chip_Layer_1".
class PanelSave : public PanelRefresh {
protected:
    // Starts each test with shape 1 shown in a clean, editable form. The selection has to be made
    // before the panel is built, since the panel reads the active tab in its constructor and no
    // refresh follows here.
    void SetUp() override {
        PanelRefresh::SetUp();
        ASSERT_TRUE(tab->selectDisplayIds({1}, false));
        panel = std::make_unique<SelectedProperty>(&registry);
        w = std::make_unique<PanelWidgets>(*panel);
        ASSERT_EQ(w->value("图形 ID"), "1");
        ASSERT_FALSE(w->points->isReadOnly()) << w->status->text().toStdString();
    }

    std::unique_ptr<SelectedProperty> panel;
    // Declared after the panel so that it is destroyed first, as it refers to the panel's widgets.
    // Both go before the tab and the registry of the base class.
    std::unique_ptr<PanelWidgets> w;
};

}  // namespace

// The dose is checked first and the points after it, and a later failure replaces the message of
// an earlier one. With the dose abc and the points x, the user therefore reads about the points.
TEST_F(PanelSave, ValidationTheLastFailingCheckWins) {
    const QString points = w->points->toPlainText();
    struct Case {
        const char* name;
        QString dose;
        QString points;
        const char* message;
    };
    // Both texts look like a plain 5, but carry an invisible character at the end. They must be
    // refused instead of being read as 5.
    const QString nul = QString("5") + QChar(0);
    const QString rtl = QString("5") + QChar(0x200F);
    // The smallest int64 is -9223372036854775808, so -9223372036854.775809 µm is one picometre too
    // low. The case at the limits pairs valid points with the dose abc: seeing the dose message
    // proves that the points passed, without saving such a huge shape.
    const Case cases[] = {
        {"dose abc", "abc", points, "剂量必须在 0 到 100 之间。"},
        {"dose nan", "nan", points, "剂量必须在 0 到 100 之间。"},
        {"dose -0.1", "-0.1", points, "剂量必须在 0 到 100 之间。"},
        {"dose 100.1", "100.1", points, "剂量必须在 0 到 100 之间。"},
        {"dose with NUL", nul, points, "剂量必须在 0 到 100 之间。"},
        {"dose with a right-to-left mark", rtl, points, "剂量必须在 0 到 100 之间。"},
        {"dose of 10000 digits", QString(10000, '1'), points, "剂量必须在 0 到 100 之间。"},
        {"three numbers", "1", "0, 0\n1, 0, 2\n1, 1", "坐标点格式应为每行 X, Y，最多 6 位小数。"},
        {"seven decimals", "1", "0.0000001, 0\n1, 0\n1, 1", "坐标点格式应为每行 X, Y，最多 6 位小数。"},
        {"beyond int64", "1", "-9223372036854.775809, 0\n1, 0\n1, 1", "坐标点格式应为每行 X, Y，最多 6 位小数。"},
        {"the int64 limits pass the point check", "abc", "-9223372036854.775808, 9223372036854.775807\n1, 0\n1, 1",
         "剂量必须在 0 到 100 之间。"},
        {"bad dose and bad points: points win", "abc", "x", "坐标点格式应为每行 X, Y，最多 6 位小数。"},
        {"a point with a right-to-left mark", "1", QString("0") + QChar(0x200F) + ", 0\n1, 0\n1, 1",
         "坐标点格式应为每行 X, Y，最多 6 位小数。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both fields are set in each round because a refused save leaves the previous case's text
        // in the form. Cases about the dose therefore carry the original points along.
        w->setValue("剂量", c.dose);
        w->points->setPlainText(c.points);
        EXPECT_FALSE(panel->saveEdits());
        EXPECT_EQ(w->status->text(), c.message);
        EXPECT_TRUE(panel->isDirty()) << "the form keeps its edits";
        EXPECT_EQ(w->value("剂量"), c.dose);
        // A refused save must write nothing at all, so the row keeps the dose of 1.0 it was
        // created with through all the cases.
        EXPECT_EQ(storedDose(database, "chip_Layer_1", 1), 1.0);
    }

    // Separators: full-width comma, semicolon, blanks; blank lines skipped;
    // the int64 limits are accepted.
    w->setValue("剂量", " 2.5 ");
    // After the blank lines are skipped, three points remain: (-0.5, 0), (1, 0) and (1, 1). Each
    // line uses another separator, and the first point must come back from the database as x =
    // -500000 pm.
    w->points->setPlainText("\n-0.5，0\n1;0\n\n  \n1 1\n");
    ASSERT_TRUE(panel->saveEdits()) << w->status->text().toStdString();
    EXPECT_EQ(w->status->text(), "已保存到数据库。");
    EXPECT_FALSE(panel->isDirty());
    EXPECT_EQ(storedDose(database, "chip_Layer_1", 1), 2.5);
    ASSERT_TRUE(panel->currentShape().has_value());
    const auto& outline = panel->currentShape()->geometry.outline;
    ASSERT_GE(outline.size(), 3U) << "re-read from the database";
    EXPECT_EQ(outline[0].x, -500000);
}

TEST_F(PanelSave, AnUnchangedFormSendsTheDoseOnly) {
    // The text is kept to compare after the save: a save of the dose alone must leave the outline
    // exactly as it was, with no rounding from being parsed and written again.
    const QString pointsBefore = w->points->toPlainText();
    w->setValue("剂量", "1");  // marks dirty, same value
    ASSERT_TRUE(panel->saveEdits()) << w->status->text().toStdString();
    EXPECT_EQ(w->points->toPlainText(), pointsBefore);
    EXPECT_EQ(storedDose(database, "chip_Layer_1", 1), 1.0);
    // A refused save (another tab on the database holds unsaved work) keeps
    // the form dirty with the registry's message.
    auto second = tabShowing(database, boundDocument({{"chip_Layer_1", 2, 1, "TOP"}}), "second");
    // Works on a copy of the second tab's document: a cell marked Dirty is added and the copy is
    // put back. This gives that tab unsaved work without touching the database file.
    DisplayDocument pending = second->displayDocument();
    ASSERT_TRUE(pending.addCell("pending", ShapeSyncState::Dirty));
    second->replaceDocumentWithoutReinstall(pending);
    registry.registerTab(second.get());
    // The second tab was registered last, so the panel's own tab has to be made active again. The
    // save is then refused because of the other tab's state, not because the panel belongs to an
    // inactive one.
    registry.activateTab(tab.get());
    w->setValue("剂量", "3");
    EXPECT_FALSE(panel->saveEdits());
    EXPECT_EQ(w->status->text(), "同一数据库有未完成的编辑或加载操作，请先结束该操作。");
    EXPECT_TRUE(panel->isDirty());
    EXPECT_EQ(storedDose(database, "chip_Layer_1", 1), 1.0);
}

TEST_F(PanelSave, CentreRadiusAndAngleEdits) {
    ASSERT_TRUE(tab->selectDisplayIds({4}, false));
    panel->refreshFromActiveTab();
    ASSERT_EQ(w->value("图形类型"), "扇形");
    ASSERT_TRUE(w->editable("中心 X (µm)")) << w->status->text().toStdString();
    // A copy, not a reference: showShape and saveEdits replace the panel's current shape, while
    // this one has to serve as the starting point of each case and as the reference for the angles
    // at the end.
    const ShapeProperties before = *panel->currentShape();
    ASSERT_TRUE(before.angle1 && before.angle2);
    struct Case {
        const char* name;
        const char* label;
        QString text;
        const char* message;
    };
    const Case cases[] = {
        {"seven decimals", "中心 X (µm)", "0.0000001", "坐标和半径最多保留 6 位小数，不能超出整数 pm 范围。"},
        {"radius beyond int64", "半径 1 (µm)", "9223372036854.775808", "坐标和半径最多保留 6 位小数，不能超出整数 pm 范围。"},
        {"angle above 360", "起始角 (°)", "360.0001", "角度应在 0 到 360 度之间。"},
        {"angle below 0", "结束角 (°)", "-1", "角度应在 0 到 360 度之间。"},
        {"angle with NUL", "结束角 (°)", QString("1") + QChar(0), "角度应在 0 到 360 度之间。"},
    };
    // The radius 9223372036854.775808 µm is one picometre above the largest int64. Seven decimals
    // would need a tenth of a picometre, which whole picometres cannot hold, so the text is
    // refused rather than rounded.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the original values back and makes the form clean without asking about the edits of
        // the case before. Otherwise an earlier bad field could still decide the message.
        panel->showShape(before);
        w->setValue(c.label, c.text);
        EXPECT_FALSE(panel->saveEdits());
        EXPECT_EQ(w->status->text(), c.message);
        EXPECT_TRUE(panel->isDirty());
    }
    // "-0.5" is -500000 pm; the untouched angles keep their exact values.
    panel->showShape(before);
    w->setValue("中心 X (µm)", "-0.5");
    ASSERT_TRUE(panel->saveEdits()) << w->status->text().toStdString();
    ASSERT_TRUE(panel->currentShape().has_value());
    EXPECT_EQ(panel->currentShape()->centerX, std::optional<std::int64_t>(-500000));
    // Compared for exact equality on purpose. Converting the shown degrees back to radians can
    // change the last bits, so a field the user did not touch has to keep its stored value.
    EXPECT_EQ(panel->currentShape()->angle1, before.angle1);
    EXPECT_EQ(panel->currentShape()->angle2, before.angle2);
}

TEST_F(PanelSave, LeavingADirtyForm) {
    ASSERT_TRUE(tab->selectDisplayIds({1, 2}, false));
    panel->refreshFromActiveTab();
    ASSERT_EQ(w->list->count(), 2);
    struct Case {
        QMessageBox::StandardButton answer;
        bool result;
        bool dirtyAfter;
        double storedAfter;
    };
    // The order matters: Save comes last because it changes the stored dose to 4.0, and the two
    // cases before it expect the row to be still at 1.0.
    const Case cases[] = {
        {QMessageBox::Cancel, false, true, 1.0},
        {QMessageBox::Discard, true, false, 1.0},
        {QMessageBox::Save, true, false, 4.0},
    };
    for (const Case& c : cases) {
        w->setValue("剂量", "4");
        // The responder must exist before confirmLeave is called, since the message box blocks
        // that call until it is answered. Its scope is a single round, so the count of questions
        // starts from zero each time.
        tvtest::ModalResponder responder({c.answer});
        EXPECT_EQ(panel->confirmLeave(), c.result) << c.answer;
        ASSERT_EQ(responder.questions().size(), 1U);
        EXPECT_EQ(responder.questions()[0].title, "未保存修改");
        EXPECT_EQ(responder.questions()[0].text, "先保存当前图形的修改？");
        EXPECT_EQ(panel->isDirty(), c.dirtyAfter);
        EXPECT_EQ(storedDose(database, "chip_Layer_1", 1), c.storedAfter);
        // After the answer Cancel the edit is still in the form. It is thrown away here so that
        // the refresh below takes effect and the next round starts clean.
        if (panel->isDirty()) {
            w->cancel->click();  // discard
        }
        panel->refreshFromActiveTab();
    }
    // Switching entries with Cancel keeps the current one.
    w->setValue("剂量", "5");
    {
        tvtest::ModalResponder responder({QMessageBox::Cancel});
        w->list->setCurrentIndex(1);
        // The panel has to set the list back to the first entry, which changes the index once
        // more. A count of exactly one shows that this does not ask again.
        EXPECT_EQ(responder.questions().size(), 1U);
    }
    EXPECT_EQ(w->list->currentIndex(), 0);
    EXPECT_EQ(w->value("图形 ID"), "1");
    // Discard moves on.
    {
        // The dose of 5 is still unsaved after the Cancel above, so leaving the entry asks a
        // second time. Now the edit is dropped and shape 2 appears.
        tvtest::ModalResponder responder({QMessageBox::Discard});
        w->list->setCurrentIndex(1);
    }
    EXPECT_EQ(w->value("图形 ID"), "2");
    EXPECT_FALSE(panel->isDirty());
}

TEST_F(PanelRefresh, ATransientCatalogFailureDoesNotStick) {
    ASSERT_TRUE(tab->selectDisplayIds({2}, false));
    std::unique_ptr<SelectedProperty> panel;
    {
        // Another connection holds the database exclusively (an ingest)
        // during the panel's first refresh.
        tvtest::SqliteTestConnection lock(database, SQLITE_OPEN_READWRITE, tvtest::SqliteTestConnection::Spatialite::Skip);
        lock.exec("BEGIN EXCLUSIVE;");
        // Built while the lock is held, because the constructor makes the first refresh. With the
        // catalog unreadable, the cell box offers just the entry for all cells and the shape is
        // shown as a preview.
        panel = std::make_unique<SelectedProperty>(&registry);
        PanelWidgets w(*panel);
        EXPECT_EQ(w.items(w.cellScope), QStringList{"全部 Cell"});
        EXPECT_EQ(w.items(w.list), QStringList{"Display_2_Layer_1"}) << "the preview fallback";
        lock.exec("ROLLBACK;");
    }
    PanelWidgets w(*panel);
    // The database path is the same as before, and after a successful read it would not be read
    // again. A failed read must not be remembered in that way, or the panel would stay a preview
    // for good.
    panel->refreshFromActiveTab();
    EXPECT_EQ(w.items(w.cellScope), (QStringList{"全部 Cell", "SUB", "TOP"})) << "read again";
    EXPECT_EQ(w.items(w.list), QStringList{"ID 2 · TOP · 层 1"});
    w.searchId->setText("3");
    w.find->click();
    ASSERT_EQ(tab->viewState().selectedShapesSnapshot().size(), 1U) << w.status->text().toStdString();
    // Checks the tab and not the panel: a search by row id has to move the tab's own selection,
    // here from row 2 to row 3.
    EXPECT_EQ(tab->viewState().selectedShapesSnapshot()[0].shape.dbRowId, 3);
}

TEST(SelectedPropertyDoses, GdsBackedDatabasesTakeGdsDoses) {
    tabtest::app();
    tvtest::DataRoot root;
    const fs::path gds = root.path() / "db" / "gds.db";
    tvtest::writeGraphDatabase(gds, tvtest::flatLayout(4, 150.0));
    std::int64_t row = 0;
    {
        tvtest::SqliteTestConnection c(gds, SQLITE_OPEN_READONLY);
        // The ids come from the writer of the database, so the test asks for the smallest one
        // instead of assuming it is 1.
        row = c.integer("SELECT min(id) FROM chip_Layer_1");
    }
    auto tab = tabShowing(gds, boundDocument({{"chip_Layer_1", row}}), "gds");
    ASSERT_TRUE(tab->selectDisplayIds({1}, false));
    LayoutTabRegistry registry;
    registry.registerTab(tab.get());
    SelectedProperty panel(&registry);
    PanelWidgets w(panel);
    ASSERT_EQ(w.value("剂量"), "150") << w.status->text().toStdString();
    // Half a unit above the upper limit of 65535. For the other databases the limit is 100, so the
    // accepted 150 and 65535 further down show that the range depends on the database the shape
    // comes from.
    w.setValue("剂量", "65535.5");
    EXPECT_FALSE(panel.saveEdits());
    EXPECT_EQ(w.status->text(), "剂量必须在 0 到 65535 之间。");
    w.setValue("剂量", "150");
    EXPECT_TRUE(panel.saveEdits()) << w.status->text().toStdString();
    w.setValue("剂量", "65535");
    EXPECT_TRUE(panel.saveEdits()) << w.status->text().toStdString();
    EXPECT_EQ(storedDose(gds, "chip_Layer_1", row), 65535.0);
    // The batch dose has its own field, check and message, so its limit is tested separately from
    // the form's.
    w.batchDose->setText("65536");
    w.batchSelection->click();
    EXPECT_EQ(w.status->text(), "批量剂量必须在 0 到 65535 之间。");
}

namespace {

// Everything the panel shows of a selection.
struct PanelView {
    QStringList items;
    int current = -1;
    std::vector<std::pair<QString, QString>> rows;
    QString searchId;
    QString status;
    QString points;

    // Compares member by member, so a field added to this struct takes part in the comparisons
    // without further changes.
    friend bool operator==(const PanelView&, const PanelView&) = default;
};

PanelView viewOf(SelectedProperty& panel) {
    PanelWidgets w(panel);
    // Takes copies of the texts at this moment. The result stays valid for comparison after the
    // panel has moved on to another selection.
    PanelView view{w.items(w.list), w.list->currentIndex(), {}, w.searchId->text(), w.status->text(),
                   w.points->toPlainText()};
    for (int r = 0; r < w.table->rowCount(); ++r) view.rows.emplace_back(w.table->item(r, 0)->text(), w.table->item(r, 1)->text());
    return view;
}

struct ResolveOnWorkerFrom {
    // Sets the number of selected shapes from which rows are resolved on a worker: 0 sends every
    // selection there, the largest size_t keeps them all on the calling thread. The setting is
    // shared by all panels, hence the restore in the destructor.
    explicit ResolveOnWorkerFrom(std::size_t shapes) { SelectedProperty::setResolveOnWorkerFrom(shapes); }
    ~ResolveOnWorkerFrom() { SelectedProperty::setResolveOnWorkerFrom(saved); }
    // This initialiser runs before the constructor's body, so it reads the threshold while the old
    // value is still in force. Assigning it in the body after the call would save the new value
    // instead.
    std::size_t saved = SelectedProperty::resolveOnWorkerFrom();
};

// Refreshes with the rows resolved at once, then on a worker: both show the same.
void expectTheWorkerShowsTheSame(SelectedProperty& panel, const std::string& what) {
    PanelView atOnce;
    {
        ResolveOnWorkerFrom never(std::numeric_limits<std::size_t>::max());
        panel.refreshFromActiveTab();
        ASSERT_FALSE(panel.isResolving()) << what;
        atOnce = viewOf(panel);
    }
    ResolveOnWorkerFrom always(0);
    panel.refreshFromActiveTab();
    // Makes sure the worker path was really taken; without it the comparison could pass by
    // resolving both times at once. The answer arrives through the event loop, so the panel is
    // still resolving when the refresh returns.
    ASSERT_TRUE(panel.isResolving()) << what;
    ASSERT_TRUE(tabtest::spinUntil([&] { return !panel.isResolving(); })) << what;
    EXPECT_EQ(viewOf(panel), atOnce) << what << ": " << atOnce.status.toStdString();
}

std::vector<std::uint64_t> allShapes(const ShapeDrawDialog& tab) {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, shape] : tab.displayDocument().shapeMap()) ids.push_back(id);
    return ids;
}

}  // namespace

// One, several and all shapes of a flat and of a hierarchical published
// layout, whose arrayed shapes have no row of their own and are left out.
TEST(SelectedPropertyResolve, TheWorkerShowsWhatTheGuiThreadShows) {
    for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"flat", tabtest::flatGdsBytes()},
                                      {"turned array", tvtest::turnedArrayGdsStream()}}) {
        const tabtest::PublishedGdsTab published(bytes);
        ASSERT_TRUE(published.published()) << published.publication().state.resultText;
        std::unique_ptr<ShapeDrawDialog> tab = published.open();
        ASSERT_TRUE(tab) << name;
        LayoutTabRegistry registry;
        registry.registerTab(tab.get());
        SelectedProperty panel(&registry);
        const std::vector<std::uint64_t> squares = tabtest::PublishedGdsTab::topSquares(*tab);
        ASSERT_GE(squares.size(), 2U) << name;
        // The squares are given in reverse, so the order of the list is compared too. The leaf's
        // shape has no row of its own, which is why three ids give two entries.
        const std::vector<std::uint64_t> several{squares[1], squares[0], tabtest::PublishedGdsTab::leaf(*tab)};
        for (const auto& [what, ids] : {std::pair<std::string, std::vector<std::uint64_t>>{"one", {squares[1]}},
                                        {"several", several}, {"all", allShapes(*tab)}}) {
            std::vector<std::uint64_t> chosen = ids;
            // An id of 0 is taken out beforehand, as the selection is expected to accept whatever
            // remains.
            std::erase(chosen, 0U);
            ASSERT_TRUE(tab->selectDisplayIds(chosen, false)) << name << " " << what;
            expectTheWorkerShowsTheSame(panel, name + " " + what);
            const qsizetype rows = what == "one" ? 1 : what == "several" ? 2 : static_cast<qsizetype>(squares.size());
            EXPECT_EQ(viewOf(panel).items.size(), rows) << name << " " << what << ": only the squares have rows";
        }
    }
}

// A selection changed while the worker resolves the old one, with no refresh
// asked: the old answer is dropped and the new selection shown. A status a
// caller sets after a refresh outlasts the refresh's own, as it does when the
// rows are resolved at once.
TEST(SelectedPropertyResolve, AStaleAnswerIsDropped) {
    const tabtest::PublishedGdsTab published(tabtest::flatGdsBytes());
    ASSERT_TRUE(published.published()) << published.publication().state.resultText;
    std::unique_ptr<ShapeDrawDialog> tab = published.open();
    ASSERT_TRUE(tab);
    LayoutTabRegistry registry;
    registry.registerTab(tab.get());
    SelectedProperty panel(&registry);
    const std::vector<std::uint64_t> squares = tabtest::PublishedGdsTab::topSquares(*tab);
    ASSERT_EQ(squares.size(), 3U);

    ASSERT_TRUE(tab->selectDisplayIds({squares[1], squares[2]}, false));
    PanelView expected;
    {
        // The view of the second selection is recorded first, with the rows resolved at once. It
        // is the reference for what the panel must show after the stale answer.
        ResolveOnWorkerFrom never(std::numeric_limits<std::size_t>::max());
        panel.refreshFromActiveTab();
        expected = viewOf(panel);
    }
    ASSERT_EQ(expected.items.size(), 2);

    ResolveOnWorkerFrom always(0);
    ASSERT_TRUE(tab->selectDisplayIds({squares[0]}, false));
    panel.refreshFromActiveTab();
    ASSERT_TRUE(panel.isResolving());
    // The event loop has not run since the refresh, so the answer for the first square cannot have
    // been shown yet. The panel has to notice by itself that the selection differs when the answer
    // comes, and must keep resolving until the new one is done.
    ASSERT_TRUE(tab->selectDisplayIds({squares[1], squares[2]}, false));
    ASSERT_TRUE(tabtest::spinUntil([&] { return !panel.isResolving(); }));
    EXPECT_EQ(viewOf(panel), expected);

    panel.prepareBatchDose("TOP", 2);
    ASSERT_TRUE(tabtest::spinUntil([&] { return !panel.isResolving(); }));
    // Only the list is compared here, because the status is meant to differ: the prompt for the
    // batch dose must still be there after the worker's answer has arrived.
    EXPECT_EQ(viewOf(panel).items, expected.items);
    EXPECT_EQ(PanelWidgets(panel).status->text(), "输入剂量后，点击“修改 Cell 剂量”或“修改图层剂量”，再核对影响范围。");
}

// Every occurrence of a hierarchical published layout (placements turned,
// mirrored and magnified, arrays turned, cells shared), selected as a click
// selects it, once the keys of its database are read: the panel shows the
// row the search finds for the occurrence, or the preview when it finds
// none, as it did when it read the occurrence's cell.
TEST(SelectedPropertyResolve, ShapesFoundByKeysAreTheSearchesRows) {
    const tabtest::PublishedGdsTab published(tvtest::importableGdsHierarchy(2, 3));
    ASSERT_TRUE(published.published()) << published.publication().state.resultText;
    std::unique_ptr<ShapeDrawDialog> tab = published.open();
    ASSERT_TRUE(tab);
    LayoutTabRegistry registry;
    registry.registerTab(tab.get());
    SelectedProperty panel(&registry);
    panel.refreshFromActiveTab();
    // The loop below is about rows found by keys. Without this wait, the first picks could be
    // resolved by the slower search and the test would compare the search with itself.
    ASSERT_TRUE(tabtest::spinUntil([&] { return !panel.isReadingShapeKeys(); }));

    std::vector<PickedOccurrence> picks;
    for (const auto& [id, shape] : tab->displayDocument().shapeMap()) {
        for (const SourceOccurrence& occurrence : shape.occurrences) picks.push_back({id, occurrence});
    }
    picks = tab->persistentCanvasHost()->placePicks(picks);
    // Guards against an empty or shortened list of picks, with which the loop would pass without
    // having checked every occurrence.
    ASSERT_EQ(picks.size(), tvtest::importableGdsOccurrences(2, 3));
    tvtest::SqliteTestConnection db(tab->displayDatabasePath().toStdString(), SQLITE_OPEN_READONLY);
    std::set<ShapeRowKey> rows;
    for (const PickedOccurrence& pick : picks) {
        const std::string name = std::string(pick.occurrence->instancePath) + " #" +
                                 std::to_string(pick.occurrence->sourceShapeOrdinal);
        ASSERT_TRUE(tab->selectOccurrences({pick})) << name;
        panel.refreshFromActiveTab();
        ASSERT_TRUE(tabtest::spinUntil([&] { return !panel.isResolving(); })) << name;
        // Selecting a shape must not start another read of the keys: the file is unchanged, so
        // those already read stay in use.
        ASSERT_FALSE(panel.isReadingShapeKeys()) << name;
        const std::vector<SelectedShapeRecord> selected = tab->selectedShapesSnapshot();
        ASSERT_EQ(selected.size(), 1U) << name;
        ShapeRowKey searched;
        QString error;
        // The reference answer: the same selected shape is looked up by the plain search over a
        // separate read-only connection, independent of the panel and its keys.
        const bool found = resolveShapeDatabaseRow(db.get(), selected.front().shape, searched, error);
        ASSERT_TRUE(panel.currentShape()) << name;
        if (found) {
            EXPECT_EQ(panel.currentShape()->tableName, searched.tableName) << name;
            EXPECT_EQ(panel.currentShape()->rowId, searched.rowId) << name;
            EXPECT_EQ(PanelWidgets(panel).searchId->text(), QString::number(searched.rowId)) << name;
            rows.insert(searched);
        } else {
            EXPECT_TRUE(panel.currentShape()->tableName.empty()) << name << ": " << error.toStdString();
        }
    }
    // Each occurrence has a row of its own.
    EXPECT_EQ(rows.size(), picks.size());
}

// A published hierarchy open in a tab, once the read of its keys that the
// open began has ended.
struct TabWithKeysRead {
    tabtest::PublishedGdsTab published{tvtest::importableGdsHierarchy(2, 3)};
    std::unique_ptr<ShapeDrawDialog> tab;
    QString path;

    ::testing::AssertionResult open() {
        if (!published.published()) return ::testing::AssertionFailure() << published.publication().state.resultText;
        tab = published.open();
        if (!tab) return ::testing::AssertionFailure() << "the tab did not open";
        path = tab->displayDatabasePath();
        if (!tabtest::spinUntil([&] { return !ShapeSourceKeyStore::instance().isReading(path); })) {
            return ::testing::AssertionFailure() << "the keys were never read";
        }
        return ::testing::AssertionSuccess();
    }
};

// The keys of a GDS layout's database are read as its tab opens: the panel
// showing the layout finds them known and reads none of its own. They are
// the file's as it was: once it changes they are not used, and the panel's
// next refresh reads them again (a read begun in the background and then
// wanted goes on at normal priority, answering as one read).
TEST(SelectedPropertyResolve, KeysReadWithTheOpenServeThePanelUntilTheFileChanges) {
    TabWithKeysRead shown;
    ASSERT_TRUE(shown.open());
    const std::unique_ptr<ShapeDrawDialog>& tab = shown.tab;
    const QString& path = shown.path;
    ShapeSourceKeyStore& store = ShapeSourceKeyStore::instance();
    // Holding this pointer keeps the old keys alive to the end of the test. The new keys then
    // cannot be placed at the same address, so comparing the two pointers later is meaningful.
    const std::shared_ptr<const ShapeSourceKeys> opened = store.keys(path);
    ASSERT_TRUE(opened);
    std::size_t rows = 0;
    {
        tvtest::SqliteTestConnection db(path.toStdString(), SQLITE_OPEN_READONLY);
        rows = static_cast<std::size_t>(db.integer("SELECT count(*) FROM GDSShapeSources"));
    }
    EXPECT_EQ(opened->rows(), rows);

    LayoutTabRegistry registry;
    registry.registerTab(tab.get());
    SelectedProperty panel(&registry);
    panel.refreshFromActiveTab();
    EXPECT_FALSE(panel.isReadingShapeKeys());

    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a later modification time
        tvtest::SqliteTestConnection db(path.toStdString(), SQLITE_OPEN_READWRITE);
        // The table has nothing to do with the shapes. Whether keys are still valid is judged by
        // the file as a whole, so any write to it makes them unusable.
        db.exec("CREATE TABLE tv_unrelated_write(x)");
    }
    EXPECT_FALSE(store.keys(path));
    EXPECT_TRUE(store.request(path, ShapeSourceKeyStore::Urgency::Background));
    panel.refreshFromActiveTab();
    // The background read begun just above is already under way; the panel joins it and reports
    // that it is reading.
    EXPECT_TRUE(panel.isReadingShapeKeys());
    ASSERT_TRUE(tabtest::spinUntil([&] { return !panel.isReadingShapeKeys(); }));
    ASSERT_TRUE(store.keys(path));
    EXPECT_NE(store.keys(path), opened);
    // A new object with the same number of rows: the file was read again, but the write in between
    // left the shape sources alone.
    EXPECT_EQ(store.keys(path)->rows(), rows);
}

// Until the keys of a large GDS layout's database are known, a click's row
// is found on a worker, however few shapes the layout draws: without them
// it reads every row of the shape's cell, millions in an arrayed cell. The
// panel then shows the row the search finds.
TEST(SelectedPropertyResolve, ARowOfALargeDatabaseWithoutKeysIsFoundOnAWorker) {
    TabWithKeysRead shown;
    ASSERT_TRUE(shown.open());
    const std::unique_ptr<ShapeDrawDialog>& tab = shown.tab;
    const QString& path = shown.path;
    ShapeSourceKeyStore& store = ShapeSourceKeyStore::instance();
    LayoutTabRegistry registry;
    registry.registerTab(tab.get());
    SelectedProperty panel(&registry);

    std::vector<PickedOccurrence> picks;
    for (const auto& [id, shape] : tab->displayDocument().shapeMap()) {
        for (const SourceOccurrence& occurrence : shape.occurrences) picks.push_back({id, occurrence});
    }
    picks = tab->persistentCanvasHost()->placePicks(picks);
    ASSERT_FALSE(picks.empty());
    ASSERT_TRUE(tab->selectOccurrences({picks.back()}));
    ShapeRowKey searched;
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a later modification time
        tvtest::SqliteTestConnection db(path.toStdString(), SQLITE_OPEN_READWRITE);
        db.exec("CREATE TABLE tv_unrelated_write(x)");
        QString error;
        // The expected row is found while the file is changed, and before the panel looks for it.
        // The change is what takes the keys away, so the panel has to do without them.
        ASSERT_TRUE(resolveShapeDatabaseRow(db.get(), tab->selectedShapesSnapshot().front().shape, searched, error))
            << error.toStdString();
    }
    ASSERT_FALSE(store.keys(path));

    struct Large {
        // The setter returns the previous threshold, which the destructor puts back. A threshold
        // of 0 makes this small test database count as large.
        Large() : saved(SelectedProperty::setKeylessOnWorkerFrom(0)) {}
        ~Large() { SelectedProperty::setKeylessOnWorkerFrom(saved); }
        std::int64_t saved;
    } large;
    panel.refreshFromActiveTab();
    // A single shape is selected and the threshold for the size of a selection is left as it is,
    // so the missing keys are what sends this lookup to the worker.
    EXPECT_TRUE(panel.isResolving());
    ASSERT_TRUE(tabtest::spinUntil([&] { return !panel.isResolving(); }));
    ASSERT_TRUE(panel.currentShape());
    EXPECT_EQ(panel.currentShape()->tableName, searched.tableName);
    EXPECT_EQ(panel.currentShape()->rowId, searched.rowId);
}

// A save of a database whose keys are being read neither fails on the
// read's lock (a save waits for no lock) nor waits for the read to end: the
// read stops, its keys being of the file as it was, and the next request
// reads the saved file.
TEST(SelectedPropertyResolve, ASaveOfTheFileStopsTheReadOfItsKeys) {
    tabtest::app();
    tvtest::TempDir dir;
    const auto file = dir.path() / "graph.db";
    tvtest::writeGraphDatabase(file, tvtest::onceTwiceLayout());
    const QString path = QString::fromStdString(file.string());
    ShapePropertyEdit edit;
    std::size_t rows = 0;
    {
        tvtest::SqliteTestConnection db(file);
        // The square of the cell placed once: a save writes it.
        const ShapeRowKey once{"chip_Layer_1", db.integer("SELECT rowId FROM GDSShapeSources WHERE "
                                                          "sourceCellName='ONCE' AND tableName='chip_Layer_1'")};
        // The edit carries the properties as they were read along with the new dose. The block
        // closes this connection before the key read and the save begin, so it cannot get in their
        // way.
        edit.baseline = readShapeProperties(db.get(), once, false);
        edit.dose = 12.0;
        rows = static_cast<std::size_t>(db.integer("SELECT count(*) FROM GDSShapeSources"));
    }

    // The read stands on its first row, under its read lock, until it is
    // asked to stop.
    const auto holding = std::make_shared<std::atomic<bool>>(false);
    // The hook runs on the reading thread, so the flag is atomic, and it is shared so that it
    // outlives whichever of the two sides ends first.
    setShapeSourceKeysRowHook([holding](const std::function<bool()>& stopRequested) {
        *holding = true;
        // The hook gives up after 20 seconds, so a stop that never comes cannot hang the test. The
        // save is allowed 10 seconds, and one that waited for the read to end would overrun that.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stopRequested() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    struct Unhook {
        // The hook is a global setting. The guard clears it even when an ASSERT leaves the test
        // early, so later tests do not stall in it.
        ~Unhook() { setShapeSourceKeysRowHook({}); }
    } unhook;
    ShapeSourceKeyStore& store = ShapeSourceKeyStore::instance();
    ASSERT_TRUE(store.request(path, ShapeSourceKeyStore::Urgency::Wanted));
    // The save must not start before the read holds its lock; otherwise it could finish first and
    // the test would prove nothing.
    ASSERT_TRUE(tabtest::spinUntil([&] { return holding->load(); }));

    QString error;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(saveShapeProperties(path, {edit}, {}, error)) << error.toStdString();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << "the save waited for the read";
    ASSERT_TRUE(tabtest::spinUntil([&] { return !store.isReading(path); }));
    // The interrupted read must leave no keys behind, not even partial ones, because they would
    // describe the file before the save.
    EXPECT_FALSE(store.keys(path));

    // Without this, the second read would stop at its first row as well and wait there until the
    // hook's time ran out.
    setShapeSourceKeysRowHook({});
    ASSERT_TRUE(store.request(path, ShapeSourceKeyStore::Urgency::Wanted));
    ASSERT_TRUE(tabtest::spinUntil([&] { return !store.isReading(path); }));
    ASSERT_TRUE(store.keys(path));
    // The save changed a dose and neither added nor removed a shape, so the complete read finds as
    // many rows as were counted at the start.
    EXPECT_EQ(store.keys(path)->rows(), rows);
}
