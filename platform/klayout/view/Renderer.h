#pragma once

// Draws a snapshot of a view into an image, off the GUI thread.
//
// The job holds everything the drawing reads of the view (copied on the GUI
// thread); the layouts themselves are read in place, so nothing may change
// them while a job runs (the view stops drawing before it changes one).
//
// Picture rules: white background; the layer nodes in list order, later on
// top; each node's polygons and boxes filled through its 16 × 16 pattern and
// outlined one pixel wide, paths as their outline (width 0 as lines), texts
// as a small cross; then the box frames of hidden cells and of cells at the
// hierarchy limit, which are not entered. Pixel centres sit at integer
// device coordinates; a shape or cell smaller than a pixel is one pixel.
// Culling goes through the shape trees and the cell boxes per layer; array
// members are visited only where they touch the viewport.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <QImage>

#include "platform/klayout/Layout.h"
#include "platform/klayout/Trans.h"

namespace lay::detail {

struct RenderCellView {
    const db::Layout* layout = nullptr;
    db::cell_index_type cell = 0;
    bool valid = false;
    std::set<db::cell_index_type> hidden;
};

struct RenderNode {
    int cv = 0;
    std::vector<unsigned> layers;  // layout layers the node draws
    unsigned int fill = 0;
    unsigned int frame = 0;
    int pattern = 0;
};

struct RenderJob {
    int width = 0;
    int height = 0;
    // Micrometres to device coordinates with y up (pixel centres at integers).
    db::DCplxTrans worldToDevice;
    std::vector<RenderCellView> cellviews;
    std::vector<RenderNode> nodes;
    int maxHierLevels = 0;
    unsigned int background = 0xffffff;
    unsigned int cellFrame = 0x000000;
};

// Per-layout facts the drawing derives once: the cell order (children first)
// and the box of each cell per layer, hierarchy included. Cleared by the
// view whenever a layout may have changed; filled by the drawing thread.
class LayoutBoxCache {
public:
    struct Entry {
        std::vector<db::cell_index_type> bottomUp;
        std::map<unsigned, std::vector<db::Box>> layerBoxes;
    };
    // The entry of a layout; the caller holds the lock while using it.
    Entry& entry(const db::Layout* layout);
    const std::vector<db::Box>& layerBoxes(const db::Layout* layout, unsigned layer);
    void clear();
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::map<const db::Layout*, Entry> entries_;
};

// Draws the job into image (resized to the job's size, RGB32). Returns false
// when cancel turned true before the drawing finished; the drawing polls it
// every few thousand shapes or cells.
bool render(const RenderJob& job, QImage& image, const std::atomic<bool>& cancel, LayoutBoxCache& cache);

}  // namespace lay::detail
