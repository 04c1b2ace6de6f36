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

DisplayDocument documentOf(const std::vector<DisplayShapeId>& shapes,
                           const std::vector<DisplayCell>& cells = {syncedCell("TOP")}) {
    DisplayDocument document("TOP");
    for (const DisplayCell& cell : cells) EXPECT_TRUE(document.addCell(cell)) << cell.name;
    for (const DisplayShapeId& shape : shapes) EXPECT_TRUE(document.addShape(shape)) << shape.displayId;
    return document;
}

struct Outcome {
    std::int32_t status;
    std::int64_t failedIndex;
};

TEST(CuttingSource, OneFaultyShapeBehindAGoodOne) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(DisplayShapeId&)> change;
        bool gdsScale;
        Outcome sidecar;
        Outcome layer;
    };
    const std::vector<Case> cases = {
        {"passes", [](DisplayShapeId&) {}, false, {0, -1}, {0, -1}},
        {"Dirty with a complete binding", [](DisplayShapeId& s) { s.syncState = ShapeSyncState::Dirty; }, false,
         {3, 1}, {3, 1}},
        {"row id -1 is seen before the sync state",
         [](DisplayShapeId& s) {
             s.binding.rowId = -1;
             s.syncState = ShapeSyncState::Dirty;
         },
         false, {2, 1}, {2, 1}},
        {"mapping state 255 (none)", [](DisplayShapeId& s) { s.binding.layer = 255; }, false, {1, 1}, {1, 1}},
        {"mapping state 128 counts as negative", [](DisplayShapeId& s) { s.binding.layer = 128; }, false, {1, 1},
         {1, 1}},
        {"mapping id -1, before the row and sync state",
         [](DisplayShapeId& s) {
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
             const std::int64_t ordinal = s.occurrences[0].sourceShapeOrdinal;
             s.occurrences.push_back({ordinal, "TOP", "TOP/A[0:1]/B[1]", 1, 0});
             s.occurrences.push_back({ordinal, "TOP", "TOP/A[1:1]/B[0]", 1, 0});
             s.occurrences.push_back({ordinal, "TOP", "TOP/A[0:1]/B[1]", 1, 0});
         },
         false, {6, 1}, {0, -1}},
        {"four different paths of an array of arrays pass",
         [](DisplayShapeId& s) {
             const std::int64_t ordinal = s.occurrences[0].sourceShapeOrdinal;
             s.occurrences[0].instancePath = "TOP/A[0:1]/B[0]";
             s.occurrences.push_back({ordinal, "TOP", "TOP/A[0:1]/B[1]", 1, 0});
             s.occurrences.push_back({ordinal, "TOP", "TOP/A[1:1]/B[0]", 1, 0});
             s.occurrences.push_back({ordinal, "TOP", "TOP/A[1:1]/B[1]", 1, 0});
         },
         false, {0, -1}, {0, -1}},
        {"the empty path repeated among three",
         [](DisplayShapeId& s) {
             s.occurrences[0].instancePath.clear();
             s.occurrences.push_back({s.occurrences[0].sourceShapeOrdinal, "TOP", "TOP/A[0]", 1, 0});
             s.occurrences.push_back({s.occurrences[0].sourceShapeOrdinal, "TOP", "", 1, 0});
         },
         false, {6, 1}, {0, -1}},
        {"path outside the binding's top cell",
         [](DisplayShapeId& s) { s.occurrences[0].instancePath = "OTHER/A[0]"; }, false, {6, 1}, {0, -1}},
        {"path sharing only the top cell's letters",
         [](DisplayShapeId& s) { s.occurrences[0].instancePath = "TOPX/A[0]"; }, false, {6, 1}, {0, -1}},
        {"paths below the top cell and an empty one pass",
         [](DisplayShapeId& s) {
             s.occurrences.push_back({s.occurrences[0].sourceShapeOrdinal, "TOP", "TOP/A[0]", 1, 0});
             s.occurrences.push_back({s.occurrences[0].sourceShapeOrdinal, "TOP", "", 1, 0});
         },
         false, {0, -1}, {0, -1}},
        {"any path passes without a binding top cell",
         [](DisplayShapeId& s) {
             s.binding.topCellName.clear();
             s.occurrences[0].instancePath = "OTHER/A[0]";
         },
         false, {0, -1}, {0, -1}},
        {"occurrence on another layer", [](DisplayShapeId& s) { s.occurrences[0].layer = 2; }, false, {6, 1}, {0, -1}},
        {"second occurrence on another datatype",
         [](DisplayShapeId& s) { s.occurrences.push_back({s.occurrences[0].sourceShapeOrdinal, "TOP", "TOP/A[0]", 1, 7}); },
         false, {6, 1}, {0, -1}},
        {"empty source cell", [](DisplayShapeId& s) { s.occurrences[0].sourceCellName.clear(); }, false, {6, 1},
         {0, -1}},
        {"negative ordinal", [](DisplayShapeId& s) { s.occurrences[0].sourceShapeOrdinal = -1; }, false, {6, 1},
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
             s.source = "cut_result";
             s.dose = 500;
         },
         false, {6, 1}, {8, 1}},
    };
    for (const Case& c : cases) {
        DisplayShapeId faulty = goodShape(2);
        c.change(faulty);
        const DisplayDocument document = documentOf({goodShape(1), faulty, goodShape(3)});
        const ScopedCuttingSource sidecar = buildSidecarCuttingSource(document, {}, c.gdsScale);
        const ScopedCuttingSource layer = buildLayerCuttingSource(document, c.gdsScale);
        EXPECT_EQ(sidecar.status, c.sidecar.status) << c.name;
        EXPECT_EQ(sidecar.failedIndex, c.sidecar.failedIndex) << c.name;
        EXPECT_EQ(isStatusOk(sidecar), c.sidecar.status == 0) << c.name;
        EXPECT_EQ(sidecar.cuttingRows.size(), c.sidecar.status == 0 ? 3u : 0u) << c.name;
        EXPECT_EQ(layer.status, c.layer.status) << c.name;
        EXPECT_EQ(layer.failedIndex, c.layer.failedIndex) << c.name;
        const ScopedCuttingSource checked = checkSidecarCuttingSource(document, {}, c.gdsScale);
        EXPECT_EQ(checked.status, c.sidecar.status) << c.name << ": the check alone";
        EXPECT_EQ(checked.failedIndex, c.sidecar.failedIndex) << c.name << ": the check alone";
        EXPECT_TRUE(checked.cuttingRows.empty()) << c.name << ": the check alone keeps no rows";
    }
}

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
             d.addCell("CHILD", ShapeSyncState::Synced);
             std::uint64_t id = 0;
             ASSERT_TRUE(d.createInstance("TOP", "CHILD", {}, ShapeSyncState::Persisting, id));
         }},
    };
    for (const Case& c : cases) {
        DisplayDocument document = documentOf({});
        c.change(document);
        for (const ScopedCuttingSource& source :
             {buildSidecarCuttingSource(document, scopeOf("", {}), false),
              checkSidecarCuttingSource(document, scopeOf("", {}), false),
              buildLayerCuttingSource(document, false)}) {
            EXPECT_EQ(source.status, 4) << c.name;
            EXPECT_EQ(source.failedIndex, -1) << c.name;
            EXPECT_TRUE(source.cuttingRows.empty()) << c.name;
        }
    }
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
    hidden.binding.rowId = -1;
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
             top.binding.topCellName = "OTHER";
             top.syncState = ShapeSyncState::Dirty;
         },
         {0, -1}, "TOP", {"TOP"}, 0},
        // The literal rule: no visible cell leaves the list empty, and an
        // empty list lets every shape in, the hidden ones included.
        {"every cell hidden: every shape is in scope", scopeOf("", {}),
         [](DisplayShapeId&, std::vector<DisplayCell>& cells) {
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
        EXPECT_EQ(buildLayerCuttingSource(document, false).status, top.syncState == ShapeSyncState::Dirty ? 3 : 2)
            << c.name << ": the layer builder has no scope";
    }
}

// Graph databases written as the import writes them, read back as a tab reads
// them.
TEST(CuttingSource, DocumentsReadFromGraphDatabases) {
    tvtest::TempDir dir;
    // TOP places MID through a 2 x 1 array and MID places LEAF through a
    // 2 x 2 one: LEAF's square has eight occurrences.
    tvtest::GraphLayout arrayOfArrays;
    arrayOfArrays.cells = {
        {"LEAF", {{1, 0, {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}, 1.0}}, {}},
        {"MID", {}, {{"LEAF", 0, 0, 2, 2, 5000, 5000}}},
        {"TOP", {{1, 0, {{-9000, -9000}, {-8000, -9000}, {-8000, -8000}, {-9000, -8000}}, 1.0}},
         {{"MID", 0, 0, 2, 1, 20000, 0}}},
    };
    const std::vector<std::pair<std::string, tvtest::GraphLayout>> layouts = {
        {"flat", tvtest::flatLayout(6)}, {"two-level", tvtest::hierarchyLayout()}, {"array of arrays", arrayOfArrays}};
    const std::map<std::string, std::size_t> occurrencesExpected = {
        {"flat", 1}, {"two-level", 2}, {"array of arrays", 8}};
    for (const auto& [name, layout] : layouts) {
        const auto path = dir / (name + ".db");
        tvtest::writeGraphDatabase(path, layout);
        const SidecarProjection projection = loadSidecarProjection(path.string(), nullptr);
        ASSERT_TRUE(projection.ok) << name << ": " << projection.message;
        const DisplayDocument& document = projection.document;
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
        ASSERT_EQ(source.cuttingRows.size(), shapes.size()) << name;
        for (std::size_t i = 0; i < shapes.size(); ++i) {
            const ScopedCuttingSourceRow& row = source.cuttingRows[i];
            const DisplayShapeId& shape = shapes[i];
            EXPECT_EQ(row.binding, shape.binding) << name << " " << i;
            EXPECT_EQ(row.dose, shape.dose) << name << " " << i;
            EXPECT_EQ(row.extra, shape.extra) << name << " " << i;
            EXPECT_EQ(row.orgID, shape.orgID) << name << " " << i;
            EXPECT_EQ(row.groupID, shape.groupID) << name << " " << i;
            EXPECT_EQ((std::vector<std::int64_t>{row.minX, row.minY, row.maxX, row.maxY}),
                      (std::vector<std::int64_t>{shape.minX, shape.minY, shape.maxX, shape.maxY}))
                << name << " " << i;
            EXPECT_TRUE(shape.binding.isValid() && shape.binding.rowId >= 0) << name << " " << i;
        }
    }
}

}  // namespace
