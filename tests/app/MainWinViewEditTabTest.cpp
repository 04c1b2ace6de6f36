// Editing in the tab a user has open, through the real main window offscreen:
// a layout imported from the panel and ingested from its preview tab's own
// button, then in that tab and in the tab reopened from its list row: the
// edit button for a shape placed once through a turned instance, the
// highlight where the shape lies after a dose save and after a cancelled
// edit, the Cell structure
// commands saying why they are off in and out of edit mode, one Cell named
// for the selected shape, and nothing of another layout in the search field
// or in the tab's caption; the edit button after every kind of view change,
// and the Cell dose command of the Cell tree's menu. Generated GDS and CIF
// files, issue_568_au.gds and t11.gds of the real files; one process of its
// own (the database index is a per-process singleton).

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QThread>
#include <QTreeView>
#include <QWheelEvent>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "DoseMirrorRowHold.h"
#include "GdsTestWriter.h"
#include "MainWinViewIngestSupport.h"
#include "canvas/KLayoutCanvasOverlayHost.h"
#include "import/GdsImportCoordinator.h"
#include "panels/DisplayCellTreeModel.h"
#include "panels/PropertyToolBox.h"
#include "spatialite/SpatialiteFixture.h"
#include "widgets/ImportDialogAnswers.h"
#include "widgets/ModalResponder.h"

namespace {

namespace fs = std::filesystem;
using windowtest::MenuEntry;
using windowtest::PopupCloser;

const QString kStructureNotSaved = QStringLiteral("Cell 结构的修改无法保存到数据库，此命令暂不可用");
const QString kShared = QStringLiteral("此 GDS 图形有共享实例映射，暂不支持批量回写");
const QString kChecking = QStringLiteral("正在检查能否批量修改剂量，请稍候…");

// The Cell dose entry's text for a Cell whose shapes are stored in `top`'s
// tables, up to the way on.
QString mergedInto(const char* top) {
    return QStringLiteral("数据库中没有此 Cell 单独保存的图形（已归入“%1”）").arg(QString::fromUtf8(top));
}

// LEAF: a 1 × 2 µm box on 1/0 at its origin. MID places LEAF once at
// (2, 0) µm. TOP places MID once turned by 90° at (10, 5) µm, so the box
// lies at x 8..10, y 7..8 µm, away from its own box in LEAF; an array of
// three DOTs (one source shape for three rows) and a bar on 2/0.
std::string turnedPlacementGds() {
    tvtest::GdsTestWriter writer("TURN", 1e-3, 1e-9);
    writer.beginStructure("LEAF");
    writer.boundary(1, 0, {{0, 0}, {1000, 0}, {1000, 2000}, {0, 2000}});
    writer.endStructure();
    writer.beginStructure("MID");
    writer.sref("LEAF", {2000, 0});
    writer.endStructure();
    writer.beginStructure("DOT");
    writer.boundary(1, 0, {{0, 0}, {500, 0}, {500, 500}, {0, 500}});
    writer.endStructure();
    writer.beginStructure("TOP");
    tvtest::GdsPlacement turned;
    turned.angleDegrees = 90.0;
    writer.sref("MID", {10000, 5000}, turned);
    writer.aref("DOT", 3, 1, {20000, 0}, {26000, 0}, {20000, 2000});
    writer.boundary(2, 0, {{0, -3000}, {6000, -3000}, {6000, -2000}, {0, -2000}});
    writer.endStructure();
    return writer.finish();
}

// CH: a 1 × 2 µm box on 1/0. MID places CH once turned by 90°, TOP places
// MID once at (10, 5) µm: one occurrence of every shape, no array.
std::string placedOnceGds() {
    tvtest::GdsTestWriter writer("ONCE", 1e-3, 1e-9);
    writer.beginStructure("CH");
    writer.boundary(1, 0, {{0, 0}, {1000, 0}, {1000, 2000}, {0, 2000}});
    writer.endStructure();
    writer.beginStructure("MID");
    tvtest::GdsPlacement turned;
    turned.angleDegrees = 90.0;
    writer.sref("CH", {2000, 0}, turned);
    writer.endStructure();
    writer.beginStructure("TOP");
    writer.sref("MID", {10000, 5000});
    writer.endStructure();
    return writer.finish();
}

// CH: a 2 × 1 µm box on 1/0. MID places CH once at (10, 5) µm turned by 90°;
// TOP has a box of its own on 2/0 and places MID once at (20, 15) µm, so
// CH's box lies at x 29..30, y 20..22 µm.
std::string turnedOnceBesideATopBoxGds() {
    tvtest::GdsTestWriter writer("CANCEL", 1e-3, 1e-9);
    writer.beginStructure("CH");
    writer.boundary(1, 0, {{0, 0}, {2000, 0}, {2000, 1000}, {0, 1000}});
    writer.endStructure();
    writer.beginStructure("MID");
    tvtest::GdsPlacement turned;
    turned.angleDegrees = 90.0;
    writer.sref("CH", {10000, 5000}, turned);
    writer.endStructure();
    writer.beginStructure("TOP");
    writer.boundary(2, 0, {{-5000, -5000}, {-2000, -5000}, {-2000, -2000}, {-5000, -2000}});
    writer.sref("MID", {20000, 15000});
    writer.endStructure();
    return writer.finish();
}

// Symbol 2, called once from the top symbol 1 with a translation, and a box
// three times as wide as high of symbol 1 itself.
const char* const kCalledCif = "DS 2;\nL 1;\nB 1000000 2000000 500000 1000000;\nDF;\n"
                               "DS 1;\nL 1;\nB 3000000 1000000 1500000 500000;\nC 2 T 10000000 5000000;\nDF;\n"
                               "C 1;\nE\n";

struct Box {
    std::int64_t minX = 0, minY = 0, maxX = 0, maxY = 0;
    friend bool operator==(const Box&, const Box&) = default;
};

std::ostream& operator<<(std::ostream& out, const Box& b) {
    return out << "(" << b.minX << ", " << b.minY << ", " << b.maxX << ", " << b.maxY << ")";
}

// A name not used before in this process: the workspace, like the database
// index, lives as long as the process, and a repeated test must not meet
// the databases of its earlier runs.
std::string freshName(const std::string& stem) {
    static int runs = 0;
    return stem + std::to_string(++runs);
}

Box boxOf(const DisplayShapeId& shape) { return {shape.minX, shape.minY, shape.maxX, shape.maxY}; }

// Where the one flattened row of a published layout lies (pm), read on a
// connection of the test's own.
std::optional<Box> onlyRowBox(const fs::path& database) {
    tvtest::SqliteTestConnection db(database, SQLITE_OPEN_READONLY);
    sqlite3_stmt* sources = nullptr;
    sqlite3_prepare_v2(db.get(), "SELECT tableName, rowId FROM GDSShapeSources", -1, &sources, nullptr);
    std::vector<std::pair<std::string, std::int64_t>> rows;
    while (sqlite3_step(sources) == SQLITE_ROW) {
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(sources, 0)), sqlite3_column_int64(sources, 1));
    }
    sqlite3_finalize(sources);
    if (rows.size() != 1) return std::nullopt;
    sqlite3_stmt* shape = nullptr;
    const std::string sql = "SELECT MbrMinX(geometry), MbrMinY(geometry), MbrMaxX(geometry), MbrMaxY(geometry) FROM \"" +
                            rows.front().first + "\" WHERE id = ?";
    sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &shape, nullptr);
    sqlite3_bind_int64(shape, 1, rows.front().second);
    std::optional<Box> box;
    if (sqlite3_step(shape) == SQLITE_ROW) {
        box = Box{std::llround(sqlite3_column_double(shape, 0)), std::llround(sqlite3_column_double(shape, 1)),
                  std::llround(sqlite3_column_double(shape, 2)), std::llround(sqlite3_column_double(shape, 3))};
    }
    sqlite3_finalize(shape);
    return box;
}

// The canvas's box of a turned box lies on the layout's grid, the row's
// where the turn puts it: within a grid step of each other.
void expectOnTheRowsGrid(const Box& clicked, const Box& row) {
    for (const auto& [a, b] : {std::pair{clicked.minX, row.minX}, std::pair{clicked.minY, row.minY},
                               std::pair{clicked.maxX, row.maxX}, std::pair{clicked.maxY, row.maxY}}) {
        EXPECT_LE(std::abs(a - b), 1000) << clicked << " " << row;
    }
}

// The shape tables a database's catalog lists.
std::vector<std::string> tableNames(tvtest::SqliteTestConnection& db) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db.get(), "SELECT tableName FROM tv_graph_tables WHERE role = 'source'", -1, &statement, nullptr);
    std::vector<std::string> out;
    while (sqlite3_step(statement) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    return out;
}

class EditTab : public windowtest::IngestWindowTest {
protected:
    void SetUp() override {
        IngestWindowTest::SetUp();
        if (HasFatalFailure()) return;
        properties = window->findChild<QWidget*>("ShapePropertiesPanel");
        ASSERT_NE(properties, nullptr);
        list = properties->findChild<QComboBox*>("SelectedList");
        table = properties->findChild<QTableWidget*>("shapePropertyTable");
        searchId = properties->findChild<QLineEdit*>("propertySearchId");
        status = properties->findChild<QLabel*>("propertyStatus");
        toolbox = window->findChild<PropertyToolBox*>();
        ASSERT_TRUE(list && table && searchId && status && toolbox);
    }
    // Closes the tab and opens the database again from its list row (the
    // row of that layer set when one is named).
    ShapeDrawDialog* reopen(ShapeDrawDialog* tab, const QString& database, const QString& layerSet = {}) {
        auto* rowsView = panel->findChild<QTableView*>("ShapeTable");
        QAbstractItemModel* model = rowsView->model();
        int listRow = -1;
        for (int r = 0; r < model->rowCount(); ++r) {
            if (model->index(r, 1).data().toString() == database &&
                (layerSet.isEmpty() || model->index(r, 0).data().toString() == layerSet)) {
                listRow = r;
            }
        }
        if (listRow < 0) {
            ADD_FAILURE() << "no list row of " << database.toStdString();
            return nullptr;
        }
        probe->openDbManagerAction()->trigger();
        rowsView->scrollTo(model->index(listRow, 0));
        windowtest::spin(20);
        const QPoint rowAt = rowsView->visualRect(model->index(listRow, 0)).center();
        tvtest::ModalResponder questions({});
        emit probe->layoutTabs()->tabCloseRequested(probe->layoutTabs()->indexOf(tab));
        windowtest::flushDeletes();
        const std::size_t open = probe->tabs().size();
        QTest::mouseClick(rowsView->viewport(), Qt::LeftButton, Qt::NoModifier, rowAt);
        QTest::mouseDClick(rowsView->viewport(), Qt::LeftButton, Qt::NoModifier, rowAt);
        if (!windowtest::spinUntil(
                [&] {
                    return probe->tabs().size() == open + 1 && probe->tabs().back()->openReadiness().readyEmitted &&
                           !probe->tabs().back()->persistentCanvasHost()->canvas()->is_drawing();
                },
                60000)) {
            ADD_FAILURE() << "not reopened";
            return nullptr;
        }
        return probe->tabs().back();
    }

    // A click at (x, y) nm selecting one shape; its record.
    SelectedShapeRecord click(ShapeDrawDialog* tab, double xNm, double yNm) {
        QTest::mouseClick(tab->persistentCanvasHost()->canvasWidget(), Qt::LeftButton, Qt::NoModifier,
                          device(tab, xNm, yNm));
        const std::vector<SelectedShapeRecord> selected = tab->selectedShapesSnapshot();
        EXPECT_EQ(selected.size(), 1u) << "at " << xNm << ", " << yNm;
        EXPECT_TRUE(windowtest::spinUntil([&] { return list->count() == 1; }));
        return selected.empty() ? SelectedShapeRecord{} : selected.front();
    }

    QString rowValue(const QString& label) const {
        for (int r = 0; r < table->rowCount(); ++r) {
            if (table->item(r, 0)->text() == label) return table->item(r, 1)->text();
        }
        return {};
    }

    // Types a dose into the form and saves; the status line.
    QString saveDose(const QString& dose) {
        for (int r = 0; r < table->rowCount(); ++r) {
            if (table->item(r, 0)->text() == QStringLiteral("剂量")) table->item(r, 1)->setText(dose);
        }
        tvtest::ModalResponder surprises({});
        properties->findChild<QPushButton*>("propertySave")->click();
        EXPECT_TRUE(surprises.questions().empty());
        return status->text();
    }

    // The Cell structure entries of the Cell tree menu opened on `cell`.
    std::vector<MenuEntry> structureEntries(const QString& cell) {
        QTreeView* tree = toolbox->cellTree();
        QModelIndex row;
        const std::function<void(const QModelIndex&)> find = [&](const QModelIndex& parent) {
            for (int r = 0; r < tree->model()->rowCount(parent) && !row.isValid(); ++r) {
                const QModelIndex index = tree->model()->index(r, 0, parent);
                if (index.data(DisplayCellTreeModel::NameRole).toString() == cell &&
                    index.data(DisplayCellTreeModel::NodeKindRole).toString() == "cell") {
                    row = index;
                }
                find(index);
            }
        };
        find({});
        EXPECT_TRUE(row.isValid()) << cell.toStdString();
        tree->setCurrentIndex(row);
        PopupCloser closer;
        toolbox->showCellTreeMenu(QPoint(4, 4));
        EXPECT_EQ(closer.closed, 1);
        std::vector<MenuEntry> out;
        for (const MenuEntry& entry : closer.entries) {
            for (const char* text : {"重命名", "添加子Cell", "删除Cell", "新建Cell", "新建实例", "编辑实例变换", "移动实例",
                                     "删除实例"}) {
                if (entry.text == QString::fromUtf8(text)) out.push_back(entry);
            }
        }
        return out;
    }

    // The row of the Cell tree naming `cell` as a row of that kind ("cell"
    // or "instance"), made current.
    QModelIndex treeRow(const QString& cell, const QString& kind) {
        QTreeView* tree = toolbox->cellTree();
        QModelIndex row;
        const std::function<void(const QModelIndex&)> find = [&](const QModelIndex& parent) {
            for (int r = 0; r < tree->model()->rowCount(parent) && !row.isValid(); ++r) {
                const QModelIndex index = tree->model()->index(r, 0, parent);
                if (index.data(DisplayCellTreeModel::NameRole).toString() == cell &&
                    index.data(DisplayCellTreeModel::NodeKindRole).toString() == kind) {
                    row = index;
                }
                find(index);
            }
        };
        find({});
        if (row.isValid()) tree->setCurrentIndex(row);
        return row;
    }

    // The Cell tree menu on that row: its Cell dose entry as shown, chosen
    // when it is enabled; opened once the check of the rows a batch save
    // would refuse has answered, or at once.
    MenuEntry cellDoseEntry(const QString& cell, const QString& kind, bool beforeTheCheck = false) {
        MenuEntry shown;
        if (!beforeTheCheck) {
            EXPECT_TRUE(windowtest::spinUntil([&] { return !toolbox->selectedProperty().batchDoseCheckPending(); }));
        }
        if (!treeRow(cell, kind).isValid()) {
            ADD_FAILURE() << "no " << kind.toStdString() << " row " << cell.toStdString();
            return shown;
        }
        QTimer choose;
        choose.setInterval(10);
        QObject::connect(&choose, &QTimer::timeout, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (menu == nullptr) return;
            QAction* chosen = nullptr;
            for (QAction* action : menu->actions()) {
                if (action->text() != QStringLiteral("批量修改此 Cell 剂量…")) continue;
                shown = {action->text(), action->isEnabled(), action->toolTip()};
                if (action->isEnabled()) chosen = action;
            }
            menu->close();
            if (chosen != nullptr) chosen->trigger();
        });
        choose.start();
        toolbox->showCellTreeMenu(QPoint(4, 4));
        windowtest::spin(20);
        return shown;
    }

    // The entry on `cell`, then a batch dose from the Cell button: its
    // confirmation names the Cell and saves; the status line afterwards.
    QString cellDose(const QString& cell, const QString& kind, const QString& dose) {
        const MenuEntry entry = cellDoseEntry(cell, kind);
        EXPECT_TRUE(entry.enabled) << cell.toStdString() << ": " << entry.toolTip.toStdString();
        EXPECT_EQ(properties->findChild<QComboBox*>("propertyCellScope")->currentText(), cell);
        properties->findChild<QLineEdit*>("propertyBatchDose")->setText(dose);
        tvtest::ModalResponder confirm({QMessageBox::Save});
        properties->findChild<QPushButton*>("propertyBatchCell")->click();
        windowtest::spinUntil([&] { return !confirm.questions().empty(); }, 5000);
        EXPECT_EQ(confirm.questions().size(), 1u) << status->text().toStdString();
        if (!confirm.questions().empty()) {
            EXPECT_TRUE(confirm.questions()[0].text.contains(QStringLiteral("范围：") + cell + QStringLiteral("／全部层")))
                << confirm.questions()[0].text.toStdString();
        }
        return status->text();
    }

    struct CellDoseCase {
        QString top;
        QString below;  // a Cell with shapes under top
        QString belowText;  // the entry's text on below's instance row
        QString empty;  // a Cell with no shape of its own, or none
        QString emptyText;
        bool arrays = false;  // top holds arrayed shapes
    };

    // The layout imported and ingested: the entry on `below` in the preview
    // and as an instance row of the stored layout; on `empty`; then a Cell
    // dose of `top`. Where `top` holds arrayed shapes the save cannot write
    // their rows one by one: the entry on `top`, and the panel's Cell button
    // on a scope chosen by hand, say so before any dose is saved.
    void walkCellDose(const fs::path& file, const CellDoseCase& c) {
        const QString& top = c.top;
        const QString& below = c.below;
        MenuEntry inPreview;
        ShapeDrawDialog* tab = importAndIngest(file, top, [&](ShapeDrawDialog*) {
            inPreview = cellDoseEntry(below, QStringLiteral("cell"));
        });
        ASSERT_NE(tab, nullptr);
        EXPECT_FALSE(inPreview.enabled);
        EXPECT_EQ(inPreview.toolTip.toStdString(), "预览尚未入库，入库后才能批量修改剂量。");
        // The database's file has changed (as after a save): a menu opened
        // before the check has read it again says the check runs.
        const fs::path database = tab->displayDatabasePath().toStdString();
        const auto changeFile = [&] {
            fs::last_write_time(database, fs::last_write_time(database) + std::chrono::seconds(2));
        };
        changeFile();
        const MenuEntry checking = cellDoseEntry(top, QStringLiteral("cell"), true);
        EXPECT_FALSE(checking.enabled);
        EXPECT_EQ(checking.toolTip, kChecking);

        const MenuEntry instance = cellDoseEntry(below, QStringLiteral("instance"));
        EXPECT_FALSE(instance.enabled);
        EXPECT_EQ(instance.toolTip.toStdString(), c.belowText.toStdString());
        if (!c.empty.isEmpty()) {
            const MenuEntry nothing = cellDoseEntry(c.empty, QStringLiteral("instance"));
            EXPECT_FALSE(nothing.enabled);
            EXPECT_EQ(nothing.toolTip.toStdString(), c.emptyText.toStdString());
        }

        if (c.arrays) {
            const MenuEntry onTop = cellDoseEntry(top, QStringLiteral("cell"));
            EXPECT_FALSE(onTop.enabled);
            EXPECT_EQ(onTop.toolTip, kShared);
            auto* scope = properties->findChild<QComboBox*>("propertyCellScope");
            scope->setCurrentIndex(scope->findText(top));
            ASSERT_EQ(scope->currentText(), top);
            properties->findChild<QLineEdit*>("propertyBatchDose")->setText(QStringLiteral("9"));
            tvtest::ModalResponder confirm({QMessageBox::Save});
            // Asked for before the check has read the changed file, the
            // batch waits for it.
            changeFile();
            properties->findChild<QPushButton*>("propertyBatchCell")->click();
            windowtest::spin(50);
            EXPECT_TRUE(confirm.questions().empty()) << "no confirmation for a batch the save refuses";
            EXPECT_EQ(status->text(), kShared);
        } else {
            const QString saved = cellDose(top, QStringLiteral("cell"), QStringLiteral("9"));
            EXPECT_TRUE(saved.startsWith(QStringLiteral("已保存"))) << saved.toStdString();
            tvtest::SqliteTestConnection db(tab->displayDatabasePath().toStdString(), SQLITE_OPEN_READONLY);
            const std::vector<std::string> tables = tableNames(db);
            EXPECT_FALSE(tables.empty());
            for (const std::string& table : tables) {
                EXPECT_EQ(db.text("SELECT COUNT(*) FROM \"" + table + "\" WHERE dose <> 9"), "0") << table;
            }
        }
        emit probe->layoutTabs()->tabCloseRequested(probe->layoutTabs()->indexOf(tab));
        windowtest::flushDeletes();
    }

    // issue_568_au.gds of the real files imported and ingested, and its one
    // box, test_cell2's placed once in test_top_cell turned by 5.73°,
    // clicked at the centre (nm) of its row.
    struct RealTurnedBox {
        ShapeDrawDialog* tab = nullptr;
        double x = 0.0;
        double y = 0.0;
        Box placed;  // as the canvas resolved the click
    };
    RealTurnedBox openRealTurnedBox() {
        RealTurnedBox out;
        out.tab = importAndIngest(tvtest::realTestDataDir() / "gds" / "issue_568_au.gds",
                                  QStringLiteral("test_top_cell"));
        if (out.tab == nullptr) {
            ADD_FAILURE() << "not opened";
            return out;
        }
        const std::optional<Box> row = onlyRowBox(out.tab->displayDatabasePath().toStdString());
        if (!row) {
            ADD_FAILURE() << "no row";
            out.tab = nullptr;
            return out;
        }
        out.x = static_cast<double>(row->minX + row->maxX) / 2000.0;
        out.y = static_cast<double>(row->minY + row->maxY) / 2000.0;
        out.placed = boxOf(click(out.tab, out.x, out.y).shape);
        expectOnTheRowsGrid(out.placed, *row);
        return out;
    }

    // The boxes the canvas's overlay draws as the highlight (pm).
    static std::vector<Box> drawnHighlight(ShapeDrawDialog* tab) {
        auto* overlay = tab->persistentCanvasHost()->findChild<KLayoutCanvasOverlayHost*>();
        std::vector<Box> out;
        if (overlay == nullptr) {
            ADD_FAILURE() << "no overlay";
            return out;
        }
        for (const OverlaySelectionMark& mark : overlay->state().selectionMarks) {
            out.push_back({mark.left, mark.bottom, mark.right, mark.top});
        }
        return out;
    }

    // The shape at (x, y) nm, which lies at `placed` in `cell`, clicked, then
    // 编辑 and 取消编辑 pressed: the selection, the highlight the canvas
    // draws and the form name that occurrence before the edit and after.
    void expectCancelledEditKeepsTheOccurrence(ShapeDrawDialog* tab, double xNm, double yNm, const Box& placed,
                                               const QString& cell) {
        const auto expectSelected = [&](const std::string& when) {
            SCOPED_TRACE(when);
            const std::vector<SelectedShapeRecord> selected = tab->selectedShapesSnapshot();
            ASSERT_EQ(selected.size(), 1u);
            EXPECT_EQ(boxOf(selected.front().shape), placed);
            EXPECT_EQ(drawnHighlight(tab), std::vector<Box>{placed});
            ASSERT_TRUE(windowtest::spinUntil([&] { return list->count() == 1; }));
            EXPECT_TRUE(list->itemText(0).contains(" · " + cell + " · ")) << list->itemText(0).toStdString();
            EXPECT_EQ(rowValue(QStringLiteral("Cell")), cell);
        };
        click(tab, xNm, yNm);
        expectSelected("before 编辑");
        QTest::mouseClick(tab->findChild<QPushButton*>("editModeButton"), Qt::LeftButton);
        ASSERT_TRUE(tab->isEditing());
        QTest::mouseClick(tab->findChild<QPushButton*>("cancelEditButton"), Qt::LeftButton);
        ASSERT_FALSE(tab->isEditing());
        windowtest::spin(20);
        expectSelected("after 取消编辑");
    }

    // The edit button follows the selection: enabled, without a tooltip.
    static void expectEditable(ShapeDrawDialog* tab, const std::string& when) {
        SCOPED_TRACE(when);
        auto* edit = tab->findChild<QPushButton*>("editModeButton");
        ASSERT_NE(edit, nullptr);
        EXPECT_TRUE(edit->isEnabled()) << edit->toolTip().toStdString();
        EXPECT_TRUE(edit->toolTip().isEmpty()) << edit->toolTip().toStdString();
    }

    void expectStructureRefused(const QString& cell, const std::string& when) {
        SCOPED_TRACE(when);
        const std::vector<MenuEntry> entries = structureEntries(cell);
        EXPECT_EQ(entries.size(), 8u);
        for (const MenuEntry& entry : entries) {
            EXPECT_FALSE(entry.enabled) << entry.text.toStdString();
            EXPECT_EQ(entry.toolTip, kStructureNotSaved) << entry.text.toStdString();
        }
    }

    // Every way the view changes (a wheel step in and out at the shape, a
    // middle-button pan, 适合窗口, a resized window), each followed by a click
    // on the shape at (x, y) nm: the edit button follows the selection after
    // every one of them, and the shape is the one at `placed`.
    void expectEditableAfterEveryViewChange(ShapeDrawDialog* tab, double xNm, double yNm, const Box& placed) {
        KLayoutPersistentCanvasHost* host = tab->persistentCanvasHost();
        QWidget* canvas = host->canvasWidget();
        const auto wheel = [&](int delta) {
            const QPointF at = device(tab, xNm, yNm);
            QWheelEvent event(at, canvas->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(canvas, &event);
        };
        const auto pan = [&] {
            const QPointF from = device(tab, xNm, yNm);
            const QPointF to = from + QPointF(40, 25);
            QTest::mousePress(canvas, Qt::MiddleButton, Qt::NoModifier, from.toPoint());
            QMouseEvent move(QEvent::MouseMove, to, canvas->mapToGlobal(to), Qt::NoButton, Qt::MiddleButton,
                             Qt::NoModifier);
            QCoreApplication::sendEvent(canvas, &move);
            QTest::mouseRelease(canvas, Qt::MiddleButton, Qt::NoModifier, to.toPoint());
        };
        const std::vector<std::pair<std::string, std::function<void()>>> changes = {
            {"zoom in", [&] { wheel(120); }},
            {"zoom in again", [&] { wheel(240); }},
            {"zoom out", [&] { wheel(-120); }},
            {"pan", pan},
            {"fit", [&] { probe->fitAction()->trigger(); }},
            {"resize", [&] { window->resize(window->width() - 60, window->height() - 40); }},
        };
        for (const auto& [what, change] : changes) {
            SCOPED_TRACE(what);
            const CanvasPmBox before = host->viewBoxPm();
            change();
            ASSERT_TRUE(windowtest::spinUntil([&] { return !host->canvas()->is_drawing(); }));
            windowtest::spin(60);
            if (what != "fit") {
                EXPECT_NE(host->viewBoxPm(), before) << "the view did not change";
            }
            const SelectedShapeRecord record = click(tab, xNm, yNm);
            EXPECT_EQ(boxOf(record.shape), placed);
            expectEditable(tab, what);
        }
    }

    QWidget* properties = nullptr;
    QComboBox* list = nullptr;
    QTableWidget* table = nullptr;
    QLineEdit* searchId = nullptr;
    QLabel* status = nullptr;
    PropertyToolBox* toolbox = nullptr;
};

TEST_F(EditTab, TurnedPlacedOnceShapeInTheIngestedAndTheReopenedTab) {
    tvtest::TempDir sources;
    const QString name = QString::fromStdString(freshName("turned"));
    const fs::path file = sources.path() / (name.toStdString() + ".gds");
    tvtest::writeFile(file, turnedPlacementGds());
    ShapeDrawDialog* tab = importAndIngest(file, QStringLiteral("TOP"));
    ASSERT_NE(tab, nullptr);
    const Box placed{8000000, 7000000, 10000000, 8000000};

    const auto walk = [&](ShapeDrawDialog* current, const QString& dose, const std::string& which) {
        SCOPED_TRACE(which);
        // Nothing selected: the search field holds no ID of another tab.
        EXPECT_TRUE(searchId->text().isEmpty()) << searchId->text().toStdString();

        // The box placed once through the turned MID: selected where it lies,
        // editable, and named by the Cell that defines it, in the list and
        // in the form alike.
        SelectedShapeRecord record = click(current, 9000, 7500);
        EXPECT_EQ(boxOf(record.shape), placed);
        expectEditable(current, "after the click");
        ASSERT_EQ(list->count(), 1);
        EXPECT_TRUE(list->itemText(0).contains(QStringLiteral(" · LEAF · "))) << list->itemText(0).toStdString();
        EXPECT_EQ(rowValue(QStringLiteral("Cell")), QStringLiteral("LEAF"));
        EXPECT_FALSE(searchId->text().isEmpty());

        // A dose save leaves the highlight on the placed box.
        saveDose(dose);
        EXPECT_EQ(rowValue(QStringLiteral("剂量")), dose) << status->text().toStdString();
        ASSERT_EQ(current->selectedShapesSnapshot().size(), 1u);
        EXPECT_EQ(boxOf(current->selectedShapesSnapshot().front().shape), placed) << "the highlight after the save";
        EXPECT_EQ(rowValue(QStringLiteral("Cell")), QStringLiteral("LEAF"));
        expectEditable(current, "after the save");

        // The structure commands are off for the reason that holds, out of
        // edit mode and in it.
        expectStructureRefused(QStringLiteral("TOP"), "out of edit mode");
        ASSERT_TRUE(current->beginEdit());
        expectStructureRefused(QStringLiteral("TOP"), "in edit mode");
        current->cancelEdit();
        EXPECT_FALSE(current->isEditing());

        // An element of the array, a row shared by three, is refused.
        click(current, 20250, 250);
        EXPECT_EQ(saveDose(QStringLiteral("7")).toStdString(), "此 GDS 图形有共享实例映射，暂不支持批量回写");
        properties->findChild<QPushButton*>("propertyCancel")->click();
    };
    walk(tab, QStringLiteral("12"), "the ingested tab");
    ShapeDrawDialog* reopened = reopen(tab, name);
    ASSERT_NE(reopened, nullptr);
    walk(reopened, QStringLiteral("13"), "the reopened tab");
    const QString firstTitle = probe->layoutTabs()->tabText(probe->layoutTabs()->indexOf(reopened));
    EXPECT_TRUE(firstTitle.contains(" · " + name + " · ")) << firstTitle.toStdString();

    // The same file imported again under a new name: its tab shows the new
    // database and says so.
    emit probe->layoutTabs()->tabCloseRequested(probe->layoutTabs()->indexOf(reopened));
    windowtest::flushDeletes();
    const QString newName = name + "_2";
    ShapeDrawDialog* again = importAndIngest(file, QStringLiteral("TOP"), {}, newName);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->displayDatabasePath().endsWith(newName + ".db")) << again->displayDatabasePath().toStdString();
    const QString secondTitle = probe->layoutTabs()->tabText(probe->layoutTabs()->indexOf(again));
    EXPECT_NE(secondTitle, firstTitle);
    EXPECT_TRUE(secondTitle.contains(" · " + newName + " · ")) << secondTitle.toStdString();
    EXPECT_TRUE(searchId->text().isEmpty()) << searchId->text().toStdString();
}

// issue_568_au.gds of the real files: its one box, in test_cell2, placed
// once in test_top_cell turned by 5.73°.
TEST_F(EditTab, RealTurnedPlacementInTheIngestedAndTheReopenedTab) {
    TV_REQUIRE_REAL_TESTDATA();
    ShapeDrawDialog* tab = importAndIngest(tvtest::realTestDataDir() / "gds" / "issue_568_au.gds",
                                           QStringLiteral("test_top_cell"));
    ASSERT_NE(tab, nullptr);
    const QString database = QFileInfo(tab->displayDatabasePath()).completeBaseName();
    const std::optional<Box> placed = onlyRowBox(tab->displayDatabasePath().toStdString());
    ASSERT_TRUE(placed);
    const auto walk = [&](ShapeDrawDialog* current, const QString& dose, const std::string& which) {
        SCOPED_TRACE(which);
        click(current, static_cast<double>(placed->minX + placed->maxX) / 2000.0,
              static_cast<double>(placed->minY + placed->maxY) / 2000.0);
        ASSERT_EQ(current->selectedShapesSnapshot().size(), 1u);
        const Box clicked = boxOf(current->selectedShapesSnapshot().front().shape);
        expectOnTheRowsGrid(clicked, *placed);
        expectEditable(current, "after the click");
        ASSERT_EQ(list->count(), 1);
        EXPECT_EQ(rowValue(QStringLiteral("Cell")), QStringLiteral("test_cell2")) << list->itemText(0).toStdString();
        EXPECT_TRUE(list->itemText(0).contains(QStringLiteral(" · test_cell2 · "))) << list->itemText(0).toStdString();
        saveDose(dose);
        EXPECT_EQ(rowValue(QStringLiteral("剂量")), dose) << status->text().toStdString();
        ASSERT_EQ(current->selectedShapesSnapshot().size(), 1u);
        EXPECT_EQ(boxOf(current->selectedShapesSnapshot().front().shape), clicked) << "the highlight after the save";
        expectEditable(current, "after the save");
    };
    walk(tab, QStringLiteral("21"), "the ingested tab");
    ShapeDrawDialog* reopened = reopen(tab, database);
    ASSERT_NE(reopened, nullptr);
    walk(reopened, QStringLiteral("22"), "the reopened tab");
    emit probe->layoutTabs()->tabCloseRequested(probe->layoutTabs()->indexOf(reopened));
    windowtest::flushDeletes();
}

// A CIF database has no layout sidecar, so nothing here asks for its edit
// button; the rest holds as for a GDS layout.
TEST_F(EditTab, CalledCifSymbolInTheIngestedAndTheReopenedTab) {
    tvtest::TempDir sources;
    const fs::path file = sources.path() / (freshName("called") + ".cif");
    tvtest::writeFile(file, kCalledCif);
    ShapeDrawDialog* tab = importAndIngest(file, QString());
    ASSERT_NE(tab, nullptr);
    const QString database = QFileInfo(tab->displayDatabasePath()).completeBaseName();
    const QString layerSet = tab->viewState().tableName;

    const auto walk = [&](ShapeDrawDialog* current, const QString& dose, const std::string& which) {
        SCOPED_TRACE(which);
        EXPECT_TRUE(searchId->text().isEmpty()) << searchId->text().toStdString();
        // The top symbol's own box, clicked at its centre.
        const DisplayDocument& document = current->displayDocument();
        const std::string top = document.topCellName();
        std::optional<Box> own;
        for (const auto& [id, shape] : document.shapeMap()) {
            if (shape.maxX - shape.minX == 3 * (shape.maxY - shape.minY)) own = boxOf(shape);
        }
        ASSERT_TRUE(own) << document.shapeCount() << " shapes";
        const SelectedShapeRecord record = click(current, static_cast<double>(own->minX + own->maxX) / 2000.0,
                                                 static_cast<double>(own->minY + own->maxY) / 2000.0);
        EXPECT_EQ(boxOf(record.shape), *own);
        ASSERT_EQ(list->count(), 1);
        const QString cell = list->itemText(0).section(QStringLiteral(" · "), 1, 1);
        EXPECT_EQ(rowValue(QStringLiteral("Cell")), cell);
        saveDose(dose);
        EXPECT_EQ(rowValue(QStringLiteral("剂量")), dose) << status->text().toStdString();
        ASSERT_EQ(current->selectedShapesSnapshot().size(), 1u);
        EXPECT_EQ(boxOf(current->selectedShapesSnapshot().front().shape), *own);
        expectStructureRefused(QString::fromStdString(top), "out of edit mode");
    };
    walk(tab, QStringLiteral("3"), "the ingested tab");
    ShapeDrawDialog* reopened = reopen(tab, database, layerSet);
    ASSERT_NE(reopened, nullptr);
    walk(reopened, QStringLiteral("4"), "the reopened tab");
}


// A user zooms and pans to find a shape before editing it: the edit button
// follows the selection whatever the view, and a dose saved after a zoom reads
// back on the same occurrence, which stays selected; the edit begins there too.
TEST_F(EditTab, EditingFollowsTheSelectionAfterEveryViewChange) {
    tvtest::TempDir sources;
    const QString name = QString::fromStdString(freshName("viewed"));
    const fs::path file = sources.path() / (name.toStdString() + ".gds");
    tvtest::writeFile(file, turnedPlacementGds());
    ShapeDrawDialog* tab = importAndIngest(file, QStringLiteral("TOP"));
    ASSERT_NE(tab, nullptr);
    const Box placed{8000000, 7000000, 10000000, 8000000};
    click(tab, 9000, 7500);
    expectEditable(tab, "before any view change");
    expectEditableAfterEveryViewChange(tab, 9000, 7500, placed);

    QWheelEvent in(device(tab, 9000, 7500), {}, QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(tab->persistentCanvasHost()->canvasWidget(), &in);
    ASSERT_TRUE(windowtest::spinUntil([&] { return !tab->persistentCanvasHost()->canvas()->is_drawing(); }));
    click(tab, 9000, 7500);
    saveDose(QStringLiteral("17"));
    EXPECT_EQ(rowValue(QStringLiteral("剂量")), QStringLiteral("17")) << status->text().toStdString();
    ASSERT_EQ(tab->selectedShapesSnapshot().size(), 1u);
    EXPECT_EQ(boxOf(tab->selectedShapesSnapshot().front().shape), placed) << "the highlight after the save";
    expectEditable(tab, "after the save");
    click(tab, 9000, 7500);
    EXPECT_EQ(rowValue(QStringLiteral("剂量")), QStringLiteral("17")) << "read back at the occurrence";
    QTest::mouseClick(tab->findChild<QPushButton*>("editModeButton"), Qt::LeftButton);
    EXPECT_TRUE(tab->isEditing());
    tab->cancelEdit();
}

// The same on issue_568_au.gds of the real files: its box in test_cell2,
// placed once in test_top_cell turned by 5.73°.
TEST_F(EditTab, RealTurnedPlacementEditableAfterEveryViewChange) {
    TV_REQUIRE_REAL_TESTDATA();
    const RealTurnedBox box = openRealTurnedBox();
    ASSERT_NE(box.tab, nullptr);
    expectEditable(box.tab, "before any view change");
    expectEditableAfterEveryViewChange(box.tab, box.x, box.y, box.placed);
    emit probe->layoutTabs()->tabCloseRequested(probe->layoutTabs()->indexOf(box.tab));
    windowtest::flushDeletes();
}

// 编辑 then 取消编辑 leave the selection and its highlight on the occurrence
// selected before, where the canvas draws it: the box placed once through a
// turned and moved instance, not its box in its own Cell at the origin.
TEST_F(EditTab, CancelledEditKeepsTheTurnedOccurrenceHighlighted) {
    tvtest::TempDir sources;
    const fs::path file = sources.path() / (freshName("cancelled") + ".gds");
    tvtest::writeFile(file, turnedOnceBesideATopBoxGds());
    ShapeDrawDialog* tab = importAndIngest(file, QStringLiteral("TOP"));
    ASSERT_NE(tab, nullptr);
    expectCancelledEditKeepsTheOccurrence(tab, 29500, 21000, Box{29000000, 20000000, 30000000, 22000000},
                                          QStringLiteral("CH"));
}

// The same on issue_568_au.gds of the real files: test_cell2's box, placed
// once in test_top_cell turned by 5.73°.
TEST_F(EditTab, RealCancelledEditKeepsTheTurnedOccurrenceHighlighted) {
    TV_REQUIRE_REAL_TESTDATA();
    const RealTurnedBox box = openRealTurnedBox();
    ASSERT_NE(box.tab, nullptr);
    expectCancelledEditKeepsTheOccurrence(box.tab, box.x, box.y, box.placed, QStringLiteral("test_cell2"));
    emit probe->layoutTabs()->tabCloseRequested(probe->layoutTabs()->indexOf(box.tab));
    windowtest::flushDeletes();
}

// A dose saved from the form while the check of the rows a batch save would
// refuse still reads the database (whose read lock would fail the save's
// COMMIT at once) is saved: the check gives way, and reads the saved file
// afterwards.
TEST_F(EditTab, ADoseSavedWhileTheBatchCheckReadsIsSaved) {
    tvtest::TempDir sources;
    const fs::path file = sources.path() / (freshName("duringcheck") + ".gds");
    tvtest::writeFile(file, turnedPlacementGds());
    ShapeDrawDialog* tab = importAndIngest(file, QStringLiteral("TOP"));
    ASSERT_NE(tab, nullptr);
    click(tab, 9000, 7500);
    SelectedProperty& panel = toolbox->selectedProperty();
    ASSERT_TRUE(windowtest::spinUntil([&] { return !panel.batchDoseCheckPending(); }));

    // The next check is held inside its first row, under its read lock, until
    // it is asked to give way. The check's own row hook, not an authorizer on
    // the file: a SpatiaLite connection closed on any thread clears the
    // automatic extension that would set one on the check's connection.
    const fs::path database = tab->displayDatabasePath().toStdString();
    auto hold = std::make_shared<paneltest::RowHold>();
    hold->install(hold);
    const auto unhook = qScopeGuard([&] {
        hold->released = true;
        setDoseMirrorRowHook({});
    });
    fs::last_write_time(database, fs::last_write_time(database) + std::chrono::seconds(2));
    EXPECT_TRUE(panel.batchDoseCheckPending());
    ASSERT_TRUE(windowtest::spinUntil([&] { return hold->entered > 0; }));
    EXPECT_EQ(saveDose(QStringLiteral("15")).toStdString(), "已保存到数据库。");
    EXPECT_TRUE(hold->stopAsked);
    EXPECT_EQ(rowValue(QStringLiteral("剂量")), QStringLiteral("15"));
    hold->released = true;
    EXPECT_TRUE(windowtest::spinUntil([&] { return !panel.batchDoseCheckPending(); }));
    emit probe->layoutTabs()->tabCloseRequested(probe->layoutTabs()->indexOf(tab));
    windowtest::flushDeletes();
}

// 批量修改此 Cell 剂量… of the Cell tree: on a Cell with shape tables of its
// own it chooses that Cell, and 修改 Cell 剂量 changes the dose of its rows;
// on a Cell whose shapes are stored in its top Cell's tables (every Cell
// below the top of a stored GDS layout, shown as instances), on a Cell that
// holds no shape of its own, and in a preview that has no database yet, it
// is there, disabled, and says why and what to do; where the save would
// refuse the batch (arrayed shapes share their sidecar shape), it says so
// before a dose is typed, and offers only a way that the save takes. A
// generated two-level layout, a generated one with an array; issue_568_au.gds
// and t11.gds of the real files.
TEST_F(EditTab, CellDoseFromTheCellTreeMenu) {
    const QString placesOthers = QStringLiteral("此 Cell 是空的：它自身没有图形，只放置其他 Cell，不能按 Cell 批量修改剂量。");
    tvtest::TempDir sources;
    {
        SCOPED_TRACE("placed once");
        const fs::path file = sources.path() / (freshName("celldose") + ".gds");
        tvtest::writeFile(file, placedOnceGds());
        walkCellDose(file, {QStringLiteral("TOP"), QStringLiteral("CH"),
                            mergedInto("TOP") + "，请在该 Cell 上或按图层批量修改剂量。", QStringLiteral("MID"),
                            placesOthers, false});
    }
    SCOPED_TRACE("an array on layer 1");
    const fs::path file = sources.path() / (freshName("arraydose") + ".gds");
    tvtest::writeFile(file, turnedPlacementGds());
    walkCellDose(file, {QStringLiteral("TOP"), QStringLiteral("LEAF"),
                        mergedInto("TOP") + "，请按图层批量修改剂量；层 1不能批量修改：" + kShared + "。",
                        QStringLiteral("MID"), placesOthers, true});
}

TEST_F(EditTab, RealCellDoseFromTheCellTreeMenu) {
    TV_REQUIRE_REAL_TESTDATA();
    {
        SCOPED_TRACE("issue_568_au");
        walkCellDose(tvtest::realTestDataDir() / "gds" / "issue_568_au.gds",
                     {QStringLiteral("test_top_cell"), QStringLiteral("test_cell2"),
                      mergedInto("test_top_cell") + "，请在该 Cell 上或按图层批量修改剂量。",
                      QStringLiteral("test_encore"), QStringLiteral("此 Cell 是空的，没有图形，不能按 Cell 批量修改剂量。"),
                      false});
    }
    SCOPED_TRACE("t11");
    walkCellDose(tvtest::realTestDataDir() / "gds" / "t11.gds",
                 {QStringLiteral("TOPTOP"), QStringLiteral("TOP"),
                  mergedInto("TOPTOP") + "，但其中的图形不能批量修改剂量：" + kShared + "。", {}, {}, true});
}

}  // namespace
