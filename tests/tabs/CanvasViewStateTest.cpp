// The selection of a tab: all-or-nothing id selection, keys against records,
// point picks, rectangle selections with the paint source's pairs, and the
// two locks seen from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "TabsTestSupport.h"
#include "tabs/CanvasViewState.h"

namespace {

using tabtest::makeDocument;
using tabtest::ShapeFields;

// Keeps the order of the records, so comparing the result checks the order as well as the ids.
std::vector<std::uint64_t> idsOf(const std::vector<SelectedShapeRecord>& records) {
    std::vector<std::uint64_t> ids;
    for (const SelectedShapeRecord& record : records) ids.push_back(record.shape.displayId);
    return ids;
}

// The state is given pointers to layers and its desc, so layers is declared first: it is built
// before the state and destroyed after it.
struct ViewStateFixture {
    Multilayers layers;
    CanvasViewState state{&layers, &layers.desc, "chip", "chip_Layer_1"};
};

TEST(CanvasViewState, SelectByDisplayIdsIsAllOrNothing) {
    ViewStateFixture f;
    EXPECT_FALSE(f.state.selectByDisplayIds({3}, false)) << "no document bound";
    // Shape 9 is in the document but in a hidden cell, so its refusal below differs from that of
    // 42, which does not exist.
    DisplayDocument document = makeDocument({{.id = 3, .maxX = 10, .maxY = 10},
                                             {.id = 5, .maxX = 10, .maxY = 10},
                                             {.id = 7, .maxX = 10, .maxY = 10},
                                             {.id = 9, .maxX = 10, .maxY = 10, .cell = "hidden"}});
    f.state.bindSourceAndClearSelection(&document);

    struct Step {
        const char* name;
        std::vector<std::uint64_t> ids;
        bool additive;
        bool accepted;
        std::vector<std::uint64_t> selected;
    };
    const std::uint64_t maxId = std::numeric_limits<std::uint64_t>::max();
    // The steps share one state and depend on their order. A refused step has to leave the
    // selection of the step before it: after {5, 3, 5} has given 3 and 5, the next four requests
    // are refused and the list still reads 3, 5. Only then does the additive {5, 7} make it 3, 5,
    // 7.
    const Step steps[] = {
        {"duplicates once, ascending", {5, 3, 5}, false, true, {3, 5}},
        {"one unknown id refuses all", {3, 42}, false, false, {3, 5}},
        {"a hidden cell refuses", {9}, false, false, {3, 5}},
        {"id 0", {0}, true, false, {3, 5}},
        {"id 2^64-1", {maxId}, false, false, {3, 5}},
        {"additive with a selected id", {5, 7}, true, true, {3, 5, 7}},
        {"empty additive keeps", {}, true, true, {3, 5, 7}},
        {"plain replaces", {7}, false, true, {7}},
        {"empty clears", {}, false, true, {}},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(f.state.selectByDisplayIds(step.ids, step.additive), step.accepted) << step.name;
        EXPECT_EQ(idsOf(f.state.selectedShapesSnapshot()), step.selected) << step.name;
    }

    ASSERT_TRUE(f.state.selectByDisplayIds({3}, false));
    // The shape changes while it is selected. Adding the same id again must give one record, not
    // two, and that record must carry the new state.
    ASSERT_TRUE(document.setShapeSyncState(3, ShapeSyncState::Dirty));
    ASSERT_TRUE(f.state.selectByDisplayIds({3}, true));
    const auto records = f.state.selectedShapesSnapshot();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].shape.syncState, ShapeSyncState::Dirty) << "an additive reselect keeps the fresh record";
}

TEST(CanvasViewState, KeysCoverOnlyDatabaseBoundRecords) {
    ViewStateFixture f;
    // Each shape varies source, row, binding layer or binding shape id, so that each rule for a
    // key or a write-back flag has a shape that meets or misses it.
    DisplayDocument document = makeDocument({
        {.id = 1, .maxX = 10, .maxY = 10, .source = "gds", .sync = ShapeSyncState::PreviewOnly},
        {.id = 2, .maxX = 10, .maxY = 10, .source = "db", .bindingLayer = 2, .bindingShapeId = 11},
        {.id = 3, .maxX = 10, .maxY = 10, .source = "cut_result", .bindingLayer = 3, .bindingShapeId = 12},
        {.id = 4, .maxX = 10, .maxY = 10, .source = "cut_result", .dbRowId = 5, .bindingLayer = 4,
         .bindingShapeId = 13},
        {.id = 5, .maxX = 10, .maxY = 10, .source = "db", .dbRowId = 6, .bindingLayer = 200, .bindingShapeId = 14},
        {.id = 6, .maxX = 10, .maxY = 10, .source = "db", .dbRowId = 7, .bindingLayer = 1, .bindingShapeId = -1},
    });
    f.state.bindSourceAndClearSelection(&document);
    ASSERT_TRUE(f.state.selectByDisplayIds({1, 2, 3, 4, 5, 6}, false));
    EXPECT_EQ(idsOf(f.state.selectedShapesSnapshot()), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}))
        << "every shape is selected, bound or not";
    // Shape 2 has a key although it has no row, while the cut result needs one: shape 3 without a
    // row has none, shape 4 with row 5 has {4, 13}.
    EXPECT_EQ(f.state.selectionKeysSnapshot(), (std::set<LayerShapeKey>{{2, 11}, {4, 13}}))
        << "preview shape, cut result without row, layer >= 128 and shape id -1 have no key";

    // Records are in ascending id order and all six shapes are selected, so records[n] is the
    // shape with id n + 1.
    const auto records = f.state.selectedShapesSnapshot();
    EXPECT_FALSE(records[1].propertyWriteBack) << "a db shape without row is not written back";
    EXPECT_TRUE(records[1].persistedSynced);
    EXPECT_TRUE(records[3].propertyWriteBack);
    EXPECT_FALSE(records[3].persistedSynced) << "a cut result is never persistedSynced";
    EXPECT_FALSE(records[0].propertyWriteBack);
    EXPECT_FALSE(records[0].persistedSynced) << "preview only";

    // The replacement also has a shape with id 2, so a selection carried over by id would show up
    // here.
    DisplayDocument replacement = makeDocument({{.id = 2, .maxX = 10, .maxY = 10}});
    f.state.bindSourceAndClearSelection(&replacement);
    EXPECT_TRUE(f.state.selectedShapesSnapshot().empty()) << "a rebind clears the snapshot";
    EXPECT_TRUE(f.state.selectionKeysSnapshot().empty());
}

TEST(CanvasViewState, PickTakesTheLowestVisibleIdContainingThePoint) {
    const std::int64_t big = 1'000'000'000'000;
    DisplayDocument document = makeDocument({
        {.id = 4, .minX = 50, .minY = 50, .maxX = 150, .maxY = 150},
        {.id = 10, .minX = 0, .minY = 0, .maxX = 100, .maxY = 100},
        {.id = 2, .minX = 0, .minY = 0, .maxX = 100, .maxY = 100, .cell = "hidden"},
        {.id = 20, .minX = -5, .minY = -5, .maxX = -1, .maxY = -1},
        {.id = 30, .minX = -big, .minY = -big, .maxX = big, .maxY = big},
    });
    // Without this the cases for shape 30 could pass without the large-shape list being involved.
    ASSERT_FALSE(document.largeShapes().empty()) << "the big shape is on the large-shape list";
    struct Case {
        const char* name;
        std::int64_t x, y;
        std::uint64_t expected;
    };
    // Shape 30 covers every point here, so it wins only where no shape with a lower visible id
    // does. At (60, 60) shapes 2, 4, 10 and 30 all contain the point; 2 is hidden, which leaves 4.
    // At (140, 140) shape 10 has already ended at 100, and 4 wins over 30. The point (-1, -1) is
    // the upper corner of shape 20, where a division rounding towards zero would look in bucket 0.
    const Case cases[] = {
        {"overlap: lower id, hidden cell skipped", 60, 60, 4},
        {"only the larger box", 10, 10, 10},
        {"a point on the edge", 0, 0, 10},
        {"x = -1 pm is in bucket -1", -1, -1, 20},
        {"a large shape far from the others", big / 2, big / 2, 30},
        {"the large shape under the small ones loses on id", 140, 140, 4},
    };
    for (const Case& c : cases) {
        const SelectedShapeRecord record = pickDisplayShapeAt(document, c.x, c.y);
        EXPECT_TRUE(record.found) << c.name;
        EXPECT_EQ(record.shape.displayId, c.expected) << c.name;
    }
    // One past the right edge of the largest shape; edges themselves count as inside.
    EXPECT_FALSE(pickDisplayShapeAt(document, big + 1, 0).found);

    ViewStateFixture f;
    f.state.bindSourceAndClearSelection(&document);
    EXPECT_TRUE(f.state.setLegacySelectionAt(60, 60));
    EXPECT_EQ(idsOf(f.state.selectedShapesSnapshot()), std::vector<std::uint64_t>{4});
    // Shape 4 is still selected from the click before, so the empty list below shows that a miss
    // clears and does not merely return false.
    EXPECT_FALSE(f.state.setLegacySelectionAt(big + 1, 0)) << "a click on empty space";
    EXPECT_TRUE(f.state.selectedShapesSnapshot().empty()) << "clears the selection";
}

TEST(CanvasViewState, RectangleSelectionsAddThePaintSourcePairs) {
    tabtest::LayerFiles files({"chip"});
    // The two painted boxes are separate from the document's shapes; the returned values serve as
    // the shape ids in the keys p0 and p1.
    const auto painted = files.write("chip", "chip_Layer_1", 1, {{1, 1, 9, 9}, {50, 50, 60, 60}});
    ViewStateFixture f;
    f.layers.desc.addLayer(1, "chip", "chip_Layer_1");
    f.layers.loadAll();
    // Only shape 1 is given a binding, so it alone adds a document key, {5, 100}. Shapes 2 and 3
    // are selected as records without one.
    DisplayDocument document = makeDocument({
        {.id = 1, .minX = 0, .minY = 0, .maxX = 10, .maxY = 10, .bindingLayer = 5, .bindingShapeId = 100},
        {.id = 2, .minX = 10, .minY = 0, .maxX = 20, .maxY = 10},
        {.id = 3, .minX = 15, .minY = 15, .maxX = 40, .maxY = 40},
        {.id = 4, .minX = 0, .minY = 0, .maxX = 5, .maxY = 5, .cell = "hidden"},
    });
    f.state.bindSourceAndClearSelection(&document);

    struct Case {
        const char* name;
        bool contained;
        CanvasPmBox rect;
        std::vector<std::uint64_t> records;
        std::set<LayerShapeKey> keys;
    };
    const LayerShapeKey p0{1, painted[0]};
    const LayerShapeKey p1{1, painted[1]};
    // The first rectangle holds shapes 1 and 2, whose edges lie on its border, and the painted box
    // from 1 to 9. The second meets shape 2 only in the corner (20, 10) and overlaps shape 3, but
    // reaches no painted box, so its key set is empty. The last has its minimum above its maximum
    // and selects nothing, although those coordinates lie inside shape 3.
    const Case cases[] = {
        {"contained", true, {0, 0, 20, 10}, {1, 2}, {p0, {5, 100}}},
        {"intersecting, touching counts", false, {20, 10, 30, 30}, {2, 3}, {}},
        {"intersecting everything", false, {-100, -100, 100, 100}, {1, 2, 3}, {p0, p1, {5, 100}}},
        {"empty rectangle: only the paint source", false, {30, 30, 20, 20}, {}, {}},
    };
    // All cases use the same state, so each expected set also shows that nothing is left from the
    // case before.
    for (const Case& c : cases) {
        if (c.contained) {
            f.state.setLegacySelectionContained(c.rect);
        } else {
            f.state.setLegacySelectionIntersecting(c.rect);
        }
        EXPECT_EQ(idsOf(f.state.selectedShapesSnapshot()), c.records) << c.name;
        EXPECT_EQ(f.state.selectionKeysSnapshot(), c.keys) << c.name;
    }
}

TEST(CanvasViewState, ReadersNeverSeeKeysAndRecordsOfDifferentSelections) {
    ViewStateFixture f;
    std::vector<ShapeFields> fields;
    for (std::uint64_t id = 1; id <= 40; ++id) {
        // Every shape gets its own key, so two different selections can never have equal key sets
        // and a mix of them is noticed.
        fields.push_back({.id = id, .maxX = 10, .maxY = 10, .dbRowId = static_cast<std::int64_t>(id),
                         .bindingLayer = 1, .bindingShapeId = static_cast<std::int64_t>(id)});
    }
    DisplayDocument document = makeDocument(fields);
    f.state.bindSourceAndClearSelection(&document);
    std::vector<std::uint64_t> odd;
    std::vector<std::uint64_t> even;
    // Two halves of 20 ids each with none in common.
    for (std::uint64_t id = 1; id <= 40; ++id) (id % 2 ? odd : even).push_back(id);

    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            std::set<LayerShapeKey> keys;
            std::vector<SelectedShapeRecord> records;
            {
                // Both locks are held while copying, keys first and then records. With one lock
                // after the other a selection could fall in between, and the copies would differ
                // without any error in the state. Code that takes both has to keep to one order,
                // or two threads could wait for each other.
                std::lock_guard<std::mutex> keysLock(f.state.keysMutex);
                std::lock_guard<std::mutex> recordsLock(f.state.recordsMutex);
                keys = f.state.selectionKeys;
                records = *f.state.selectedRecords;
            }
            std::set<LayerShapeKey> expected;
            // The keys are worked out again from the copied records, after the locks are released.
            // No layer is loaded in this test, so there are no painted pairs and the two sets must
            // be equal.
            addSelectionKeys(records, expected);
            if (expected != keys) ++mismatches;
            (void)f.state.selectedShapesSnapshot();
            (void)f.state.selectionKeysSnapshot();
            ++reads;
        }
    });
    for (int round = 0; round < 2000; ++round) {
        ASSERT_TRUE(f.state.selectByDisplayIds(round % 2 ? odd : even, false));
        // Every third round also goes through the point pick. All the boxes cover (5, 5), so it
        // changes the selection from 20 shapes to the one with the lowest id, 1.
        if (round % 3 == 0) f.state.setLegacySelectionAt(5, 5);
    }
    // The rounds could be over before the reader has done much; waiting for more than 100 reads
    // keeps the result from being empty of meaning.
    tabtest::spinUntil([&] { return reads.load() > 100; });
    stop = true;
    // The reader uses the state and the counters by reference, so it has to end before they are
    // checked and go out of scope.
    reader.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(CanvasViewState, ASharedSelectionStaysAsItWasWhenTheSelectionChanges) {
    // Large enough that the list let go of is freed on a worker.
    ViewStateFixture f;
    std::vector<ShapeFields> fields;
    std::vector<std::uint64_t> all;
    for (std::uint64_t id = 1; id <= 6000; ++id) {
        fields.push_back({.id = id, .maxX = 10, .maxY = 10, .dbRowId = static_cast<std::int64_t>(id),
                          .bindingLayer = 1, .bindingShapeId = static_cast<std::int64_t>(id)});
        all.push_back(id);
    }
    DisplayDocument document = makeDocument(fields);
    f.state.bindSourceAndClearSelection(&document);
    ASSERT_TRUE(f.state.selectByDisplayIds(all, false));
    // Holds on to the published list itself, not a snapshot, across the changes of selection that
    // follow.
    const CanvasViewState::SharedRecords held = f.state.selectedShapes();
    EXPECT_EQ(idsOf(*held), all);
    EXPECT_EQ(f.state.selectionKeysSnapshot().size(), all.size());

    ASSERT_TRUE(f.state.selectByDisplayIds({7, 3}, false));
    EXPECT_EQ(idsOf(*held), all) << "a list once published never changes";
    EXPECT_EQ(idsOf(f.state.selectedShapesSnapshot()), (std::vector<std::uint64_t>{3, 7}));
    EXPECT_EQ(f.state.selectionSize(), 2u);
    // Id 3 is already selected and 5 is new, so adding both to 3 and 7 gives three records in
    // ascending order, and three keys because each shape has its own binding.
    ASSERT_TRUE(f.state.selectByDisplayIds({5, 3}, true));
    EXPECT_EQ(idsOf(*f.state.selectedShapes()), (std::vector<std::uint64_t>{3, 5, 7}));
    EXPECT_EQ(f.state.selectionKeysSnapshot().size(), 3u);

    // Binding the same document again clears the selection too, and the held list still keeps its
    // 6000 records.
    f.state.bindSourceAndClearSelection(&document);
    EXPECT_EQ(f.state.selectionSize(), 0u);
    EXPECT_TRUE(f.state.selectionKeysSnapshot().empty());
    EXPECT_EQ(idsOf(*held), all);
}

TEST(CanvasViewState, ViewMarksOriginAndMainField) {
    tabtest::LayerFiles files({"chip"});
    // Together the boxes span x from -20 to 60 and y from 5 to 70, from which the main field
    // values below follow.
    files.write("chip", "chip_Layer_1", 1, {{-20, 5, 10, 10}, {50, 50, 60, 70}});
    ViewStateFixture f;
    f.layers.desc.addLayer(1, "chip", "chip_Layer_1");
    f.layers.loadAll();

    // The marks are given values other than the cleared ones first, so that the checks after
    // clearViewMarks can tell a reset from an untouched default.
    f.state.setHighlightBox({1, 2, 3, 4});
    f.state.secondMarkFlag = 1;
    f.state.secondMarkValue = 9;
    f.state.clearViewMarks();
    EXPECT_FALSE(f.state.highlightVisible);
    EXPECT_FALSE(f.state.highlightActive);
    EXPECT_EQ(f.state.highlightBox, (CanvasPmBox{1, 2, 3, 4})) << "the highlight box keeps its values";
    EXPECT_EQ(f.state.secondMarkBox, kEmptyMarkBox);
    EXPECT_EQ(f.state.secondMarkValue, 0);

    // The return value is the height, 70 - 5 = 65; the width is 60 - (-20) = 80, and the start is
    // the lower corner (-20, 5).
    EXPECT_EQ(f.state.setMainFieldToSourceBounds(), 65);
    EXPECT_EQ(f.state.mainFieldWidth, 80);
    EXPECT_EQ(f.state.mainFieldStartX, -20);
    EXPECT_EQ(f.state.mainFieldStartY, 5);
    f.state.moveViewportToMainField();
    EXPECT_EQ(f.state.viewport.originXPm, -20);
    EXPECT_EQ(f.state.viewport.originYPm, 5);
    // The origin was moved to -20 just before, so reading 0 afterwards proves the reset.
    f.state.resetViewportOrigin();
    EXPECT_EQ(f.state.viewport.originXPm, 0);

    // The magnifier needs both flags: each is tried alone, without effect, and once together.
    f.state.ctrlHeld = false;
    f.state.selectOrMagnifier = true;
    EXPECT_FALSE(f.state.isMagnifierActive());
    f.state.ctrlHeld = true;
    EXPECT_TRUE(f.state.isMagnifierActive());
    f.state.selectOrMagnifier = false;
    EXPECT_FALSE(f.state.isMagnifierActive());
}

TEST(CanvasViewState, CollectShapeInstanceRowsSkipsUnresolvedShapes) {
    // The shape is given no binding or row. It yields no instance row, yet the call returns true,
    // so a shape that cannot be resolved is left out and not reported as a failure.
    DisplayDocument document = makeDocument({{.id = 1, .maxX = 10, .maxY = 10}});
    std::vector<ShapeInstanceRow> rows;
    EXPECT_TRUE(collectShapeInstanceRows(document, nullptr, rows));
    EXPECT_TRUE(rows.empty());
}

}  // namespace
