// The first tab a user meets, through the real main window offscreen: a GDS
// file imported from the panel's button and ingested from its preview tab's
// own button, then, in that same tab, without any reload asked of the user:
// a first frame that shows the whole layout, the Cell tree of the hierarchy,
// a click that selects the occurrence under the pointer (compared with its
// flattened row in the published database), a marquee that selects every
// occurrence it holds, the object menu, the view settings following the
// view, and a dose edit saved to the occurrence's row and read again after
// the layout is closed and reopened from its list row in one event-loop
// turn. A generated two-level array layout, and t11.gds of the real files.
// One process of its own: the database index is a per-process singleton.

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QContextMenuEvent>
#include <QLabel>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QTreeView>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "GdsTestWriter.h"
#include "MainWinViewIngestSupport.h"
#include "import/GdsImportCoordinator.h"
#include "panels/DisplayCellTreeModel.h"
#include "platform/klayout/view/LayoutCanvas.h"
#include "platform/klayout/view/LayoutViewBase.h"
#include "spatialite/SpatialiteFixture.h"
#include "tests/import/CifTestFiles.h"
#include "widgets/ImportDialogAnswers.h"
#include "widgets/ModalResponder.h"

namespace {

namespace fs = std::filesystem;
using windowtest::PopupCloser;

// LEAF: one 1 µm square on 1/0 at its origin. ROW: LEAF arrayed five times
// along x, 2 µm apart. TOP: ROW arrayed five times along y, 2 µm apart, and a
// bar on 2/0 below the array: 25 occurrences of one source shape.
std::string twoLevelArrayGds() {
    tvtest::GdsTestWriter writer("ARR", 1e-3, 1e-9);
    writer.beginStructure("LEAF");
    writer.boundary(1, 0, {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}});
    writer.endStructure();
    writer.beginStructure("ROW");
    writer.aref("LEAF", 5, 1, {0, 0}, {10000, 0}, {0, 2000});
    writer.endStructure();
    writer.beginStructure("TOP");
    writer.aref("ROW", 1, 5, {0, 0}, {2000, 0}, {0, 10000});
    writer.boundary(2, 0, {{-500, -800}, {9500, -800}, {9500, -300}, {-500, -300}});
    writer.endStructure();
    return writer.finish();
}

struct Box {
    std::int64_t minX = 0, minY = 0, maxX = 0, maxY = 0;
    friend bool operator==(const Box&, const Box&) = default;
};

std::ostream& operator<<(std::ostream& out, const Box& b) {
    return out << "(" << b.minX << ", " << b.minY << ", " << b.maxX << ", " << b.maxY << ")";
}

Box boxOf(const DisplayShapeId& shape) { return {shape.minX, shape.minY, shape.maxX, shape.maxY}; }

// A flattened row of the published database: where it lies (pm) and its dose.
struct FlatRow {
    std::string table;
    std::int64_t rowId = -1;
    Box box;
    double dose = 0;
};

// The rows of the published graph tables with their source occurrence, read
// on a connection of the test's own.
std::vector<std::pair<std::string, FlatRow>> flattenedRows(const fs::path& database) {
    tvtest::SqliteTestConnection db(database, SQLITE_OPEN_READONLY);
    std::vector<std::pair<std::string, FlatRow>> rows;
    sqlite3_stmt* sources = nullptr;
    sqlite3_prepare_v2(db.get(), "SELECT COALESCE(instancePath, ''), tableName, rowId FROM GDSShapeSources", -1,
                       &sources, nullptr);
    while (sqlite3_step(sources) == SQLITE_ROW) {
        FlatRow row;
        row.table = reinterpret_cast<const char*>(sqlite3_column_text(sources, 1));
        row.rowId = sqlite3_column_int64(sources, 2);
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(sources, 0)), row);
    }
    sqlite3_finalize(sources);
    for (auto& [path, row] : rows) {
        sqlite3_stmt* shape = nullptr;
        const std::string sql = "SELECT MbrMinX(geometry), MbrMinY(geometry), MbrMaxX(geometry), MbrMaxY(geometry), dose "
                                "FROM \"" + row.table + "\" WHERE id = ?";
        EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &shape, nullptr), SQLITE_OK) << sqlite3_errmsg(db.get());
        sqlite3_bind_int64(shape, 1, row.rowId);
        if (sqlite3_step(shape) == SQLITE_ROW) {
            row.box = {std::llround(sqlite3_column_double(shape, 0)), std::llround(sqlite3_column_double(shape, 1)),
                       std::llround(sqlite3_column_double(shape, 2)), std::llround(sqlite3_column_double(shape, 3))};
            row.dose = sqlite3_column_double(shape, 4);
        }
        sqlite3_finalize(shape);
    }
    return rows;
}

const FlatRow* rowOfPath(const std::vector<std::pair<std::string, FlatRow>>& rows, const std::string& path) {
    for (const auto& [p, row] : rows) {
        if (p == path) return &row;
    }
    return nullptr;
}

// Every cell name the tree shows, at any depth.
void treeNames(const QAbstractItemModel& model, const QModelIndex& parent, std::set<QString>& out) {
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, 0, parent);
        out.insert(index.data().toString());
        treeNames(model, index, out);
    }
}

class FirstTab : public windowtest::IngestWindowTest {
protected:
    // The layers of a first frame after ingest, each checked to be drawn in
    // its frame colour across more than half the canvas's width, as a fitted
    // layout is.
    static int drawnLayers(ShapeDrawDialog* tab) {
        KLayoutPersistentCanvasHost* host = tab->persistentCanvasHost();
        const QImage image = host->canvasWidget()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const lay::LayoutViewBase& view = *host->view();
        int layers = 0;
        for (auto node = view.begin_layers(); !node.at_end(); ++node) {
            if (node->source(true).cv_index() != view.active_cellview_index()) continue;
            ++layers;
            const QRgb frame = 0xff000000u | (node->frame_color(true) & 0xffffffu);
            int minX = image.width(), maxX = -1;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    if (image.pixel(x, y) != frame) continue;
                    minX = std::min(minX, x);
                    maxX = std::max(maxX, x);
                }
            }
            SCOPED_TRACE(node->source(true).layer());
            EXPECT_GE(maxX, 0) << "layer drawn";
            EXPECT_GT(maxX - minX, image.width() / 2) << "the layout fills the canvas's width";
        }
        return layers;
    }

    QAbstractItemModel* cellTree() const {
        for (auto* view : window->findChildren<QTreeView*>()) {
            if (qobject_cast<DisplayCellTreeModel*>(view->model()) != nullptr) return view->model();
        }
        return nullptr;
    }

};

TEST_F(FirstTab, IngestedArrayLayoutWorksInTheSameTab) {
    tvtest::TempDir sources;
    const fs::path file = sources.path() / "arrays.gds";
    tvtest::writeFile(file, twoLevelArrayGds());
    ShapeDrawDialog* tab = importAndIngest(file, QStringLiteral("TOP"));
    ASSERT_NE(tab, nullptr);
    KLayoutPersistentCanvasHost* host = tab->persistentCanvasHost();
    QWidget* canvas = host->canvasWidget();
    const fs::path database = windowtest::workspace().path() / "db" / "arrays.db";
    const auto rows = flattenedRows(database);
    ASSERT_EQ(rows.size(), 26u) << "25 array elements and the bar";

    // The first frame shows the whole layout.
    EXPECT_EQ(drawnLayers(tab), 2);

    // The Cell tree lists the hierarchy.
    QAbstractItemModel* tree = cellTree();
    ASSERT_NE(tree, nullptr);
    std::set<QString> names;
    treeNames(*tree, {}, names);
    for (const char* cell : {"TOP", "ROW", "LEAF"}) EXPECT_TRUE(names.count(cell)) << cell;

    // A click on the third element of the first row selects that element.
    QTest::mouseClick(canvas, Qt::LeftButton, Qt::NoModifier, device(tab, 4500, 500));
    std::vector<SelectedShapeRecord> selected = tab->selectedShapesSnapshot();
    ASSERT_EQ(selected.size(), 1u);
    const FlatRow* third = rowOfPath(rows, "TOP/ROW[0:0]/LEAF[0:2]");
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(boxOf(selected[0].shape), third->box) << "the highlight is the element's own";
    EXPECT_EQ(third->box, (Box{4000000, 0, 5000000, 1000000}));
    ASSERT_EQ(selected[0].shape.occurrences.size(), 1u);
    EXPECT_EQ(selected[0].shape.occurrences[0].instancePath, "TOP/ROW[0:0]/LEAF[0:2]");

    // The properties of that element are its row's, and editable.
    auto* properties = window->findChild<QWidget*>("ShapePropertiesPanel");
    ASSERT_NE(properties, nullptr);
    auto* list = properties->findChild<QComboBox*>("SelectedList");
    auto* table = properties->findChild<QTableWidget*>("shapePropertyTable");
    ASSERT_NE(list, nullptr);
    ASSERT_NE(table, nullptr);
    ASSERT_TRUE(windowtest::spinUntil([&] { return list->count() == 1; }));
    EXPECT_EQ(list->itemText(0), QStringLiteral("ID %1 · LEAF · 层 1").arg(third->rowId));
    int doseRow = -1;
    for (int r = 0; r < table->rowCount(); ++r) {
        if (table->item(r, 0)->text() == QStringLiteral("剂量")) doseRow = r;
    }
    ASSERT_GE(doseRow, 0);
    EXPECT_TRUE(table->item(doseRow, 1)->flags() & Qt::ItemIsEditable);
    EXPECT_NE(properties->findChild<QLabel*>("propertyStatus")->text(), "预览或缺少标准表映射：属性只读，请先入库。");

    // A marquee over a block of three by three elements selects all nine.
    {
        const QPoint from = device(tab, 1500, 1500);
        const QPoint to = device(tab, 7500, 7500);
        QTest::mousePress(canvas, Qt::LeftButton, Qt::NoModifier, from);
        QTest::mouseMove(canvas, (from + to) / 2);
        QTest::mouseRelease(canvas, Qt::LeftButton, Qt::NoModifier, to);
    }
    selected = tab->selectedShapesSnapshot();
    ASSERT_EQ(selected.size(), 9u);
    std::set<std::string> paths;
    for (const SelectedShapeRecord& record : selected) {
        ASSERT_EQ(record.shape.occurrences.size(), 1u);
        paths.insert(record.shape.occurrences[0].instancePath);
        const FlatRow* row = rowOfPath(rows, record.shape.occurrences[0].instancePath);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(boxOf(record.shape), row->box);
    }
    EXPECT_EQ(paths.size(), 9u);
    EXPECT_TRUE(windowtest::spinUntil([&] { return list->count() == 9; }));

    // The object menu opens on an element.
    {
        PopupCloser closer;
        const QPoint at = device(tab, 8500, 8500);
        QContextMenuEvent menu(QContextMenuEvent::Mouse, at, canvas->mapToGlobal(at));
        QApplication::sendEvent(canvas, &menu);
        ASSERT_TRUE(windowtest::spinUntil([&] { return closer.closed == 1; }));
        EXPECT_FALSE(tab->property("persistentContextRequestRejected").toBool())
            << tab->property("persistentContextRequestReason").toString().toStdString();
        EXPECT_TRUE(closer.texts().contains("隐藏所选")) << closer.texts().join(", ").toStdString();
        selected = tab->selectedShapesSnapshot();
        ASSERT_EQ(selected.size(), 1u);
        EXPECT_EQ(selected[0].shape.occurrences[0].instancePath, "TOP/ROW[0:4]/LEAF[0:4]");
    }

    // The view settings follow the view.
    {
        const CanvasPmBox target{0, 0, 3000000, 3000000};
        ASSERT_TRUE(host->zoomToBoxPm(target));
        ASSERT_TRUE(windowtest::spinUntil([&] { return tab->viewState().viewport.originXPm == host->viewBoxPm().left; }));
        const CanvasPmBox shown = host->viewBoxPm();
        EXPECT_EQ(tab->viewState().viewport.widthPm, static_cast<std::uint64_t>(shown.right - shown.left));
        bool found = false;
        for (auto* view : window->findChildren<QTableView*>()) {
            QAbstractItemModel* model = view->model();
            for (int r = 0; model != nullptr && r < model->rowCount(); ++r) {
                if (model->index(r, 0).data().toString() != QStringLiteral("视窗宽度(单位PM)")) continue;
                found = true;
                EXPECT_EQ(model->index(r, 1).data().toLongLong(), shown.right - shown.left);
            }
        }
        EXPECT_TRUE(found);
        ASSERT_TRUE(host->zoomFit());
    }

    // A dose edit: the bar, placed once, saves to its row; an array
    // element's row shares its source shape with 24 others, whose dose the
    // save refuses to write as one, leaving every row as it was.
    const auto editDose = [&](double xNm, double yNm, const QString& dose) {
        QTest::mouseClick(canvas, Qt::LeftButton, Qt::NoModifier, device(tab, xNm, yNm));
        EXPECT_TRUE(windowtest::spinUntil([&] { return list->count() == 1; }));
        for (int r = 0; r < table->rowCount(); ++r) {
            if (table->item(r, 0)->text() == QStringLiteral("剂量")) table->item(r, 1)->setText(dose);
        }
        tvtest::ModalResponder surprises({});
        auto* save = properties->findChild<QPushButton*>("propertySave");
        EXPECT_TRUE(save->isEnabled());
        save->click();
        EXPECT_TRUE(surprises.questions().empty());
        return properties->findChild<QLabel*>("propertyStatus")->text();
    };
    EXPECT_EQ(editDose(4500, 500, QStringLiteral("7")), "此 GDS 图形有共享实例映射，暂不支持批量回写");
    properties->findChild<QPushButton*>("propertyCancel")->click();
    const QString saved = editDose(4500, -550, QStringLiteral("42"));
    EXPECT_FALSE(properties->findChild<QPushButton*>("propertySave")->isEnabled()) << saved.toStdString();
    const Box bar{-500000, -800000, 9500000, -300000};
    for (const auto& [path, row] : flattenedRows(database)) {
        const FlatRow* before = rowOfPath(rows, path);
        ASSERT_NE(before, nullptr);
        EXPECT_EQ(row.dose, row.box == bar ? 42.0 : before->dose) << path;
    }

    // Closed, and reopened from its list row in the same event-loop turn:
    // no question about the closed tab, and the dose reads back.
    auto* rowsView = panel->findChild<QTableView*>("ShapeTable");
    QAbstractItemModel* model = rowsView->model();
    int listRow = -1;
    for (int r = 0; r < model->rowCount(); ++r) {
        if (model->index(r, 1).data().toString() == "arrays") listRow = r;
    }
    ASSERT_GE(listRow, 0);
    probe->openDbManagerAction()->trigger();
    rowsView->scrollTo(model->index(listRow, 0));
    windowtest::spin(20);
    const QPoint rowAt = rowsView->visualRect(model->index(listRow, 0)).center();
    tvtest::ModalResponder questions({});
    emit probe->layoutTabs()->tabCloseRequested(0);
    QTest::mouseClick(rowsView->viewport(), Qt::LeftButton, Qt::NoModifier, rowAt);
    QTest::mouseDClick(rowsView->viewport(), Qt::LeftButton, Qt::NoModifier, rowAt);
    ASSERT_TRUE(windowtest::spinUntil([&] {
        return probe->tabs().size() == 1 && probe->tabs().front()->openReadiness().readyEmitted;
    }, 60000)) << probe->tabs().size() << " tabs; " << questions.questions().size() << " questions";
    EXPECT_TRUE(questions.questions().empty()) << questions.questions().front().title.toStdString();
    ShapeDrawDialog* reopened = probe->tabs().front();
    QTest::mouseClick(reopened->persistentCanvasHost()->canvasWidget(), Qt::LeftButton, Qt::NoModifier,
                      device(reopened, 4500, -550));
    ASSERT_TRUE(windowtest::spinUntil([&] { return list->count() == 1; }));
    for (int r = 0; r < table->rowCount(); ++r) {
        if (table->item(r, 0)->text() == QStringLiteral("剂量")) {
            EXPECT_EQ(table->item(r, 1)->text(), QStringLiteral("42"));
        }
    }
}


// t11.gds of the real files: two cells, placed and arrayed, some magnified.
TEST_F(FirstTab, IngestedRealLayoutSelectsItsOccurrencesInTheSameTab) {
    TV_REQUIRE_REAL_TESTDATA();
    ShapeDrawDialog* tab = importAndIngest(tvtest::realTestDataDir() / "gds" / "t11.gds", QStringLiteral("TOPTOP"));
    ASSERT_NE(tab, nullptr);
    KLayoutPersistentCanvasHost* host = tab->persistentCanvasHost();
    QWidget* canvas = host->canvasWidget();
    const auto rows = flattenedRows(windowtest::workspace().path() / "db" / "t11.db");
    ASSERT_EQ(rows.size(), 606u);
    EXPECT_EQ(drawnLayers(tab), 2);

    // Every cell an instance path names is in the Cell tree.
    QAbstractItemModel* tree = cellTree();
    ASSERT_NE(tree, nullptr);
    std::set<QString> names;
    treeNames(*tree, {}, names);
    std::set<QString> cells;
    for (const auto& [path, row] : rows) {
        for (const QString& part : QString::fromStdString(path).split('/', Qt::SkipEmptyParts)) {
            cells.insert(part.section('[', 0, 0));
        }
    }
    EXPECT_EQ(cells.size(), 2u);
    for (const QString& cell : cells) EXPECT_TRUE(names.count(cell)) << cell.toStdString();

    // Each placement of TOP holds its two boxes: a row is known by its
    // occurrence's instance path and its box.
    const auto isRow = [&](const std::string& path, const Box& box) {
        return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.first == path && r.second.box == box; });
    };
    // A click at the centre of a box no other placement covers selects an
    // occurrence of that placement; a dozen of them, spread over the rows.
    const auto covers = [](const Box& b, std::int64_t x, std::int64_t y) {
        return b.minX <= x && x <= b.maxX && b.minY <= y && y <= b.maxY;
    };
    std::vector<const std::pair<std::string, FlatRow>*> alone;
    for (const auto& entry : rows) {
        const Box& b = entry.second.box;
        const std::int64_t x = (b.minX + b.maxX) / 2, y = (b.minY + b.maxY) / 2;
        if (std::none_of(rows.begin(), rows.end(),
                         [&](const auto& other) { return other.first != entry.first && covers(other.second.box, x, y); })) {
            alone.push_back(&entry);
        }
    }
    ASSERT_GE(alone.size(), 12u);
    for (std::size_t i = 0; i < alone.size(); i += alone.size() / 12) {
        const auto& [path, row] = *alone[i];
        const std::int64_t x = (row.box.minX + row.box.maxX) / 2, y = (row.box.minY + row.box.maxY) / 2;
        QTest::mouseClick(canvas, Qt::LeftButton, Qt::NoModifier,
                          device(tab, static_cast<double>(x) / 1000.0, static_cast<double>(y) / 1000.0));
        const std::vector<SelectedShapeRecord> selected = tab->selectedShapesSnapshot();
        ASSERT_EQ(selected.size(), 1u) << path;
        ASSERT_EQ(selected[0].shape.occurrences.size(), 1u) << path;
        EXPECT_EQ(selected[0].shape.occurrences[0].instancePath, path);
        EXPECT_TRUE(isRow(path, boxOf(selected[0].shape))) << path << " " << boxOf(selected[0].shape);
        EXPECT_TRUE(covers(boxOf(selected[0].shape), x, y)) << path;
    }

    // A marquee around the whole layout selects every occurrence, each where
    // it lies.
    Box all = rows.front().second.box;
    for (const auto& [path, row] : rows) {
        all = {std::min(all.minX, row.box.minX), std::min(all.minY, row.box.minY), std::max(all.maxX, row.box.maxX),
               std::max(all.maxY, row.box.maxY)};
    }
    const std::int64_t marginX = (all.maxX - all.minX) / 4, marginY = (all.maxY - all.minY) / 4;
    ASSERT_TRUE(host->zoomToBoxPm({all.minX - 2 * marginX, all.minY - 2 * marginY, all.maxX + 2 * marginX,
                                   all.maxY + 2 * marginY}));
    ASSERT_TRUE(windowtest::spinUntil([&] { return !host->canvas()->is_drawing(); }));
    {
        const QPoint from = device(tab, static_cast<double>(all.minX - marginX) / 1000.0,
                                   static_cast<double>(all.minY - marginY) / 1000.0);
        const QPoint to = device(tab, static_cast<double>(all.maxX + marginX) / 1000.0,
                                 static_cast<double>(all.maxY + marginY) / 1000.0);
        QTest::mousePress(canvas, Qt::LeftButton, Qt::NoModifier, from);
        QTest::mouseMove(canvas, (from + to) / 2);
        QTest::mouseRelease(canvas, Qt::LeftButton, Qt::NoModifier, to);
    }
    const std::vector<SelectedShapeRecord> selected = tab->selectedShapesSnapshot();
    ASSERT_EQ(selected.size(), rows.size());
    std::set<std::pair<std::string, std::uint64_t>> picked;
    for (const SelectedShapeRecord& record : selected) {
        ASSERT_EQ(record.shape.occurrences.size(), 1u);
        const std::string& path = record.shape.occurrences[0].instancePath;
        picked.emplace(path, record.shape.displayId);
        EXPECT_TRUE(isRow(path, boxOf(record.shape))) << path << " " << boxOf(record.shape);
    }
    EXPECT_EQ(picked.size(), rows.size()) << "no occurrence twice";
}



// A CIF layout of the real files (its layer names written as numbers): its
// preview, the tab its ingest leaves, and a fit asked for by the user show
// all of it.
TEST_F(FirstTab, CifLayoutIsShownWhole) {
    TV_REQUIRE_REAL_TESTDATA();
    const auto showsWhole = [](ShapeDrawDialog* tab, const CanvasPmBox& layout, const char* when) {
        const CanvasPmBox shown = tab->persistentCanvasHost()->viewBoxPm();
        EXPECT_TRUE(shown.left <= layout.left && shown.bottom <= layout.bottom && shown.right >= layout.right &&
                    shown.top >= layout.top)
            << when << ": shown " << shown.left << ", " << shown.bottom << ", " << shown.right << ", " << shown.top
            << " layout " << layout.left << ", " << layout.bottom << ", " << layout.right << ", " << layout.top;
        // Fitted, not merely far out: the layout fills the view one way.
        EXPECT_TRUE(layout.right - layout.left > (shown.right - shown.left) * 8 / 10 ||
                    layout.top - layout.bottom > (shown.top - shown.bottom) * 8 / 10)
            << when;
    };
    tvtest::ModalResponder surprises({});
    tvtest::TempDir sources;
    const std::filesystem::path memslib = sources / "memslib.cif";
    tvtest::writeFile(memslib, numberedLayers(tvtest::readFile(tvtest::realTestDataDir() / "cif" / "memslib.cif")));
    ShapeDrawDialog* tab = importAndIngest(
        memslib, QStringLiteral("memslib"), [&](ShapeDrawDialog* preview) {
            const lay::LayoutViewBase& view = *preview->persistentCanvasHost()->view();
            const lay::CellView& cv = view.cellview(static_cast<unsigned>(view.active_cellview_index()));
            const db::Box b = cv.cell()->bbox();
            const double pm = cv.layout()->dbu() * 1e6;
            showsWhole(preview,
                       {std::llround(b.left() * pm), std::llround(b.bottom() * pm), std::llround(b.right() * pm),
                        std::llround(b.top() * pm)},
                       "preview");
        });
    for (const auto& q : surprises.questions()) ADD_FAILURE() << q.title.toStdString() << ": " << q.text.toStdString();
    ASSERT_NE(tab, nullptr);
    // The shapes of the top cell as the tab's document has them (CIF calls
    // are not expanded: the top cell holds its own shapes only).
    const lay::LayoutViewBase& view = *tab->persistentCanvasHost()->view();
    const lay::CellView& cv = view.cellview(static_cast<unsigned>(view.active_cellview_index()));
    const std::string top = cv.layout()->cell_name(cv.cell_index());
    std::optional<CanvasPmBox> found;
    std::set<std::string> cells;
    for (const auto& [id, shape] : tab->displayDocument().shapeMap()) {
        cells.insert(shape.cellName);
        if (shape.cellName != top) continue;
        const CanvasPmBox b{shape.minX, shape.minY, shape.maxX, shape.maxY};
        found = found ? CanvasPmBox{std::min(found->left, b.left), std::min(found->bottom, b.bottom),
                                    std::max(found->right, b.right), std::max(found->top, b.top)}
                      : b;
    }
    ASSERT_TRUE(found) << top << " among " << cells.size() << " cells, first " << *cells.begin();
    const CanvasPmBox layout = *found;
    showsWhole(tab, layout, "after ingest");
    KLayoutPersistentCanvasHost* host = tab->persistentCanvasHost();
    ASSERT_TRUE(host->zoomToBoxPm({layout.left, layout.bottom, (layout.left + layout.right) / 2,
                                   (layout.bottom + layout.top) / 2}));
    window->findChild<QAction*>("FitActiveLayout")->trigger();
    ASSERT_TRUE(windowtest::spinUntil([&] { return host->viewBoxPm().right >= layout.right; }));
    showsWhole(tab, layout, "fitted");
}

}  // namespace
