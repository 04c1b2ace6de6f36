// The Cell tree menu and its commands: the entries per kind of tab and row,
// and the commands on a legacy tab of a published GDS database, answered
// through their dialogs; a tab that goes away behind a menu or a dialog.

#include <gtest/gtest.h>

#include <QTabWidget>
#include <QTreeView>

#include <filesystem>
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

const QString kRefusal = QStringLiteral("请先进入编辑模式");

// The entries the menu must show: `cellRow` false for an instance row;
// `switchEntry` when the row is a top Cell other than the active one.
std::vector<MenuEntry> expectedMenu(bool cellRow, bool editing, bool switchEntry = false) {
    const QString tip = editing ? QString() : kRefusal;
    std::vector<MenuEntry> out;
    if (cellRow) out.insert(out.end(), {{"批量修改此 Cell 剂量…", true, {}}, {"-", false, {}}});
    if (switchEntry) out.insert(out.end(), {{"● 显示此Cell（设为活跃）", true, {}}, {"-", false, {}}});
    out.insert(out.end(), {{"隐藏", true, {}},
                           {"-", false, {}},
                           {"重命名", editing && cellRow, tip},
                           {"添加子Cell", editing && cellRow, tip},
                           {"删除Cell", editing && cellRow, tip},
                           {"新建Cell", editing, tip},
                           {"-", false, {}},
                           {"新建实例", editing && cellRow, tip},
                           {"编辑实例变换", editing && !cellRow, tip},
                           {"移动实例", editing && !cellRow, tip},
                           {"删除实例", editing && !cellRow, tip},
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
        {"persistent, Cell", [&] { return persistentTab(db, plainDocument(), "p"); }, "TOP", expectedMenu(true, false)},
        {"persistent, instance", [&] { return persistentTab(db, plainDocument(), "p"); }, "A",
         expectedMenu(false, false)},
        {"legacy editable, Cell", [&] { return editableTab(); }, "TOP", expectedMenu(true, true)},
        {"legacy editable, instance", [&] { return editableTab(); }, "SUB", expectedMenu(false, true)},
        {"legacy not editable, Cell", [&] { return legacyTab("plain", plainDocument()); }, "TOP",
         expectedMenu(true, false)},
        {"legacy not editable, instance", [&] { return legacyTab("plain", plainDocument()); }, "A",
         expectedMenu(false, false)},
        {"preview, active top Cell", preview, "TOP", expectedMenu(true, false)},
        {"preview, other top Cell", preview, "T2", expectedMenu(true, false, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ShapeDrawDialog> tab = c.make();
        std::unique_ptr<PropertyToolBox> box = toolboxOn(tab.get());
        std::vector<MenuEntry> entries;
        ModalScript script({menu(&entries)});
        openCellMenu(*box, c.row);
        EXPECT_EQ(entries, c.expected);
        registry.unregisterTab(tab.get());
        published.reset();
    }
}

TEST_F(CellCommands, NewCellsAreCheckedAndReachTheTab) {
    auto tab = editableTab();
    auto box = toolboxOn(tab.get());
    ASSERT_TRUE(box->cellEditingAvailable());
    EXPECT_EQ(box->cellTree()->styleSheet(), "QTreeView { border: 2px solid #FF9500; }");
    struct Case {
        QString text;
        bool accept;
        QString warning;  // empty: accepted or cancelled silently
        bool added;
    };
    for (const Case& c : {Case{"", true, "Cell结构|无法创建 Cell", false}, Case{"TOP", true, "Cell结构|无法创建 Cell", false},
                          Case{"X", false, "", false}, Case{" N ", true, "", true}}) {
        SCOPED_TRACE(c.text.toStdString());
        InputSeen seen;
        QString warning;
        ModalScript script({menu(nullptr, "新建Cell"), input(c.text, c.accept, &seen), message(&warning)});
        openCellMenu(*box, "TOP");
        EXPECT_EQ(seen.title, "新建 Cell");
        EXPECT_EQ(seen.label, "Cell 名称");
        EXPECT_EQ(seen.initial, "");
        EXPECT_EQ(warning, c.warning);
        EXPECT_EQ(box->cellModel()->document().findCell("N").has_value(), c.added);
        expectSameStructure(*tab, *box->cellModel());
    }
    EXPECT_FALSE(box->cellModel()->document().findCell(" N ").has_value());
}

TEST_F(CellCommands, InstancesAreCreatedTransformedAndMoved) {
    auto tab = editableTab("P");
    auto box = toolboxOn(tab.get());
    ASSERT_TRUE(box->cellEditingAvailable());
    DisplayCellTreeModel& model = *box->cellModel();

    {  // A new Cell; P, a Cell not stored in the database, cannot be placed.
        ModalScript script({menu(nullptr, "新建Cell"), input("N")});
        openCellMenu(*box, "TOP");
        ASSERT_TRUE(model.document().findCell("N").has_value());
    }
    InputSeen seen;
    QString warning;
    TransformSeen transformSeen;
    {
        ModalScript script({menu(nullptr, "新建实例"), input("P", true, &seen), transform(nullptr, true, &transformSeen),
                            message(&warning)});
        openCellMenu(*box, "TOP");
    }
    EXPECT_EQ(seen.title, "新建实例");
    EXPECT_EQ(seen.label, "目标 Cell");
    EXPECT_EQ(seen.items, (QStringList{"N", "P", "SUB", "TOP"}));
    EXPECT_EQ(seen.initial, "N");
    EXPECT_EQ(transformSeen.title, "实例变换");
    EXPECT_EQ(transformSeen.values, (std::array<double, 6>{1, 0, 0, 1, 0, 0}));
    EXPECT_EQ(warning, "Cell结构|无法创建实例");

    // Placing the stored SUB once more works.
    const std::size_t before = model.document().instanceMap().size();
    const std::array<double, 6> values{0, -1, 1, 0, 1234.5, -99.000001};
    {
        ModalScript script({menu(nullptr, "新建实例"), input("SUB"), transform(&values)});
        openCellMenu(*box, "TOP");
    }
    ASSERT_EQ(model.document().instanceMap().size(), before + 1);
    expectSameStructure(*tab, model);

    // Editing a transform starts from the instance's six values.
    const DisplayInstance first = model.document().instanceMap().begin()->second;
    box->cellTree()->expandAll();
    QModelIndex row;
    for (const QModelIndex top : {findRow(model, "TOP")}) {
        for (int r = 0; r < model.rowCount(top); ++r) {
            const QModelIndex child = model.index(r, 0, top);
            if (child.data(DisplayCellTreeModel::InstanceIdRole).toULongLong() == first.id) row = child;
        }
    }
    ASSERT_TRUE(row.isValid());
    box->cellTree()->setCurrentIndex(row);
    const std::array<double, 6> edited{2, 0, 0, 2, 5e14, -1e15};
    TransformSeen editSeen;
    {
        ModalScript script({menu(nullptr, "编辑实例变换"), transform(&edited, true, &editSeen)});
        box->showCellTreeMenu({4, 4});
    }
    EXPECT_EQ(editSeen.title, "编辑实例变换");
    const InstanceTransform t = first.transform();
    EXPECT_EQ(editSeen.values, (std::array<double, 6>{t.m11, t.m12, t.m21, t.m22, t.dxPm, t.dyPm}));
    EXPECT_EQ(editSeen.labels, (std::vector<QString>{"m11", "m12", "m21", "m22", "dx", "dy"}));
    EXPECT_EQ(editSeen.decimals, 6);
    EXPECT_EQ(editSeen.minimum, -1e15);
    EXPECT_EQ(editSeen.maximum, 1e15);
    EXPECT_EQ(model.document().findInstance(first.id)->transform(), (InstanceTransform{2, 0, 0, 2, 5e14, -1e15}));
    expectSameStructure(*tab, model);

    // Cancel changes nothing.
    {
        ModalScript script({menu(nullptr, "编辑实例变换"), transform(&values, false)});
        const QModelIndex again = findRow(model, "SUB");
        box->cellTree()->setCurrentIndex(again);
        box->showCellTreeMenu({4, 4});
    }
    EXPECT_EQ(model.document().findInstance(first.id)->transform(), (InstanceTransform{2, 0, 0, 2, 5e14, -1e15}));

    // An unchanged move: the current parent is preselected; the placement
    // goes to the end of TOP's list and becomes Dirty.
    InputSeen moveSeen;
    for (int r = 0; r < model.rowCount(findRow(model, "TOP")); ++r) {
        const QModelIndex child = model.index(r, 0, findRow(model, "TOP"));
        if (child.data(DisplayCellTreeModel::InstanceIdRole).toULongLong() == first.id) row = child;
    }
    box->cellTree()->setCurrentIndex(row);
    {
        ModalScript script({menu(nullptr, "移动实例"), input("TOP", true, &moveSeen)});
        box->showCellTreeMenu({4, 4});
    }
    EXPECT_EQ(moveSeen.title, "移动实例");
    EXPECT_EQ(moveSeen.label, "父 Cell");
    EXPECT_EQ(moveSeen.initial, "TOP");
    const std::optional<DisplayCell> topCell = model.document().findCell("TOP");
    ASSERT_TRUE(topCell.has_value());
    EXPECT_EQ(topCell->instanceIds.back(), first.id);
    EXPECT_EQ(model.document().findInstance(first.id)->syncState, ShapeSyncState::Dirty);
    expectSameStructure(*tab, model);
}

TEST_F(CellCommands, DeletionsLocateExpandAndVisibility) {
    auto tab = editableTab("P");
    auto box = toolboxOn(tab.get());
    DisplayCellTreeModel& model = *box->cellModel();

    // A Cell not stored in the database cannot be deleted; the tree stays as
    // the tab holds it.
    QString warning;
    const std::vector<std::string> rowsBefore = dump(model);
    {
        ModalScript script({menu(nullptr, "删除Cell"), message(&warning)});
        openCellMenu(*box, "P");
    }
    EXPECT_EQ(warning, "Cell结构|无法删除 Cell");
    EXPECT_EQ(dump(model), rowsBefore);
    expectSameStructure(*tab, model);

    // A new Cell goes without a question.
    {
        ModalScript script({menu(nullptr, "新建Cell"), input("GONE")});
        openCellMenu(*box, "TOP");
    }
    ASSERT_TRUE(model.document().findCell("GONE").has_value());
    {
        ModalScript script({menu(nullptr, "删除Cell")});
        openCellMenu(*box, "GONE");
        EXPECT_EQ(script.seen.size(), 1u);
    }
    EXPECT_FALSE(model.document().findCell("GONE").has_value());
    expectSameStructure(*tab, model);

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

    // The placement of SUB goes; the tab follows.
    {
        ModalScript script({menu(nullptr, "删除实例")});
        openCellMenu(*box, "SUB");
    }
    EXPECT_TRUE(model.document().instanceMap().empty());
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

// The tab closes while a menu or a dialog is open: the command does nothing.
TEST_F(CellCommands, ATabClosedBehindAMenuOrDialogIsLeftAlone) {
    struct Case {
        const char* name;
        QString row;
        QString entry;
        bool closeInMenu;  // else in the first dialog
    };
    for (const Case& c : {Case{"new Cell, in the menu", "TOP", "新建Cell", true},
                          Case{"new Cell, in the dialog", "TOP", "新建Cell", false},
                          Case{"new instance, in the dialog", "TOP", "新建实例", false},
                          Case{"transform, in the dialog", "SUB", "编辑实例变换", false},
                          Case{"move, in the dialog", "SUB", "移动实例", false},
                          Case{"locate, in the menu", "SUB", "定位到此Cell", true},
                          Case{"delete Cell, in the menu", "SUB", "删除Cell", true}}) {
        SCOPED_TRACE(c.name);
        auto tab = editableTab();
        auto other = legacyTab("other", plainDocument());
        registry.registerTab(other.get());
        auto box = toolboxOn(tab.get());
        const DisplayDocument otherBefore = other->displayDocument();
        const std::array<double, 6> values{3, 0, 0, 3, 1, 1};
        auto close = [&] {
            registry.unregisterTab(tab.get());
            tab.reset();
        };
        std::vector<ModalScript::Step> steps;
        if (c.closeInMenu) {
            steps.push_back([&](QWidget& w) {
                close();
                menu(nullptr, c.entry)(w);
            });
        } else {
            steps.push_back(menu(nullptr, c.entry));
            steps.push_back([&](QWidget& w) {
                close();
                if (auto* transformDialog = qobject_cast<QInputDialog*>(&w)) {
                    input("SUB")(*transformDialog);
                } else {
                    transform(&values)(w);
                }
            });
            steps.push_back(transform(&values));
        }
        QString warning;
        steps.push_back(message(&warning));
        ModalScript script(steps);
        openCellMenu(*box, c.row);
        EXPECT_TRUE(warning.isEmpty()) << warning.toStdString();
        // The other tab, now active, is untouched.
        EXPECT_EQ(other->displayDocument().cells().size(), otherBefore.cells().size());
        EXPECT_EQ(other->displayDocument().instanceMap().size(), otherBefore.instanceMap().size());
        box->refreshAll();
        registry.unregisterTab(other.get());
        published.reset();
    }
}

}  // namespace
