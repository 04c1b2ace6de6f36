// The Cell tree menu and its commands: the entries per kind of tab and row;
// on a legacy tab of a published GDS database the Cell structure commands
// refuse (no save would keep their edits) while locate, expand, collapse and
// visibility work; a tab that goes away behind a menu.

#include <gtest/gtest.h>

#include <QTabWidget>
#include <QTreeView>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GdsTestWriter.h"
#include "PanelsTestSupport.h"
#include "ToolBoxTestSupport.h"
#include "panels/DisplayCellTreeModel.h"
#include "publish/PublishedGds.h"
#include "sidecar/SidecarReader.h"
#include "tabs/CanvasViewState.h"

namespace {

using namespace toolboxtest;
using celltest::dump;
using celltest::findRow;

const QString kNotSaved = QStringLiteral("Cell 结构的修改无法保存到数据库，此命令暂不可用");

const QString kNoCatalog = QStringLiteral("无法读取此数据库的图形表目录，不能按 Cell 批量修改剂量。");
const QString kPreview = QStringLiteral("预览尚未入库，入库后才能批量修改剂量。");
const QString kNoDatabase = QStringLiteral("此页面没有数据库，不能按 Cell 批量修改剂量。");
const QString kInTopTables =
    QStringLiteral("数据库中没有此 Cell 单独保存的图形（已归入“TOP”），请在该 Cell 上或按图层批量修改剂量。");
const QString kChecking = QStringLiteral("正在检查能否批量修改剂量，请稍候…");

// The entries the menu must show: the Cell dose entry, disabled with
// `doseRefusal` when there is one; `switchEntry` when the row is a top Cell
// other than the active one. The eight structure entries are disabled in
// every mode with the one true reason: entering edit mode would not enable
// them.
std::vector<MenuEntry> expectedMenu(const QString& doseRefusal, bool switchEntry = false) {
    const QString tip = kNotSaved;
    std::vector<MenuEntry> out;
    out.insert(out.end(), {{"批量修改此 Cell 剂量…", doseRefusal.isEmpty(), doseRefusal}, {"-", false, {}}});
    if (switchEntry) out.insert(out.end(), {{"● 显示此Cell（设为活跃）", true, {}}, {"-", false, {}}});
    out.insert(out.end(), {{"隐藏", true, {}},
                           {"-", false, {}},
                           {"重命名", false, tip},
                           {"添加子Cell", false, tip},
                           {"删除Cell", false, tip},
                           {"新建Cell", false, tip},
                           {"-", false, {}},
                           {"新建实例", false, tip},
                           {"编辑实例变换", false, tip},
                           {"移动实例", false, tip},
                           {"删除实例", false, tip},
                           {"-", false, {}},
                           {"定位到此Cell", true, {}},
                           {"-", false, {}},
                           {"展开全部", true, {}},
                           {"折叠全部", true, {}}});
    return out;
}

// TOP (a square on layer 1) placing SUB (a square on layer 2) once.
std::filesystem::path writeLayout(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / "cells.gds";
    tvtest::writeGdsFile(file, tvtest::GdsTestWriter()
                                   .beginStructure("SUB")
                                   .boundary(2, 0, {{0, 0}, {10, 0}, {10, 10}, {0, 10}})
                                   .endStructure()
                                   .beginStructure("TOP")
                                   .boundary(1, 0, {{100, 100}, {120, 100}, {120, 110}, {100, 110}})
                                   .sref("SUB", {300, 0})
                                   .endStructure()
                                   .finish());
    return file;
}

class CellCommands : public testing::Test {
protected:
    void SetUp() override { paneltest::app(); }

    // A legacy tab over the published database, showing its sidecar
    // document: editing may begin. `previewCell`, when given, is added as a
    // Cell not stored in the database.
    std::unique_ptr<ShapeDrawDialog> editableTab(const std::string& previewCell = {}) {
        published = std::make_unique<tvtest::PublishedGds>(tvtest::publishGds(writeLayout(root.path()), "TOP"));
        EXPECT_TRUE(published->published()) << published->state.resultText;
        SidecarProjection projection = loadSidecarProjection(published->database.string(), [] { return false; });
        EXPECT_TRUE(projection.ok) << projection.message;
        DBIndexEntry entry = dbEntry();
        entry.sourcePath = published->database.string();
        entry.Name = published->name;
        auto tab = std::make_unique<ShapeDrawDialog>(entry, nullptr, QString::fromStdString(published->name), "TOP",
                                                     1, nullptr);
        if (!previewCell.empty()) {
            EXPECT_TRUE(projection.document.addCell(previewCell, ShapeSyncState::PreviewOnly));
        }
        tab->setDocument(projection.document);
        return tab;
    }

    // TOP placing A (id 7) in a document bound to no database: a legacy tab
    // showing it may not begin editing.
    static DisplayDocument plainDocument() { return cellDocument(true); }

    std::unique_ptr<PropertyToolBox> toolboxOn(ShapeDrawDialog* tab) {
        registry.registerTab(tab);
        auto box = std::make_unique<PropertyToolBox>(&registry);
        box->cellTree()->expandAll();
        return box;
    }

    // The tab's document and the tree's hold the same Cells and placements.
    static void expectSameStructure(const ShapeDrawDialog& tab, const DisplayCellTreeModel& model) {
        std::vector<std::string> a, b;
        for (const DisplayCell& cell : tab.displayDocument().cells()) a.push_back(cell.name);
        for (const DisplayCell& cell : model.document().cells()) b.push_back(cell.name);
        EXPECT_EQ(a, b);
        EXPECT_EQ(tab.displayDocument().instanceMap().size(), model.document().instanceMap().size());
        for (const auto& [id, instance] : model.document().instanceMap()) {
            const std::optional<DisplayInstance> other = tab.displayDocument().findInstance(id);
            ASSERT_TRUE(other.has_value()) << id;
            EXPECT_EQ(other->parentCellName, instance.parentCellName);
            EXPECT_EQ(other->targetCellName, instance.targetCellName);
            EXPECT_EQ(other->transform(), instance.transform());
        }
    }

    tvtest::DataRoot root;
    LayoutTabRegistry registry;
    std::unique_ptr<tvtest::PublishedGds> published;
};

TEST_F(CellCommands, TheMenuFollowsTheTabAndTheRow) {
    struct Case {
        std::string name;
        std::function<std::unique_ptr<ShapeDrawDialog>()> make;
        QString row;
        std::vector<MenuEntry> expected;
        // The menu opened at once, before the check of the rows a batch
        // save would refuse has answered.
        bool beforeTheCheck = false;
    };
    const std::filesystem::path db = tvtest::copySpatialiteTemplate(root.path() / "db" / "chip.db");
    const NativeLayoutSummary twoTops = celltest::makeProjection(
        "TOP", {{1, "TOP", true, true}, {2, "T2", true, true}, {3, "A", false, true}}, {{1, 3, 0}});
    auto preview = [&] {
        DisplayDocument document = plainDocument();
        EXPECT_TRUE(document.addCell("T2", ShapeSyncState::Synced));
        auto tab = persistentTab({}, document, "preview");
        tab->setNativePreview(true, twoTops);
        tab->setCellProjection(twoTops);
        return tab;
    };
    std::vector<Case> cases = {
        {"persistent, Cell", [&] { return persistentTab(db, plainDocument(), "p"); }, "TOP", expectedMenu(kNoCatalog)},
        {"persistent, instance", [&] { return persistentTab(db, plainDocument(), "p"); }, "A",
         expectedMenu(kNoCatalog)},
        {"legacy editable, Cell", [&] { return editableTab(); }, "TOP", expectedMenu({})},
        {"legacy editable, instance", [&] { return editableTab(); }, "SUB", expectedMenu(kInTopTables)},
        {"legacy editable, Cell, before the check", [&] { return editableTab(); }, "TOP", expectedMenu(kChecking),
         true},
        {"legacy editable, instance, before the check", [&] { return editableTab(); }, "SUB",
         expectedMenu(kChecking), true},
        {"legacy not editable, Cell", [&] { return legacyTab("plain", plainDocument()); }, "TOP",
         expectedMenu(kNoDatabase)},
        {"legacy not editable, instance", [&] { return legacyTab("plain", plainDocument()); }, "A",
         expectedMenu(kNoDatabase)},
        {"preview, active top Cell", preview, "TOP", expectedMenu(kPreview)},
        {"preview, other top Cell", preview, "T2", expectedMenu(kPreview, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ShapeDrawDialog> tab = c.make();
        std::unique_ptr<PropertyToolBox> box = toolboxOn(tab.get());
        if (!c.beforeTheCheck) {
            EXPECT_TRUE(hosttest::spinUntil([&] { return !box->selectedProperty().batchDoseCheckPending(); }));
        }
        std::vector<MenuEntry> entries;
        ModalScript script({menu(&entries)});
        openCellMenu(*box, c.row);
        EXPECT_EQ(entries, c.expected);
        registry.unregisterTab(tab.get());
        published.reset();
    }
}

// Structure edits would change the tab's document only, and no save keeps
// them: on a tab that may edit, each structure entry is refused from the menu
// and opens no dialog, and the tree, the tab and the database stay as they
// were.
TEST_F(CellCommands, StructureEditsAreRefusedSoNothingIsShownThenLost) {
    auto tab = editableTab("P");
    auto box = toolboxOn(tab.get());
    ASSERT_TRUE(box->cellEditingAvailable());
    EXPECT_EQ(box->cellTree()->styleSheet(), "QTreeView { border: 2px solid #FF9500; }");
    DisplayCellTreeModel& model = *box->cellModel();
    const std::vector<std::string> rowsBefore = dump(model);
    const std::string bytesBefore = tvtest::readFile(published->database);

    struct Case {
        QString entry;
        QString row;
    };
    const std::vector<Case> cases = {
        {"新建Cell", "TOP"}, {"添加子Cell", "TOP"},   {"重命名", "TOP"},   {"删除Cell", "P"},
        {"新建实例", "TOP"}, {"编辑实例变换", "SUB"}, {"移动实例", "SUB"}, {"删除实例", "SUB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.toStdString());
        std::vector<MenuEntry> entries;
        {
            ModalScript script({menu(&entries, c.entry)});
            openCellMenu(*box, c.row);
            EXPECT_EQ(script.seen.size(), 1u) << "the menu and no dialog";
        }
        const auto found =
            std::find_if(entries.begin(), entries.end(), [&](const MenuEntry& e) { return e.text == c.entry; });
        ASSERT_NE(found, entries.end());
        EXPECT_FALSE(found->enabled);
        EXPECT_EQ(found->toolTip, kNotSaved);
        EXPECT_EQ(dump(model), rowsBefore);
        expectSameStructure(*tab, model);
    }
    EXPECT_FALSE(tab->hasUnsavedEdits());
    EXPECT_EQ(tvtest::readFile(published->database), bytesBefore);
}

TEST_F(CellCommands, LocateExpandAndVisibility) {
    auto tab = editableTab("P");
    auto box = toolboxOn(tab.get());
    DisplayCellTreeModel& model = *box->cellModel();

    // Locate moves the tab's view to the Cell.
    const CanvasPmBox boxBefore = tab->viewState().highlightBox;
    {
        ModalScript script({menu(nullptr, "定位到此Cell")});
        openCellMenu(*box, "SUB");
    }
    EXPECT_NE(tab->viewState().highlightBox, boxBefore);

    // Expand and collapse.
    box->cellTree()->collapseAll();
    {
        ModalScript script({menu(nullptr, "展开全部")});
        openCellMenu(*box, "TOP");
    }
    EXPECT_TRUE(box->cellTree()->isExpanded(findRow(model, "TOP")));
    {
        ModalScript script({menu(nullptr, "折叠全部")});
        openCellMenu(*box, "TOP");
    }
    EXPECT_FALSE(box->cellTree()->isExpanded(findRow(model, "TOP")));

    // Hide SUB through the menu; a double-click on its row shows it again.
    box->cellTree()->expandAll();
    {
        ModalScript script({menu(nullptr, "隐藏")});
        openCellMenu(*box, "SUB");
    }
    EXPECT_FALSE(model.document().isCellVisible("SUB"));
    EXPECT_FALSE(tab->displayDocument().isCellVisible("SUB"));
    emit box->cellTree()->doubleClicked(findRow(model, "SUB"));
    EXPECT_TRUE(model.document().isCellVisible("SUB"));
    EXPECT_TRUE(tab->displayDocument().isCellVisible("SUB"));
    for (const std::string& line : dump(model)) {
        if (line.find("SUB") != std::string::npos) {
            EXPECT_NE(line.find(" V"), std::string::npos) << line;
        }
    }

    expectSameStructure(*tab, model);
}

TEST_F(CellCommands, ASwitchInAPreviewIsRefused) {
    const NativeLayoutSummary twoTops =
        celltest::makeProjection("TOP", {{1, "TOP", true, true}, {2, "T2", true, true}}, {});
    DisplayDocument document = plainDocument();
    ASSERT_TRUE(document.addCell("T2", ShapeSyncState::Synced));
    auto tab = persistentTab({}, document, "preview");
    tab->setNativePreview(true, twoTops);
    auto box = toolboxOn(tab.get());
    QString warning;
    ModalScript script({menu(nullptr, "● 显示此Cell（设为活跃）"), message(&warning)});
    openCellMenu(*box, "T2");
    EXPECT_EQ(warning, "Cell结构|无法切换到此Cell");
}

// The tab closes while the menu is open: the command does nothing.
TEST_F(CellCommands, ATabClosedBehindAMenuIsLeftAlone) {
    struct Case {
        const char* name;
        QString row;
        QString entry;
    };
    for (const Case& c : {Case{"locate", "SUB", "定位到此Cell"}, Case{"hide", "SUB", "隐藏"}}) {
        SCOPED_TRACE(c.name);
        auto tab = editableTab();
        auto other = legacyTab("other", plainDocument());
        registry.registerTab(other.get());
        auto box = toolboxOn(tab.get());
        const DisplayDocument otherBefore = other->displayDocument();
        const CanvasPmBox otherBox = other->viewState().highlightBox;
        QString warning;
        ModalScript script({[&](QWidget& w) {
                                registry.unregisterTab(tab.get());
                                tab.reset();
                                menu(nullptr, c.entry)(w);
                            },
                            message(&warning)});
        openCellMenu(*box, c.row);
        EXPECT_TRUE(warning.isEmpty()) << warning.toStdString();
        // The other tab, now active, is untouched.
        EXPECT_EQ(other->displayDocument().cells().size(), otherBefore.cells().size());
        EXPECT_EQ(other->displayDocument().instanceMap().size(), otherBefore.instanceMap().size());
        EXPECT_TRUE(other->displayDocument().isCellVisible("A"));
        EXPECT_EQ(other->viewState().highlightBox, otherBox);
        box->refreshAll();
        registry.unregisterTab(other.get());
        published.reset();
    }
}

}  // namespace
