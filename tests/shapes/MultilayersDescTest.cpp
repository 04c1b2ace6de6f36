/*
 * Exercises MultilayersDesc in memory: adding entries, looking them up, walking, reordering,
 * editing and copying, plus the default colour table. A description starts with mType 2, and the
 * first successful add fixes it as 0 for layers or 1 for a single entry; adds of the other kind
 * are then ignored. The value -1 means "no layer" throughout: it starts a walk, ends it, and is
 * returned when nothing is found. The helpers layers and walk build a description from numbers and
 * read its order back.
 */
#include "shapes/MultilayersDesc.h"

#include <gtest/gtest.h>

#include "utils/Base64.h"

namespace {

// Each number gives a distinct name and table, such as L3 and t3, so a test can tell which entry
// moved.
MultilayersDesc layers(std::initializer_list<int> numbers) {
    MultilayersDesc desc;
    for (int n : numbers) desc.addLayer(static_cast<std::int8_t>(n), "L" + std::to_string(n), "t" + std::to_string(n));
    return desc;
}

std::vector<int> walk(const MultilayersDesc& desc) {
    std::vector<int> order;
    std::string name, table;
    // Passing -1 asks for the first layer, and getting -1 back ends the loop. The order of the
    // calls matters, since each step starts from the layer last returned.
    for (std::int8_t layer = desc.nextLayer(-1, name, table); layer != -1; layer = desc.nextLayer(layer, name, table)) {
        order.push_back(layer);
        // A signed byte has 256 values, so a walk this long must have repeated a layer and would
        // not end by itself.
        if (order.size() > 300) break;
    }
    return order;
}

TEST(MultilayersDesc, NewAndFirstLayer) {
    MultilayersDesc desc;
    EXPECT_EQ(desc.mType, 2);
    EXPECT_EQ(desc.layerState(1), 2);
    // The strings start out filled to show that a failed lookup clears them instead of leaving old
    // text.
    std::string name = "x", table = "y";
    EXPECT_EQ(desc.nextLayer(-1, name, table), -1);
    EXPECT_EQ(name, "");
    EXPECT_EQ(table, "");

    desc.addLayer(1, "A", "t1");
    EXPECT_EQ(desc.mType, 0);
    EXPECT_EQ(desc.layerState(1), 0);
    EXPECT_EQ(desc.layerState(2), 2);
    EXPECT_EQ(desc.nextLayer(-1, name, table), 1);
    EXPECT_EQ(name, "A");
    EXPECT_EQ(table, "t1");
    desc.layerNames(1, name, table);
    EXPECT_EQ(name + "/" + table, "A/t1");
    desc.layerNames(-1, name, table);
    EXPECT_EQ(name + table, "");
}

TEST(MultilayersDesc, KindsDoNotMix) {
    MultilayersDesc multi = layers({1});
    multi.addSingle("S", "ts");
    EXPECT_EQ(multi.entries().size(), 1u);

    MultilayersDesc single;
    single.addSingle("S", "ts");
    single.addLayer(1, "A", "t1");
    EXPECT_EQ(single.mType, 1);
    ASSERT_EQ(single.entries().size(), 1u);
    EXPECT_EQ(single.singleDesc().tbName, "ts");
    // A single entry answers state 0 even for layer 5, where a layered description reports 2 for a
    // number it lacks.
    EXPECT_EQ(single.layerState(5), 0);
    std::string name, table;
    single.layerNames(0, name, table);
    EXPECT_EQ(name + "/" + table, "S/ts");
    single.layerNames(1, name, table);
    EXPECT_EQ(name + table, "");
    // A single entry walks as if it were one layer numbered 0.
    EXPECT_EQ(single.nextLayer(-1, name, table), 0);
    EXPECT_EQ(single.nextLayer(0, name, table), -1);
    // Three leftover elements prove that the output is emptied although there are no layers to
    // copy.
    std::vector<LayerDesc> out(3);
    single.layerDescs(out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(multi.singleDesc().tbName, "");
}

TEST(MultilayersDesc, WalksAndReordersByLayerNumber) {
    MultilayersDesc desc = layers({3, 1, 2});
    EXPECT_EQ(walk(desc), (std::vector<int>{3, 1, 2}));

    struct Case {
        std::vector<std::uint8_t> order;
        bool ok;
    };
    // In turn: a repeated number, too few numbers, an unknown layer, and too many. Each must be
    // refused with the old order untouched, so a partial reorder would fail here.
    const Case failing[] = {{{1, 1, 2}, false}, {{1, 2}, false}, {{1, 2, 4}, false}, {{1, 2, 3, 4}, false}};
    for (const Case& c : failing) {
        EXPECT_FALSE(desc.setLayerOrder(c.order));
        EXPECT_EQ(walk(desc), (std::vector<int>{3, 1, 2}));
    }
    EXPECT_TRUE(desc.setLayerOrder({2, 3, 1}));
    EXPECT_EQ(walk(desc), (std::vector<int>{2, 3, 1}));
    std::vector<LayerDesc> out;
    desc.layerDescs(out);
    ASSERT_EQ(out.size(), 3u);
    // The table name moves along with its layer number, so whole entries are reordered.
    EXPECT_EQ(out[0].tbName, "t2");

    // Once two entries share a number, the order is refused even when it lists exactly the stored
    // numbers.
    MultilayersDesc repeated = layers({1, 1});
    EXPECT_FALSE(repeated.setLayerOrder({1, 1}));
    EXPECT_FALSE(repeated.setLayerOrder({1, 2}));
}

TEST(MultilayersDesc, EditsEveryEntryOfALayer) {
    // Layer 1 is stored first and last, so an edit that stopped at the first match would miss
    // out[2].
    MultilayersDesc desc = layers({1, 2, 1});
    desc.setLayerColor(1, {0.1, 0.2, 0.3});
    desc.setLayerState(1, 2);
    std::vector<LayerDesc> out;
    desc.layerDescs(out);
    EXPECT_EQ(out[0].color, (LayerColor{0.1, 0.2, 0.3}));
    EXPECT_EQ(out[2].color, (LayerColor{0.1, 0.2, 0.3}));
    // Layer 2 keeps the plain red that addLayer gives, which is not the colour defaultLayerColor
    // has for it.
    EXPECT_EQ(out[1].color, (LayerColor{1, 0, 0}));
    EXPECT_EQ(out[2].state, 2);
    EXPECT_EQ(out[1].state, 0);
    EXPECT_EQ(desc.layerState(1), 2);
}

TEST(MultilayersDesc, Layer255IsNoLayer) {
    MultilayersDesc desc;
    // As a signed byte, 255 becomes -1, the same value as the "no layer" marker. The entry is
    // stored and listed, but cannot be reached by number.
    desc.addLayer(static_cast<std::int8_t>(255), "N", "tn");
    std::vector<LayerDesc> out;
    desc.layerDescs(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].layer, -1);
    std::string name, table;
    desc.layerNames(-1, name, table);
    EXPECT_EQ(name, "");
    EXPECT_EQ(desc.nextLayer(-1, name, table), -1);  // found, but it is "no layer"
}

TEST(MultilayersDesc, CopiesDeepAndDropsEntriesOfTheOtherKind) {
    MultilayersDesc desc = layers({1, 2});
    // Writing to shapesDesc directly goes round the kind check in addSingle, which is how a single
    // entry gets into a layered description here.
    desc.shapesDesc.push_back(nullptr);
    desc.shapesDesc.push_back(std::make_unique<SingleDesc>("S", "ts"));
    MultilayersDesc copy(desc);
    ASSERT_EQ(copy.entries().size(), 4u);
    EXPECT_NE(copy.entries()[0], nullptr);
    EXPECT_EQ(copy.entries()[2], nullptr);
    // The copy keeps the slot but not the entry, so the positions of the others stay the same.
    EXPECT_EQ(copy.entries()[3], nullptr);
    copy.setLayerColor(1, {0, 0, 1});
    std::vector<LayerDesc> original;
    desc.layerDescs(original);
    EXPECT_EQ(original[0].color, (LayerColor{1, 0, 0}));

    // An unknown type becomes 2 in the copy. As no entry belongs to that type, all four slots are
    // null.
    desc.mType = 9;
    MultilayersDesc odd(desc);
    EXPECT_EQ(odd.mType, 2);
    EXPECT_EQ(odd.entries().size(), 4u);
    for (const auto& entry : odd.entries()) EXPECT_EQ(entry, nullptr);
}

TEST(DefaultLayerColor, FollowsTheHueAndIntensityTable) {
    struct Case {
        int layer;
        LayerColor color;
    };
    // The remainder by 6 picks the hue, the quotient the strength (11 - n) / 11. Layer 7 has
    // quotient 1, so n = 2 and green is 9/11. Layer 60 has quotient 10 but still gives 1/11, not
    // black, and at 66 the cycle begins again.
    const Case cases[] = {
        {0, {0, 0, 10.0 / 11}},  {1, {0, 10.0 / 11, 0}}, {2, {0, 10.0 / 11, 10.0 / 11}},
        {3, {10.0 / 11, 0, 0}},  {4, {10.0 / 11, 0, 10.0 / 11}}, {5, {10.0 / 11, 10.0 / 11, 0}},
        {7, {0, 9.0 / 11, 0}},   {60, {0, 0, 1.0 / 11}}, {66, {0, 0, 10.0 / 11}},
        {255, {1.0 / 11, 0, 0}},  // 255 div 6 = 42, mod 11 = 9: n = 10; 255 mod 6 = 3
    };
    for (const Case& c : cases) {
        const LayerColor got = defaultLayerColor(static_cast<std::uint8_t>(c.layer));
        EXPECT_NEAR(got.red, c.color.red, 1e-15) << c.layer;
        EXPECT_NEAR(got.green, c.color.green, 1e-15) << c.layer;
        EXPECT_NEAR(got.blue, c.color.blue, 1e-15) << c.layer;
    }
}

}  // namespace
