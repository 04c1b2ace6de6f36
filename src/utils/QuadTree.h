#pragma once

// In-memory spatial index of loaded shapes: axis-aligned boxes in double
// precision, each with a payload pointer the tree never owns or reads.
//
// 1. Each item lives in exactly one node: the deepest one whose quadrant holds
//    it entirely; an item touching or crossing a node's midline stays there.
// 2. A node splits when it holds more than 8 items and its depth is at most 7,
//    so a tree with its root at depth 0 has at most 9 levels.
// 3. A box covers the closed ranges [x, x + w] and [y, y + h]; boxes that only
//    touch meet.
//
// No locking: the owner keeps concurrent callers apart.

#include <array>
#include <memory>
#include <vector>

struct QuadTreeItem {
    double x = 0.0;  // lower corner
    double y = 0.0;
    double w = 0.0;  // width and height, expected non-negative
    double h = 0.0;
    void* payload = nullptr;
};

class QuadTree {
public:
    static constexpr std::size_t kMaxItems = 8;
    static constexpr int kMaxDepth = 8;

    QuadTree(int depth, const QuadTreeItem& bounds);

    void insert(const QuadTreeItem& item);
    // Items whose boxes meet the box: this node's in stored order, then those
    // of children 0 to 3. Without duplicates.
    std::vector<QuadTreeItem> query(const QuadTreeItem& box) const;
    // Leaves this node an empty leaf with its depth and bounds.
    void clear();

    // The child (0 higher x lower y, 1 lower x lower y, 2 lower x higher y,
    // 3 higher x higher y) that holds the item entirely, or -1.
    int childIndex(const QuadTreeItem& item) const;

    int depth() const { return depth_; }
    const QuadTreeItem& bounds() const { return bounds_; }
    const std::vector<QuadTreeItem>& items() const { return items_; }
    // Null for a leaf.
    const QuadTree* child(int index) const { return children_[static_cast<std::size_t>(index)].get(); }

private:
    void split();
    void query(const QuadTreeItem& box, std::vector<QuadTreeItem>& out) const;

    int depth_;
    QuadTreeItem bounds_;
    std::vector<QuadTreeItem> items_;
    std::array<std::unique_ptr<QuadTree>, 4> children_;
};
