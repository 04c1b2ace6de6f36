// Cell tree edits: structural edits on a copy, check boxes in place, and the
// visibility routes that end in a tab.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <cmath>
#include <limits>
#include <memory>

#include "CellTreeTestSupport.h"
#include "PanelsTestSupport.h"
#include "ShapeDrawDialogProbe.h"
#include "TabsTestSupport.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

using celltest::dump;
using celltest::findRow;
using celltest::makeDocument;
using celltest::makeProjection;

// Checks how edits to a Cell tree are accepted, refused and announced. Tests pick rows by their
// text, call an edit method or setData, then read the result from the model's document, from the
// rows and from the count of documentChanged. How the model was loaded decides the route: it edits
// an ordinary document itself, asks a callback about visibility in a projection, and in the
// read-only setup hands visibility to a tab. Structural edits rebuild the tree, so rows are looked
// up again after them.
class CellTreeEdits : public testing::Test {
protected:
    void SetUp() override { paneltest::app(); }
    // TOP places A (3) and B (5); B places A (4); F is free.
    void loadEditable(ShapeSyncState state = ShapeSyncState::Synced) {
        model.setDocument(makeDocument("TOP", {"A", "B", "F", "TOP"}, {{3, "TOP", "A"}, {5, "TOP", "B"}, {4, "B", "A"}},
                                       state));
    }
    // The first match depth-first wins: "A" gives the placement under TOP, not the one nested in
    // B. "F" gives the free Cell's own row until TOP places F, and from then on the placement.
    QModelIndex row(const char* text) { return findRow(model, QString::fromUtf8(text)); }
    // The A row under B (TOP/5:B/B/4:A).
    QModelIndex nestedA() { return model.index(0, 0, model.index(1, 0, findRow(model, "TOP"))); }

    // The tester and the spy take the model's address, so the model comes first and is destroyed
    // last.
    DisplayCellTreeModel model;
    std::unique_ptr<QAbstractItemModelTester> tester = paneltest::fatalTester(&model);
    QSignalSpy published{&model, &DisplayCellTreeModel::documentChanged};
};

TEST_F(CellTreeEdits, AddCellTrimsAndRefusesBlanksDuplicatesAndUnpersistedTops) {
    loadEditable();
    EXPECT_FALSE(model.addCell("   "));
    EXPECT_FALSE(model.addCell("A"));
    EXPECT_EQ(published.count(), 0);
    ASSERT_TRUE(model.addCell(" X "));
    ASSERT_EQ(published.count(), 1);
    const auto added = model.document().findCell("X");
    ASSERT_TRUE(added.has_value());
    // The loaded Cells are Synced; a Cell added by an edit starts as Dirty.
    EXPECT_EQ(added->syncState, ShapeSyncState::Dirty);
    EXPECT_TRUE(published.at(0).at(0).value<DisplayDocument>().findCell("X").has_value()) << "the whole new document";
    EXPECT_TRUE(row("X").isValid()) << "the tree was rebuilt";

    // The same tree is loaded again with its Cells and placements only previewed, which closes
    // every structural edit tried below.
    loadEditable(ShapeSyncState::PreviewOnly);
    EXPECT_FALSE(model.addCell("Y")) << "the top Cell is not persisted";
    EXPECT_FALSE(model.addInstance(row("TOP"), "F", {}));
    EXPECT_FALSE(model.removeCell(row("F")));
    EXPECT_FALSE(model.removeInstance(row("A")));
    EXPECT_FALSE(model.setData(row("TOP"), "T2", Qt::EditRole));
    // Still 1 from adding X: neither the second load nor the five refusals published anything.
    EXPECT_EQ(published.count(), 1);
}

TEST_F(CellTreeEdits, InstanceEditsWorkOnACopyAndRebuild) {
    loadEditable();
    std::uint64_t id = 0;
    EXPECT_FALSE(model.addInstance(row("A"), "F", {}, &id)) << "an instance row is no parent";
    EXPECT_FALSE(model.addInstance(row("TOP"), "  ", {}, &id));
    EXPECT_FALSE(model.addInstance(row("TOP"), "NOPE", {}, &id));
    ASSERT_TRUE(model.addInstance(row("TOP"), " F ", {2, 0, 0, 2, 100, -100}, &id));
    // The loaded placements use ids 3, 4 and 5, so the new one gets 6; the three refused calls
    // before it used up no id.
    EXPECT_EQ(id, 6u);
    EXPECT_EQ(model.document().findInstance(6)->syncState, ShapeSyncState::Dirty);
    EXPECT_EQ(findRow(model, "F").data(DisplayCellTreeModel::InstancePathRole).toString(), "TOP/6:F");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The transform is not checked for finite numbers, so NaN arrives in the document unchanged.
    ASSERT_TRUE(model.setInstanceTransform(row("F"), {nan, 0, 0, 1, 0, 0})) << "stored as given";
    EXPECT_TRUE(std::isnan(model.document().findInstance(6)->m11));

    ASSERT_TRUE(model.moveInstance(row("F"), "TOP")) << "the same parent is accepted";
    EXPECT_FALSE(model.moveInstance(row("F"), " "));
    ASSERT_TRUE(model.moveInstance(row("F"), " B "));
    EXPECT_EQ(model.document().findInstance(6)->parentCellName, "B");
    EXPECT_FALSE(model.removeCell(row("TOP"))) << "the top Cell";
    EXPECT_FALSE(model.removeCell(nestedA())) << "an instance row";
    // The placement has to go first. While it exists "F" finds an instance row, which removeCell
    // refuses; once it is gone, the same text finds the Cell's own row.
    ASSERT_TRUE(model.removeInstance(findRow(model, "F")));
    EXPECT_FALSE(model.document().findInstance(6).has_value());
    ASSERT_TRUE(model.removeCell(row("F")));
    EXPECT_FALSE(model.document().findCell("F").has_value());
    // One publication for each accepted call: add, transform, two moves, remove instance and
    // remove Cell make 6. The move to the same parent counts although the parent stays TOP.
    EXPECT_EQ(published.count(), 6);

    // Rename through the edit role of column 0, Cell rows only.
    EXPECT_FALSE(model.setData(row("B"), "Q", Qt::EditRole)) << "an instance row";
    EXPECT_FALSE(model.setData(row("TOP"), "  ", Qt::EditRole));
    EXPECT_FALSE(model.setData(row("TOP"), "A", Qt::EditRole)) << "taken";
    ASSERT_TRUE(model.setData(row("TOP"), " Q ", Qt::EditRole));
    EXPECT_EQ(model.document().topCellName(), "Q");
    // Placements name their parent by text, so renaming a Cell must also rewrite the placements
    // inside it.
    EXPECT_EQ(model.document().findInstance(3)->parentCellName, "Q");
    EXPECT_TRUE(row("Q").isValid());
    EXPECT_EQ(published.count(), 7);
}

TEST_F(CellTreeEdits, VisibleOnAnInstanceRowUnticksEveryRowOfItsCell) {
    loadEditable();
    // The dump holds the text, path and both check states of each row, so comparing it later
    // proves that the second toggle restores everything.
    const std::vector<std::string> before = dump(model);
    QSignalSpy rows(&model, &QAbstractItemModel::dataChanged);
    ASSERT_TRUE(model.setData(row("A").siblingAtColumn(1), int(Qt::Unchecked), Qt::CheckStateRole));
    EXPECT_EQ(published.count(), 1);
    EXPECT_FALSE(model.document().isCellVisible("A"));
    // A is placed twice, as 3 under TOP and 4 under B. Visibility belongs to the Cell, so one
    // click must refresh both rows.
    EXPECT_EQ(rows.count(), 2) << "both rows of A";
    for (const QModelIndex& a : {row("A"), nestedA()}) {
        EXPECT_EQ(a.siblingAtColumn(1).data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    }
    // Toggling from the other placement undoes the change, because both rows act on the same Cell.
    ASSERT_TRUE(model.toggleCellVisibility(nestedA()));
    EXPECT_EQ(dump(model), before);
    EXPECT_EQ(published.count(), 2);
}

TEST_F(CellTreeEdits, LockedOnAnInstanceRowChangesOnlyThatInstance) {
    loadEditable();
    ASSERT_TRUE(model.setData(row("A").siblingAtColumn(2), int(Qt::Checked), Qt::CheckStateRole));
    // Unlike visibility, the lock set on an instance row belongs to that placement: neither the
    // second placement of A nor the Cell A itself is locked.
    EXPECT_TRUE(model.document().findInstance(3)->locked);
    EXPECT_FALSE(model.document().findInstance(4)->locked);
    EXPECT_FALSE(model.document().findCell("A")->locked);
    EXPECT_EQ(nestedA().siblingAtColumn(2).data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    ASSERT_TRUE(model.setData(row("TOP").siblingAtColumn(2), int(Qt::Checked), Qt::CheckStateRole));
    // On a Cell row the same column locks the Cell.
    EXPECT_TRUE(model.document().findCell("TOP")->locked);
    EXPECT_EQ(published.count(), 2);
}

TEST_F(CellTreeEdits, ActiveCellAndTopCellSwitches) {
    DisplayDocument document = makeDocument("T1", {"A", "T1", "T2"}, {{1, "T1", "A"}, {2, "T2", "A"}});
    // The helper builds a document with a single top Cell, so the list of two is put in by editing
    // a snapshot and restoring it.
    DisplayDocumentSnapshot snapshot = document.snapshot();
    snapshot.hasTopCellList = true;
    snapshot.topCells = {"T1", "T2"};
    ASSERT_TRUE(document.restore(snapshot));
    model.setDocument(document);
    EXPECT_TRUE(model.hasMultipleTopCells());
    EXPECT_EQ(row("T1").data(DisplayCellTreeModel::TopCellCountRole).toInt(), 2);

    paneltest::SignalLog log(&model);
    // The row is a placement, and the Cell it places becomes active.
    ASSERT_TRUE(model.setActiveCellFromIndex(row("A")));
    EXPECT_EQ(model.document().activeCellName(), "A");
    // Only a layout notice is sent and no reset, so the tree keeps its structure and just the
    // marking of the active Cell moves.
    EXPECT_EQ(log.events, std::vector<std::string>{"layout"});
    EXPECT_TRUE(row("A").data(DisplayCellTreeModel::IsActiveRole).toBool());
    EXPECT_EQ(published.count(), 1);

    QSignalSpy switched(&model, &DisplayCellTreeModel::activeTopCellChanged);
    // A is active at this point, but being active does not make a Cell a top Cell.
    EXPECT_FALSE(model.setActiveTopCell("A")) << "not in the top-Cell list";
    ASSERT_TRUE(model.setActiveTopCell("T2"));
    EXPECT_EQ(model.activeTopCellName(), "T2");
    EXPECT_EQ(model.document().topCellName(), "T2");
    ASSERT_EQ(switched.count(), 1);
    EXPECT_EQ(switched.at(0).at(0).toString(), "T2");
    // One publication for the active Cell and one for the top Cell; the refused switch adds none.
    EXPECT_EQ(published.count(), 2);
}

TEST_F(CellTreeEdits, ProjectionAndSingleCellViewsRefuseEdits) {
    // The callback would agree to anything, so the refusals below come from the model itself.
    model.setCellProjection(makeProjection("TOP", {{1, "TOP", true, true}, {2, "A", false, true}}, {{1, 2, 0}}),
                            [](const std::string&, bool) { return true; });
    const QModelIndex top = row("TOP");
    const QModelIndex a = row("A");
    EXPECT_FALSE(model.addCell("N"));
    EXPECT_FALSE(model.addInstance(top, "A", {}));
    EXPECT_FALSE(model.removeCell(a));
    EXPECT_FALSE(model.removeInstance(a));
    EXPECT_FALSE(model.setInstanceTransform(a, {}));
    EXPECT_FALSE(model.moveInstance(a, "TOP"));
    EXPECT_FALSE(model.setActiveCellFromIndex(top));
    EXPECT_FALSE(model.setActiveTopCell("TOP"));
    EXPECT_FALSE(model.setData(top, "R", Qt::EditRole));
    EXPECT_EQ(published.count(), 0);

    // The single-Cell view of a one-Cell document.
    DisplayDocument single = makeDocument("S", {"S"}, {});
    single.setCellLocked("S", true);
    single.setEditState(DocumentEditState::Modified);
    // The callback keeps a copy of the token, so the use count shows whether it is still held:
    // more than 1 while the callback lives, 1 once it has been destroyed.
    auto token = std::make_shared<int>(0);
    ASSERT_TRUE(model.setSingleCellDocument(single, [token](const std::string&, bool) { return true; }));
    EXPECT_EQ(dump(model), std::vector<std::string>{"cell S VL"});
    EXPECT_EQ(model.document().editState(), DocumentEditState::Modified);
    EXPECT_EQ(row("S").data(DisplayCellTreeModel::TopCellCountRole).toInt(), 1);
    // Choosing the Cell that is already active and top succeeds, but it changes nothing and so
    // publishes nothing.
    EXPECT_TRUE(model.setActiveCellFromIndex(row("S")));
    EXPECT_TRUE(model.setActiveTopCell("S"));
    EXPECT_FALSE(model.setActiveTopCell("T"));
    EXPECT_EQ(published.count(), 0);
    single.setCellLocked("S", false);
    // Loading again with no callback must release the earlier one, which the token count below
    // confirms.
    ASSERT_TRUE(model.setSingleCellDocument(single, nullptr));
    EXPECT_EQ(dump(model), std::vector<std::string>{"cell S V-"}) << "Locked shows the Cell's own flag";
    EXPECT_EQ(token.use_count(), 1) << "the replaced callback is gone";

    // Refusals keep the previous tree and still consume the callback.
    DisplayDocument notActive("T");  // its one Cell is active but not the top Cell
    ASSERT_TRUE(notActive.addCell("S", ShapeSyncState::Synced));
    ASSERT_TRUE(notActive.setActiveCell("S"));
    // Each document breaks one condition of the single-Cell view: there are two Cells, there is a
    // placement, or the active Cell is not the top Cell.
    const DisplayDocument refusals[] = {
        makeDocument("S", {"S", "T"}, {}),
        makeDocument("S", {"S"}, {{1, "S", "S"}}),
        notActive,
    };
    for (const DisplayDocument& refused : refusals) {
        auto held = std::make_shared<int>(0);
        // A new token for each document shows that a refused call does not hold on to its callback
        // either.
        EXPECT_FALSE(model.setSingleCellDocument(refused, [held](const std::string&, bool) { return true; }));
        EXPECT_EQ(held.use_count(), 1) << "consumed";
        EXPECT_EQ(dump(model), std::vector<std::string>{"cell S V-"});
    }
}

TEST_F(CellTreeEdits, ProjectionVisibilityGoesThroughTheCallback) {
    // Entries 2 and 3 are both named A, so their rows carry the id in the text, as in "A [id=3]".
    const NativeLayoutSummary projection =
        makeProjection("TOP", {{1, "TOP", true, true}, {2, "A", false, true}, {3, "A", false, true}}, {{1, 2, 0}, {1, 3, 1}});
    std::vector<std::pair<std::string, bool>> calls;
    bool answer = false;
    model.setCellProjection(projection, [&](const std::string& name, bool visible) {
        calls.emplace_back(name, visible);
        return answer;
    });
    // This index is used again after the calls below, which works because neither a refusal nor an
    // accepted toggle rebuilds the tree.
    const QModelIndex a7 = row("A [id=3]");
    EXPECT_FALSE(model.setData(a7.siblingAtColumn(1), int(Qt::Unchecked), Qt::CheckStateRole));
    EXPECT_TRUE(a7.siblingAtColumn(1).data(DisplayCellTreeModel::VisibleRole).toBool()) << "a refusal changes nothing";
    answer = true;
    QSignalSpy rows(&model, &QAbstractItemModel::dataChanged);
    ASSERT_TRUE(model.toggleCellVisibility(a7));
    EXPECT_FALSE(a7.data(DisplayCellTreeModel::VisibleRole).toBool());
    EXPECT_TRUE(row("A [id=2]").data(DisplayCellTreeModel::VisibleRole).toBool()) << "only that entry";
    EXPECT_EQ(rows.count(), 1);
    ASSERT_EQ(calls.size(), 2u);
    // The callback receives the Cell's name, not the entry's id. It is asked for false because the
    // refused first call left the entry visible.
    EXPECT_EQ(calls[1], std::make_pair(std::string("A"), false));
    // A projection has no document of its own to publish; the callback is the one told of the
    // change.
    EXPECT_EQ(published.count(), 0);

    // A callback that reloads the model while it runs: no dangling row.
    const NativeLayoutSummary other = makeProjection("N", {{9, "N", true, true}}, {});
    // The callback replaces the rows, and itself, while setData is still waiting for its answer.
    // When it returns true the clicked row no longer exists, so the model must not write to it.
    model.setCellProjection(projection, [&](const std::string&, bool) {
        model.setCellProjection(other, nullptr);
        return true;
    });
    EXPECT_TRUE(model.setData(row("TOP").siblingAtColumn(1), int(Qt::Unchecked), Qt::CheckStateRole));
    // The new tree stays as loaded: N is still visible, so the old request was not applied to the
    // row that took its place.
    EXPECT_EQ(dump(model), std::vector<std::string>{"cell N VL"});
}

// A persistent "db" tab whose document holds TOP placing SUB (1), installed
// in its canvas, as the navigation tests build it.
class ReadOnlyRoute : public testing::Test {
protected:
    // Builds the same document for the tab and for its canvas, differing only in the source text
    // given to the shapes.
    static DisplayDocument fixtureDocument(const std::string& source) {
        DisplayDocument document = makeDocument("TOP", {"SUB", "TOP"}, {{1, "TOP", "SUB"}});
        std::uint64_t id = 3;
        for (const char* cell : {"TOP", "SUB"}) {
            DisplayShapeId shape;
            shape.displayId = id;
            shape.source = source;
            shape.layer = 1;
            shape.cellName = cell;
            shape.instancePath = cell;
            shape.occurrences.push_back({static_cast<std::int64_t>(id), cell, cell, 1, 0});
            shape.dbRowId = static_cast<std::int64_t>(id) * 10;
            shape.binding.rowId = shape.dbRowId;
            shape.binding.tableName = "chip_Layer_1";
            // Id 3 gives a square from 6000 to 7000 with row id 30, and id 4 one from 8000 to 9000
            // with row id 40, so the shapes neither overlap nor share a row.
            const std::int64_t o = static_cast<std::int64_t>(id) * 2000;
            shape.minX = shape.minY = o;
            shape.maxX = shape.maxY = o + 1000;
            shape.syncState = ShapeSyncState::Synced;
            // EXPECT is used because the ASSERT macros return without a value and cannot stand in
            // a function that returns a document.
            EXPECT_TRUE(document.addShape(shape));
            DisplayShapeGeometry geometry;
            geometry.displayId = id;
            geometry.shapeType = 2;
            geometry.primaryPart.kind = 3;
            geometry.primaryPart.closed = true;
            geometry.primaryPart.outline = {{o, o}, {o + 1000, o}, {o + 1000, o + 1000}, {o, o + 1000}};
            EXPECT_TRUE(document.setShapeGeometry(geometry));
            ++id;
        }
        return document;
    }

    void SetUp() override {
        paneltest::app();
        const std::filesystem::path db = root.path() / "db" / "chip.db";
        // The database file is put in place before the tab is built on its path.
        tvtest::copySpatialiteTemplate(db);
        DBIndexEntry entry;
        entry.sourceKind = "db";
        entry.sourcePath = db.string();
        entry.Name = "chip";
        entry.baseName = "chip_Layer_1";
        tab = std::make_unique<ShapeDrawDialog>(entry, nullptr, "chip", "chip_Layer_1", 0, nullptr);
        // A reference, not a copy: the assignment below fills the tab's own document, and the
        // address given to the canvas host later is that same object.
        DisplayDocument& document = ShapeDrawDialogProbe::document(*tab);
        document = fixtureDocument("db");
        tab->resize(400, 300);
        tab->show();
        KLayoutPersistentCanvasHost* host = tab->persistentCanvasHost();
        ASSERT_NE(host, nullptr);
        host->setDocumentActive(true);
        std::shared_ptr<const KLayoutSourceIdentityIndex> index;
        QString error;
        bool reload = false;
        // The canvas installs its own copy of the shapes, whose source text is "edb" where the
        // tab's says "db".
        ASSERT_TRUE(host->installDocument(fixtureDocument("edb"), 1000, index, &error, &reload)) << error.toStdString();
        // Binds the host to the document the tab reads, so that both work on one object.
        CanvasHostProbe::boundDocument(*host) = &document;

        model.setDocument(tab->displayDocument());
        // These two properties choose the route under test: the first closes the model to ordinary
        // edits, the second names the tab that receives visibility commands. The QPointer becomes
        // null if the tab is destroyed.
        model.setProperty("p2PersistentReadonly", true);
        model.setProperty("p3CellVisibilityCommandTarget", QVariant::fromValue(QPointer<ShapeDrawDialog>(tab.get())));
    }

    // Declared first and so destroyed last: the data folder outlives the tab that works in it, and
    // the tab outlives the model that points to it.
    tvtest::DataRoot root;
    std::unique_ptr<ShapeDrawDialog> tab;
    DisplayCellTreeModel model;
    std::unique_ptr<QAbstractItemModelTester> tester = paneltest::fatalTester(&model);
    QSignalSpy published{&model, &DisplayCellTreeModel::documentChanged};
};

TEST_F(ReadOnlyRoute, TheTabChangesAndEveryRowOfTheCellFollows) {
    const QModelIndex placement = findRow(model, "SUB");
    ASSERT_TRUE(placement.isValid());
    ASSERT_TRUE(model.setData(placement.siblingAtColumn(1), int(Qt::Unchecked), Qt::CheckStateRole));
    // The click was made in the model, yet the tab's document has changed too, and the model's own
    // copy agrees with it.
    EXPECT_FALSE(tab->displayDocument().isCellVisible("SUB"));
    EXPECT_FALSE(model.document().isCellVisible("SUB"));
    EXPECT_FALSE(placement.data(DisplayCellTreeModel::VisibleRole).toBool());
    EXPECT_EQ(published.count(), 0) << "the tab already holds the change";
    EXPECT_FALSE(model.setData(placement, "R", Qt::EditRole)) << "read-only";

    // A tab answering not ok changes nothing here.
    ShapeDrawDialogProbe::dropHost(*tab);
    // SUB is hidden by now, so this asks to show it again. Without its host the tab refuses, and
    // the model must not tick the box by itself.
    EXPECT_FALSE(model.setData(placement.siblingAtColumn(1), int(Qt::Checked), Qt::CheckStateRole));
    EXPECT_FALSE(placement.data(DisplayCellTreeModel::VisibleRole).toBool());
    EXPECT_FALSE(model.document().isCellVisible("SUB"));
}

TEST_F(ReadOnlyRoute, ACellTheTabDoesNotHoldIsRefused) {
    // The extra Cell goes into a copy, so the model shows a row for a Cell that the tab's document
    // lacks.
    DisplayDocument extra = tab->displayDocument();
    ASSERT_TRUE(extra.addCell("ONLY_HERE", ShapeSyncState::Synced));
    model.setDocument(extra);
    EXPECT_FALSE(model.setData(findRow(model, "ONLY_HERE").siblingAtColumn(1), int(Qt::Unchecked), Qt::CheckStateRole));
    // The model does not fall back to changing its own copy when the tab cannot carry out the
    // command.
    EXPECT_TRUE(model.document().isCellVisible("ONLY_HERE"));
}

}  // namespace
