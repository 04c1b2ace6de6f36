// The two cutting-source builders over hand-made documents (one table of
// single-shape faults, both builders side by side, then the scope rules) and
// over documents read back from graph databases the way a layout tab reads
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "cutting/CuttingSource.h"
#include "sidecar/SidecarFixture.h"
#include "sidecar/SidecarReader.h"

namespace {

// Makes a shape that passes both builders, so a test changes only the field it is about. Most
// values derive from displayId to keep shapes distinguishable: 2 gives shape and row id 20, maxY
// 200, extra "e2" and ordinal 2. The binding's top cell stays TOP whatever cell is passed.
DisplayShapeId goodShape(std::uint64_t displayId, const std::string& cell = "TOP") {
    DisplayShapeId shape;
    shape.displayId = displayId;
    shape.source = "sidecar";
    shape.layer = 1;
    shape.datatype = 0;
    shape.cellName = cell;
    shape.binding.layer = 1;
    shape.binding.shapeId = static_cast<std::int64_t>(displayId) * 10;
    shape.binding.rowId = static_cast<std::int64_t>(displayId) * 10;
    shape.binding.topCellName = "TOP";
    shape.minX = 0;
    shape.minY = 0;
    shape.maxX = 100;
    shape.maxY = static_cast<std::int64_t>(displayId) * 100;
    shape.syncState = ShapeSyncState::Synced;
    shape.dose = 10.0;
    shape.extra = "e" + std::to_string(displayId);
    shape.orgID = static_cast<std::int64_t>(displayId);
    shape.occurrences = {{static_cast<std::int64_t>(displayId), cell, "TOP", 1, 0}};
    return shape;
}

DisplayCell syncedCell(const std::string& name, bool visible = true) {
    DisplayCell cell;
    cell.name = name;
    cell.visible = visible;
    cell.syncState = ShapeSyncState::Synced;
    return cell;
}

CuttingSourceScope scopeOf(const std::string& topCell, const std::vector<std::string>& names) {
    CuttingSourceScope scope;
    scope.topCellName = topCell;
    scope.names = names;
    return scope;
}

// Cells go in before the shapes that name them, and the order of shapes sets the indexes that
// failedIndex reports. The checks are EXPECT, since gtest's ASSERT macros cannot be used in a
// function that returns a value.
DisplayDocument documentOf(const std::vector<DisplayShapeId>& shapes,
                           const std::vector<DisplayCell>& cells = {syncedCell("TOP")}) {
    DisplayDocument document("TOP");
    for (const DisplayCell& cell : cells) EXPECT_TRUE(document.addCell(cell)) << cell.name;
    for (const DisplayShapeId& shape : shapes) EXPECT_TRUE(document.addShape(shape)) << shape.displayId;
    return document;
}

// What a builder should report: status 0 goes with failedIndex -1, and a shape's fault with its
// zero-based position in the document.
struct Outcome {
    std::int32_t status;
    std::int64_t failedIndex;
};

// The faulty shape sits between two good ones, so its index is 1, and the good row before it must
// vanish from the result as well.
TEST(CuttingSource, OneFaultyShapeBehindAGoodOne) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(DisplayShapeId&)> change;
        bool gdsScale;
        Outcome sidecar;
        Outcome layer;
    };
    // Read together, the rows fix the order of the checks: mapping (1), row id (2), sync state
    // (3), then for the sidecar builder alone the occurrences (5 and 6) and the source kind (6),
    // and last the dose (8). The layer builder ignores occurrences and source kind, so those cases
    // expect it to pass.
    const std::vector<Case> cases = {
        {"passes", [](DisplayShapeId&) {}, false, {0, -1}, {0, -1}},
        {"Dirty with a complete binding", [](DisplayShapeId& s) { s.syncState = ShapeSyncState::Dirty; }, false,
         {3, 1}, {3, 1}},
        {"row id -1 is seen before the sync state",
         [](DisplayShapeId& s) {
             // Being out of sync alone gives 3, as the case above shows; the expected 2 proves
             // that the row id is looked at first.
             s.binding.rowId = -1;
             s.syncState = ShapeSyncState::Dirty;
         },
         false, {2, 1}, {2, 1}},
        {"mapping state 255 (none)", [](DisplayShapeId& s) { s.binding.layer = 255; }, false, {1, 1}, {1, 1}},
        {"mapping state 128 counts as negative", [](DisplayShapeId& s) { s.binding.layer = 128; }, false, {1, 1},
         {1, 1}},
        {"mapping id -1, before the row and sync state",
         [](DisplayShapeId& s) {
             // A row id of -1 alone would give 2, so the expected 1 places the mapping check ahead
             // of it.
             s.binding.shapeId = -1;
             s.binding.rowId = -1;
             s.syncState = ShapeSyncState::PreviewOnly;
         },
         false, {1, 1}, {1, 1}},
        {"no occurrence", [](DisplayShapeId& s) { s.occurrences.clear(); }, false, {5, 1}, {0, -1}},
        {"ordinals differ",
         [](DisplayShapeId& s) { s.occurrences.push_back({s.occurrences[0].sourceShapeOrdinal + 1, "TOP", "TOP/A[0]", 1, 0}); },
         false, {6, 1}, {0, -1}},
        {"repeated instance path",
         [](DisplayShapeId& s) { s.occurrences.push_back(s.occurrences[0]); }, false, {6, 1}, {0, -1}},
        {"a path repeated among four occurrences",
         [](DisplayShapeId& s) {
             // The repeated path is held by the second and fourth occurrences with another in
             // between, so comparing only neighbours would miss it.
             const std::int64_t ordinal = s.occurrences[0].sourceShapeOrdinal;
             s.occurrences.push_back({ordinal, "TOP", "TOP/A[0:1]/B[1]", 1, 0});
             s.occurrences.push_back({ordinal, "TOP", "TOP/A[1:1]/B[0]", 1, 0});
             s.occurrences.push_back({ordinal, "TOP", "TOP/A[0:1]/B[1]", 1, 0});
         },
         false, {6, 1}, {0, -1}},
        {"four different paths of an array of arrays pass",
         [](DisplayShapeId& s) {
             const std::int64_t ordinal = s.occurrences[0].sourceShapeOrdinal;
             // The default path TOP is replaced so that all four paths name array elements. Each
             // shares one half with two of the others, so only a comparison of the whole path
             // finds them distinct.
             s.occurrences.edit()[0].instancePath = "TOP/A[0:1]/B[0]";
             s.occurrences.push_back({ordinal, "TOP", "TOP/A[0:1]/B[1]", 1, 0});
             s.occurrences.push_back({ordinal, "TOP", "TOP/A[1:1]/B[0]", 1, 0});
             s.occurrences.push_back({ordinal, "TOP", "TOP/A[1:1]/B[1]", 1, 0});
         },
         false, {0, -1}, {0, -1}},
        {"the empty path repeated among three",
         [](DisplayShapeId& s) {
             // One empty path is accepted, as a later case shows, but two of them count as a
             // repeat like any other path.
             s.occurrences.edit()[0].instancePath.clear();
             s.occurrences.push_back({s.occurrences[0].sourceShapeOrdinal, "TOP", "TOP/A[0]", 1, 0});
             s.occurrences.push_back({s.occurrences[0].sourceShapeOrdinal, "TOP", "", 1, 0});
         },
         false, {6, 1}, {0, -1}},
        {"path outside the binding's top cell",
         [](DisplayShapeId& s) { s.occurrences.edit()[0].instancePath = "OTHER/A[0]"; }, false, {6, 1}, {0, -1}},
        {"path sharing only the top cell's letters",
         [](DisplayShapeId& s) { s.occurrences.edit()[0].instancePath = "TOPX/A[0]"; }, false, {6, 1}, {0, -1}},
        {"paths below the top cell and an empty one pass",
         [](DisplayShapeId& s) {
             // Together with the default path this covers the three accepted forms: the top cell
             // itself, something below it, and an empty path.
             s.occurrences.push_back({s.occurrences[0].sourceShapeOrdinal, "TOP", "TOP/A[0]", 1, 0});
             s.occurrences.push_back({s.occurrences[0].sourceShapeOrdinal, "TOP", "", 1, 0});
         },
         false, {0, -1}, {0, -1}},
        {"any path passes without a binding top cell",
         [](DisplayShapeId& s) {
             // Without a top cell in the binding there is nothing to hold the path against, so the
             // path that fails above with 6 passes here.
             s.binding.topCellName.clear();
             s.occurrences.edit()[0].instancePath = "OTHER/A[0]";
         },
         false, {0, -1}, {0, -1}},
        {"occurrence on another layer", [](DisplayShapeId& s) { s.occurrences.edit()[0].layer = 2; }, false, {6, 1}, {0, -1}},
        {"second occurrence on another datatype",
         [](DisplayShapeId& s) { s.occurrences.push_back({s.occurrences[0].sourceShapeOrdinal, "TOP", "TOP/A[0]", 1, 7}); },
         false, {6, 1}, {0, -1}},
        {"empty source cell", [](DisplayShapeId& s) { s.occurrences.edit()[0].sourceCellName.clear(); }, false, {6, 1},
         {0, -1}},
        {"negative ordinal", [](DisplayShapeId& s) { s.occurrences.edit()[0].sourceShapeOrdinal = -1; }, false, {6, 1},
         {0, -1}},
        {"kind cut_result", [](DisplayShapeId& s) { s.source = "cut_result"; }, false, {6, 1}, {0, -1}},
        {"kind gds", [](DisplayShapeId& s) { s.source = "gds"; }, false, {6, 1}, {0, -1}},
        {"kind db", [](DisplayShapeId& s) { s.source = "db"; }, false, {0, -1}, {0, -1}},
        {"dose 70000, standard scale", [](DisplayShapeId& s) { s.dose = 70000; }, false, {8, 1}, {8, 1}},
        {"dose 70000, GDS scale", [](DisplayShapeId& s) { s.dose = 70000; }, true, {8, 1}, {8, 1}},
        {"dose 500, standard scale", [](DisplayShapeId& s) { s.dose = 500; }, false, {8, 1}, {8, 1}},
        {"dose 500, GDS scale", [](DisplayShapeId& s) { s.dose = 500; }, true, {0, -1}, {0, -1}},
        {"dose NaN", [nan](DisplayShapeId& s) { s.dose = nan; }, true, {8, 1}, {8, 1}},
        {"dose -0.5", [](DisplayShapeId& s) { s.dose = -0.5; }, false, {8, 1}, {8, 1}},
        {"the source check comes before the dose",
         [](DisplayShapeId& s) {
             // Both faults are present, and the builders differ: the sidecar one stops at the
             // source kind with 6, while the layer one does not look at it and reaches the dose
             // with 8.
             s.source = "cut_result";
             s.dose = 500;
         },
         false, {6, 1}, {8, 1}},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh good shape, so no change leaks into the next one.
        DisplayShapeId faulty = goodShape(2);
        c.change(faulty);
        const DisplayDocument document = documentOf({goodShape(1), faulty, goodShape(3)});
        const ScopedCuttingSource sidecar = buildSidecarCuttingSource(document, {}, c.gdsScale);
        const ScopedCuttingSource layer = buildLayerCuttingSource(document, c.gdsScale);
        EXPECT_EQ(sidecar.status, c.sidecar.status) << c.name;
        EXPECT_EQ(sidecar.failedIndex, c.sidecar.failedIndex) << c.name;
        EXPECT_EQ(isStatusOk(sidecar), c.sidecar.status == 0) << c.name;
        // Rows are all or nothing: three on success, none on failure, even though shape 1 had
        // passed.
        EXPECT_EQ(sidecar.cuttingRows.size(), c.sidecar.status == 0 ? 3u : 0u) << c.name;
        EXPECT_EQ(layer.status, c.layer.status) << c.name;
        EXPECT_EQ(layer.failedIndex, c.layer.failedIndex) << c.name;
        // The check must give the same verdict as the builder at the same index, but hold no rows
        // even when it succeeds.
        const ScopedCuttingSource checked = checkSidecarCuttingSource(document, {}, c.gdsScale);
        EXPECT_EQ(checked.status, c.sidecar.status) << c.name << ": the check alone";
        EXPECT_EQ(checked.failedIndex, c.sidecar.failedIndex) << c.name << ": the check alone";
        EXPECT_TRUE(checked.cuttingRows.empty()) << c.name << ": the check alone keeps no rows";
    }
}

// State of the document as a whole gives status 4 with failedIndex -1, because no single shape is
// to blame. The documents hold no shapes, so nothing else could cause the failure.
TEST(CuttingSource, DocumentStateComesFirst) {
    struct Case {
        const char* name;
        std::function<void(DisplayDocument&)> change;
    };
    const std::vector<Case> cases = {
        {"edit state Modified, no shapes", [](DisplayDocument& d) { d.setEditState(DocumentEditState::Modified); }},
        {"edit state Editing", [](DisplayDocument& d) { d.setEditState(DocumentEditState::Editing); }},
        {"unsynchronised cell", [](DisplayDocument& d) { d.addCell("NEW", ShapeSyncState::Dirty); }},
        {"unsynchronised instance",
         [](DisplayDocument& d) {
             // The child cell is added as synced, which leaves the instance as the only thing not
             // yet persisted.
             d.addCell("CHILD", ShapeSyncState::Synced);
             std::uint64_t id = 0;
             ASSERT_TRUE(d.createInstance("TOP", "CHILD", {}, ShapeSyncState::Persisting, id));
         }},
    };
    for (const Case& c : cases) {
        DisplayDocument document = documentOf({});
        c.change(document);
        // The three results are built before the loop body runs, from the same changed document,
        // so all three entry points have to agree.
        for (const ScopedCuttingSource& source :
             {buildSidecarCuttingSource(document, scopeOf("", {}), false),
              checkSidecarCuttingSource(document, scopeOf("", {}), false),
              buildLayerCuttingSource(document, false)}) {
            EXPECT_EQ(source.status, 4) << c.name;
            EXPECT_EQ(source.failedIndex, -1) << c.name;
            EXPECT_TRUE(source.cuttingRows.empty()) << c.name;
        }
    }
    // The counterpart to the cases above: a document without shapes is no failure in itself, so
    // the 4 comes from the changed state alone.
    const DisplayDocument clean = documentOf({});
    EXPECT_EQ(buildSidecarCuttingSource(clean, {}, false).status, 0);
    EXPECT_EQ(checkSidecarCuttingSource(clean, {}, false).status, 0);
    EXPECT_EQ(buildLayerCuttingSource(clean, false).status, 0);
}

// TOP (visible) holds shape 1; HIDDEN (not visible) holds shape 2, which is
// not persisted, so a scope that reaches it fails with 2 at index 1.
TEST(CuttingSource, ScopeSelectsCellsAndTopCell) {
    const std::vector<DisplayCell> cells = {syncedCell("HIDDEN", false), syncedCell("TOP")};
    DisplayShapeId hidden = goodShape(2, "HIDDEN");
    // The missing row makes the hidden shape a probe: status 2 shows that the scope reached it,
    // status 0 that it was skipped.
    hidden.binding.rowId = -1;
    // Besides the verdict, each case states the scope the builder hands back, with its empty
    // fields filled in from the document. An empty change function leaves shape and cells as they
    // are.
    struct Case {
        const char* name;
        CuttingSourceScope scope;
        std::function<void(DisplayShapeId& top, std::vector<DisplayCell>& cells)> change;
        Outcome expected;
        std::string resolvedTop;
        std::vector<std::string> resolvedNames;
        std::size_t rows;
    };
    const std::vector<Case> cases = {
        {"no names: the hidden cell is skipped", scopeOf("", {}), nullptr, {0, -1}, "TOP", {"TOP"}, 1},
        {"a named list reaches the hidden cell", scopeOf("TOP", {"HIDDEN", "TOP"}), nullptr, {2, 1},
         "TOP", {"HIDDEN", "TOP"}, 0},
        {"a named list without it", scopeOf("", {"TOP"}), nullptr, {0, -1}, "TOP", {"TOP"}, 1},
        {"an empty binding top cell stands for the document's", scopeOf("", {}),
         [](DisplayShapeId& top, std::vector<DisplayCell>&) { top.binding.topCellName.clear(); }, {0, -1}, "TOP",
         {"TOP"}, 1},
        {"another top cell is skipped", scopeOf("OTHER", {"HIDDEN"}), nullptr, {0, -1}, "OTHER",
         {"HIDDEN"}, 0},
        {"a shape bound to another top cell is skipped", scopeOf("", {}),
         [](DisplayShapeId& top, std::vector<DisplayCell>&) {
             // The shape is also put out of sync, so it would fail with 3 if it were in scope.
             // Status 0 with no rows shows that it was skipped before any check.
             top.binding.topCellName = "OTHER";
             top.syncState = ShapeSyncState::Dirty;
         },
         {0, -1}, "TOP", {"TOP"}, 0},
        // The literal rule: no visible cell leaves the list empty, and an
        // empty list lets every shape in, the hidden ones included.
        {"every cell hidden: every shape is in scope", scopeOf("", {}),
         [](DisplayShapeId&, std::vector<DisplayCell>& cells) {
             // Shape 1 passes as usual and the hidden shape then fails at index 1, which proves
             // that the empty list did not shut it out.
             for (DisplayCell& cell : cells) cell.visible = false;
         },
         {2, 1}, "TOP", {}, 0},
    };
    for (const Case& c : cases) {
        DisplayShapeId top = goodShape(1);
        std::vector<DisplayCell> caseCells = cells;
        if (c.change) c.change(top, caseCells);
        const DisplayDocument document = documentOf({top, hidden}, caseCells);
        CuttingSourceScope scope = c.scope;
        // These two fields take no part in choosing shapes; the builder only has to carry them
        // into its result.
        scope.databaseName = "further text";
        scope.layoutId = 42;
        const ScopedCuttingSource source = buildSidecarCuttingSource(document, scope, false);
        EXPECT_EQ(source.status, c.expected.status) << c.name;
        EXPECT_EQ(source.failedIndex, c.expected.failedIndex) << c.name;
        EXPECT_EQ(source.cuttingRows.size(), c.rows) << c.name;
        EXPECT_EQ(source.topCellName, c.resolvedTop) << c.name;
        EXPECT_EQ(source.names, c.resolvedNames) << c.name;
        EXPECT_EQ(source.databaseName, "further text") << c.name;
        EXPECT_EQ(source.layoutId, 42) << c.name;
        const ScopedCuttingSource checked = checkSidecarCuttingSource(document, scope, false);
        EXPECT_EQ(checked.status, c.expected.status) << c.name << ": the check alone";
        EXPECT_EQ(checked.failedIndex, c.expected.failedIndex) << c.name << ": the check alone";
        EXPECT_TRUE(checked.cuttingRows.empty()) << c.name << ": the check alone";
        EXPECT_EQ(checked.topCellName, c.resolvedTop) << c.name << ": the check alone";
        EXPECT_EQ(checked.names, c.resolvedNames) << c.name << ": the check alone";
        // Without a scope the layer builder meets every shape. A Dirty shape 1 stops it first with
        // 3; in the other cases it gets to the hidden shape, whose missing row gives 2.
        EXPECT_EQ(buildLayerCuttingSource(document, false).status, top.syncState == ShapeSyncState::Dirty ? 3 : 2)
            << c.name << ": the layer builder has no scope";
    }
}

// The walk as a plain scan: the scope resolved, then each shape's cell looked
// for among the names one by one. The documents below hold only two faults,
// a missing row (2) and a shape out of sync (3).
bool inScopeByScan(const DisplayShapeId& shape, const DisplayDocument& document, const CuttingSourceScope& scope) {
    // A scope without a top cell admits every shape, even when it has names. This is why the scope
    // must be resolved before the walk, and why the test below tries isShapeInScope with both
    // forms.
    if (scope.topCellName.empty()) return true;
    if (!scope.names.empty() && std::find(scope.names.begin(), scope.names.end(), shape.cellName) == scope.names.end()) {
        return false;
    }
    // An empty binding top cell counts as the document's own. In a document whose top cell is TOP
    // such a shape is in scope for TOP but not for TOP2.
    return (shape.binding.topCellName.empty() ? document.topCellName() : shape.binding.topCellName.str()) ==
           scope.topCellName;
}

// Fills in only what is empty. The names come from the visible cells in document order, and if
// there are none the list stays empty, which admits every cell.
CuttingSourceScope resolvedByScan(const DisplayDocument& document, const CuttingSourceScope& scope) {
    CuttingSourceScope resolved = scope;
    if (resolved.topCellName.empty()) resolved.topCellName = document.topCellName();
    if (resolved.names.empty()) {
        for (const DisplayCell& cell : document.cells()) {
            if (cell.visible) resolved.names.push_back(cell.name);
        }
    }
    return resolved;
}

// Expects a scope that has been through resolvedByScan. The result is what both entry points must
// report, except that the check keeps no rows.
ScopedCuttingSource walkByScan(const DisplayDocument& document, const CuttingSourceScope& resolved) {
    ScopedCuttingSource expected;
    expected.status = 0;
    expected.failedIndex = -1;
    expected.topCellName = resolved.topCellName;
    expected.names = resolved.names;
    std::int64_t index = -1;
    for (const DisplayShapeId& shape : document.shapes()) {
        // Counted before the scope test, because failedIndex is a position among all shapes. In
        // "two top cells with faults", scope TOP2 without names first admits the shape at index 3
        // and fails there with 3, not at index 0.
        ++index;
        if (!inScopeByScan(shape, document, resolved)) continue;
        // The row id goes first, so a shape with both faults would give 2, the same precedence as
        // in the single-fault table.
        const std::int32_t status =
            shape.binding.rowId < 0 ? 2 : (shape.syncState != ShapeSyncState::Synced ? 3 : 0);
        // The first fault ends the walk and throws away the rows gathered so far.
        if (status != 0) {
            expected.status = status;
            expected.failedIndex = index;
            expected.cuttingRows.clear();
            return expected;
        }
        expected.cuttingRows.push_back({shape.binding, shape.dose, shape.extra, shape.orgID, shape.groupID,
                                        shape.minX, shape.minY, shape.maxX, shape.maxY});
    }
    return expected;
}

struct PlacedShape {
    std::string cell;
    std::string top;    // the binding's top cell; empty stands for the document's
    std::int32_t fault; // 0, 2 (no row) or 3 (out of sync)
};

struct PlacedCell {
    std::string name;
    bool visible;
    std::string parent;  // empty for a top cell
};

// Builds a document from a short description. Cells are all added before any instance, because an
// instance needs both its parent and its child. Display ids count from 1, so the shape at index 0
// has id 1.
DisplayDocument hierarchicalDocument(const std::vector<PlacedCell>& cells, const std::vector<PlacedShape>& shapes) {
    DisplayDocument document("TOP");
    for (const PlacedCell& cell : cells) EXPECT_TRUE(document.addCell(syncedCell(cell.name, cell.visible))) << cell.name;
    for (const PlacedCell& cell : cells) {
        std::uint64_t id = 0;
        if (!cell.parent.empty()) {
            EXPECT_TRUE(document.createInstance(cell.parent, cell.name, {}, ShapeSyncState::Synced, id)) << cell.name;
        }
    }
    std::uint64_t displayId = 0;
    for (const PlacedShape& placed : shapes) {
        DisplayShapeId shape = goodShape(++displayId, placed.cell);
        shape.binding.topCellName = placed.top;
        // The path follows the binding's top cell; left at TOP it would lie outside a binding to
        // TOP2 and fail with 6, a status the plain scan does not know.
        shape.occurrences.edit()[0].instancePath = placed.top;
        if (placed.fault == 2) shape.binding.rowId = -1;
        if (placed.fault == 3) shape.syncState = ShapeSyncState::Dirty;
        EXPECT_TRUE(document.addShape(shape)) << displayId;
    }
    return document;
}

// Takes every step-th cell name, starting with the first; step must be at least 1, or the loop
// would not end. Reversing makes the list's order differ from the document's, which shows whether
// the builder hands back the names in the order given.
std::vector<std::string> cellNames(const DisplayDocument& document, std::size_t step, bool reversed) {
    std::vector<std::string> names;
    const std::vector<DisplayCell> cells = document.cells();
    for (std::size_t i = 0; i < cells.size(); i += step) names.push_back(cells[i].name);
    if (reversed) std::reverse(names.begin(), names.end());
    return names;
}

// The walk's answer equals the plain scan's over documents of several cells
// and top cells and scopes of every kind of name list.
TEST(CuttingSource, ScopeLookupMatchesAPlainScan) {
    // TOP and TOP2 are top cells; "a" differs from "A" in case only.
    const std::vector<PlacedCell> tree = {{"TOP", true, ""},   {"TOP2", true, ""}, {"A", true, "TOP"},
                                        {"a", true, "A"},    {"B", true, "TOP2"}, {"HIDDEN", false, "TOP"}};
    std::vector<PlacedCell> wide = {{"TOP", true, ""}, {"TOP2", true, ""}};
    std::vector<PlacedShape> wideShapes;
    // Nine of the sixty cells are hidden, C3, C10 and so on up to C59, and every fifth one from C0
    // is placed under TOP2.
    for (int i = 0; i < 60; ++i) wide.push_back({"C" + std::to_string(i), i % 7 != 3, i % 5 == 0 ? "TOP2" : "TOP"});
    for (int i = 0; i < 300; ++i) {
        // 13 and 60 have no common factor, so each run of sixty shapes visits every cell once, and
        // neighbours lie in different cells: C0, C13, C26, C39, C52, C5. The 300 shapes put five
        // in each cell.
        const int cell = (i * 13) % 60;
        // The three faults answer to different scopes. Shape 171 lies in the hidden C3, 240 in C0
        // under TOP2 and 262 in the visible C46 under TOP. So no names gives 2 at 262, no names
        // with TOP2 gives 2 at 240, and every cell gives 3 at 171.
        wideShapes.push_back({"C" + std::to_string(cell), cell % 5 == 0 ? "TOP2" : "TOP",
                              i == 171 ? 3 : (i == 240 || i == 262 ? 2 : 0)});
    }
    struct Document {
        const char* name;
        DisplayDocument document;
    };
    // The last shape of "flat" is out of sync but bound to OTHER, a top cell that none of the
    // scopes below asks for, so its fault must not show in any result.
    const std::vector<Document> documents = {
        {"flat", hierarchicalDocument({{"TOP", true, ""}},
                                      {{"TOP", "TOP", 0}, {"TOP", "", 0}, {"TOP", "TOP", 0}, {"TOP", "OTHER", 3}})},
        {"two top cells",
         hierarchicalDocument(tree, {{"a", "TOP", 0}, {"B", "TOP2", 0}, {"A", "TOP", 0}, {"HIDDEN", "TOP", 0},
                                     {"TOP", "TOP", 0}, {"A", "TOP2", 0}, {"a", "", 0}, {"TOP2", "TOP2", 0},
                                     {"B", "TOP", 0}})},
        {"two top cells with faults",
         hierarchicalDocument(tree, {{"TOP", "TOP", 0}, {"HIDDEN", "TOP", 2}, {"A", "TOP", 0}, {"B", "TOP2", 3},
                                     {"A", "TOP2", 2}, {"TOP2", "TOP2", 0}, {"a", "TOP", 3}, {"A", "", 0},
                                     {"B", "TOP", 2}})},
        {"sixty cells, shapes interleaved", hierarchicalDocument(wide, wideShapes)},
    };
    using ScopeOf = std::function<CuttingSourceScope(const DisplayDocument&)>;
    // The inner lambda copies the top cell and the names, so the scope can still be made after the
    // arguments are gone. It ignores the document; the entries that derive their names from the
    // cells use lambdas of their own.
    const auto fixed = [](const std::string& top, const std::vector<std::string>& names) -> ScopeOf {
        return [=](const DisplayDocument&) { return scopeOf(top, names); };
    };
    // A list that matches nothing is not the same as an empty one. {"NOPE"} and {""} name no cell
    // of these documents, so no shape is in scope and the result is status 0 without rows, whereas
    // an empty list is filled with the visible cells.
    const std::vector<std::pair<const char*, ScopeOf>> scopes = {
        {"no names", fixed("", {})},
        {"no names, the other top cell", fixed("TOP2", {})},
        {"every cell", [](const DisplayDocument& d) { return scopeOf("", cellNames(d, 1, false)); }},
        {"every cell, the other top cell", [](const DisplayDocument& d) { return scopeOf("TOP2", cellNames(d, 1, true)); }},
        {"every third cell, reversed", [](const DisplayDocument& d) { return scopeOf("", cellNames(d, 3, true)); }},
        {"a subset", fixed("", {"TOP", "A"})},
        {"duplicates",
         [](const DisplayDocument& d) {
             // Every fourth cell already occurs among every second one, so the appended names are
             // all repeats. The duplicates must neither add rows nor be dropped from the names
             // handed back.
             std::vector<std::string> names = cellNames(d, 2, false);
             const std::vector<std::string> again = cellNames(d, 4, true);
             names.insert(names.end(), again.begin(), again.end());
             names.push_back("A");
             names.push_back("A");
             return scopeOf("", names);
         }},
        {"names absent from the document", fixed("", {"NOPE", "A", "C99", "ZZ"})},
        {"only absent names", fixed("", {"NOPE"})},
        {"empty names", fixed("", {"", "A", ""})},
        {"only an empty name", fixed("TOP", {""})},
        {"lower-case cell", fixed("", {"a"})},
        {"names differing in case only", fixed("TOP", {"top", "Top", "c1", "B"})},
        {"the hidden cell", fixed("", {"HIDDEN", "C3"})},
        {"an absent top cell", fixed("NOTOP", {"TOP", "A"})},
    };
    for (const Document& d : documents) {
        for (const auto& [scopeName, makeScope] : scopes) {
            const std::string name = std::string(d.name) + ", " + scopeName;
            const CuttingSourceScope scope = makeScope(d.document);
            // Only the scan gets the resolved scope. The two functions under test are given the
            // raw one and have to resolve it to the same top cell and names themselves.
            const CuttingSourceScope resolved = resolvedByScan(d.document, scope);
            const ScopedCuttingSource expected = walkByScan(d.document, resolved);
            const ScopedCuttingSource built = buildSidecarCuttingSource(d.document, scope, false);
            const ScopedCuttingSource checked = checkSidecarCuttingSource(d.document, scope, false);
            for (const ScopedCuttingSource* source : {&built, &checked}) {
                EXPECT_EQ(source->status, expected.status) << name;
                EXPECT_EQ(source->failedIndex, expected.failedIndex) << name;
                EXPECT_EQ(source->topCellName, expected.topCellName) << name;
                EXPECT_EQ(source->names, expected.names) << name;
            }
            // Compares the rows in order, so a builder that grouped shapes by cell would fail on
            // the interleaved document.
            EXPECT_TRUE(built.cuttingRows == expected.cuttingRows) << name;
            EXPECT_TRUE(checked.cuttingRows.empty()) << name;
            for (const DisplayShapeId& shape : d.document.shapes()) {
                EXPECT_EQ(isShapeInScope(shape, d.document, resolved), inScopeByScan(shape, d.document, resolved))
                    << name << ", shape " << shape.displayId;
                // With the raw scope an empty top cell lets every shape in, whatever the names
                // say, so the answer may differ from the resolved one for the same shape.
                EXPECT_EQ(isShapeInScope(shape, d.document, scope), inScopeByScan(shape, d.document, scope))
                    << name << ", shape " << shape.displayId << " unresolved";
            }
        }
    }
}

// Graph databases written as the import writes them, read back as a tab reads
// them.
TEST(CuttingSource, DocumentsReadFromGraphDatabases) {
    tvtest::TempDir dir;
    // TOP places MID through a 2 x 1 array and MID places LEAF through a
    // 2 x 2 one: LEAF's square has eight occurrences.
    tvtest::GraphLayout arrayOfArrays;
    // Children come before the cells that place them. The copies stay apart: LEAF's square is 1000
    // wide at a pitch of 5000, and MID repeats at 20000.
    arrayOfArrays.cells = {
        {"LEAF", {{1, 0, {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}, 1.0}}, {}},
        {"MID", {}, {{"LEAF", 0, 0, 2, 2, 5000, 5000}}},
        {"TOP", {{1, 0, {{-9000, -9000}, {-8000, -9000}, {-8000, -8000}, {-9000, -8000}}, 1.0}},
         {{"MID", 0, 0, 2, 1, 20000, 0}}},
    };
    const std::vector<std::pair<std::string, tvtest::GraphLayout>> layouts = {
        {"flat", tvtest::flatLayout(6)}, {"two-level", tvtest::hierarchyLayout()}, {"array of arrays", arrayOfArrays}};
    // The largest number of occurrences that one shape of the layout has; other shapes may have
    // fewer, such as TOP's own square in the array of arrays.
    const std::map<std::string, std::size_t> occurrencesExpected = {
        {"flat", 1}, {"two-level", 2}, {"array of arrays", 8}};
    for (const auto& [name, layout] : layouts) {
        const auto path = dir / (name + ".db");
        tvtest::writeGraphDatabase(path, layout);
        const SidecarProjection projection = loadSidecarProjection(path.string(), nullptr);
        // Stops here when loading fails, as the checks that follow would only test a document that
        // was not read properly.
        ASSERT_TRUE(projection.ok) << name << ": " << projection.message;
        const DisplayDocument& document = projection.document;
        // With no shapes the loop further down would compare nothing and still pass.
        ASSERT_GT(document.shapeCount(), 0u) << name;

        const ScopedCuttingSource source = buildSidecarCuttingSource(document, {}, false);
        ASSERT_EQ(source.status, 0) << name << " at " << source.failedIndex;
        EXPECT_EQ(checkSidecarCuttingSource(document, {}, false).status, 0) << name;
        EXPECT_EQ(buildLayerCuttingSource(document, false).status, 0) << name;
        EXPECT_EQ(source.topCellName, "TOP") << name;
        const std::vector<DisplayShapeId> shapes = document.shapes();
        std::size_t mostOccurrences = 0;
        for (const DisplayShapeId& shape : shapes) mostOccurrences = std::max(mostOccurrences, shape.occurrences.size());
        EXPECT_EQ(mostOccurrences, occurrencesExpected.at(name)) << name << ": one path per array element";
        // One row per shape, not per occurrence: LEAF's square appears eight times in the layout
        // but gives a single row. The test has to stop on a mismatch, since the loop indexes both
        // vectors with the same i.
        ASSERT_EQ(source.cuttingRows.size(), shapes.size()) << name;
        for (std::size_t i = 0; i < shapes.size(); ++i) {
            const ScopedCuttingSourceRow& row = source.cuttingRows[i];
            const DisplayShapeId& shape = shapes[i];
            // Rows keep document order, so row i must carry the values of shape i unchanged.
            EXPECT_EQ(row.binding, shape.binding) << name << " " << i;
            EXPECT_EQ(row.dose, shape.dose) << name << " " << i;
            EXPECT_EQ(row.extra, shape.extra) << name << " " << i;
            EXPECT_EQ(row.orgID, shape.orgID) << name << " " << i;
            EXPECT_EQ(row.groupID, shape.groupID) << name << " " << i;
            EXPECT_EQ((std::vector<std::int64_t>{row.minX, row.minY, row.maxX, row.maxY}),
                      (std::vector<std::int64_t>{shape.minX, shape.minY, shape.maxX, shape.maxY}))
                << name << " " << i;
            // Shapes read from a stored database must already have a complete mapping and a row,
            // the two conditions whose absence gives status 1 and 2.
            EXPECT_TRUE(shape.binding.isValid() && shape.binding.rowId >= 0) << name << " " << i;
        }
    }
}

}  // namespace
