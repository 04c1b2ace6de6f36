#include "cutgeometry/SlabClip.h"

#include <algorithm>

#include "cutgeometry/SubFieldGrid.h"
#include "platform/clipper/Clipper64.h"

SlabClip::SlabClip(const Paths64& rings) : rings_(rings) {
    if (rings_.size() < 2) return;
    lowest_.reserve(rings_.size());
    highest_.reserve(rings_.size());
    for (const Path64& ring : rings_) {
        std::int64_t low = ring.empty() ? 0 : ring.front().y;
        std::int64_t high = low;
        for (const Point64& p : ring) {
            low = std::min(low, p.y);
            high = std::max(high, p.y);
        }
        lowest_.push_back(low);
        highest_.push_back(high);
    }
    // Loaded as clipPolygonToRectangle's clipper loads them: collinear
    // vertices kept.
    minima_ = localMinimumHeights(rings_, true);
}

Paths64 SlabClip::clip(const Path64& slab, std::int64_t y0, std::int64_t y1) {
    if (rings_.size() < 2 || !minima_ || std::binary_search(minima_->begin(), minima_->end(), y1)) {
        return clipPolygonToRectangle(slab, rings_);
    }
    near_.clear();
    for (std::size_t i = 0; i < rings_.size(); ++i) {
        if (highest_[i] >= y0 && lowest_[i] <= y1) near_.push_back(rings_[i]);
    }
    if (near_.size() == rings_.size()) return clipPolygonToRectangle(slab, rings_);
    return clipPolygonToRectangle(slab, near_);
}
