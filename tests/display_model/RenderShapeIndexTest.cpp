/*
 * Checks an index that keeps shape records under a layer and id key, together with one entry per
 * layer holding count, box, colour, state and position in the order. Tests fill it through add and
 * the layer setters, then read it back with find and layersInOrder. A revision counter ties these
 * together: it rises by one for each effective change and stays put when a call changes nothing.
 * The last test does all this from two threads at once.
 */
#include "display_model/RenderShapeIndex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace {

// Leaves the binding at its invalid default, so the record is filed under its own layer and id
// unless the test sets a binding.
RenderShapeRecord record(std::uint8_t layer, std::int64_t id, std::int64_t minX, std::int64_t minY, std::int64_t maxX,
                         std::int64_t maxY, std::string cell = "c") {
    RenderShapeRecord r;
    r.layer = layer;
    r.id = id;
    r.minX = minX;
    r.minY = minY;
    r.maxX = maxX;
    r.maxY = maxY;
    r.cellName = std::move(cell);
    return r;
}

std::vector<int> layerNumbers(const RenderShapeIndex& index) {
    std::vector<int> out;
    for (const RenderLayerInfo& info : index.layersInOrder()) out.push_back(info.layer);
    return out;
}

}  // namespace

TEST(RenderShapeIndex, FreshIndex) {
    const RenderShapeIndex index;
    EXPECT_TRUE(index.isEmpty());
    EXPECT_TRUE(index.layersInOrder().empty());
    EXPECT_EQ(index.revision(), 0u);
    RenderShapeRecord out;
    EXPECT_FALSE(index.find({1, 1}, out));

    // Layer 255 doubles as "not set": the Keys test shows that a record carrying it cannot be
    // found.
    const RenderShapeRecord fresh;
    EXPECT_EQ(fresh.layer, 255);
    EXPECT_EQ(fresh.id, -1);
    EXPECT_EQ(fresh.type, 8);
    EXPECT_EQ(fresh.primaryPart.kind, 0);
    EXPECT_FALSE(fresh.binding.isValid());
    EXPECT_EQ(fresh.orgID, -1);
    EXPECT_EQ(fresh.groupID, -1);
}

TEST(RenderShapeIndex, Keys) {
    RenderShapeIndex index;
    // A valid binding replaces the record's own key: this one is found under 7/500 and not under
    // 3/10.
    RenderShapeRecord bound = record(3, 10, 0, 0, 1, 1, "");
    bound.binding.layer = 7;
    bound.binding.shapeId = 500;
    index.add(bound);
    index.add(record(3, 11, 0, 0, 1, 1));
    RenderShapeRecord invalidBinding = record(4, 12, 0, 0, 1, 1);
    invalidBinding.binding.layer = 128;  // no binding: own key
    invalidBinding.binding.shapeId = 600;
    index.add(invalidBinding);
    RenderShapeRecord negativeBinding = record(4, 13, 0, 0, 1, 1);
    // The layer is fine but the negative shape id makes the binding invalid, so 4/13 stays the
    // key.
    negativeBinding.binding.layer = 2;
    negativeBinding.binding.shapeId = -1;
    index.add(negativeBinding);
    // Neither this record nor the next has a usable key, so a lookup by their own values fails.
    index.add(record(255, 14, 0, 0, 1, 1));
    index.add(record(5, -3, 0, 0, 1, 1));

    struct Case {
        std::uint8_t layer;
        std::int64_t id;
        bool found;
        std::int64_t recordId;
    };
    // The record id is compared as well, since finding something under 7/500 is not enough; it has
    // to be record 10.
    const Case cases[] = {
        {7, 500, true, 10},  {3, 10, false, 0},   {3, 11, true, 11},  {4, 12, true, 12}, {128, 600, false, 0},
        {4, 13, true, 13},   {255, 14, false, 0}, {5, -3, false, 0},  {3, 99, false, 0}, {9, 1, false, 0},
    };
    for (const Case& c : cases) {
        RenderShapeRecord out;
        EXPECT_EQ(index.find({c.layer, c.id}, out), c.found) << int(c.layer) << "/" << c.id;
        if (c.found) {
            EXPECT_EQ(out.id, c.recordId) << int(c.layer) << "/" << c.id;
        }
    }

    RenderShapeRecord out;
    ASSERT_TRUE(index.find({7, 500}, out));
    EXPECT_EQ(out.cellName, "top") << "an empty cell is counted as top";
    EXPECT_EQ(out.binding.sourceCellName, "top") << "a valid binding takes the cell as its source";
    ASSERT_TRUE(index.find({4, 12}, out));
    EXPECT_TRUE(out.binding.sourceCellName.empty()) << "an invalid binding keeps its source cell";
}

TEST(RenderShapeIndex, RepeatedKeysAndBounds) {
    RenderShapeIndex index;
    index.add(record(1, 5, 10, 10, 20, 20, "a"));
    // Same key as the record before, with another box and cell. find keeps returning the first,
    // yet the layer's count and box take in both.
    RenderShapeRecord second = record(1, 5, -5, 0, 0, 50, "b");
    second.dose = 2.5;
    index.add(second);
    // The key comes from the binding, the layer entry from the record's own layer.
    RenderShapeRecord elsewhere = record(2, 6, 100, 100, 90, 90, "a");  // empty box, merged as it is
    elsewhere.binding.layer = 1;
    elsewhere.binding.shapeId = 77;
    index.add(elsewhere);
    // Each add counts as a change, the repeated key included.
    EXPECT_EQ(index.revision(), 3u);
    EXPECT_FALSE(index.isEmpty());

    RenderShapeRecord out;
    ASSERT_TRUE(index.find({1, 5}, out));
    EXPECT_EQ(out.cellName, "a") << "the first record under a key wins";
    ASSERT_TRUE(index.find({1, 77}, out));
    EXPECT_EQ(out.id, 6);

    const std::vector<RenderLayerInfo> layers = index.layersInOrder();
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0].layer, 1);
    EXPECT_EQ(layers[0].count, 2);
    // Merged from 10,10..20,20 and -5,0..0,50: the smaller minima are -5 and 0, the larger maxima
    // 20 and 50.
    EXPECT_EQ((std::vector<std::int64_t>{layers[0].minX, layers[0].minY, layers[0].maxX, layers[0].maxY}),
              (std::vector<std::int64_t>{-5, 0, 20, 50}));
    EXPECT_EQ(layers[1].layer, 2);
    EXPECT_EQ(layers[1].count, 1);
    // The reversed box is kept as it came, with min 100 above max 90; nothing swaps the corners.
    EXPECT_EQ(layers[1].minX, 100);
    EXPECT_EQ(layers[1].maxX, 90);
    EXPECT_EQ(layers[1].state, 1);
    EXPECT_EQ(layers[1].red, 1.0);
}

TEST(RenderShapeIndex, ColourStateAndRevision) {
    RenderShapeIndex index;
    // Red at full strength is what a layer without an entry already has, so there is nothing to
    // store.
    index.setLayerColor(5, 1.0, 0.0, 0.0);
    EXPECT_TRUE(index.layersInOrder().empty()) << "the default colour creates no entry";
    EXPECT_EQ(index.revision(), 0u);
    index.setLayerState(5, 1);
    EXPECT_TRUE(index.layersInOrder().empty()) << "the default state creates no entry";
    EXPECT_EQ(index.revision(), 0u);

    index.setLayerColor(5, 0.0, 1.0, 0.0);
    ASSERT_EQ(index.layersInOrder().size(), 1u);
    const RenderLayerInfo created = index.layersInOrder().front();
    EXPECT_EQ(created.layer, 5);
    EXPECT_EQ(created.state, 1);
    EXPECT_EQ(created.count, 0);
    EXPECT_EQ(created.green, 1.0);
    EXPECT_EQ(index.revision(), 1u);
    EXPECT_TRUE(index.isEmpty()) << "a style entry is no record";

    // Steps build on one another: each revision is the running total after that step, so their
    // order matters.
    struct Step {
        const char* name;
        void (*apply)(RenderShapeIndex&);
        std::uint64_t revision;
    };
    // NaN compares unequal even to itself, so setting it twice counts as two changes, while
    // repeating an ordinary value counts as none.
    const Step steps[] = {
        {"same colour", [](RenderShapeIndex& i) { i.setLayerColor(5, 0.0, 1.0, 0.0); }, 1},
        {"other colour", [](RenderShapeIndex& i) { i.setLayerColor(5, 0.0, 1.0, 0.5); }, 2},
        {"NaN always differs", [](RenderShapeIndex& i) { i.setLayerColor(5, std::nan(""), 1.0, 0.5); }, 3},
        {"NaN again", [](RenderShapeIndex& i) { i.setLayerColor(5, std::nan(""), 1.0, 0.5); }, 4},
        {"state", [](RenderShapeIndex& i) { i.setLayerState(5, 0); }, 5},
        {"same state", [](RenderShapeIndex& i) { i.setLayerState(5, 0); }, 5},
        {"new layer by state", [](RenderShapeIndex& i) { i.setLayerState(9, 2); }, 6},
        {"add", [](RenderShapeIndex& i) { i.add(record(5, 1, 0, 0, 1, 1)); }, 7},
    };
    for (const Step& s : steps) {
        s.apply(index);
        EXPECT_EQ(index.revision(), s.revision) << s.name;
    }
    // An entry made by a setter takes the first record's box.
    const RenderLayerInfo layer5 = index.layersInOrder().front();
    EXPECT_EQ(layer5.count, 1);
    EXPECT_EQ(layer5.maxX, 1);
    EXPECT_EQ(layer5.state, 0);
}

TEST(RenderShapeIndex, LayerOrder) {
    RenderShapeIndex index;
    // Inserted as 3, 1, 2 and listed as 1, 2, 3: until an order is set, layers go by number.
    for (std::uint8_t layer : {3, 1, 2}) index.add(record(layer, 1, 0, 0, 1, 1));
    EXPECT_EQ(layerNumbers(index), (std::vector<int>{1, 2, 3}));
    const std::uint64_t start = index.revision();

    struct Case {
        const char* name;
        std::vector<std::uint8_t> order;
        bool accepted;
    };
    // An order must name every known layer exactly once. The accepted case stands last because it
    // changes the order that the refused ones are compared with.
    const Case cases[] = {
        {"missing", {3, 1}, false},      {"foreign", {3, 1, 9}, false},   {"repeated", {3, 1, 1}, false},
        {"too long", {3, 1, 2, 2}, false}, {"permutation", {3, 1, 2}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(index.setLayerOrder(c.order), c.accepted) << c.name;
        if (!c.accepted) {
            EXPECT_EQ(layerNumbers(index), (std::vector<int>{1, 2, 3})) << c.name;
            // A refused order must leave the revision alone too, not just the sequence.
            EXPECT_EQ(index.revision(), start) << c.name;
        }
    }
    EXPECT_EQ(layerNumbers(index), (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(index.revision(), start + 1);
    EXPECT_TRUE(index.setLayerOrder({3, 1, 2}));
    EXPECT_EQ(index.revision(), start + 1) << "an unchanged order is no change";

    // A layer added later follows the ordered ones, in number order.
    index.add(record(0, 1, 0, 0, 1, 1));
    EXPECT_EQ(layerNumbers(index), (std::vector<int>{3, 1, 2, 0}));
}

// The main thread sums the layer counts while the writer adds. Since records are only added, the
// sum may stand still but must never fall, and a fall would mean that a half-updated state was
// read.
TEST(RenderShapeIndex, AddWhileAnotherThreadReads) {
    RenderShapeIndex index;
    constexpr int kRecords = 20'000;
    std::thread writer([&] {
        // Every i is its own id, so no key repeats and all 20000 records must be found at the end.
        // They spread over layers 0 to 3.
        for (int i = 0; i < kRecords; ++i) index.add(record(static_cast<std::uint8_t>(i % 4), i, i, i, i + 1, i + 1));
    });
    std::int64_t lastCount = 0;
    while (lastCount < kRecords) {
        std::int64_t count = 0;
        for (const RenderLayerInfo& info : index.layersInOrder()) count += info.count;
        ASSERT_GE(count, lastCount);
        lastCount = count;
        // Makes this thread a writer as well. The colour follows the count, so it keeps changing,
        // and layer 1 may get its entry here before its first record arrives.
        index.setLayerColor(1, 0.0, 0.0, static_cast<double>(count));
    }
    writer.join();
    RenderShapeRecord out;
    // Checked after the join, when no add is pending; a record lost to a clash with the colour
    // changes would show here.
    for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(index.find({static_cast<std::uint8_t>(i % 4), i}, out));
}
