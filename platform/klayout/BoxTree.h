#pragma once

// A static spatial index over a list of boxes (a packed R-tree, sort-tile-
// recursive): built once, then asked for every box touching a region. The
// shape containers build one per shape kind when the layout is updated.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/klayout/Box.h"

namespace db::detail {

class BoxTree {
public:
    void clear() {
        order_.clear();
        itemBoxes_.clear();
        levels_.clear();
    }

    // Empty boxes are left out; they touch nothing.
    void build(const std::vector<Box>& boxes) {
        clear();
        for (std::uint32_t i = 0; i < boxes.size(); ++i) {
            if (!boxes[i].empty()) order_.push_back(i);
        }
        if (order_.empty()) return;
        auto cx = [&](std::uint32_t i) { return std::int64_t(boxes[i].left()) + boxes[i].right(); };
        auto cy = [&](std::uint32_t i) { return std::int64_t(boxes[i].bottom()) + boxes[i].top(); };
        const std::size_t n = order_.size();
        const std::size_t leaves = (n + kFanout - 1) / kFanout;
        const std::size_t slabs = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(leaves))));
        const std::size_t perSlab = slabs * kFanout;
        std::sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) { return cx(a) < cx(b); });
        for (std::size_t s = 0; s < n; s += perSlab) {
            const auto first = order_.begin() + static_cast<std::ptrdiff_t>(s);
            const auto last = order_.begin() + static_cast<std::ptrdiff_t>(std::min(n, s + perSlab));
            std::sort(first, last, [&](std::uint32_t a, std::uint32_t b) { return cy(a) < cy(b); });
        }
        itemBoxes_.reserve(n);
        for (std::uint32_t i : order_) itemBoxes_.push_back(boxes[i]);
        std::vector<Node> level;
        for (std::size_t s = 0; s < n; s += kFanout) {
            Node node{Box(), static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(std::min(n, s + kFanout))};
            for (std::uint32_t k = node.begin; k < node.end; ++k) node.box += boxes[order_[k]];
            level.push_back(node);
        }
        levels_.push_back(std::move(level));
        while (levels_.back().size() > 1) {
            const std::vector<Node>& below = levels_.back();
            std::vector<Node> up;
            for (std::size_t s = 0; s < below.size(); s += kFanout) {
                Node node{Box(), static_cast<std::uint32_t>(s),
                          static_cast<std::uint32_t>(std::min(below.size(), s + kFanout))};
                for (std::uint32_t k = node.begin; k < node.end; ++k) node.box += below[k].box;
                up.push_back(node);
            }
            levels_.push_back(std::move(up));
        }
    }

    // Calls visit(index) for every box touching the region, in no fixed order.
    template <class Visit>
    void query(const Box& region, Visit&& visit) const {
        if (levels_.empty() || region.empty()) return;
        descend(levels_.size() - 1, 0, region, visit);
    }

private:
    static constexpr std::size_t kFanout = 16;

    struct Node {
        Box box;
        std::uint32_t begin;
        std::uint32_t end;
    };

    template <class Visit>
    void descend(std::size_t level, std::size_t index, const Box& region, Visit& visit) const {
        const Node& node = levels_[level][index];
        if (!node.box.touches(region)) return;
        for (std::uint32_t k = node.begin; k < node.end; ++k) {
            if (level == 0) {
                if (itemBoxes_[k].touches(region)) visit(order_[k]);
            } else {
                descend(level - 1, k, region, visit);
            }
        }
    }

    std::vector<std::uint32_t> order_;
    std::vector<Box> itemBoxes_;  // boxes in the order of order_
    std::vector<std::vector<Node>> levels_;  // [0] leaves over order_, last level holds the root
};

}  // namespace db::detail
