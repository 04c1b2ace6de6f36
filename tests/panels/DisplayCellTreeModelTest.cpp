// The Cell tree's rows: document and projection builds, roles and flags.
#include <gtest/gtest.h>

#include <QFont>
#include <QSignalSpy>

#include <cmath>
#include <memory>

#include "CellTreeTestSupport.h"
#include "PanelsTestSupport.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

using celltest::dump;
using celltest::makeDocument;
using celltest::makeProjection;
using Lines = std::vector<std::string>;

// Loads small hand-built documents and projections into the Cell tree model and compares the rows,
// roles, flags and write results it answers. The tests share no state, but inside a test one model
// is often loaded repeatedly, so rows left over from an earlier load would show up in the next
// comparison. A QAbstractItemModelTester watches the model during this and checks that its signals
// and indexes agree. It is declared after the model, so it is destroyed first and does not outlive
// what it points to. Indexes have to be fetched again after a load, since a load replaces the rows
// they refer to.
class CellTree : public testing::Test {
protected:
    // GoogleTest builds the fixture's members before it calls SetUp, so the model and its tester
    // already exist when this line runs.
    void SetUp() override { paneltest::app(); }
    DisplayCellTreeModel model;
    std::unique_ptr<QAbstractItemModelTester> tester = paneltest::fatalTester(&model);
};

// Without a load the model holds a document that is named but has no Cells, so the names answer
// "top" while there are no rows. Sections past the third column and vertical headers give an
// invalid QVariant.
TEST_F(CellTree, NewModelIsEmptyAndNamedTop) {
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.columnCount(), 3);
    EXPECT_EQ(model.document().topCellName(), "top");
    EXPECT_EQ(model.activeTopCellName(), "top");
    EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), "Cell");
    EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), "Visible");
    EXPECT_EQ(model.headerData(2, Qt::Horizontal).toString(), "Locked");
    EXPECT_FALSE(model.headerData(3, Qt::Horizontal).isValid());
    EXPECT_FALSE(model.headerData(0, Qt::Vertical).isValid());
}

TEST_F(CellTree, DocumentBuilds) {
    // An expected row is its indentation (two spaces per level), kind, name, instance path if it
    // has one, then V or - for visible and L or - for locked. Path steps read "placing
    // Cell/instance id:target" and are joined by "/": placements 12 (TOP places A) and 7 (A places
    // B) give TOP/12:A/A/7:B. A target that is already among its own ancestors still gets a row
    // but no children, which is what ends the cycles.
    struct Case {
        const char* name;
        DisplayDocument document;
        Lines rows;
    };
    // Built outside the table because its flags are set after makeDocument. The hidden state
    // belongs to Cell A and the lock to placement 5, yet both show on the one instance row as
    // "-L".
    DisplayDocument hiddenTarget = makeDocument("B", {"A", "B"}, {{5, "B", "A"}});
    hiddenTarget.setCellVisible("A", false);
    hiddenTarget.setInstanceFlag(5, true);
    const Case cases[] = {
        {"B places A", makeDocument("B", {"A", "B"}, {{5, "B", "A"}}), {"cell B V-", "  instance A B/5:A V-"}},
        {"three placements, smallest id",
         makeDocument("TOP", {"A", "TOP"}, {{9, "TOP", "A"}, {4, "TOP", "A"}, {6, "TOP", "A"}}),
         {"cell TOP V-", "  instance A TOP/4:A V-"}},
        {"self placement is a leaf", makeDocument("TOP", {"TOP"}, {{1, "TOP", "TOP"}}),
         {"cell TOP V-", "  instance TOP TOP/1:TOP V-"}},
        {"cycle A-B-A from the top Cell", makeDocument("A", {"A", "B"}, {{1, "A", "B"}, {2, "B", "A"}}),
         {"cell A V-", "  instance B A/1:B V-", "    instance A A/1:B/B/2:A V-"}},
        {"every Cell targeted, no top Cell: every Cell",
         makeDocument("Z", {"A", "B"}, {{1, "A", "B"}, {2, "B", "A"}}),
         {"cell A V-", "  instance B A/1:B V-", "    instance A A/1:B/B/2:A V-", "cell B V-", "  instance A B/2:A V-",
          "    instance B B/2:A/A/1:B V-"}},
        {"empty document", DisplayDocument("top"), {}},
        {"nested paths",
         makeDocument("TOP", {"A", "B", "TOP"}, {{12, "TOP", "A"}, {7, "A", "B"}}),
         {"cell TOP V-", "  instance A TOP/12:A V-", "    instance B TOP/12:A/A/7:B V-"}},
        {"hidden target, locked placement", hiddenTarget, {"cell B V-", "  instance A B/5:A -L"}},
    };
    // The model is reused on purpose: the empty document follows filled ones, so it passes only if
    // a load drops the earlier rows.
    for (const Case& c : cases) {
        model.setDocument(c.document);
        EXPECT_EQ(dump(model), c.rows) << c.name;
    }
    model.setDocument(hiddenTarget);
    // Row 0 at the root is Cell B, and its row 0 is the placement of A. The visibility is read
    // from column 1 of that row, the strike-out from column 0.
    const QModelIndex instance = model.index(0, 0, model.index(0, 0));
    EXPECT_EQ(model.index(0, 1, model.index(0, 0)).data(Qt::CheckStateRole).toInt(), Qt::Unchecked)
        << "an instance row shows its target's visibility";
    EXPECT_TRUE(instance.data(Qt::FontRole).value<QFont>().strikeOut());
}

TEST_F(CellTree, RowSetsLargerThanOneArenaBlock) {
    // 5000 Cells placed in TOP: one row set of 5000, then small ones after it.
    std::vector<std::string> cells{"TOP"};
    std::vector<celltest::Placement> placements;
    for (int i = 0; i < 5000; ++i) {
        // Counting from 10000 keeps the names equally long, so byte order matches number order and
        // row i holds "K" followed by 10000 + i. Row 4999 is therefore K14999.
        cells.push_back("K" + std::to_string(10000 + i));
        placements.push_back({static_cast<std::uint64_t>(i + 1), "TOP", cells.back()});
    }
    // Ids 1 to 5000 are taken by the placements in TOP, so 9001 is free. This gives K10000 a
    // single child, whose row set is built besides the large one.
    placements.push_back({9001, "K10000", "K10001"});
    model.setDocument(makeDocument("TOP", cells, placements));
    const QModelIndex top = model.index(0, 0);
    ASSERT_EQ(model.rowCount(top), 5000);
    const QModelIndex last = model.index(4999, 0, top);
    EXPECT_EQ(last.data().toString(), "K14999");
    // Going up from the last row checks that a row far into the large set still finds its parent.
    EXPECT_EQ(model.parent(last), top);
    const QModelIndex first = model.index(0, 0, top);
    ASSERT_EQ(model.rowCount(first), 1);
    // K10000 was the first Cell placed in TOP and so has id 1. The path is TOP/1:K10000 followed
    // by the step K10000/9001:K10001.
    EXPECT_EQ(model.index(0, 0, first).data(DisplayCellTreeModel::InstancePathRole).toString(),
              "TOP/1:K10000/K10000/9001:K10001");
}

TEST_F(CellTree, NamesSortAsUtf8Bytes) {
    // U+FF21 sorts before U+1D538 as UTF-8 but after it as UTF-16.
    const std::vector<std::string> names = {"a", "B", "\xC3\xA9", "\xEF\xBC\xA1", "\xF0\x9D\x94\xB8"};
    // The top name "x" matches no Cell and nothing is placed, so the five names are all root rows
    // and their order is purely the sort order. Capital B (0x42) comes before a (0x61), which a
    // case-insensitive sort would reverse.
    model.setDocument(makeDocument("x", names, {}));
    QStringList shown;
    for (int row = 0; row < model.rowCount(); ++row) shown << model.index(row, 0).data().toString();
    EXPECT_EQ(shown, (QStringList{"B", "a", QStringLiteral("é"), QStringLiteral("Ａ"), QStringLiteral("𝔸")}));
}

// Entries are id, name, top flag, visible; links are parent id, child id, order. Children follow
// the link order, not the order of the list: P (order 0) comes before Q (order 1) although Q's
// link is listed first. Two links from Q to S make one row. In the last case T is a root although
// Y links to it, and the cycle that T does not reach starts at X, with Y shown below it and X
// again as a leaf.
TEST_F(CellTree, ProjectionBuilds) {
    struct Case {
        const char* name;
        NativeLayoutSummary projection;
        Lines rows;
    };
    const Case cases[] = {
        {"two entries named A",
         makeProjection("TOP", {{1, "TOP", true, true}, {7, "A", false, true}, {3, "A", false, false}},
                        {{1, 7, 0}, {1, 3, 1}}),
         {"cell TOP VL", "  cell A [id=7] VL", "  cell A [id=3] -L"}},
        {"repeated id: the first entry wins",
         makeProjection("TOP", {{1, "TOP", true, true}, {2, "A", false, true}, {2, "B", false, true}}, {{1, 2, 0}}),
         {"cell TOP VL", "  cell A VL"}},
        {"top name matches no entry", makeProjection("NOPE", {{1, "TOP", true, true}}, {}), {}},
        {"links to unknown ids are dropped",
         makeProjection("TOP", {{1, "TOP", true, true}, {2, "A", false, true}}, {{1, 99, 0}, {99, 2, 0}, {1, 2, 1}}),
         {"cell TOP VL", "  cell A VL"}},
        {"shared child under two parents",
         makeProjection("TOP", {{1, "TOP", true, true}, {2, "P", false, true}, {3, "Q", false, true}, {4, "S", false, true}},
                        {{1, 3, 1}, {1, 2, 0}, {2, 4, 0}, {3, 4, 0}, {3, 4, 1}}),
         {"cell TOP VL", "  cell P VL", "    cell S VL", "  cell Q VL", "    cell S VL"}},
        {"unreachable cycle and the top entry placed late",
         makeProjection("T", {{5, "T", true, true}, {2, "X", false, true}, {3, "Y", false, true}}, {{2, 3, 0}, {3, 2, 0}, {3, 5, 1}}),
         {"cell T VL", "cell X VL", "  cell Y VL", "    cell X VL", "    cell T VL"}},
    };
    for (const Case& c : cases) {
        model.setCellProjection(c.projection, nullptr);
        EXPECT_EQ(dump(model), c.rows) << c.name;
    }
    // Loads the first case again, because the loop ended on another projection. The "[id=3]"
    // suffix that tells the two A entries apart belongs to the shown text; NameRole gives the
    // plain name.
    model.setCellProjection(cases[0].projection, nullptr);
    const QModelIndex a3 = celltest::findRow(model, "A [id=3]");
    ASSERT_TRUE(a3.isValid());
    EXPECT_EQ(a3.data(DisplayCellTreeModel::NameRole).toString(), "A");
    EXPECT_EQ(model.document().topCellName(), "TOP");
    EXPECT_EQ(model.activeTopCellName(), "TOP");
}

// A is placed in TOP and is active, TOP is the document's top Cell, and Z is neither placed nor
// active. This separates the roles: Z answers IsTopCellRole because nothing targets it, yet it is
// not bold, as bold here follows the document's top name and the active Cell.
TEST_F(CellTree, RolesFollowTheActiveAndTopCells) {
    DisplayDocument document = makeDocument("TOP", {"A", "TOP", "Z"}, {{3, "TOP", "A"}});
    document.setActiveCell("A");
    model.setDocument(document);
    const QModelIndex top = model.index(0, 0);
    const QModelIndex a = model.index(0, 0, top);
    const QModelIndex z = model.index(1, 0);
    EXPECT_EQ(top.data(DisplayCellTreeModel::NodeKindRole).toString(), "cell");
    EXPECT_EQ(a.data(DisplayCellTreeModel::NodeKindRole).toString(), "instance");
    EXPECT_EQ(a.data(DisplayCellTreeModel::InstanceIdRole).toULongLong(), 3u);
    EXPECT_TRUE(top.data(DisplayCellTreeModel::IsTopCellRole).toBool());
    EXPECT_TRUE(z.data(DisplayCellTreeModel::IsTopCellRole).toBool()) << "no instance targets Z";
    EXPECT_FALSE(a.data(DisplayCellTreeModel::IsTopCellRole).toBool());
    EXPECT_TRUE(a.data(DisplayCellTreeModel::IsActiveRole).toBool());
    EXPECT_FALSE(top.data(DisplayCellTreeModel::IsActiveRole).toBool());
    EXPECT_EQ(a.data(Qt::BackgroundRole).value<QColor>(), QColor(227, 242, 253, 255));
    EXPECT_FALSE(z.data(Qt::BackgroundRole).isValid());
    EXPECT_TRUE(top.data(Qt::FontRole).value<QFont>().bold()) << "the top Cell";
    EXPECT_TRUE(a.data(Qt::FontRole).value<QFont>().bold()) << "the active Cell";
    EXPECT_FALSE(z.data(Qt::FontRole).value<QFont>().bold());
    EXPECT_EQ(top.data(DisplayCellTreeModel::TopCellCountRole).toInt(), 0) << "the document holds no top-Cell list";
    EXPECT_TRUE(top.data(DisplayCellTreeModel::VisibleRole).toBool());
    EXPECT_FALSE(top.data(DisplayCellTreeModel::LockedRole).toBool());
    EXPECT_FALSE(top.data(Qt::ToolTipRole).isValid());
    // Column 1 carries a check state but no text, and column 0 the reverse.
    EXPECT_FALSE(model.index(0, 1).data(Qt::DisplayRole).isValid());
    EXPECT_FALSE(model.index(0, 0).data(Qt::CheckStateRole).isValid());

    // The index is taken from column 2 to show that itemInfo describes the row, whichever column
    // it is asked through.
    const CellTreeItemInfo info = model.itemInfo(model.index(0, 2, top));
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.name, "A");
    EXPECT_EQ(info.instanceId, 3u);
    EXPECT_EQ(info.instancePath, "TOP/3:A");
    EXPECT_FALSE(model.itemInfo(QModelIndex()).valid);
    // False even though both TOP and Z answer IsTopCellRole, so it does not count those roles.
    // With the projection below, two entries carry the top flag and it turns true.
    EXPECT_FALSE(model.hasMultipleTopCells());

    // Projection: the projection's top Cell is active, top flags are bold.
    model.setCellProjection(makeProjection("TOP", {{1, "TOP", false, true}, {2, "B", true, false}, {3, "C", true, true}}, {}),
                            nullptr);
    EXPECT_TRUE(model.hasMultipleTopCells());
    // Rows are found by name because the projection has no links and its entries all sit at the
    // root. B is bold through its top flag alone; TOP has no such flag and is bold as the active
    // Cell.
    const QModelIndex b = celltest::findRow(model, "B");
    const QModelIndex ptop = celltest::findRow(model, "TOP");
    EXPECT_TRUE(b.data(DisplayCellTreeModel::IsTopCellRole).toBool());
    EXPECT_FALSE(ptop.data(DisplayCellTreeModel::IsTopCellRole).toBool());
    EXPECT_TRUE(b.data(Qt::FontRole).value<QFont>().bold());
    EXPECT_TRUE(b.data(Qt::FontRole).value<QFont>().strikeOut());
    EXPECT_TRUE(ptop.data(Qt::FontRole).value<QFont>().bold());
    EXPECT_TRUE(ptop.data(DisplayCellTreeModel::IsActiveRole).toBool());
    EXPECT_FALSE(b.data(Qt::BackgroundRole).isValid());
}

// One shown tab that owns no canvas: a live command target whose visibility
// commands fail.
std::unique_ptr<ShapeDrawDialog> plainTab() {
    DBIndexEntry entry;
    entry.sourceKind = "edb";
    return std::make_unique<ShapeDrawDialog>(entry, nullptr, "chip", "t", 0, nullptr);
}

TEST_F(CellTree, FlagsAndCheckWritesByMode) {
    const DisplayDocument document = makeDocument("TOP", {"A", "TOP"}, {{3, "TOP", "A"}});
    const NativeLayoutSummary projection =
        makeProjection("TOP", {{1, "TOP", true, true}, {2, "A", false, true}}, {{1, 2, 0}});
    std::unique_ptr<ShapeDrawDialog> live = plainTab();
    std::unique_ptr<ShapeDrawDialog> dead = plainTab();
    // Taken while the dialog still lives, so the pointer turns null by itself at the reset. The
    // property then holds a QPointer that is set but empty, which differs from no property at all.
    const QPointer<ShapeDrawDialog> deadPointer(dead.get());
    dead.reset();
    // Counts the writes that reach the projection's callback. The loop ends with exactly one: the
    // check-state write on column 1 in the first mode.
    int calls = 0;
    const auto callback = [&calls](const std::string&, bool) {
        ++calls;
        return true;
    };

    constexpr auto S = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    constexpr auto C = S | Qt::ItemIsUserCheckable;
    constexpr auto E = S | Qt::ItemIsEditable;
    struct Mode {
        const char* name;
        // The loads depend on the table's order. The live-target mode turns the read-only property
        // on, the dead-target mode relies on it still being on, and the last mode turns it off
        // while the dead target remains set. Moving an entry changes what the ones after it test.
        std::function<void()> load;
        Qt::ItemFlags cell[3];
        Qt::ItemFlags instance[3];  // projection rows are all Cell rows
        // Being checkable does not mean that the write works: with the live target the "Visible"
        // column offers a check box, but the command has no canvas and the write answers false.
        bool visibleWrite;          // a "Visible" write on the Cell row answers true
    };
    const Mode modes[] = {
        {"projection with callback", [&] { model.setCellProjection(projection, callback); }, {S, C, S}, {S, C, S}, true},
        {"projection without callback", [&] { model.setCellProjection(projection, nullptr); }, {S, S, S}, {S, S, S},
         false},
        {"read-only, live target (no canvas)",
         [&] {
             model.setDocument(document);
             model.setProperty("p2PersistentReadonly", true);
             model.setProperty("p3CellVisibilityCommandTarget", QVariant::fromValue(QPointer<ShapeDrawDialog>(live.get())));
         },
         {S, C, S}, {S, C, S}, false},
        {"read-only, dead target",
         [&] {
             model.setDocument(document);
             model.setProperty("p3CellVisibilityCommandTarget", QVariant::fromValue(deadPointer));
         },
         {S, S, S}, {S, S, S}, false},
        {"editable",
         [&] {
             model.setProperty("p2PersistentReadonly", false);
             model.setDocument(document);
         },
         {E, C, C}, {S, C, C}, true},
    };
    for (const Mode& m : modes) {
        m.load();
        // Fetched after the load, because indexes from the mode before refer to replaced rows.
        const QModelIndex cell = model.index(0, 0);
        const QModelIndex instance = model.index(0, 0, cell);
        for (int column = 0; column < 3; ++column) {
            EXPECT_EQ(model.flags(cell.siblingAtColumn(column)), m.cell[column]) << m.name << " Cell " << column;
            EXPECT_EQ(model.flags(instance.siblingAtColumn(column)), m.instance[column]) << m.name << " row " << column;
        }
        EXPECT_EQ(model.flags(QModelIndex()), Qt::NoItemFlags) << m.name;
        EXPECT_FALSE(model.setData(cell.siblingAtColumn(0), int(Qt::Checked), Qt::CheckStateRole)) << m.name;
        EXPECT_EQ(model.setData(cell.siblingAtColumn(1), int(Qt::Unchecked), Qt::CheckStateRole), m.visibleWrite)
            << m.name;
        // Right column, wrong role: the value must be refused even in the modes that accept a
        // check state there.
        EXPECT_FALSE(model.setData(cell.siblingAtColumn(1), int(Qt::Checked), Qt::DisplayRole)) << m.name;
        // The editable mode is left out because there the lock column is checkable and the Cell's
        // name editable, so these writes are not expected to be refused.
        if (std::string(m.name) != "editable") {
            EXPECT_FALSE(model.setData(cell.siblingAtColumn(2), int(Qt::Checked), Qt::CheckStateRole)) << m.name;
            EXPECT_FALSE(model.setData(cell, QStringLiteral("R"), Qt::EditRole)) << m.name;
        }
    }
    EXPECT_EQ(calls, 1);
}

TEST_F(CellTree, BadIndexesAndNamesNeverCrash) {
    DisplayCellTreeModel other;
    other.setDocument(makeDocument("TOP", {"TOP"}, {}));
    model.setDocument(makeDocument("TOP", {"A", "TOP"}, {{3, "TOP", "A"}}));
    // Valid in itself, but made by another model. The model has to compare the index's owner
    // before it uses the internal data, as a plain isValid() test would let this one through.
    const QModelIndex foreign = other.index(0, 0);
    for (const QModelIndex& bad : {QModelIndex(), foreign}) {
        EXPECT_FALSE(model.data(bad).isValid());
        EXPECT_EQ(model.flags(bad), Qt::NoItemFlags);
        EXPECT_FALSE(model.setData(bad, int(Qt::Unchecked), Qt::CheckStateRole));
        EXPECT_FALSE(model.removeCell(bad));
        EXPECT_FALSE(model.removeInstance(bad));
        // The remaining arguments name Cells that exist, here and in addInstance, so the refusal
        // is due to the index.
        EXPECT_FALSE(model.moveInstance(bad, "TOP"));
        EXPECT_FALSE(model.setInstanceTransform(bad, {}));
        EXPECT_FALSE(model.addInstance(bad, "A", {}));
        EXPECT_FALSE(model.setActiveCellFromIndex(bad));
        EXPECT_FALSE(model.toggleCellVisibility(bad));
        EXPECT_FALSE(model.itemInfo(bad).valid);
    }
    // TOP does have a child row, but the parent index here is in column 1.
    EXPECT_EQ(model.rowCount(model.index(0, 1)), 0) << "only column 0 has children";
    EXPECT_FALSE(model.index(5, 0).isValid());
    EXPECT_FALSE(model.index(0, 3).isValid());

    // A lone surrogate is no valid UTF-16; it is stored as UTF-8's replacement.
    const QString lone(QChar(0xD800));
    // Exactly one Cell may be added. The second lone surrogate below is a different QChar but
    // converts to the same stored bytes, so it is refused as a duplicate.
    const std::size_t before = model.document().cellMap().size();
    EXPECT_TRUE(model.addCell(lone));
    EXPECT_EQ(model.document().cellMap().size(), before + 1);
    EXPECT_TRUE(model.document().findCell(lone.toUtf8().toStdString()).has_value());
    EXPECT_FALSE(model.addCell(QString(QChar(0xDC00)))) << "the same stored name again";
    // A Cell name that is not valid UTF-8 still finds its Cell.
    const std::string raw = "R\xFF";
    model.setDocument(makeDocument(raw, {raw}, {}));
    ASSERT_EQ(model.rowCount(), 1);
    // The text shown for this name cannot be turned back into the original bytes, so the write has
    // to find the Cell by its stored name and not by what the row displays.
    EXPECT_TRUE(model.setData(model.index(0, 1), int(Qt::Unchecked), Qt::CheckStateRole));
    EXPECT_FALSE(model.document().isCellVisible(raw));
}

}  // namespace
