/*
 * Stores boxes in a tree of quadrants and finds those that meet a query box. Insertion walks down
 * for as long as childIndex names a child, and a leaf that overflows splits and hands its items
 * down by the same test. Items without a quadrant stay in inner nodes, so a query has to look at
 * the items of each node it enters, not just the leaves.
 */
#include "utils/QuadTree.h"

namespace {

bool boxesMeet(const QuadTreeItem& a, const QuadTreeItem& b) {
    return !(b.x > a.x + a.w || a.x > b.x + b.w || b.y > a.y + a.h || a.y > b.y + b.h);
}

}  // namespace

QuadTree::QuadTree(int depth, const QuadTreeItem& bounds) : depth_(depth), bounds_(bounds) {
    bounds_.payload = nullptr;
    items_.reserve(kMaxItems);
}

// The comparisons are strict, so an item touching a midline gets -1: with bounds x 0 and w 100 the
// midline is 50, and an item with x 10 and w 40 ends on it and stays.
int QuadTree::childIndex(const QuadTreeItem& item) const {
    const double mx = bounds_.x + bounds_.w * 0.5;
    const double my = bounds_.y + bounds_.h * 0.5;
    const bool lowerY = item.y < my && item.y + item.h < my;
    const bool higherY = item.y > my;
    const bool lowerX = item.x < mx && item.x + item.w < mx;
    const bool higherX = item.x > mx;
    if (lowerX && lowerY) return 1;
    if (lowerX && higherY) return 2;
    if (higherX && lowerY) return 0;
    if (higherX && higherY) return 3;
    return -1;
}

void QuadTree::split() {
    const double hw = bounds_.w / 2;
    const double hh = bounds_.h / 2;
    const double x = bounds_.x;
    const double y = bounds_.y;
    // The order must match the numbers childIndex returns.
    const QuadTreeItem boxes[4] = {
        {x + hw, y, hw, hh, nullptr}, {x, y, hw, hh, nullptr}, {x, y + hh, hw, hh, nullptr}, {x + hw, y + hh, hw, hh, nullptr}};
    for (std::size_t i = 0; i < 4; ++i) children_[i] = std::make_unique<QuadTree>(depth_ + 1, boxes[i]);
}

void QuadTree::insert(const QuadTreeItem& item) {
    QuadTree* node = this;
    while (node->children_[0]) {
        const int quadrant = node->childIndex(item);
        if (quadrant < 0) break;
        node = node->children_[static_cast<std::size_t>(quadrant)].get();
    }
    node->items_.push_back(item);
    if (node->items_.size() <= kMaxItems || node->depth_ >= kMaxDepth) return;
    // A node that already had children holds only items without a quadrant
    // (the descent above places every other one below it), so only a fresh
    // split has items to move down.
    if (node->children_[0]) return;
    node->split();
    std::vector<QuadTreeItem> staying;
    staying.reserve(kMaxItems);
    for (const QuadTreeItem& held : node->items_) {
        const int quadrant = node->childIndex(held);
        if (quadrant < 0) {
            staying.push_back(held);
        } else {
            // This can split the child in turn: if all nine items share one quadrant, that child
            // overflows too, until kMaxDepth stops it.
            node->children_[static_cast<std::size_t>(quadrant)]->insert(held);
        }
    }
    node->items_ = std::move(staying);
}

std::vector<QuadTreeItem> QuadTree::query(const QuadTreeItem& box) const {
    std::vector<QuadTreeItem> out;
    query(box, out);
    return out;
}

void QuadTree::query(const QuadTreeItem& box, std::vector<QuadTreeItem>& out) const {
    // A miss here skips the whole subtree.
    if (!boxesMeet(box, bounds_)) return;
    for (const QuadTreeItem& item : items_) {
        if (boxesMeet(box, item)) out.push_back(item);
    }
    if (!children_[0]) return;
    for (const auto& child : children_) child->query(box, out);
}

void QuadTree::clear() {
    items_.clear();
    for (auto& child : children_) child.reset();
}
