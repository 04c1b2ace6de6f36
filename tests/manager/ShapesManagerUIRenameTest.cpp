// A rename through the panel's row menu for every kind of row the list shows:
// the layer set of a published hierarchical GDS layout, each layer set of a
// CIF and of an EBW import (two in one database), the cut result of a single
// field and each result of a 2 x 2 grid cut. The name dialog is answered by
// the test and the list read back after the rename, after 刷新, after a
// restart of the panel on the same workspace and after another layout's
// import; then the renamed row is opened, cut (sources) or compared and
// exported (cut results) through its menu. The index moved away is rebuilt
// from the folder with every row back under its table name and nothing else
// lost; renamed again, the row's database is deleted through it. Each kind
// runs in a child process (the index is a per-process singleton).
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

#include <map>
#include <set>

#include "EbwTestWriter.h"
#include "GdsTestWriter.h"
#include "ShapesManagerUIFixture.h"
#include "import/CifImport.h"
#include "import/EbwImportDriver.h"
#include "import/PreparedSourceImport.h"
#include "publish/PublishedGds.h"
#include "utils/DataPaths.h"
#include "workflow/ConvertParamWin.h"
#include "workflow/EBWComparisonDialog.h"

namespace renametest {

using namespace managertest;
namespace fs = std::filesystem;

const QString kSourceType = QStringLiteral("原始图形");
const QString kCutType = QStringLiteral("切割后图形");

// The texts of a list row: layer set, database, cell, type.
using ListRow = std::vector<std::string>;

// The panel in a shown window, restarted on the same workspace at will.
class PanelWindow {
public:
    PanelWindow() {
        window.resize(900, 700);
        start();
        window.show();
    }
    void restart() {
        delete panel;
        start();
    }
    ShapesManagerUIProbe probe() { return ShapesManagerUIProbe{*panel}; }
    int row(const QString& baseName, const QString& database, const QString& type) {
        return rowOf(*probe().model(), baseName, database, type);
    }
    // Every database row as its four texts.
    std::set<ListRow> rows() {
        std::set<ListRow> all;
        QAbstractItemModel& model = *probe().model();
        for (int r = 0; r < model.rowCount(); ++r) {
            ListRow texts;
            for (int column = 0; column < 4; ++column) {
                texts.push_back(model.index(r, column).data().toString().toStdString());
            }
            all.insert(texts);
        }
        return all;
    }
    QString status() { return panel->findChild<QLabel*>("statusLabel")->text(); }

    QWidget window;
    ShapesManagerUI* panel = nullptr;

private:
    void start() {
        panel = new ShapesManagerUI(&window);
        panel->resize(900, 700);
        panel->show();
    }
};

// A layer set of the list: its name, database and type text.
struct Row {
    QString baseName;
    QString database;
    QString type;
};

Row rowOfTexts(const ListRow& texts) {
    return {QString::fromStdString(texts[0]), QString::fromStdString(texts[1]), QString::fromStdString(texts[3])};
}

// A top cell placing a two-layer leaf by SREF (plain, and mirrored, rotated
// and magnified) and by AREF, with a shape of its own; database unit 1 nm.
fs::path writeHierarchicalGds(const fs::path& folder) {
    tvtest::GdsTestWriter writer("HIER", 1e-3, 1e-9);
    writer.beginStructure("LEAF");
    writer.boundary(1, 0, {{0, 0}, {600, 0}, {600, 300}, {0, 300}});
    writer.boundary(2, 0, {{100, 400}, {500, 400}, {300, 700}});
    writer.endStructure();
    writer.beginStructure("TOP");
    writer.sref("LEAF", {0, 0});
    writer.sref("LEAF", {3000, 500}, {true, 2.0, 90.0});
    writer.aref("LEAF", 3, 2, {0, 2000}, {3000, 2000}, {0, 4000});
    writer.boundary(1, 0, {{3500, 3000}, {4200, 3000}, {4200, 3600}, {3500, 3600}});
    writer.endStructure();
    const fs::path file = folder / "hier.gds";
    tvtest::writeGdsFile(file, writer.finish());
    return file;
}

void publishPrepared(const std::shared_ptr<PreparedSourceImport>& prepared, const std::string& name) {
    ASSERT_NE(prepared, nullptr) << name;
    std::string error;
    ASSERT_TRUE(prepared->publish(dataFilePath("db", name + ".db"), [] { return false; }, [](double) {}, error, nullptr))
        << error;
}

// Two layers of one cell.
void publishCif(const fs::path& folder) {
    const fs::path file = folder / "pattern.cif";
    tvtest::writeFile(file, "DS 1;\nL 1;\nB 4000 2000 2000 1000;\nB 1000 1000 6000 500;\nL 2;\n"
                            "P 3 0 3000 4000 3000 2000 6000;\nDF;\nE\n");
    publishPrepared(importCifToPreparedSource(file.string(), {}), "pattern");
}

// Two layers of polygons in nm.
void publishEbw(const fs::path& folder) {
    tvtest::EbwTestModel model;
    model.layer(1);
    model.layer(2);
    tvtest::EbwTestCell& top = model.cell(1, "TOP");
    top.entities.push_back(tvtest::ebwPolygon(10, 1, {{0, 0}, {4000, 0}, {4000, 2000}, {0, 2000}}));
    top.entities.push_back(tvtest::ebwPolygon(11, 2, {{0, 3000}, {3000, 3000}, {1500, 5000}}));
    EbwImportOptions options;
    options.sourcePath = (folder / "beam.ebw").string();
    model.writeFile(options.sourcePath);
    EbwImportResult imported;
    publishPrepared(importEbwToPreparedSource(options, imported), "beam");
    EXPECT_TRUE(imported.ok) << imported.error;
}

// Runs the row's menu entry with the modal dialogs it opens answered: the
// name dialog with newName, the cutting dialog (the proposed range, one
// field of 4 x 4 sub fields, or 2 x 2 fields of 2 x 2 when grid), the folder
// of an EDB export, its options; message boxes through the responder.
struct MenuDriver {
    explicit MenuDriver(PanelWindow& shown) : shown(shown) {}

    void run(const Row& row, const QString& entry) {
        ShapesManagerUIProbe probe = shown.probe();
        runMenu(*shown.panel, probe, shown.row(row.baseName, row.database, row.type), {}, entry);
    }

    PanelWindow& shown;
    ModalResponder responder{QStringLiteral("&Yes")};
    QString newName;
    bool grid = false;
    fs::path exportFolder;
    ModalScript<QInputDialog> names{[this](QInputDialog* input) {
        EXPECT_EQ(input->windowTitle(), "重命名");
        input->setTextValue(newName);
        input->accept();
    }};
    ModalScript<ConvertParamWin> cuts{[this](ConvertParamWin* dialog) {
        if (grid) {
            dialog->useMultiMainField->setChecked(true);
            dialog->m_iMainFieldCountX->setValue(2);
            dialog->m_iMainFieldCountY->setValue(2);
            dialog->m_iSubFieldCountX->setValue(2);
            dialog->m_iSubFieldCountY->setValue(2);
        } else {
            dialog->SubFieldWidth->setValue(dialog->MainFieldWidth->value() / 4.0);
            dialog->SubFieldHeight->setValue(dialog->MainFieldHeight->value() / 4.0);
        }
        dialog->ok->click();
        // A refusal (its box answered by the responder) leaves the dialog
        // open: the cut is not started.
        if (dialog->isVisible()) dialog->reject();
    }};
    ModalScript<QFileDialog> folders{[this](QFileDialog* chooser) {
        chooser->setDirectory(QString::fromStdString(exportFolder.string()));
        QMetaObject::invokeMethod(chooser, "accept");
    }};
    ModalScript<QDialog> options{[](QDialog* dialog) {
        if (dialog->objectName() == "exposureExportOptions") dialog->accept();
    }};
};

// Cuts the source row through its menu; the cut must complete.
void cutThroughMenu(MenuDriver& driver, const Row& source, bool grid) {
    driver.grid = grid;
    driver.responder.boxes.clear();
    driver.run(source, "切割");
    ShapesManagerUI& panel = *driver.shown.panel;
    ASSERT_TRUE(loopUntil([&] { return !panel.isCutRunning() && !driver.responder.boxes.isEmpty(); }, 60000));
    ASSERT_TRUE(driver.responder.boxes.front().startsWith("切割完成|")) << driver.responder.boxes.join(";").toStdString();
    // The cut shows its results only; the test reaches every row.
    panel.findChild<QComboBox*>("DatabaseTypeFilter")->setCurrentIndex(0);
    driver.responder.boxes.clear();
}

// The rows a kind renames, the workspace made and cut as it needs.
std::vector<Row> prepareKind(const std::string& kind, PanelWindow& shown, MenuDriver& driver, const fs::path& folder,
                             Row& gdsSource) {
    if (kind == "cif" || kind == "ebw") {
        kind == "cif" ? publishCif(folder) : publishEbw(folder);
        shown.panel->on_reloadBtn_clicked();
        std::vector<Row> rows;
        for (const ListRow& texts : shown.rows()) {
            if (texts[1] == (kind == "cif" ? "pattern" : "beam")) rows.push_back(rowOfTexts(texts));
        }
        EXPECT_EQ(rows.size(), 2u) << "two layer sets in one database";
        return rows;
    }
    const tvtest::PublishedGds published = tvtest::publishGds(writeHierarchicalGds(folder));
    EXPECT_TRUE(published.published()) << published.state.resultText;
    shown.panel->on_reloadBtn_clicked();
    for (const ListRow& texts : shown.rows()) {
        if (texts[1] == published.name) gdsSource = rowOfTexts(texts);
    }
    EXPECT_EQ(gdsSource.type, kSourceType);
    if (kind == "gds") return {gdsSource};
    const std::set<ListRow> before = shown.rows();
    cutThroughMenu(driver, gdsSource, kind == "grid");
    std::vector<Row> results;
    for (const ListRow& texts : shown.rows()) {
        if (before.count(texts) == 0 && texts[3] == kCutType.toStdString()) results.push_back(rowOfTexts(texts));
    }
    EXPECT_EQ(results.size(), kind == "grid" ? 8u : 2u) << "one result per layer and field";
    return results;
}

// The list with the rows of names (database and layer set) under their new
// names and everything else as it was.
using Names = std::map<std::pair<QString, QString>, QString>;
std::set<ListRow> renamedList(const std::set<ListRow>& list, const Names& names) {
    std::set<ListRow> renamed;
    for (ListRow texts : list) {
        const auto name = names.find({QString::fromStdString(texts[1]), QString::fromStdString(texts[0])});
        if (name != names.end()) texts[0] = name->second.toStdString();
        renamed.insert(texts);
    }
    return renamed;
}

}  // namespace renametest

TV_CHILD_TEST(PanelRenameOfOneKind) {
    using namespace renametest;
    app();
    const std::string kind = std::getenv("TV_RENAME_KIND");
    wstest::Workspace ws;
    tvtest::TempDir dir;
    PanelWindow shown;
    MenuDriver driver(shown);
    Row gdsSource;
    const std::vector<Row> targets = prepareKind(kind, shown, driver, dir.path(), gdsSource);
    ASSERT_FALSE(targets.empty());
    ASSERT_TRUE(driver.responder.boxes.isEmpty()) << driver.responder.boxes.join(";").toStdString();

    // Renamed, each: the status line and the list say so, and nothing else
    // of the list changed.
    std::set<ListRow> expected = shown.rows();
    std::vector<Row> renamed;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const Row& target = targets[i];
        SCOPED_TRACE(target.baseName.toStdString());
        driver.newName = QStringLiteral("改名 '%1' %2").arg(QString::fromStdString(kind)).arg(i);
        driver.run(target, "重命名");
        EXPECT_EQ(shown.status(), QStringLiteral("图形'%1'已重命名为'%2'").arg(target.baseName, driver.newName));
        expected = renamedList(expected, {{{target.database, target.baseName}, driver.newName}});
        EXPECT_EQ(shown.rows(), expected);
        renamed.push_back({driver.newName, target.database, target.type});
    }
    shown.panel->on_reloadBtn_clicked();
    EXPECT_EQ(shown.rows(), expected) << "after 刷新";
    shown.restart();
    EXPECT_EQ(shown.rows(), expected) << "after a restart";
    // Another layout's import scans the whole folder too.
    const fs::path other = dir.path() / "other.gds";
    tvtest::writeGdsFile(other, tvtest::GdsTestWriter()
                                    .beginStructure("TOP")
                                    .boundary(1, 0, {{0, 0}, {900, 0}, {900, 900}, {0, 900}})
                                    .endStructure()
                                    .finish());
    const tvtest::PublishedGds imported = tvtest::publishGds(other);
    ASSERT_TRUE(imported.published()) << imported.state.resultText;
    shown.panel->on_reloadBtn_clicked();
    std::set<ListRow> afterImport = shown.rows();
    std::erase_if(afterImport, [&](const ListRow& texts) { return texts[1] == imported.name; });
    EXPECT_EQ(afterImport, expected) << "after another layout's import";
    EXPECT_TRUE(driver.responder.boxes.isEmpty()) << driver.responder.boxes.join(";").toStdString();

    // Opened through the renamed row: a tab under the new name with the
    // layer set's shapes.
    // Shown as the main window shows a tab: a tab draws its first frame
    // only then.
    QList<QPointer<ShapeDrawDialog>> tabs;
    QObject::connect(shown.panel, &ShapesManagerUI::DrawDailogUICreated, shown.panel, [&tabs](ShapeDrawDialog* tab) {
        tabs << QPointer<ShapeDrawDialog>(tab);
        tab->resize(320, 240);
        tab->show();
    });
    for (const Row& row : renamed) {
        SCOPED_TRACE(row.baseName.toStdString());
        driver.run(row, "打开");
        ShapesManagerUIProbe probe = shown.probe();
        ASSERT_TRUE(loopUntil([&] { return probe.loadingDocumentKeys().isEmpty() && probe.openingTab().isNull(); }));
        ASSERT_FALSE(tabs.isEmpty());
        const QPointer<ShapeDrawDialog> tab = tabs.last();
        ASSERT_FALSE(tab.isNull()) << driver.responder.boxes.join(";").toStdString();
        EXPECT_EQ(tab->viewState().tableName, row.baseName);
        EXPECT_GT(tab->displayDocument().shapeCount(), 0u);
        delete tab.data();
    }
    ASSERT_TRUE(loopUntil([&] { return shown.probe().openDocumentKeys().isEmpty(); }));

    // Compared through the cut result's row: the comparison finds the source
    // it was cut from and measures the difference.
    const auto compareThroughMenu = [&](const Row& row) {
        driver.run(row, "与原图对比");
        auto* comparison = shown.panel->findChild<EBWComparisonDialog*>();
        ASSERT_NE(comparison, nullptr) << driver.responder.boxes.join(";").toStdString();
        auto* compare = comparison->findChild<QPushButton*>("ebwCompareGeometry");
        ASSERT_TRUE(loopUntil([&] { return compare->isEnabled(); }, 30000));
        compare->click();
        auto* status = comparison->findChild<QLabel*>("comparisonStatus");
        ASSERT_TRUE(loopUntil([&] { return status->text().startsWith("差异计算完成"); }, 30000))
            << status->text().toStdString();
        delete comparison;
    };
    if (renamed.front().type == kSourceType) {
        // Cut through the renamed row: its tables are cut, the results are
        // named after them, and a comparison finds the renamed source.
        for (std::size_t i = 0; i < renamed.size(); ++i) {
            SCOPED_TRACE(renamed[i].baseName.toStdString());
            const std::set<ListRow> before = shown.rows();
            cutThroughMenu(driver, renamed[i], false);
            std::vector<Row> results;
            for (const ListRow& texts : shown.rows()) {
                if (before.count(texts) != 0) continue;
                results.push_back(rowOfTexts(texts));
                EXPECT_EQ(texts[0].rfind("Cut_" + targets[i].baseName.toStdString() + "LLayer", 0), 0u) << texts[0];
                EXPECT_EQ(texts[3], kCutType.toStdString());
            }
            ASSERT_EQ(results.size(), kind == "gds" ? 2u : 1u) << "one result per layer";
            compareThroughMenu(results.front());
        }
    } else {
        // Compared with the source it was cut from, and exported.
        for (std::size_t i = 0; i < renamed.size(); ++i) {
            const Row& row = renamed[i];
            SCOPED_TRACE(row.baseName.toStdString());
            compareThroughMenu(row);

            driver.exportFolder = dir.path() / ("edb" + std::to_string(i));
            fs::create_directories(driver.exportFolder);
            driver.run(row, "导出 EDB");
            ASSERT_EQ(driver.responder.boxes.size(), 1);
            EXPECT_TRUE(driver.responder.boxes.front().startsWith("导出完成|")) << driver.responder.boxes.front().toStdString();
            driver.responder.boxes.clear();
            std::size_t edbs = 0;
            for (const auto& item : fs::recursive_directory_iterator(driver.exportFolder)) {
                edbs += item.path().filename() == "exposure.edb" ? 1 : 0;
            }
            EXPECT_EQ(edbs, 1u);
        }
    }
    EXPECT_TRUE(driver.responder.boxes.isEmpty()) << driver.responder.boxes.join(";").toStdString();

    // The index moved away (as the damaged-index text advises) is rebuilt
    // from the folder: every renamed row back under its table name, nothing
    // else lost.
    Names back;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        back[{renamed[i].database, renamed[i].baseName}] = targets[i].baseName;
    }
    const std::set<ListRow> rebuiltExpected = renamedList(shown.rows(), back);
    delete shown.panel;
    shown.panel = nullptr;
    fs::rename(ws.index(), ws.file("DBIndex.db.moved"));
    shown.restart();
    EXPECT_EQ(shown.rows(), rebuiltExpected);

    // Renamed again, its database deleted through the renamed row.
    driver.newName = QStringLiteral("再次改名");
    driver.run(targets.front(), "重命名");
    const Row again{driver.newName, targets.front().database, targets.front().type};
    ASSERT_GE(shown.row(again.baseName, again.database, again.type), 0);
    driver.run(again, "删除");
    ASSERT_TRUE(loopUntil([&] { return !shown.panel->isDeletionRunning(); }, 30000));
    EXPECT_EQ(shown.status(), QStringLiteral("数据库“%1”已删除").arg(again.database));
    EXPECT_FALSE(fs::exists(ws.database(again.database.toStdString())));
    for (const ListRow& texts : shown.rows()) EXPECT_NE(texts[1], again.database.toStdString());
    delete shown.panel;
    shown.panel = nullptr;
}

TEST(ShapesManagerUIRename, EveryKindOfRowKeepsItsNewNameAndWorksUnderIt) {
    for (const char* kind : {"gds", "cif", "ebw", "cut", "grid"}) {
        SCOPED_TRACE(kind);
        tvtest::expectChildPassed(tvtest::runChild("PanelRenameOfOneKind", {{"TV_RENAME_KIND", kind}}));
    }
}
