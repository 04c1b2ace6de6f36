/*
 * Checks a quad tree of boxes: which quadrant a box belongs to, when a node splits, how deep it
 * may go, what a query returns and what clearing leaves behind. A box goes down only if it lies
 * wholly on one side of both midlines; otherwise the node keeps it. Queries walk the same
 * structure from the root, so the order of results follows from where the inserts placed the
 * boxes. Tests recognise boxes by payload, never by coordinates.
 */
#include "utils/QuadTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The midlines lie at x = 50 and y = 50; the expected quadrants below follow from that.
const QuadTreeItem kRoot{0, 0, 100, 100, nullptr};

// Distinct payloads so items can be told apart.
std::vector<int> tags(64);
// The payload is the address of a slot in tags, so the tag must be below 64 and the vector must
// not be resized while items are in use.
QuadTreeItem item(double x, double y, double w, double h, int tag) { return {x, y, w, h, &tags[static_cast<std::size_t>(tag)]}; }
// Turns the address back into its index by subtraction, which works only for items made by item().
int tagOf(const QuadTreeItem& i) { return static_cast<int>(static_cast<int*>(i.payload) - tags.data()); }

std::vector<int> tagsOf(const std::vector<QuadTreeItem>& items) {
    std::vector<int> out;
    for (const QuadTreeItem& i : items) out.push_back(tagOf(i));
    return out;
}

// Takes the largest depth over the whole subtree; a leaf has null children and answers with its
// own depth.
int deepest(const QuadTree& node) {
    int depth = node.depth();
    for (int i = 0; i < 4; ++i) {
        if (node.child(i)) depth = std::max(depth, deepest(*node.child(i)));
    }
    return depth;
}

// Touching a midline counts as crossing it: a box at x = 40 with width 10 ends at exactly 50 and
// gets -1. Only midlines are compared, not the bounds, so a box at (200,200) still gets quadrant
// 3.
TEST(QuadTree, QuadrantOfAnItem) {
    const QuadTree tree(0, kRoot);
    struct Case {
        std::string name;
        QuadTreeItem box;
        int quadrant;
    };
    const Case cases[] = {
        {"higher x, lower y", {60, 10, 5, 5}, 0},
        {"lower x, lower y", {10, 10, 5, 5}, 1},
        {"lower x, higher y", {10, 60, 5, 5}, 2},
        {"higher x, higher y", {60, 60, 5, 5}, 3},
        {"right side touches the x midline", {40, 10, 10, 5}, -1},
        {"top touches the y midline", {10, 40, 5, 10}, -1},
        {"starts on the x midline", {50, 10, 5, 5}, -1},
        {"crosses both midlines", {45, 45, 10, 10}, -1},
        {"outside the bounds, beyond both midlines", {200, 200, 1, 1}, 3},
    };
    for (const Case& c : cases) EXPECT_EQ(tree.childIndex(c.box), c.quadrant) << c.name;
}

TEST(QuadTree, NinthItemSplitsAndOnlyItemsWithAQuadrantMoveDown) {
    QuadTree tree(0, kRoot);
    // Eight items: two straddling, six placed in quadrants.
    tree.insert(item(45, 45, 10, 10, 0));
    tree.insert(item(10, 10, 1, 1, 1));
    tree.insert(item(60, 10, 1, 1, 2));
    tree.insert(item(40, 70, 10, 1, 3));
    tree.insert(item(10, 60, 1, 1, 4));
    tree.insert(item(70, 70, 1, 1, 5));
    tree.insert(item(20, 20, 1, 1, 6));
    tree.insert(item(80, 20, 1, 1, 7));
    // Eight items still fit in one leaf; the split waits for the ninth.
    EXPECT_EQ(tree.child(0), nullptr);
    EXPECT_EQ(tree.items().size(), 8u);

    tree.insert(item(30, 30, 1, 1, 8));
    ASSERT_NE(tree.child(0), nullptr);
    // Item 0 crosses both midlines and item 3 ends at 40 + 10 = 50, so both stay, in their old
    // order.
    EXPECT_EQ(tagsOf(tree.items()), (std::vector<int>{0, 3}));
    EXPECT_EQ(tagsOf(tree.child(0)->items()), (std::vector<int>{2, 7}));
    EXPECT_EQ(tagsOf(tree.child(1)->items()), (std::vector<int>{1, 6, 8}));
    EXPECT_EQ(tagsOf(tree.child(2)->items()), (std::vector<int>{4}));
    EXPECT_EQ(tagsOf(tree.child(3)->items()), (std::vector<int>{5}));
    const QuadTreeItem& b = tree.child(3)->bounds();
    EXPECT_EQ((std::vector<double>{b.x, b.y, b.w, b.h}), (std::vector<double>{50, 50, 50, 50}));
    EXPECT_EQ(tree.child(3)->depth(), 1);

    // Later items go straight to their quadrant; straddlers pile up at the root.
    tree.insert(item(90, 90, 1, 1, 9));
    // These boxes run from x = 49 to 51 and cannot go down. The root ends up with 2 + 10 = 12
    // items, since the limit of eight binds only where items can be moved.
    for (int t = 10; t < 20; ++t) tree.insert(item(49, 10, 2, 1, t));
    EXPECT_EQ(tagsOf(tree.child(3)->items()), (std::vector<int>{5, 9}));
    EXPECT_EQ(tree.items().size(), 12u);
    EXPECT_EQ(tree.child(0)->child(0), nullptr);
}

TEST(QuadTree, DepthStopsAtEight) {
    // Tiny items in one corner push the tree down to depth 8, not below.
    QuadTree tree(0, QuadTreeItem{0, 0, 1024, 1024, nullptr});
    // The last box ends near 0.391. Cells at depth 8 are 1024 / 256 = 4 wide, so all forty fall
    // into the lowest corner cell at every level.
    for (int t = 0; t < 40; ++t) tree.insert(item(0.01 * t, 0.01 * t, 0.001, 0.001, t));
    EXPECT_EQ(deepest(tree), 8);
    const QuadTree* node = &tree;
    while (node->child(1)) node = node->child(1);
    EXPECT_EQ(node->depth(), 8);
    EXPECT_EQ(node->items().size(), 40u);

    // Depth counts from the value given at construction, so a tree started at 8 is at its limit
    // and keeps everything.
    QuadTree bottom(8, kRoot);
    for (int t = 0; t < 20; ++t) bottom.insert(item(10, 10, 1, 1, t));
    EXPECT_EQ(bottom.child(0), nullptr);
    EXPECT_EQ(bottom.items().size(), 20u);
}

// A node reports its own items before its children's, and children go from 0 to 3. Item 20 was
// inserted ninth yet comes first, because it straddles the midlines and stays at the root. Boxes
// count as found when they merely touch: item 2 ends at (15,65), just where a query box begins.
TEST(QuadTree, QueryFindsTouchingBoxesOnceInNodeOrder) {
    QuadTree tree(0, kRoot);
    tree.insert(item(60, 10, 1, 1, 0));  // child 0
    tree.insert(item(70, 10, 1, 1, 1));  // child 0
    tree.insert(item(10, 60, 5, 5, 2));  // child 2
    for (int t = 3; t < 8; ++t) tree.insert(item(10 + 5 * t, 60, 1, 1, t));  // child 2
    tree.insert(item(45, 45, 10, 10, 20));  // splits the root and stays there
    tree.insert(item(60, 60, 1, 1, 8));     // child 3
    ASSERT_NE(tree.child(0), nullptr);

    struct Case {
        std::string name;
        QuadTreeItem box;
        std::vector<int> found;
    };
    const Case cases[] = {
        {"everything: the root's items, then children 0 to 3", {0, 0, 100, 100}, {20, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"touches one corner only", {15, 65, 3, 3}, {2}},
        {"touches an edge only", {55, 30, 10, 15}, {20}},
        {"misses by a hair", {15.0001, 65.0001, 3, 3}, {}},
        {"outside the root", {200, 200, 10, 10}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(tagsOf(tree.query(c.box)), c.found) << c.name;
}

TEST(QuadTree, ItemsOutsideTheRootAreFoundOnlyThroughTheirNode) {
    QuadTree tree(0, kRoot);
    tree.insert(item(200, 200, 1, 1, 1));
    EXPECT_EQ(tagsOf(tree.items()), (std::vector<int>{1}));
    // The query overlaps the item but not the root's bounds, so the search ends before any item is
    // compared.
    EXPECT_TRUE(tree.query({199, 199, 3, 3, nullptr}).empty());
    // This box starts inside the root and reaches 210, so the root is visited and the item at 200
    // matches.
    EXPECT_EQ(tagsOf(tree.query({90, 90, 120, 120, nullptr})), (std::vector<int>{1}));
}

TEST(QuadTree, ClearLeavesAnEmptyLeaf) {
    // Starting at depth 3 shows that clearing keeps the node's depth rather than setting it to 0.
    QuadTree tree(3, kRoot);
    for (int t = 0; t < 30; ++t) tree.insert(item(t * 3, t * 3, 1, 1, t));
    // Without children at this point, the check after clear() would prove nothing.
    ASSERT_NE(tree.child(0), nullptr);
    tree.clear();
    EXPECT_EQ(tree.child(0), nullptr);
    EXPECT_TRUE(tree.items().empty());
    EXPECT_TRUE(tree.query(kRoot).empty());
    EXPECT_EQ(tree.depth(), 3);
    EXPECT_EQ(tree.bounds().w, 100);
    // The cleared node must take items again as a fresh leaf.
    tree.insert(item(1, 1, 1, 1, 5));
    EXPECT_EQ(tagsOf(tree.query(kRoot)), (std::vector<int>{5}));
}

}  // namespace
