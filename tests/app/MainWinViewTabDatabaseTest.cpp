// Every tab shows its own database as it is, through the real main window
// offscreen: two databases made from one GDS file open in two tabs, and the
// "already open" question and its answers concern the one tab of the asked
// database; the six-tab refusal ends the dialog of every open it interrupts;
// a cut over an open cut-result tab reloads or closes it; an import may not
// replace the database of an open tab; the tab an EBW ingest leaves lists the
// layers it draws; 重新入库 in a tab opened from the list after a restart
// republishes the changed file and the tab shows it, also with a turned shape
// or an array member selected (the canvas draws the rows the database holds,
// the selection stays on its occurrence where that still exists); 重新入库
// on a source gone while its tab is open says so and changes nothing, and is
// offered again, with 编辑, once the file is back and the user looks again.
// Generated GDS files, the
// project's own EBW file and issue_568_au.gds of the real files; one process
// of its own (the database index is a per-process singleton).

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QDir>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QMenu>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>

#include "GdsTestWriter.h"
#include "MainWinViewIngestSupport.h"
#include "canvas/KLayoutCanvasOverlayHost.h"
#include "display/DocumentBounds.h"
#include "ModalSteps.h"
#include "panels/LayerModel.h"
#include "platform/klayout/RecursiveShapeIterator.h"
#include "spatialite/SpatialiteFixture.h"
#include "widgets/ImportDialogAnswers.h"
#include "workflow/ConvertParamWin.h"
#include "workspace/DBIndexStore.h"

namespace {

namespace fs = std::filesystem;
using windowtest::clickInBox;
using windowtest::ModalSteps;

// TOP: two boxes on 1/0 and one on 2/0.
std::string smallGds() {
    tvtest::GdsTestWriter writer("SMALL", 1e-3, 1e-9);
    writer.beginStructure("TOP");
    writer.boundary(1, 0, {{0, 0}, {2000, 0}, {2000, 1000}, {0, 1000}});
    writer.boundary(1, 0, {{3000, 0}, {4000, 0}, {4000, 3000}, {3000, 3000}});
    writer.boundary(2, 0, {{0, 2000}, {2500, 2000}, {2500, 2500}, {0, 2500}});
    writer.endStructure();
    return writer.finish();
}

// What a published database stores of its layout: the rows of its layer
// tables and the least x of their geometry.
struct StoredLayout {
    std::int64_t rows = 0;
    double minX = 0.0;
};

StoredLayout storedLayout(const fs::path& database) {
    tvtest::SqliteTestConnection db(database, SQLITE_OPEN_READONLY);
    StoredLayout stored;
    const std::vector<std::string> tables = tvtest::rowsAsText(
        db.get(), "SELECT name FROM sqlite_master WHERE type = 'table' AND name GLOB '*_Layer_[0-9]*' "
                  "AND name NOT GLOB 'idx_*'");
    for (std::string table : tables) {
        table.pop_back();  // the column separator
        const std::string quoted = "\"" + table + "\"";
        const std::int64_t rows = db.integer("SELECT COUNT(*) FROM " + quoted);
        if (rows == 0) continue;
        const double x = std::stod(db.text("SELECT MIN(MbrMinX(geometry)) FROM " + quoted));
        stored.minX = stored.rows == 0 ? x : std::min(stored.minX, x);
        stored.rows += rows;
    }
    return stored;
}

// Every row of every result table of a cut's result database and their
// export grids, in a fixed order: two cuts that wrote the same results read
// equal.
std::map<std::string, std::vector<std::string>> cutResultContents(const fs::path& database) {
    tvtest::SqliteTestConnection db(database, SQLITE_OPEN_READONLY);
    std::map<std::string, std::vector<std::string>> contents;
    std::vector<std::string> tables =
        tvtest::rowsAsText(db.get(), "SELECT tableName FROM tv_graph_tables WHERE role = 'cut_result'");
    tables.push_back("tv_cut_export_metadata|");
    for (std::string table : tables) {
        table.pop_back();  // the column separator
        std::vector<std::string> rows = tvtest::rowsAsText(db.get(), "SELECT * FROM \"" + table + "\"");
        std::sort(rows.begin(), rows.end());
        contents[table] = std::move(rows);
    }
    return contents;
}

// The stream with every BOUNDARY moved by dx database units along x: the
// same records, other coordinates.
std::string shiftedBoundaries(std::string bytes, std::int32_t dx) {
    const auto byte = [&bytes](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]));
    };
    bool inBoundary = false;
    for (std::size_t at = 0; at + 4 <= bytes.size();) {
        const std::size_t length = (byte(at) << 8) | byte(at + 1);
        if (length < 4 || at + length > bytes.size()) break;  // the padding after ENDLIB
        const std::uint32_t type = byte(at + 2);
        if (type == 0x08) inBoundary = true;        // BOUNDARY
        if (type == 0x11) inBoundary = false;       // ENDEL
        if (type == 0x10 && inBoundary) {           // XY
            for (std::size_t p = at + 4; p + 8 <= at + length; p += 8) {
                const std::uint32_t x = ((byte(p) << 24) | (byte(p + 1) << 16) | (byte(p + 2) << 8) | byte(p + 3)) +
                                        static_cast<std::uint32_t>(dx);
                for (int i = 0; i < 4; ++i) bytes[p + i] = static_cast<char>((x >> (24 - 8 * i)) & 0xffu);
            }
        }
        at += length;
    }
    return bytes;
}

// A box in picometres.
struct PmBox {
    std::int64_t minX = 0, minY = 0, maxX = 0, maxY = 0;
    friend bool operator==(const PmBox&, const PmBox&) = default;
    friend auto operator<=>(const PmBox&, const PmBox&) = default;
};

std::ostream& operator<<(std::ostream& out, const PmBox& b) {
    return out << "(" << b.minX << ", " << b.minY << "; " << b.maxX << ", " << b.maxY << ")";
}

// The boxes of every row of a published database's layer tables.
std::vector<PmBox> storedBoxes(const fs::path& database) {
    tvtest::SqliteTestConnection db(database, SQLITE_OPEN_READONLY);
    std::vector<PmBox> boxes;
    std::vector<std::string> tables = tvtest::rowsAsText(
        db.get(), "SELECT name FROM sqlite_master WHERE type = 'table' AND name GLOB '*_Layer_[0-9]*' "
                  "AND name NOT GLOB 'idx_*'");
    for (std::string& table : tables) {
        table.pop_back();  // the column separator
        sqlite3_stmt* rows = nullptr;
        const std::string sql = "SELECT MbrMinX(geometry), MbrMinY(geometry), MbrMaxX(geometry), MbrMaxY(geometry) FROM \"" +
                                table + "\"";
        sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &rows, nullptr);
        while (sqlite3_step(rows) == SQLITE_ROW) {
            boxes.push_back({std::llround(sqlite3_column_double(rows, 0)), std::llround(sqlite3_column_double(rows, 1)),
                             std::llround(sqlite3_column_double(rows, 2)), std::llround(sqlite3_column_double(rows, 3))});
        }
        sqlite3_finalize(rows);
    }
    return boxes;
}

// The boxes of every shape the tab's canvas draws, placed in its top cell.
std::vector<PmBox> drawnBoxes(ShapeDrawDialog* tab) {
    std::vector<PmBox> boxes;
    const lay::LayoutViewBase* v = tab->persistentCanvasHost()->view();
    const lay::CellView& cv = v->cellview(static_cast<unsigned>(v->active_cellview_index()));
    const double pm = cv.layout()->dbu() * 1e6;
    for (db::LayerIterator l = cv.layout()->begin_layers(); !l.at_end(); ++l) {
        for (db::RecursiveShapeIterator it(*cv.layout(), *cv.cell(), (*l).first, false); !it.at_end(); ++it) {
            db::Polygon polygon;
            if (!it.shape().polygon(polygon)) continue;
            const db::Box b = polygon.transformed(it.trans(), false).box();
            boxes.push_back({std::llround(b.left() * pm), std::llround(b.bottom() * pm), std::llround(b.right() * pm),
                             std::llround(b.top() * pm)});
        }
    }
    return boxes;
}

// Whether two lists hold the same boxes, each side within a grid step (1 nm)
// of its match: a turned outline is rounded to the grid in the database.
testing::AssertionResult sameBoxes(std::vector<PmBox> drawn, std::vector<PmBox> stored) {
    std::sort(drawn.begin(), drawn.end());
    std::sort(stored.begin(), stored.end());
    const auto near = [](const PmBox& a, const PmBox& b) {
        return std::abs(a.minX - b.minX) <= 1000 && std::abs(a.minY - b.minY) <= 1000 &&
               std::abs(a.maxX - b.maxX) <= 1000 && std::abs(a.maxY - b.maxY) <= 1000;
    };
    std::vector<bool> taken(stored.size(), false);
    std::ostringstream unmatched;
    for (const PmBox& box : drawn) {
        bool found = false;
        for (std::size_t i = 0; i < stored.size() && !found; ++i) {
            if (!taken[i] && near(box, stored[i])) taken[i] = found = true;
        }
        if (!found) unmatched << " drawn " << box;
    }
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (!taken[i]) unmatched << " stored " << stored[i];
    }
    if (unmatched.str().empty()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << drawn.size() << " drawn, " << stored.size() << " stored; unmatched:"
                                       << unmatched.str();
}

// SQ: a 2 µm square on 1/0; DOT: a 1 µm square on 2/0. TOP places SQ turned
// by 30° at (10, 0) µm, SQ mirrored, magnified twice and turned by 100° at
// (30, 0) µm, and DOT on a 3 × 2 array from (50, 0) µm, 4 µm apart; with
// `extraBox` TOP also holds a box of its own at (70, 0; 71, 1) µm on 1/0.
// `moved` puts the first SQ at (12, 3) µm, mirrored, magnified 1.5 times and
// turned by 45° instead, and starts the array at (50, 2) µm: the same
// records, each shape with the same identity, placed elsewhere.
std::string turnedHierarchyGds(bool extraBox, bool moved = false) {
    tvtest::GdsTestWriter writer("TURNED", 1e-3, 1e-9);
    writer.beginStructure("SQ").boundary(1, 0, {{0, 0}, {2000, 0}, {2000, 2000}, {0, 2000}}).endStructure();
    writer.beginStructure("DOT").boundary(2, 0, {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}).endStructure();
    writer.beginStructure("TOP");
    if (moved) {
        writer.sref("SQ", {12000, 3000}, tvtest::GdsPlacement{true, 1.5, 45.0});
    } else {
        writer.sref("SQ", {10000, 0}, tvtest::GdsPlacement{false, 1.0, 30.0});
    }
    writer.sref("SQ", {30000, 0}, tvtest::GdsPlacement{true, 2.0, 100.0});
    const std::int32_t arrayY = moved ? 2000 : 0;
    writer.aref("DOT", 3, 2, {50000, arrayY}, {62000, arrayY}, {50000, arrayY + 8000});
    if (extraBox) writer.boundary(1, 0, {{70000, 0}, {71000, 0}, {71000, 1000}, {70000, 1000}});
    writer.endStructure();
    return writer.finish();
}

// The stream with a box (x0, y0; x1, y1) in database units on 1/0 added at
// the end of the structure of that name.
std::string withBoxIn(const std::string& bytes, const std::string& structure, std::int32_t x0, std::int32_t y0,
                      std::int32_t x1, std::int32_t y1) {
    const auto record = [](std::uint8_t type, std::uint8_t data, const std::string& payload) {
        const std::size_t length = 4 + payload.size();
        return std::string{static_cast<char>(length >> 8), static_cast<char>(length & 0xff), static_cast<char>(type),
                           static_cast<char>(data)} +
               payload;
    };
    const std::string box = record(0x08, 0x00, {}) + record(0x0d, 0x02, tvtest::GdsTestWriter::int16s({1})) +
                            record(0x0e, 0x02, tvtest::GdsTestWriter::int16s({0})) +
                            record(0x10, 0x03, tvtest::GdsTestWriter::int32s({x0, y0, x1, y0, x1, y1, x0, y1, x0, y0})) +
                            record(0x11, 0x00, {});
    const auto byte = [&bytes](std::size_t at) { return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])); };
    bool inside = false;
    for (std::size_t at = 0; at + 4 <= bytes.size();) {
        const std::size_t length = (byte(at) << 8) | byte(at + 1);
        if (length < 4 || at + length > bytes.size()) break;
        const std::uint32_t type = static_cast<std::uint32_t>(byte(at + 2));
        if (type == 0x06) {  // STRNAME
            std::string name = bytes.substr(at + 4, length - 4);
            while (!name.empty() && name.back() == '\0') name.pop_back();
            inside = name == structure;
        }
        if (type == 0x07 && inside) return bytes.substr(0, at) + box + bytes.substr(at);  // ENDSTR
        at += length;
    }
    ADD_FAILURE() << "no structure " << structure;
    return bytes;
}

// A name not used before in this process (the workspace lives as long as the
// process).
std::string freshName(const std::string& stem) {
    static int runs = 0;
    return stem + std::to_string(++runs);
}

// Answers every message box that opens while it lives with the button of
// the given text (the escape button when none matches), keeping what each
// box said.
class BoxAnswers {
public:
    explicit BoxAnswers(QString button = {}) : button_(std::move(button)) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || !box->isVisible() || box == answered_) return;
            answered_ = box;
            texts << box->windowTitle() + QLatin1Char('|') + box->text();
            for (QAbstractButton* b : box->buttons()) {
                if (b->text() == button_) {
                    b->click();
                    return;
                }
            }
            box->reject();
        });
        timer_.start();
    }
    QStringList texts;

private:
    QString button_;
    QPointer<QMessageBox> answered_;
    QTimer timer_;
};

class TabDatabase : public windowtest::IngestWindowTest {
protected:
    // The program closed and started again on the same workspace.
    void restartWindow() {
        TearDown();
        SetUp();
    }

    // With the file's database published: the window restarted on the same
    // workspace and the database opened from the list. Its tab, or null.
    ShapeDrawDialog* openAfterRestart(const fs::path& file) {
        const QString database = QString::fromStdString(file.stem().string());
        restartWindow();
        doubleClickRow(database);
        if (!windowtest::spinUntil([&] { return opened(tabOf(database)); }, 60000)) {
            ADD_FAILURE() << "the database did not open from the list";
            return nullptr;
        }
        ShapeDrawDialog* tab = tabOf(database);
        auto* button = tab->findChild<QPushButton*>("gdsIngestActionButton");
        EXPECT_EQ(button->text(), QStringLiteral("重新入库"));
        EXPECT_TRUE(button->isEnabled()) << button->toolTip().toStdString();
        return tab;
    }

    // How a re-ingest is to end: the user answers No to its question, or Yes
    // and it is published.
    enum class Outcome { Declined, Published };

    // Writes `changed` over the file, presses 重新入库 in the tab, then
    // 开始入库, and answers its question. Whether the tab then shows the
    // republished database (Published) or again the one it had opened
    // (Declined), and offers 重新入库 again.
    bool reingest(ShapeDrawDialog* shown, const fs::path& file, const std::string& changed, Outcome outcome) {
        QPointer<ShapeDrawDialog> tab = shown;
        auto* button = tab->findChild<QPushButton*>("gdsIngestActionButton");
        tvtest::writeFile(file, changed);
        // The re-ingest task as it last changed.
        GdsImportTaskSnapshot last;
        QObject context;
        QObject::connect(coordinator, &GdsImportCoordinator::taskChanged, &context,
                         [&last](const GdsImportTaskSnapshot& s) {
                             if (s.reingest) last = s;
                         });
        const bool confirm = outcome == Outcome::Published;
        const State end = confirm ? State::Completed : State::Cancelled;
        const auto ended = [&last] {
            return last.state == State::Completed || last.state == State::Failed || last.state == State::Cancelled;
        };
        ModalSteps steps(
            {clickInBox(QStringLiteral("确认重新入库"), confirm ? QStringLiteral("Yes") : QStringLiteral("No"))});
        QTest::mouseClick(button, Qt::LeftButton);
        // The re-read layout stands in the tab, waiting for its ingest.
        const bool parsed =
            windowtest::spinUntil([&] { return ended() || (!tab.isNull() && tab->gdsIngestState() == 1); }, 60000);
        if (!parsed || tab.isNull() || tab->gdsIngestState() != 1) {
            ADD_FAILURE() << "the re-read file did not reach the tab: " << last.message.toStdString();
            return false;
        }
        EXPECT_TRUE(tab->isNativePreview());
        EXPECT_EQ(button->text(), QStringLiteral("开始入库"));
        QTest::mouseClick(button, Qt::LeftButton);
        // After 否 the tab an import left opens its published layout anew,
        // holding a lease on the file meanwhile: a write from this thread
        // would wait for the lease until the kernel breaks it.
        const bool done = windowtest::spinUntil(
            [&] {
                return (ended() && last.state != end) ||
                       (last.state == end && !tab.isNull() && tab->gdsIngestState() == 5 && !tab->isNativePreview() &&
                        opened(tab));
            },
            60000);
        EXPECT_TRUE(steps.finished()) << "the question 确认重新入库 was asked";
        EXPECT_TRUE(steps.unexpected.isEmpty()) << steps.unexpected.join(" / ").toStdString();
        if (!done || tab.isNull() || last.state != end) {
            ADD_FAILURE() << "the re-ingest ended in state " << static_cast<int>(last.state) << ": "
                          << last.message.toStdString();
            return false;
        }
        EXPECT_EQ(probe->tabs().size(), 1u);
        EXPECT_FALSE(tab->isNativePreview());
        EXPECT_TRUE(tab->persistentCanvasHost()->checkSelectionAvailable().ok)
            << tab->persistentCanvasHost()->checkSelectionAvailable().message.toStdString();
        if (confirm) {
            EXPECT_EQ(panel->findChild<QLabel*>("statusLabel")->text(),
                      QStringLiteral("数据库与 native 画布已同步更新"));
        }
        EXPECT_EQ(button->text(), QStringLiteral("重新入库"));
        EXPECT_TRUE(button->isEnabled());
        probe->expectConsistent("after the re-ingest");
        return true;
    }

    // A click at (x, y) nm on the tab's canvas; what it selected.
    static std::vector<SelectedShapeRecord> clickAt(ShapeDrawDialog* tab, double xNm, double yNm,
                                                    Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::mouseClick(tab->persistentCanvasHost()->canvasWidget(), Qt::LeftButton, modifiers,
                          device(tab, xNm, yNm));
        windowtest::spin(20);
        return tab->selectedShapesSnapshot();
    }

    static PmBox boxOf(const SelectedShapeRecord& record) {
        return {record.shape.minX, record.shape.minY, record.shape.maxX, record.shape.maxY};
    }

    // The one shape a click at (x, y) nm selects; its box.
    static std::optional<PmBox> picked(ShapeDrawDialog* tab, double xNm, double yNm) {
        const std::vector<SelectedShapeRecord> selected = clickAt(tab, xNm, yNm);
        if (selected.size() != 1) {
            ADD_FAILURE() << selected.size() << " shapes selected at " << xNm << ", " << yNm;
            return std::nullopt;
        }
        return boxOf(selected.front());
    }

    // The tab after a re-ingest: it draws exactly the database's rows, and
    // the selection is `kept` (none: nothing selected).
    void expectShowsTheDatabase(ShapeDrawDialog* tab, const fs::path& database, const std::optional<PmBox>& kept,
                                const std::string& when) {
        SCOPED_TRACE(when);
        EXPECT_TRUE(sameBoxes(drawnBoxes(tab), storedBoxes(database)));
        const std::vector<SelectedShapeRecord> selected = tab->selectedShapesSnapshot();
        if (!kept) {
            EXPECT_TRUE(selected.empty()) << selected.size() << " shapes still selected";
            return;
        }
        ASSERT_EQ(selected.size(), 1u);
        EXPECT_EQ(boxOf(selected.front()), *kept);
    }

    // The box of the list that holds (x, y) nm, or none.
    static std::optional<PmBox> boxAround(const std::vector<PmBox>& boxes, double xNm, double yNm) {
        for (const PmBox& b : boxes) {
            if (b.minX <= xNm * 1000 && xNm * 1000 <= b.maxX && b.minY <= yNm * 1000 && yNm * 1000 <= b.maxY) return b;
        }
        return std::nullopt;
    }

    // The boxes the canvas's overlay draws as the highlight.
    static std::vector<PmBox> highlighted(ShapeDrawDialog* tab) {
        std::vector<PmBox> out;
        auto* overlay = tab->persistentCanvasHost()->findChild<KLayoutCanvasOverlayHost*>();
        if (overlay == nullptr) {
            ADD_FAILURE() << "no overlay";
            return out;
        }
        for (const OverlaySelectionMark& mark : overlay->state().selectionMarks) {
            out.push_back({mark.left, mark.bottom, mark.right, mark.top});
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    QTableView* rows() const { return panel->findChild<QTableView*>("ShapeTable"); }

    // The list row of that database (and layer set, when one is named).
    int listRow(const QString& database, const QString& layerSet = {}) const {
        QAbstractItemModel* model = rows()->model();
        for (int r = 0; r < model->rowCount(); ++r) {
            if (model->index(r, 1).data().toString() == database &&
                (layerSet.isEmpty() || model->index(r, 0).data().toString() == layerSet)) {
                return r;
            }
        }
        return -1;
    }

    // Selects the row and double-clicks it, as a user opens a layout.
    void doubleClickRow(const QString& database, const QString& layerSet = {}) {
        const int row = listRow(database, layerSet);
        ASSERT_GE(row, 0) << "no list row of " << database.toStdString();
        QAbstractItemModel* model = rows()->model();
        probe->openDbManagerAction()->trigger();
        rows()->scrollTo(model->index(row, 0));
        windowtest::spin(20);
        const QPoint at = rows()->visualRect(model->index(row, 0)).center();
        QTest::mouseClick(rows()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseDClick(rows()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    }

    // Waits until the tab shows its first frame.
    static bool opened(ShapeDrawDialog* tab) {
        return tab != nullptr && tab->openReadiness().readyEmitted &&
               !tab->persistentCanvasHost()->canvas()->is_drawing();
    }

    // The tab of the window that shows this database, or null.
    ShapeDrawDialog* tabOf(const QString& database) {
        for (ShapeDrawDialog* tab : probe->tabs()) {
            if (QFileInfo(tab->displayDatabasePath()).completeBaseName() == database) return tab;
        }
        return nullptr;
    }

    // Opens the list row's menu and chooses the entry of that object name
    // (or, without one, of that text).
    void chooseInRowMenu(int row, const QString& entry) {
        ShapesManagerUI::setRowMenuAnswerForTesting([entry](QMenu& menu) -> QAction* {
            for (QAction* action : menu.actions()) {
                if (action->objectName() == entry || action->text() == entry) return action;
            }
            ADD_FAILURE() << "no entry " << entry.toStdString();
            return nullptr;
        });
        const QModelIndex index = rows()->model()->index(row, 0);
        rows()->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        rows()->scrollTo(index);
        emit rows()->customContextMenuRequested(rows()->visualRect(index).center());
        ShapesManagerUI::setRowMenuAnswerForTesting({});
    }

    // Cuts the source row of the database from the workflow toolbar: over
    // the layout's extent, or over `range` (start x, start y, width, height,
    // nm) when one is given. The text of the box that reports the end.
    QString cut(const QString& database, const std::vector<double>& range = {},
                std::vector<ModalSteps::Step> after = {}, std::vector<double>* proposed = nullptr) {
        const int row = listRow(database);
        EXPECT_GE(row, 0);
        if (row < 0) return {};
        return runCut([&] { chooseInRowMenu(row, "cutDatabaseAction"); }, range, std::move(after), proposed);
    }

    // Cuts what the current tab shows from the toolbar's 切割… button.
    QString cutFromToolbar(std::vector<double>* proposed = nullptr) {
        QAction* action = panel->workflowActions()[2];
        auto* toolbar = window->findChild<QToolBar*>("LayoutWorkflowToolbar");
        QWidget* button = toolbar != nullptr ? toolbar->widgetForAction(action) : nullptr;
        EXPECT_NE(button, nullptr);
        if (button == nullptr) return {};
        EXPECT_TRUE(action->isEnabled()) << action->toolTip().toStdString();
        return runCut([button] { QTest::mouseClick(button, Qt::LeftButton); }, {}, {}, proposed);
    }

    // Starts a cut and answers its dialog: over the proposed range (kept in
    // `proposed` as start x, start y, width, height, nm) or over `range`.
    QString runCut(const std::function<void()>& start, const std::vector<double>& range,
                   std::vector<ModalSteps::Step> after, std::vector<double>* proposed) {
        QString done;
        ModalSteps steps({
            [&range, proposed](QWidget* w) {
                auto* dialog = qobject_cast<ConvertParamWin*>(w);
                if (dialog == nullptr) return false;
                if (proposed != nullptr) {
                    *proposed = {dialog->MainFieldStartX->value(), dialog->MainFieldStartY->value(),
                                 dialog->MainFieldWidth->value(), dialog->MainFieldHeight->value()};
                }
                if (range.size() == 4) {
                    dialog->MainFieldStartX->setValue(range[0]);
                    dialog->MainFieldStartY->setValue(range[1]);
                    dialog->MainFieldWidth->setValue(range[2]);
                    dialog->MainFieldHeight->setValue(range[3]);
                    dialog->SubFieldWidth->setValue(range[2]);
                    dialog->SubFieldHeight->setValue(range[3]);
                }
                dialog->ok->click();
                return true;
            },
            clickInBox(QStringLiteral("切割完成"), QStringLiteral("OK"), &done),
        });
        for (ModalSteps::Step& step : after) steps.append(std::move(step));
        start();
        EXPECT_TRUE(windowtest::spinUntil(
            [&] { return (steps.finished() || !steps.unexpected.isEmpty()) && !panel->isCutRunning(); }, 60000))
            << steps.unexpected.join(" / ").toStdString();
        EXPECT_TRUE(steps.unexpected.isEmpty()) << steps.unexpected.join(" / ").toStdString();
        return done;
    }

    // The first list row of a cut result of the source database; its
    // database and layer set.
    std::pair<QString, QString> cutRow(const QString& source) const {
        QAbstractItemModel* model = rows()->model();
        for (int r = 0; r < model->rowCount(); ++r) {
            const QString database = model->index(r, 1).data().toString();
            if (model->index(r, 3).data().toString() == QStringLiteral("切割后图形") && database.startsWith(source)) {
                return {database, model->index(r, 0).data().toString()};
            }
        }
        return {};
    }

    // The layers of the shapes a tab shows.
    static std::set<int> drawnLayers(ShapeDrawDialog* tab) {
        std::set<int> layers;
        for (const auto& [id, shape] : tab->displayDocument().shapeMap()) layers.insert(shape.layer);
        return layers;
    }

    // The layers of the toolbox's layer table.
    std::set<int> listedLayers() const {
        std::set<int> layers;
        auto* view = window->findChild<QTableView*>("layerProperty");
        auto* model = view != nullptr ? qobject_cast<LayerModel*>(view->model()) : nullptr;
        if (model == nullptr) return layers;
        for (const Layer& layer : model->layers()) layers.insert(layer.number);
        return layers;
    }

    // With the tab current, the toolbar's 切割… proposes the layout's range
    // and cuts, as the list row's 切割 does over the same range, to the same
    // results.
    void expectToolbarCutsAsTheRow(ShapeDrawDialog* tab, const QString& database) {
        ASSERT_EQ(probe->layoutTabs()->currentWidget(), tab);
        std::vector<double> fromToolbar;
        EXPECT_FALSE(cutFromToolbar(&fromToolbar).isEmpty()) << "the toolbar's cut ends done";
        const QString cutDatabase = cutRow(database).first;
        ASSERT_FALSE(cutDatabase.isEmpty()) << "no cut result of " << database.toStdString();
        const fs::path cutFile = windowtest::workspace().path() / "db" / (cutDatabase.toStdString() + ".db");
        const auto toolbarResults = cutResultContents(cutFile);
        std::vector<double> fromRow;
        EXPECT_FALSE(cut(database, {}, {}, &fromRow).isEmpty()) << "the row's cut ends done";
        ASSERT_EQ(fromRow.size(), 4u);
        EXPECT_GT(fromRow[2], 0.0);
        EXPECT_GT(fromRow[3], 0.0);
        EXPECT_EQ(fromToolbar, fromRow) << "the proposed range";
        EXPECT_GT(toolbarResults.size(), 1u) << "result tables and their grid";
        for (const auto& [table, rows] : toolbarResults) EXPECT_FALSE(rows.empty()) << table;
        EXPECT_EQ(cutResultContents(cutFile), toolbarResults) << "the results of both cuts";
    }

    // The layers the index records for the database: number, table, state
    // and red component of each.
    static std::vector<std::string> indexedLayers(const QString& database) {
        std::vector<DBIndexEntry> entries;
        EXPECT_TRUE(DBIndexStore::instance().loadEntries(entries));
        std::vector<std::string> layers;
        for (const DBIndexEntry& entry : entries) {
            if (entry.Name != database.toStdString()) continue;
            std::vector<LayerDesc> descs;
            entry.desc.layerDescs(descs);
            for (const LayerDesc& d : descs) {
                layers.push_back("L" + std::to_string(d.layer) + " " + d.tbName + " state " + std::to_string(d.state) +
                                 " red " + std::to_string(static_cast<int>(d.color.red * 255.0 + 0.5)));
            }
        }
        return layers;
    }

    // The list's selected rows, as database names.
    std::vector<std::string> selectedDatabases() const {
        std::vector<std::string> names;
        for (const QModelIndex& index : rows()->selectionModel()->selectedRows(1)) {
            names.push_back(index.data().toString().toStdString());
        }
        return names;
    }

    // Progress dialogs still on screen.
    static QStringList visibleProgress() {
        QStringList out;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QProgressDialog*>(w); dialog != nullptr && dialog->isVisible()) {
                out << dialog->labelText();
            }
        }
        return out;
    }
};

// Import the file twice, the second time under a new name: each database
// opens in a tab of its own, both ways round, and the question when a
// database is asked for twice concerns its own tab only.
TEST_F(TabDatabase, TwoDatabasesOfOneFileOpenInTwoTabs) {
    tvtest::TempDir sources;
    const QString first = QString::fromStdString(freshName("twice"));
    const QString second = first + "_2";
    const fs::path file = sources.path() / (first.toStdString() + ".gds");
    tvtest::writeFile(file, smallGds());
    ShapeDrawDialog* tab = importAndIngest(file, QStringLiteral("TOP"));
    ASSERT_NE(tab, nullptr);
    emit probe->layoutTabs()->tabCloseRequested(probe->layoutTabs()->indexOf(tab));
    windowtest::flushDeletes();
    ASSERT_NE(importAndIngest(file, QStringLiteral("TOP"), {}, second), nullptr);
    ASSERT_EQ(probe->tabs().size(), 1u);
    ASSERT_NE(tabOf(second), nullptr);

    for (const auto& [open, asked] : {std::pair{second, first}, std::pair{first, second}}) {
        SCOPED_TRACE(("with " + open + " open, " + asked + " asked").toStdString());
        // Only `open` is shown: `asked` opens beside it, without a question.
        for (ShapeDrawDialog* other : probe->tabs()) {
            if (other != tabOf(open)) emit probe->layoutTabs()->tabCloseRequested(probe->layoutTabs()->indexOf(other));
        }
        windowtest::flushDeletes();
        ASSERT_EQ(probe->tabs().size(), 1u);
        QPointer<ShapeDrawDialog> kept = tabOf(open);
        BoxAnswers none;
        doubleClickRow(asked);
        ASSERT_TRUE(windowtest::spinUntil([&] { return probe->tabs().size() == 2u && opened(tabOf(asked)); }, 60000));
        EXPECT_TRUE(none.texts.isEmpty()) << none.texts.join(" / ").toStdString();
        EXPECT_EQ(tabOf(open), kept.data()) << "the other database's tab stays as it was";
        EXPECT_NE(tabOf(asked)->documentKey(), kept->documentKey());
        probe->expectConsistent("two databases");
    }

    // The same database asked for again: the question names it, and each
    // answer acts on its tab alone.
    QPointer<ShapeDrawDialog> firstTab = tabOf(first);
    QPointer<ShapeDrawDialog> secondTab = tabOf(second);
    const QString question =
        QStringLiteral("版图已打开|当前版图“%1:%2”已经打开，是否覆盖？").arg(first, firstTab->viewState().tableName);
    {
        BoxAnswers cancel(QStringLiteral("取消"));
        probe->layoutTabs()->setCurrentWidget(secondTab);
        doubleClickRow(first);
        windowtest::spin(100);
        EXPECT_EQ(cancel.texts.join(" / ").toStdString(), question.toStdString());
        EXPECT_EQ(probe->layoutTabs()->currentWidget(), secondTab.data());
    }
    {
        BoxAnswers switchTo(QStringLiteral("切换到已打开 tab"));
        doubleClickRow(first);
        ASSERT_TRUE(windowtest::spinUntil([&] { return probe->layoutTabs()->currentWidget() == firstTab.data(); }));
        EXPECT_EQ(switchTo.texts.join(" / ").toStdString(), question.toStdString());
        EXPECT_EQ(probe->tabs().size(), 2u);
    }
    {
        BoxAnswers overwrite(QStringLiteral("覆盖并重新加载"));
        probe->layoutTabs()->setCurrentWidget(secondTab);
        doubleClickRow(first);
        ASSERT_TRUE(windowtest::spinUntil([&] { return firstTab.isNull() && opened(tabOf(first)); }, 60000));
        EXPECT_EQ(overwrite.texts.join(" / ").toStdString(), question.toStdString());
        EXPECT_EQ(tabOf(second), secondTab.data()) << "the other database's tab is not replaced";
        EXPECT_EQ(probe->tabs().size(), 2u);
        EXPECT_TRUE(tabOf(first)->displayDatabasePath().endsWith(first + ".db"));
    }
    probe->expectConsistent("after the answers");
}

// With six tabs open, every way of opening a seventh is refused with the
// window's message, and the refusal ends the dialog of the open it
// interrupts: a source row and a cut-result row double-clicked, 打开 of the
// workflow toolbar and of the row menu, and a file imported from the panel.
// The refused opens leave nothing behind: once a tab is closed, the source
// opens without a question.
TEST_F(TabDatabase, SixTabRefusalEndsTheDialogOfEveryOpen) {
    tvtest::TempDir sources;
    const QString database = QString::fromStdString(freshName("six"));
    const fs::path file = sources.path() / (database.toStdString() + ".gds");
    tvtest::writeFile(file, smallGds());
    ShapeDrawDialog* tab = importAndIngest(file, QStringLiteral("TOP"));
    ASSERT_NE(tab, nullptr);
    emit probe->layoutTabs()->tabCloseRequested(probe->layoutTabs()->indexOf(tab));
    windowtest::flushDeletes();
    cut(database);
    const auto [cutDatabase, cutLayerSet] = cutRow(database);
    ASSERT_FALSE(cutDatabase.isEmpty());
    for (int i = 0; i < 6; ++i) {
        windowtest::TabSpec spec;
        spec.layerSet = "L" + std::to_string(i);
        emit panel->DrawDailogUICreated(windowtest::makeTab(spec));
    }
    ASSERT_EQ(probe->tabs().size(), 6u);
    const QString refusal = QStringLiteral("打开版图|当前已打开 6 个版图，请先关闭旧 tab 后再打开新的版图。");

    const fs::path another = sources.path() / (freshName("seventh") + ".gds");
    tvtest::writeFile(another, smallGds());
    const std::vector<std::pair<std::string, std::function<void()>>> entryPoints = {
        {"source row double-clicked", [&] { doubleClickRow(database); }},
        {"cut-result row double-clicked", [&] { doubleClickRow(cutDatabase, cutLayerSet); }},
        {"打开 of the toolbar",
         [&] {
             rows()->selectionModel()->select(rows()->model()->index(listRow(database), 0),
                                              QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
             panel->workflowActions()[1]->trigger();
         }},
        {"打开 of the row menu", [&] { chooseInRowMenu(listRow(cutDatabase, cutLayerSet), QStringLiteral("打开")); }},
        {"file imported from the panel",
         [&] {
             tvtest::FileDialogAnswer answer(QString::fromStdString(another.string()));
             tvtest::TopCellAnswer top(QStringLiteral("TOP"), true);
             QTest::mouseClick(panel->findChild<QPushButton*>("importFromImage"), Qt::LeftButton);
             windowtest::spinUntil([&] { return false; }, 3000);
         }},
    };
    for (const auto& [what, open] : entryPoints) {
        SCOPED_TRACE(what);
        BoxAnswers boxes;
        open();
        ASSERT_TRUE(windowtest::spinUntil([&] { return !boxes.texts.isEmpty(); }, 30000)) << "no refusal";
        windowtest::spin(300);
        EXPECT_EQ(boxes.texts.join(" / ").toStdString(), refusal.toStdString());
        EXPECT_TRUE(visibleProgress().isEmpty()) << visibleProgress().join(" / ").toStdString();
        EXPECT_EQ(probe->tabs().size(), 6u);
        probe->expectConsistent(what);
    }

    // Nothing of the refused opens is left: the source opens at once.
    window->closeLayoutTab(0);
    windowtest::flushDeletes();
    BoxAnswers none;
    doubleClickRow(database);
    ASSERT_TRUE(windowtest::spinUntil([&] { return opened(tabOf(database)); }, 60000));
    EXPECT_TRUE(none.texts.isEmpty()) << none.texts.join(" / ").toStdString();
    EXPECT_TRUE(visibleProgress().isEmpty()) << visibleProgress().join(" / ").toStdString();
}

// An open cut-result tab and a new cut of its source from the list: the
// tab shows its database as the cut left it, reloaded in place when the new
// result has shapes, closed with the reason when it has none (a range that
// holds no shape), and never the old cut.
TEST_F(TabDatabase, CutOverAnOpenCutResultTab) {
    tvtest::TempDir sources;
    const QString database = QString::fromStdString(freshName("recut"));
    const fs::path file = sources.path() / (database.toStdString() + ".gds");
    tvtest::writeFile(file, smallGds());
    ShapeDrawDialog* source = importAndIngest(file, QStringLiteral("TOP"));
    ASSERT_NE(source, nullptr);
    cut(database);
    const auto [cutDatabase, cutLayerSet] = cutRow(database);
    ASSERT_FALSE(cutDatabase.isEmpty());
    const auto openCut = [&, cutDatabase = cutDatabase, cutLayerSet = cutLayerSet]() -> ShapeDrawDialog* {
        doubleClickRow(cutDatabase, cutLayerSet);
        if (!windowtest::spinUntil([&] { return opened(tabOf(cutDatabase)); }, 60000)) return nullptr;
        return tabOf(cutDatabase);
    };
    const auto rowsOf = [&](ShapeDrawDialog* tab) {
        tvtest::SqliteTestConnection db(tab->displayDatabasePath().toStdString(), SQLITE_OPEN_READONLY);
        return std::stoll(db.text("SELECT COUNT(*) FROM \"" + tab->viewState().sourceTableName.toStdString() + "\""));
    };
    QPointer<ShapeDrawDialog> tab = openCut();
    ASSERT_FALSE(tab.isNull());
    ASSERT_EQ(tab->displayDocument().shapeCount(), 2u) << "the two boxes of layer 1";

    // Over the first box only: the same tab, reloaded, shows the one row.
    cut(database, {0, 0, 2500, 1500});
    ASSERT_TRUE(windowtest::spinUntil([&] { return !tab.isNull() && opened(tab) && tab->displayDocument().shapeCount() == 1; },
                                      60000))
        << (tab.isNull() ? std::string("closed") : std::to_string(tab->displayDocument().shapeCount()) + " shapes");
    EXPECT_EQ(rowsOf(tab), 1);
    EXPECT_EQ(tabOf(cutDatabase), tab.data());

    // Over a range that holds no shape: the result is empty, the tab is
    // closed and says why.
    QString closed;
    cut(database, {5000, 5000, 1000, 1000}, {clickInBox(QStringLiteral("切割结果已更新"), QStringLiteral("OK"), &closed)});
    ASSERT_TRUE(windowtest::spinUntil([&] { return tab.isNull(); }, 60000)) << "the tab still shows the old cut";
    EXPECT_TRUE(closed.contains(QStringLiteral("切割结果为空"))) << closed.toStdString();
    EXPECT_EQ(tabOf(cutDatabase), nullptr);
    probe->expectConsistent("closed");
}

// A second file of the same name, from another folder, is ingested into the
// database a tab shows: the import may not replace it while the tab is open
// (the tab would go on drawing the old layout), and says so; a new name or
// closing the tab first are the ways on.
TEST_F(TabDatabase, ImportCannotReplaceTheDatabaseOfAnOpenTab) {
    tvtest::TempDir first;
    tvtest::TempDir second;
    const std::string stem = freshName("same");
    const QString database = QString::fromStdString(stem);
    tvtest::writeFile(first.path() / (stem + ".gds"), smallGds());
    tvtest::writeFile(second.path() / (stem + ".gds"), smallGds());
    QPointer<ShapeDrawDialog> shown = importAndIngest(first.path() / (stem + ".gds"), QStringLiteral("TOP"));
    ASSERT_FALSE(shown.isNull());
    const std::size_t before = probe->tabs().size();
    {
        tvtest::FileDialogAnswer answer(QString::fromStdString((second.path() / (stem + ".gds")).string()));
        tvtest::TopCellAnswer top(QStringLiteral("TOP"), true);
        QTest::mouseClick(panel->findChild<QPushButton*>("importFromImage"), Qt::LeftButton);
        ASSERT_TRUE(windowtest::spinUntil(
            [&] { return probe->tabs().size() == before + 1 && probe->tabs().back()->gdsIngestState() == 1; }, 60000));
    }
    ShapeDrawDialog* preview = probe->tabs().back();
    QString text;
    bool replaceEnabled = true;
    QString replaceTip;
    QTimer answers;
    answers.setInterval(5);
    QObject::connect(&answers, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || box->objectName() != "ImportTargetExistsBox" || !text.isEmpty()) return;
        text = box->text();
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == QStringLiteral("替换已有数据库")) {
                replaceEnabled = button->isEnabled();
                replaceTip = button->toolTip();
            }
        }
        box->reject();
    });
    answers.start();
    QTest::mouseClick(preview->findChild<QPushButton*>("gdsIngestActionButton"), Qt::LeftButton);
    ASSERT_TRUE(windowtest::spinUntil([&] { return !text.isEmpty(); }, 30000));
    const QString reason = QStringLiteral("数据库“%1”已在页面中打开：请先关闭该页面再替换，或使用新名称。").arg(database);
    EXPECT_FALSE(replaceEnabled);
    EXPECT_EQ(replaceTip.toStdString(), reason.toStdString());
    EXPECT_TRUE(text.endsWith(reason)) << text.toStdString();
    EXPECT_FALSE(shown.isNull());
    EXPECT_EQ(stateOf(preview->gdsTaskId()), State::Parsed) << "nothing was ingested";
}

// Import, restart, open the database from the list and press 重新入库 after
// the file changed: declined, the tab shows the layout it had opened again
// and the database is as it was; confirmed, the re-read layout replaces the
// tab's and the database's, and the tab shows the republished database. A
// generated hierarchy (placements turned, mirrored and magnified, arrays)
// whose array grows by a column.
TEST_F(TabDatabase, ReingestFromATabOpenedFromTheListAfterARestart) {
    tvtest::TempDir sources;
    const fs::path file = sources.path() / (freshName("again") + ".gds");
    tvtest::writeFile(file, tvtest::importableGdsHierarchy(2, 2));
    const fs::path database = windowtest::workspace().path() / "db" / (file.stem().string() + ".db");
    ASSERT_NE(importAndIngest(file, QStringLiteral("TOP")), nullptr);
    const auto orientCopies = [](ShapeDrawDialog* tab) {
        std::int64_t copies = 0;
        for (const auto& [id, instance] : tab->displayDocument().instanceMap()) {
            if (instance.parentCellName == "TOP" && instance.targetCellName == "ORIENT") {
                copies += instance.arrayColumns * instance.arrayRows;
            }
        }
        return copies;
    };
    ShapeDrawDialog* tab = openAfterRestart(file);
    ASSERT_NE(tab, nullptr);
    ASSERT_EQ(orientCopies(tab), 1 + 2 * 2);

    ASSERT_TRUE(reingest(tab, file, tvtest::importableGdsHierarchy(3, 2), Outcome::Declined));
    EXPECT_EQ(storedLayout(database).rows, static_cast<std::int64_t>(tvtest::importableGdsOccurrences(2, 2)));
    EXPECT_EQ(orientCopies(tab), 1 + 2 * 2);

    ASSERT_TRUE(reingest(tab, file, tvtest::importableGdsHierarchy(3, 2), Outcome::Published));
    EXPECT_EQ(storedLayout(database).rows, static_cast<std::int64_t>(tvtest::importableGdsOccurrences(3, 2)));
    EXPECT_EQ(orientCopies(tab), 1 + 3 * 2) << "the tab shows the republished database";
    EXPECT_EQ(tab->displayDatabasePath().toStdString(), database.string());
}

// The same on issue_568_au.gds of the real files (a placement turned by
// 5.73 degrees), copied and its box moved by 1 µm.
TEST_F(TabDatabase, ReingestFromATabOpenedFromTheListAfterARestartRealFile) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::TempDir sources;
    const fs::path file = sources.path() / (freshName("issue_568_au") + ".gds");
    fs::copy_file(tvtest::realTestDataDir() / "gds" / "issue_568_au.gds", file);
    const std::string original = tvtest::readFile(file);
    const fs::path database = windowtest::workspace().path() / "db" / (file.stem().string() + ".db");
    ASSERT_NE(importAndIngest(file, QString()), nullptr);
    const StoredLayout before = storedLayout(database);
    ASSERT_EQ(before.rows, 1);
    ShapeDrawDialog* tab = openAfterRestart(file);
    ASSERT_NE(tab, nullptr);
    ASSERT_TRUE(reingest(tab, file, shiftedBoundaries(original, 1000), Outcome::Published));
    // The box moved 1 µm along x in test_cell2, which is placed turned by
    // 5.73 degrees: cos(5.729495°) µm along x in the top cell, in pm.
    const StoredLayout after = storedLayout(database);
    EXPECT_EQ(after.rows, 1);
    EXPECT_NEAR(after.minX - before.minX, 1e6 * std::cos(5.729495 * M_PI / 180.0), 2.0);
    DocumentBounds shown;
    ASSERT_TRUE(computeCellBounds(tab->displayDocument(), tab->displayDocument().topCellName(), shown));
    EXPECT_NEAR(static_cast<double>(shown.minX), after.minX, 2.0) << "the tab draws the republished box";
}

// A re-ingest with a shape selected, from a tab opened from the list after a
// restart: a square placed turned by 30° (declined once, then confirmed),
// then a box of the top cell, then a member of an array, then that square
// and member with their placements moved. After each the canvas draws the
// rows the database now holds, every shape can be clicked, and the
// selection stays on its occurrence, highlighted where it now lies, where
// the layout still has it and is cleared where it has not.
TEST_F(TabDatabase, ReingestWithAShapeSelectedDrawsTheDatabase) {
    tvtest::TempDir sources;
    const fs::path file = sources.path() / (freshName("selected") + ".gds");
    tvtest::writeFile(file, turnedHierarchyGds(false));
    const fs::path database = windowtest::workspace().path() / "db" / (file.stem().string() + ".db");
    ASSERT_NE(importAndIngest(file, QStringLiteral("TOP")), nullptr);
    ShapeDrawDialog* tab = openAfterRestart(file);
    ASSERT_NE(tab, nullptr);
    ASSERT_TRUE(sameBoxes(drawnBoxes(tab), storedBoxes(database)));

    // The turned square's centre: (1, 1) µm turned by 30° about SQ's origin.
    const double turn = 30.0 * M_PI / 180.0;
    const double squareX = 10000.0 + 1000.0 * (std::cos(turn) - std::sin(turn));
    const double squareY = 1000.0 * (std::sin(turn) + std::cos(turn));
    const std::optional<PmBox> square = picked(tab, squareX, squareY);
    ASSERT_TRUE(square);
    ASSERT_TRUE(reingest(tab, file, turnedHierarchyGds(true), Outcome::Declined));
    expectShowsTheDatabase(tab, database, square, "turned square selected, declined");
    ASSERT_TRUE(reingest(tab, file, turnedHierarchyGds(true), Outcome::Published));
    expectShowsTheDatabase(tab, database, square, "turned square selected, a box added");
    EXPECT_EQ(picked(tab, 70500, 500), (PmBox{70000000, 0, 71000000, 1000000})) << "the new box";
    EXPECT_EQ(picked(tab, squareX, squareY), square);

    // The box goes with the next re-ingest: so does its selection.
    ASSERT_TRUE(picked(tab, 70500, 500));
    ASSERT_TRUE(reingest(tab, file, turnedHierarchyGds(false), Outcome::Published));
    expectShowsTheDatabase(tab, database, std::nullopt, "the selected box removed");
    EXPECT_TRUE(clickAt(tab, 70500, 500).empty()) << "nothing where the box was";

    // The array's member of column 3, row 2.
    const std::optional<PmBox> member = picked(tab, 58500, 4500);
    ASSERT_EQ(member, (PmBox{58000000, 4000000, 59000000, 5000000}));
    ASSERT_TRUE(reingest(tab, file, turnedHierarchyGds(true), Outcome::Published));
    expectShowsTheDatabase(tab, database, member, "array member selected, a box added");
    EXPECT_EQ(picked(tab, 50500, 500), (PmBox{50000000, 0, 51000000, 1000000})) << "another member";
    EXPECT_TRUE(picked(tab, 70500, 500)) << "the new box";
    probe->fitAction()->trigger();
    ASSERT_TRUE(windowtest::spinUntil([&] { return !tab->persistentCanvasHost()->canvas()->is_drawing(); }));
    EXPECT_EQ(picked(tab, squareX, squareY), square) << "after 适合窗口";

    // The turned square and the member selected, then both placements moved
    // (the square mirrored, magnified and turned otherwise): the highlight,
    // and the outline a turned shape is edited by, follow them to where the
    // database now has them, and a click there selects them again.
    ASSERT_EQ(clickAt(tab, 58500, 4500, Qt::ControlModifier).size(), 2u);
    ASSERT_TRUE(reingest(tab, file, turnedHierarchyGds(true, true), Outcome::Published));
    const std::vector<PmBox> stored = storedBoxes(database);
    const std::vector<PmBox> drawn = drawnBoxes(tab);
    EXPECT_TRUE(sameBoxes(drawn, stored));
    const double movedX = 12000.0 + 1500.0 * std::sqrt(2.0);
    const double movedY = 3000.0;
    const std::optional<PmBox> movedSquare = boxAround(drawn, movedX, movedY);
    const std::optional<PmBox> storedSquare = boxAround(stored, movedX, movedY);
    ASSERT_TRUE(movedSquare && storedSquare);
    EXPECT_TRUE(sameBoxes({*movedSquare}, {*storedSquare}));
    const PmBox movedMember{58000000, 6000000, 59000000, 7000000};
    ASSERT_EQ(boxAround(stored, 58500, 6500), movedMember);
    std::vector<PmBox> selected;
    for (const SelectedShapeRecord& record : tab->selectedShapesSnapshot()) {
        selected.push_back(boxOf(record));
        if (boxOf(record) != *movedSquare) continue;
        const auto& geometries = tab->displayDocument().geometryMap();
        const auto outline = geometries.find(record.shape.displayId);
        ASSERT_NE(outline, geometries.end());
        constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
        constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
        PmBox around{hi, hi, lo, lo};
        for (const ShapePoint& p : outline->second.primaryPart.outline) {
            around = {std::min(around.minX, p.x), std::min(around.minY, p.y), std::max(around.maxX, p.x),
                      std::max(around.maxY, p.y)};
        }
        EXPECT_EQ(around, *movedSquare) << "the outline of the selected square";
    }
    std::sort(selected.begin(), selected.end());
    std::vector<PmBox> expected{*movedSquare, movedMember};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(selected, expected) << "the selection on the moved occurrences";
    EXPECT_EQ(highlighted(tab), expected) << "the highlight drawn";
    EXPECT_EQ(picked(tab, movedX, movedY), movedSquare);
    EXPECT_EQ(picked(tab, 58500, 6500), movedMember);
}

// The same on issue_568_au.gds of the real files: its box, placed turned by
// 5.73°, selected, and a box (2, 0; 3, 1) µm added to test_top_cell; then
// the selected box moved by 1 µm in its own cell.
TEST_F(TabDatabase, ReingestWithTheRealTurnedBoxSelectedDrawsTheDatabase) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::TempDir sources;
    const fs::path file = sources.path() / (freshName("issue_568_au") + ".gds");
    fs::copy_file(tvtest::realTestDataDir() / "gds" / "issue_568_au.gds", file);
    const std::string original = tvtest::readFile(file);
    const fs::path database = windowtest::workspace().path() / "db" / (file.stem().string() + ".db");
    ASSERT_NE(importAndIngest(file, QString()), nullptr);
    ShapeDrawDialog* tab = openAfterRestart(file);
    ASSERT_NE(tab, nullptr);
    const std::vector<PmBox> before = storedBoxes(database);
    ASSERT_EQ(before.size(), 1u);
    const double x = static_cast<double>(before[0].minX + before[0].maxX) / 2000.0;
    const double y = static_cast<double>(before[0].minY + before[0].maxY) / 2000.0;
    const std::optional<PmBox> turned = picked(tab, x, y);
    ASSERT_TRUE(turned);
    ASSERT_TRUE(reingest(tab, file, withBoxIn(original, "test_top_cell", 2000, 0, 3000, 1000), Outcome::Published));
    EXPECT_EQ(storedBoxes(database).size(), 2u);
    expectShowsTheDatabase(tab, database, turned, "turned box selected, a box added");
    EXPECT_EQ(picked(tab, 2500, 500), (PmBox{2000000, 0, 3000000, 1000000})) << "the new box";
    EXPECT_EQ(picked(tab, x, y), turned);

    // The selected box moved by 1 µm in its cell: its highlight follows it.
    const PmBox added{2000000, 0, 3000000, 1000000};
    ASSERT_TRUE(reingest(tab, file, withBoxIn(shiftedBoundaries(original, 1000), "test_top_cell", 2000, 0, 3000, 1000),
                         Outcome::Published));
    std::vector<PmBox> stored = storedBoxes(database);
    EXPECT_TRUE(sameBoxes(drawnBoxes(tab), stored));
    std::erase(stored, added);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NEAR(static_cast<double>(stored[0].minX - before[0].minX), 1e6 * std::cos(5.729495 * M_PI / 180.0), 1000.0);
    const double movedX = static_cast<double>(stored[0].minX + stored[0].maxX) / 2000.0;
    const double movedY = static_cast<double>(stored[0].minY + stored[0].maxY) / 2000.0;
    const std::optional<PmBox> moved = boxAround(drawnBoxes(tab), movedX, movedY);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(sameBoxes({*moved}, stored));
    const std::vector<SelectedShapeRecord> selected = tab->selectedShapesSnapshot();
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(boxOf(selected.front()), *moved);
    EXPECT_EQ(highlighted(tab), std::vector<PmBox>{*moved}) << "the highlight drawn";
    EXPECT_EQ(picked(tab, movedX, movedY), moved);
}

// The source file renamed away while its tab is open: 重新入库 pressed says
// why in Chinese and logs it; no task starts and the database stays as it
// was. The commands the missing file greys out (重新入库, and 编辑 with a
// shape selected) follow the file: each way the user looks again (a switch
// to another tab and back, the window activated, 刷新 in the database list)
// sets them from the file as it is, on its own with the tab's watch
// silenced, and the watch alone does too. With the file back the re-ingest
// runs: 否 keeps the database byte for byte, 是 republishes; the file
// removed then greys 重新入库 again.
TEST_F(TabDatabase, ReingestFollowsItsSourceFile) {
    tvtest::TempDir sources;
    const fs::path file = sources.path() / (freshName("vanished") + ".gds");
    const fs::path away = sources.path() / "renamed.gds";
    tvtest::writeFile(file, smallGds());
    const fs::path database = windowtest::workspace().path() / "db" / (file.stem().string() + ".db");
    ShapeDrawDialog* tab = importAndIngest(file, QStringLiteral("TOP"));
    ASSERT_NE(tab, nullptr);
    const std::vector<PmBox> before = storedBoxes(database);
    auto* button = tab->findChild<QPushButton*>("gdsIngestActionButton");
    auto* edit = tab->findChild<QPushButton*>("editModeButton");
    ASSERT_EQ(button->text(), QStringLiteral("重新入库"));
    ASSERT_TRUE(button->isEnabled());
    fs::rename(file, away);
    const QString task = tab->gdsTaskId();
    const QString reason = QStringLiteral("GDS 源文件不存在或无法读取：%1\n请恢复该文件后再重新入库。")
                               .arg(QDir::toNativeSeparators(QString::fromStdString(file.string())));
    std::string log;
    {
        BoxAnswers answers;
        testing::internal::CaptureStdout();
        QTest::mouseClick(button, Qt::LeftButton);
        windowtest::spinUntil([&] { return !answers.texts.isEmpty(); }, 5000);
        log = testing::internal::GetCapturedStdout();
        ASSERT_EQ(answers.texts.size(), 1);
        EXPECT_EQ(answers.texts.front().toStdString(), (QStringLiteral("重新入库|") + reason).toStdString());
    }
    EXPECT_EQ(tvtest::linesHolding(log, "Reingest failed: code=reingest.source-unreadable file=\"" + file.string() + "\""), 1)
        << log;
    windowtest::spin(50);
    EXPECT_EQ(tab->gdsTaskId(), task) << "no re-ingest started";
    EXPECT_EQ(tab->gdsIngestState(), 5);
    EXPECT_FALSE(tab->isIngestRequestPending());
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->toolTip(), reason);
    EXPECT_EQ(storedBoxes(database), before);
    EXPECT_TRUE(sameBoxes(drawnBoxes(tab), before));

    const auto expectOffered = [&](bool offered, bool selected, const std::string& when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(button->text(), QStringLiteral("重新入库"));
        EXPECT_EQ(button->isEnabled(), offered) << button->toolTip().toStdString();
        EXPECT_EQ(button->toolTip(), offered ? QString() : reason);
        EXPECT_FALSE(tab->isIngestRequestPending());
        if (selected) {
            EXPECT_EQ(edit->isEnabled(), offered) << edit->toolTip().toStdString();
        }
    };
    // Another tab to switch to: a preview of another file.
    const fs::path other = sources.path() / (freshName("other") + ".gds");
    tvtest::writeFile(other, smallGds());
    ShapeDrawDialog* otherTab = importPreview(other, QStringLiteral("TOP"));
    ASSERT_NE(otherTab, nullptr);
    QTabBar* bar = probe->layoutTabs()->tabBar();
    const auto clickTab = [&](ShapeDrawDialog* page) {
        QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(probe->layoutTabs()->indexOf(page)).center());
    };

    // Each look starts with the file away and the buttons grey; `leave`
    // (when there is one) goes elsewhere before the file comes back.
    struct Look {
        std::string name;
        std::function<void()> look;
        std::function<void()> leave;
    };
    const std::vector<Look> looks{
        {"the tab made current again", [&] { clickTab(tab); }, [&] { clickTab(otherTab); }},
        {"the window activated",
         [&] {
             QEvent activate(QEvent::WindowActivate);
             QCoreApplication::sendEvent(window.get(), &activate);
         },
         {}},
        {"刷新 pressed", [&] { QTest::mouseClick(panel->findChild<QPushButton*>("reloadBtn"), Qt::LeftButton); }, {}},
    };
    probe->openDbManagerAction()->trigger();
    for (const Look& look : looks) {
        SCOPED_TRACE(look.name);
        // A shape selected stays selected while the tab stays current:
        // 编辑, refused without the file, follows it too.
        const bool selected = !look.leave;
        if (selected) {
            ASSERT_EQ(clickAt(tab, 1000, 500).size(), 1u);
        }
        // The watch silenced: the look alone sets the buttons.
        const QSignalBlocker watch(tab->findChild<QFileSystemWatcher*>("sourceFileWatch"));
        const QSignalBlocker settle(tab->findChild<QTimer*>("sourceFileWatchSettle"));
        expectOffered(false, selected, "the file away");
        if (look.leave) look.leave();
        fs::rename(away, file);
        expectOffered(false, selected, "renamed back, not looked at");
        look.look();
        expectOffered(true, selected, "renamed back, looked at");
        fs::rename(file, away);
        if (look.leave) look.leave();
        look.look();
        expectOffered(false, selected, "renamed away again, looked at");
    }
    {
        SCOPED_TRACE("the watch alone");
        ASSERT_EQ(clickAt(tab, 1000, 500).size(), 1u);
        fs::rename(away, file);
        EXPECT_TRUE(windowtest::spinUntil([&] { return button->isEnabled(); }, 5000));
        expectOffered(true, true, "renamed back");
        fs::rename(file, away);
        EXPECT_TRUE(windowtest::spinUntil([&] { return !button->isEnabled(); }, 5000));
        expectOffered(false, true, "renamed away");
        fs::rename(away, file);
        EXPECT_TRUE(windowtest::spinUntil([&] { return button->isEnabled(); }, 5000));
        expectOffered(true, true, "renamed back again");
    }
    emit probe->layoutTabs()->tabCloseRequested(probe->layoutTabs()->indexOf(otherTab));
    ASSERT_TRUE(windowtest::spinUntil([&] { return probe->tabs().size() == 1u; }, 60000));

    const std::string bytes = tvtest::readFile(database);
    ASSERT_TRUE(reingest(tab, file, smallGds(), Outcome::Declined));
    EXPECT_TRUE(tvtest::readFile(database) == bytes) << "the database after 否";
    ASSERT_TRUE(reingest(tab, file, shiftedBoundaries(smallGds(), 500), Outcome::Published));
    std::vector<PmBox> republished = storedBoxes(database);
    std::vector<PmBox> moved = before;
    for (PmBox& box : moved) {
        box.minX += 500000;
        box.maxX += 500000;
    }
    std::sort(republished.begin(), republished.end());
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(republished, moved) << "the layout moved by 500 nm";
    EXPECT_TRUE(sameBoxes(drawnBoxes(tab), republished));

    fs::remove(file);
    EXPECT_TRUE(windowtest::spinUntil([&] { return !button->isEnabled(); }, 10000)) << "the file removed";
    expectOffered(false, false, "the file removed");
}

// An EBW file of several layers (the EBW reader's own fuzz seed: layers 0, 3
// and 127) imported and ingested: the tab the ingest leaves shows the first
// layer's record, and the layer table lists exactly the layers it draws;
// another layer's row opens a tab of that layer, listed alone as well.
TEST_F(TabDatabase, EbwIngestListsTheLayersTheTabDraws) {
    tvtest::TempDir sources;
    const std::string name = freshName("ebw");
    const fs::path file = sources.path() / (name + ".ebw");
    fs::copy_file(fs::path(TV_SAMPLE_EBW), file);
    std::set<int> previewed;
    ShapeDrawDialog* tab = importAndIngest(file, QString(), [&](ShapeDrawDialog* preview) {
        previewed = drawnLayers(preview);
    });
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(previewed, (std::set<int>{0, 3, 127}));
    EXPECT_EQ(drawnLayers(tab), std::set<int>{0});
    EXPECT_EQ(listedLayers(), drawnLayers(tab)) << "the layer table after the ingest";

    const QString database = QFileInfo(tab->displayDatabasePath()).completeBaseName();
    QString other = tab->viewState().tableName;
    other.replace(QStringLiteral("_Layer_0"), QStringLiteral("_Layer_127"));
    ASSERT_GE(listRow(database, other), 0) << other.toStdString();
    doubleClickRow(database, other);
    ASSERT_TRUE(windowtest::spinUntil([&] { return probe->tabs().size() == 2u && opened(probe->tabs().back()); }, 60000));
    EXPECT_EQ(drawnLayers(probe->tabs().back()), std::set<int>{127});
    EXPECT_EQ(listedLayers(), std::set<int>{127});
}

// The tab an import leaves, and the same tab after a re-ingest, acts on the
// database it shows: the toolbar's 切割… proposes the layout's range and cuts
// it as the list's row does, a layer style set in it is the database's, and
// after the re-ingest the list keeps the
// re-ingested database's row selected, another database listed after it. A
// generated hierarchy (placements turned, mirrored and magnified, arrays).
TEST_F(TabDatabase, ToolbarCutsTheDatabaseAnImportLeaves) {
    tvtest::TempDir sources;
    const fs::path file = sources.path() / (freshName("toolbar") + ".gds");
    tvtest::writeFile(file, tvtest::importableGdsHierarchy(2, 2));
    const QString database = QString::fromStdString(file.stem().string());
    ShapeDrawDialog* tab = importAndIngest(file, QStringLiteral("TOP"));
    ASSERT_NE(tab, nullptr);
    {
        // A layer's style set from the toolbox's layer table goes into the
        // database's own record, whose tables stay the database's.
        std::vector<std::string> expected = indexedLayers(database);
        ASSERT_EQ(expected.size(), 3u);
        Layer layer;
        layer.number = 2;
        layer.visible = true;
        layer.color = QColor(10, 200, 30);
        const CanvasCommandResult styled = probe->registry().applyLayerStyle(layer);
        EXPECT_TRUE(styled.ok) << styled.message.toStdString();
        expected[1] = expected[1].substr(0, expected[1].find(" state ")) + " state 1 red 10";
        EXPECT_EQ(indexedLayers(database), expected);
    }
    {
        SCOPED_TRACE("after the import");
        expectToolbarCutsAsTheRow(tab, database);
    }
    // Another database listed after it; the list's row of the tab's
    // database selected, as a user leaves it.
    const fs::path other = sources.path() / (freshName("after") + ".gds");
    tvtest::writeFile(other, smallGds());
    ShapeDrawDialog* otherTab = importAndIngest(other, QStringLiteral("TOP"));
    ASSERT_NE(otherTab, nullptr);
    emit probe->layoutTabs()->tabCloseRequested(probe->layoutTabs()->indexOf(otherTab));
    ASSERT_TRUE(windowtest::spinUntil([&] { return probe->tabs().size() == 1u; }, 60000));
    ASSERT_EQ(probe->layoutTabs()->currentWidget(), tab);
    ASSERT_LT(listRow(database), listRow(QString::fromStdString(other.stem().string())));
    const QModelIndex row = rows()->model()->index(listRow(database), 0);
    rows()->selectionModel()->setCurrentIndex(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    ASSERT_EQ(selectedDatabases(), std::vector<std::string>{database.toStdString()});
    ASSERT_TRUE(reingest(tab, file, tvtest::importableGdsHierarchy(3, 2), Outcome::Published));
    EXPECT_EQ(selectedDatabases(), std::vector<std::string>{database.toStdString()}) << "the list after the re-ingest";
    {
        SCOPED_TRACE("after the re-ingest");
        expectToolbarCutsAsTheRow(tab, database);
    }
}

// The same on real files: t11.gds (placements magnified 0.25, 0.5 and 2) and
// arefs.gds (arrays on turned lattices, 0.5 nm units).
TEST_F(TabDatabase, ToolbarCutsTheDatabaseAnImportLeavesRealFiles) {
    TV_REQUIRE_REAL_TESTDATA();
    for (const char* name : {"t11", "arefs"}) {
        SCOPED_TRACE(name);
        tvtest::TempDir sources;
        const fs::path file = sources.path() / (freshName(name) + ".gds");
        fs::copy_file(tvtest::realTestDataDir() / "gds" / (std::string(name) + ".gds"), file);
        ShapeDrawDialog* tab = importAndIngest(file, QString());
        ASSERT_NE(tab, nullptr);
        expectToolbarCutsAsTheRow(tab, QString::fromStdString(file.stem().string()));
    }
}

// A GDS file changed while the window was closed: opening its database from
// the list fails and names the way on, and that way works: 导入版图… with the
// same file and 替换已有数据库 publish the changed file, and the list opens it.
TEST_F(TabDatabase, ChangedSourceOpenNamesTheWayOn) {
    tvtest::TempDir sources;
    const fs::path file = sources.path() / (freshName("changed") + ".gds");
    tvtest::writeFile(file, tvtest::importableGdsHierarchy(2, 2));
    const QString name = QString::fromStdString(file.stem().string());
    const fs::path database = windowtest::workspace().path() / "db" / (file.stem().string() + ".db");
    ASSERT_NE(importAndIngest(file, QStringLiteral("TOP")), nullptr);
    TearDown();
    tvtest::writeFile(file, tvtest::importableGdsHierarchy(3, 2));
    SetUp();

    QString text;
    {
        ModalSteps steps({clickInBox(QStringLiteral("加载失败"), QStringLiteral("OK"), &text)});
        doubleClickRow(name);
        ASSERT_TRUE(windowtest::spinUntil([&] { return steps.finished() || !steps.unexpected.isEmpty(); }, 60000));
        EXPECT_TRUE(steps.unexpected.isEmpty()) << steps.unexpected.join(" / ").toStdString();
    }
    EXPECT_TRUE(text.contains(QStringLiteral("源文件已在数据库发布后更改"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("“导入版图…”")) && text.contains(QStringLiteral("“替换已有数据库”")))
        << text.toStdString();
    EXPECT_TRUE(windowtest::spinUntil([&] { return probe->tabs().empty(); }, 60000));

    ASSERT_NE(importAndIngest(file, QStringLiteral("TOP")), nullptr);
    EXPECT_EQ(storedLayout(database).rows, static_cast<std::int64_t>(tvtest::importableGdsOccurrences(3, 2)));
    EXPECT_NE(openAfterRestart(file), nullptr) << "the list opens the republished database";
}

}  // namespace
