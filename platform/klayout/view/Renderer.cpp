/*
 * Draws a render job into an RGB32 picture: the layer nodes in order, so that later ones lie on
 * top, then the box frames of cells that were not entered. For a node the painter walks the cell
 * tree from the shown cell, marks fill and frame bytes in Planes, and composites them into the
 * picture. LayoutBoxCache supplies the box of each cell on a layer, which lets the walk skip cells
 * that are empty there or out of view. A raised cancel flag becomes a Cancelled exception that
 * unwinds the recursion, and render() then returns false and leaves an unfinished picture.
 */
#include "platform/klayout/view/Renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/klayout/view/LayerProperties.h"

namespace lay::detail {

namespace {

// Thrown by Painter::poll and caught in render(); unwinding leaves the recursion at whatever depth
// it is and releases the cache lock.
struct Cancelled {};

// How many shapes or cells go by between two looks at the cancel flag.
constexpr unsigned kPollInterval = 2048;

// Fill and frame bits of one node, one byte per pixel, with the rectangle
// that holds every set byte.
class Planes {
public:
    // Both planes start at zero and composite() puts them back to zero, so one pair serves the
    // nodes and frames of a whole picture.
    Planes(int w, int h)
        : w_(w), h_(h), fill_(static_cast<std::size_t>(w) * h, 0), frame_(static_cast<std::size_t>(w) * h, 0) {}

    int width() const { return w_; }
    int height() const { return h_; }

    // For objects smaller than a pixel. The frame byte is set too, so they show in the frame
    // colour even where the pattern has a gap.
    void pixel(long x, long y) {
        if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
        const std::size_t i = static_cast<std::size_t>(y) * w_ + x;
        fill_[i] = 1;
        frame_[i] = 1;
        mark(x, y, x, y);
    }

    void framePixel(long x, long y) {
        if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
        frame_[static_cast<std::size_t>(y) * w_ + x] = 1;
        mark(x, y, x, y);
    }

    // Both ends belong to the span. In a picture 10 wide, -3 to 20 is cut to 0 to 9; a span wholly
    // outside ends up with x0 > x1 and marks nothing.
    void fillSpan(long y, long x0, long x1) {
        if (y < 0 || y >= h_) return;
        x0 = std::max<long>(x0, 0);
        x1 = std::min<long>(x1, w_ - 1);
        if (x0 > x1) return;
        std::memset(&fill_[static_cast<std::size_t>(y) * w_ + x0], 1, static_cast<std::size_t>(x1 - x0 + 1));
        mark(x0, y, x1, y);
    }

    void fillRect(long x0, long y0, long x1, long y1) {
        for (long y = std::max<long>(y0, 0); y <= std::min<long>(y1, h_ - 1); ++y) fillSpan(y, x0, x1);
    }

    void frameRect(long x0, long y0, long x1, long y1) {
        hline(y0, x0, x1);
        hline(y1, x0, x1);
        vline(x0, y0, y1);
        vline(x1, y0, y1);
    }

    // A one-pixel line between two device points, clipped to the picture.
    void line(double x0, double y0, double x1, double y1) {
        // Clipping comes first: it bounds the number of steps below by the picture size, however
        // far away the end points are.
        if (!clip(x0, y0, x1, y1)) return;
        long ax = std::lround(x0), ay = std::lround(y0);
        const long bx = std::lround(x1), by = std::lround(y1);
        if (ay == by) return hline(ay, std::min(ax, bx), std::max(ax, bx));
        if (ax == bx) return vline(ax, std::min(ay, by), std::max(ay, by));
        const long dx = std::labs(bx - ax), dy = -std::labs(by - ay);
        const long sx = ax < bx ? 1 : -1, sy = ay < by ? 1 : -1;
        // err joins the x and y errors of Bresenham's method. From (0,0) to (3,1), dx is 3, dy is
        // -1 and err starts at 2, which gives the pixels (0,0), (1,0), (2,1) and (3,1).
        long err = dx + dy;
        while (true) {
            framePixel(ax, ay);
            if (ax == bx && ay == by) break;
            const long e2 = 2 * err;
            if (e2 >= dy) {
                err += dy;
                ax += sx;
            }
            if (e2 <= dx) {
                err += dx;
                ay += sy;
            }
        }
    }

    // Even-odd fill of integer contours: a pixel is filled when its centre
    // is inside (edges take the rows [ymin, ymax)).
    void fillPolygon(const std::vector<std::vector<std::pair<long, long>>>& contours) {
        // An edge covers the rows y0 up to but not including y1, with y0 < y1. x0 is its position
        // at row y0 and slope the change of x per row.
        struct Edge {
            long y0, y1;
            double x0, slope;
        };
        std::vector<Edge> edges;
        long ymin = std::numeric_limits<long>::max(), ymax = std::numeric_limits<long>::min();
        for (const auto& c : contours) {
            const std::size_t n = c.size();
            for (std::size_t i = 0; i < n; ++i) {
                auto a = c[i], b = c[(i + 1) % n];
                // Horizontal edges cross no row. Because the others leave out their upper end row,
                // a corner where two edges follow each other upwards counts once, which keeps the
                // crossings of a row even in number.
                if (a.second == b.second) continue;
                if (a.second > b.second) std::swap(a, b);
                edges.push_back({a.second, b.second, double(a.first),
                                 double(b.first - a.first) / double(b.second - a.second)});
                ymin = std::min(ymin, a.second);
                ymax = std::max(ymax, b.second);
            }
        }
        if (edges.empty()) return;
        std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.y0 < b.y0; });
        // Points into edges, which therefore must not grow or be sorted again from here on.
        std::vector<const Edge*> active;
        std::vector<double> xs;
        std::size_t next = 0;
        const long first = std::max<long>(ymin, 0), last = std::min<long>(ymax, h_ - 1);
        while (next < edges.size() && edges[next].y1 <= first) ++next;
        // For a square from 0 to 4, rows 0 to 3 are filled over columns 0 to 4. At row 4 its edges
        // have ended, and the outline drawn by drawPolygon covers that row.
        for (long y = first; y <= last; ++y) {
            while (next < edges.size() && edges[next].y0 <= y) active.push_back(&edges[next++]);
            active.erase(std::remove_if(active.begin(), active.end(), [y](const Edge* e) { return e->y1 <= y || e->y0 > y; }),
                         active.end());
            xs.clear();
            for (const Edge* e : active) xs.push_back(e->x0 + (double(y) - double(e->y0)) * e->slope);
            std::sort(xs.begin(), xs.end());
            for (std::size_t k = 0; k + 1 < xs.size(); k += 2) {
                // Crossings are taken in pairs and limited to just outside the picture before the
                // conversion to long. A pair 2.5 and 6.0 fills the pixels 3 to 6.
                const double xa = std::max(xs[k], -1.0), xb = std::min(xs[k + 1], double(w_));
                if (xa > xb) continue;
                fillSpan(y, static_cast<long>(std::ceil(xa)), static_cast<long>(std::floor(xb)));
            }
        }
    }

    // Writes the node into the picture (frame over pattern-masked fill) and
    // clears what it wrote.
    void composite(QImage& image, unsigned int fill, unsigned int frame, int pattern) {
        // The marked rectangle is empty when its left side is beyond its right one: nothing was
        // drawn since the last call.
        if (dx0_ > dx1_) return;
        const std::uint32_t fillPx = 0xff000000u | (fill & 0xffffffu);
        const std::uint32_t framePx = 0xff000000u | (frame & 0xffffffu);
        for (long y = dy0_; y <= dy1_; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(image.scanLine(static_cast<int>(y)));
            // The pattern is tied to picture rows and columns (x modulo 16), not to the shape, so
            // it runs on unbroken across neighbouring shapes.
            const std::uint16_t bits = dither_pattern_row(pattern, static_cast<int>(y));
            std::uint8_t* f = &fill_[static_cast<std::size_t>(y) * w_];
            std::uint8_t* r = &frame_[static_cast<std::size_t>(y) * w_];
            for (long x = dx0_; x <= dx1_; ++x) {
                if (r[x]) {
                    row[x] = framePx;
                } else if (f[x] && ((bits >> (x & 15)) & 1u)) {
                    row[x] = fillPx;
                }
                // Clearing along the way costs just the marked rectangle, not the whole plane. A
                // byte left set would show up again in the next node's colours.
                f[x] = 0;
                r[x] = 0;
            }
        }
        dx0_ = dy0_ = std::numeric_limits<long>::max();
        dx1_ = dy1_ = std::numeric_limits<long>::min();
    }

private:
    // Takes clipped coordinates from its callers; composite() indexes rows and columns from this
    // rectangle without a further check.
    void mark(long x0, long y0, long x1, long y1) {
        dx0_ = std::min(dx0_, x0);
        dy0_ = std::min(dy0_, y0);
        dx1_ = std::max(dx1_, x1);
        dy1_ = std::max(dy1_, y1);
    }
    void hline(long y, long x0, long x1) {
        if (y < 0 || y >= h_) return;
        x0 = std::max<long>(x0, 0);
        x1 = std::min<long>(x1, w_ - 1);
        if (x0 > x1) return;
        std::memset(&frame_[static_cast<std::size_t>(y) * w_ + x0], 1, static_cast<std::size_t>(x1 - x0 + 1));
        mark(x0, y, x1, y);
    }
    void vline(long x, long y0, long y1) {
        if (x < 0 || x >= w_) return;
        for (long y = std::max<long>(y0, 0); y <= std::min<long>(y1, h_ - 1); ++y) {
            frame_[static_cast<std::size_t>(y) * w_ + x] = 1;
        }
        if (std::max<long>(y0, 0) <= std::min<long>(y1, h_ - 1)) mark(x, std::max<long>(y0, 0), x, std::min<long>(y1, h_ - 1));
    }
    // Liang-Barsky against the picture widened by one pixel.
    bool clip(double& x0, double& y0, double& x1, double& y1) const {
        const double xmin = -1, ymin = -1, xmax = w_, ymax = h_;
        double t0 = 0, t1 = 1;
        const double dx = x1 - x0, dy = y1 - y0;
        // One p and q per side: p < 0 means the line enters there and raises t0, p > 0 means it
        // leaves and lowers t1. From (-11,5) to (9,5) the left side gives t = -10 / -20 = 0.5, so
        // the line starts at x = -1.
        const double p[4] = {-dx, dx, -dy, dy};
        const double q[4] = {x0 - xmin, xmax - x0, y0 - ymin, ymax - y0};
        for (int i = 0; i < 4; ++i) {
            if (p[i] == 0) {
                if (q[i] < 0) return false;
            } else {
                const double t = q[i] / p[i];
                if (p[i] < 0) {
                    if (t > t1) return false;
                    t0 = std::max(t0, t);
                } else {
                    if (t < t0) return false;
                    t1 = std::min(t1, t);
                }
            }
        }
        // Computed into new variables first, since both ends are derived from the original x0 and
        // y0.
        const double nx0 = x0 + t0 * dx, ny0 = y0 + t0 * dy, nx1 = x0 + t1 * dx, ny1 = y0 + t1 * dy;
        x0 = nx0;
        y0 = ny0;
        x1 = nx1;
        y1 = ny1;
        return true;
    }

    int w_, h_;
    std::vector<std::uint8_t> fill_, frame_;
    long dx0_ = std::numeric_limits<long>::max(), dy0_ = std::numeric_limits<long>::max();
    long dx1_ = std::numeric_limits<long>::min(), dy1_ = std::numeric_limits<long>::min();
};

db::DBox toD(const db::Box& b) {
    if (b.empty()) return db::DBox();
    return db::DBox(b.left(), b.bottom(), b.right(), b.top());
}

// Integer box holding a double box, saturated to the coordinate range.
db::Box toI(const db::DBox& b) {
    if (b.empty()) return db::Box();
    // Rounds outwards so that the integer box covers the double one: 1.2 to 3.1 becomes 1 to 4.
    auto lo = [](double v) { return db::coord_traits<db::Coord>::rounded(std::floor(v)); };
    auto hi = [](double v) { return db::coord_traits<db::Coord>::rounded(std::ceil(v)); };
    return db::Box(lo(b.left()), lo(b.bottom()), hi(b.right()), hi(b.top()));
}

// Members of an instance array whose box (the child's box placed by the
// member) touches the region; calls f(member transformation, offset of the
// member from the first).
template <class F>
void forMembers(const db::CellInstArray& arr, const db::Box& childBox, const db::Box& region, F&& f) {
    if (childBox.empty() || region.empty()) return;
    const db::ICplxTrans& t0 = arr.complex_trans();
    const db::Box first = childBox.transformed(t0);
    db::Vector a, b;
    unsigned long na = 1, nb = 1;
    if (!arr.is_regular_array(a, b, na, nb)) {
        if (first.touches(region)) f(t0, db::DVector());
        return;
    }
    if (na == 0 || nb == 0) return;
    // The window of offsets for which the moved first box touches the region. With the first box
    // at x 0 to 10 and the region at 100 to 200 it is 90 to 200; at a pitch of 20, members 4 to 10
    // are tried. Doubles keep the differences from overflowing.
    const double rl = double(region.left()) - first.right(), rr = double(region.right()) - first.left();
    const double rb = double(region.bottom()) - first.top(), rt = double(region.top()) - first.bottom();
    double i0 = 0, i1 = double(na - 1), j0 = 0, j1 = double(nb - 1);
    const double ax = a.x(), ay = a.y(), bx = b.x(), by = b.y();
    const double det = ax * by - ay * bx;
    auto range1 = [&](double vx, double vy, double& lo, double& hi) {
        // Members along one vector: the offsets k·v that fall into R.
        double l = -std::numeric_limits<double>::infinity(), h = std::numeric_limits<double>::infinity();
        if (vx != 0) {
            const double p = rl / vx, q = rr / vx;
            l = std::max(l, std::min(p, q));
            h = std::min(h, std::max(p, q));
        } else if (rl > 0 || rr < 0) {
            // Members do not move along this axis, and offset 0 is outside the window, so none can
            // fit. An upper bound of -1 makes the range empty.
            h = -1;
        }
        if (vy != 0) {
            const double p = rb / vy, q = rt / vy;
            l = std::max(l, std::min(p, q));
            h = std::min(h, std::max(p, q));
        } else if (rb > 0 || rt < 0) {
            h = -1;
        }
        if (vx == 0 && vy == 0) {
            hi = std::min(hi, 0.0);  // all members coincide: one stands for all
            return;
        }
        lo = std::max(lo, std::floor(l));
        hi = std::min(hi, std::ceil(h));
    };
    if (det != 0) {
        double imin = std::numeric_limits<double>::infinity(), imax = -imin, jmin = imin, jmax = -imin;
        const double cx[4] = {rl, rr, rr, rl}, cy[4] = {rb, rb, rt, rt};
        // Independent vectors: the window's four corners are solved for i and j. The mapping is
        // linear, so the extremes lie at corners, and rounding outwards keeps border members.
        for (int k = 0; k < 4; ++k) {
            const double i = (cx[k] * by - cy[k] * bx) / det, j = (ax * cy[k] - ay * cx[k]) / det;
            imin = std::min(imin, i);
            imax = std::max(imax, i);
            jmin = std::min(jmin, j);
            jmax = std::max(jmax, j);
        }
        i0 = std::max(i0, std::floor(imin));
        i1 = std::min(i1, std::ceil(imax));
        j0 = std::max(j0, std::floor(jmin));
        j1 = std::min(j1, std::ceil(jmax));
    } else if (nb == 1) {
        // Reached when the vectors are parallel or zero. With more than one member in both
        // directions the full ranges stay, and the touches test below sorts the members out.
        range1(ax, ay, i0, i1);
    } else if (na == 1) {
        range1(bx, by, j0, j1);
    }
    if (i0 > i1 || j0 > j1) return;
    for (double j = j0; j <= j1; ++j) {
        for (double i = i0; i <= i1; ++i) {
            const db::DVector off(ax * i + bx * j, ay * i + by * j);
            const db::Box box = first.moved(db::Vector(off));
            if (!box.touches(region)) continue;
            db::ICplxTrans t = t0;
            // Members differ from the first in displacement alone. Callers rely on this when they
            // shift the first member's device box instead of transforming each box.
            t.set_disp(t0.disp() + off);
            f(t, off);
        }
    }
}

// One drawing of one job. It keeps references to the job, picture, cancel flag and cache, which
// must outlive it; the per-cell vectors are set up anew for each node or cellview.
class Painter {
public:
    Painter(const RenderJob& job, QImage& image, const std::atomic<bool>& cancel, LayoutBoxCache& cache)
        : job_(job), image_(image), cancel_(cancel), cache_(cache), planes_(job.width, job.height) {
        // Device (y up) to picture rows (y down): mirror at the x axis, then
        // move by height - 1.
        const db::DCplxTrans flip(1.0, 0.0, true, db::DVector(0, job.height - 1));
        // The right-hand factor is applied first. With height 100, device y 0 lands in row 99 and
        // y 99 in row 0.
        toImage_ = flip * job.worldToDevice;
        // One pixel wider on each side, so that shapes whose edges round into the picture are not
        // skipped.
        imageBox_ = db::DBox(-1, -1, job.width, job.height);
    }

    void run() {
        image_.fill(0xff000000u | job_.background);
        for (const RenderNode& node : job_.nodes) {
            if (node.cv < 0 || node.cv >= static_cast<int>(job_.cellviews.size())) continue;
            const RenderCellView& cv = job_.cellviews[static_cast<std::size_t>(node.cv)];
            if (!cv.valid || node.layers.empty()) continue;
            drawNode(cv, node);
            planes_.composite(image_, node.fill, node.frame, node.pattern);
        }
        // Frames come after the nodes and therefore lie on top of them.
        for (const RenderCellView& cv : job_.cellviews) {
            if (!cv.valid) continue;
            drawFrames(cv);
            planes_.composite(image_, job_.cellFrame, job_.cellFrame, PatternHollow);
        }
    }

private:
    // Relaxed order is enough, as no other data is handed over through the flag. A cancel is
    // noticed after at most 2048 further calls once the flag's new value is visible.
    void poll() {
        if (++ticks_ % kPollInterval == 0 && cancel_.load(std::memory_order_relaxed)) throw Cancelled();
    }

    db::DCplxTrans topTrans(const RenderCellView& cv) const {
        return toImage_ * db::DCplxTrans(cv.layout->dbu(), 0.0, false);
    }

    // The picture box in the cell's own units. It is rounded outwards, and under a slanted
    // transformation it is the box around a turned one, so the walk tests device boxes again.
    db::Box localRegion(const db::DCplxTrans& m) const { return toI(imageBox_.transformed(m.inverted())); }

    // The shown cell has depth 0. With a limit of 1 its own shapes are drawn and its children
    // become frames.
    bool stops(const RenderCellView& cv, db::cell_index_type ci, int depth) const {
        return depth >= job_.maxHierLevels || cv.hidden.count(ci) != 0;
    }

    // ---- layer nodes

    void drawNode(const RenderCellView& cv, const RenderNode& node) {
        const db::Layout& layout = *cv.layout;
        // Held until the node is drawn, because nodeBoxes_ points into the cache;
        // LayoutBoxCache::clear() waits meanwhile.
        std::lock_guard<std::mutex> lock(cache_.mutex());
        // The node's cell boxes: the union over its layout layers.
        nodeBoxes_ = &cache_.layerBoxes(&layout, node.layers.front());
        std::vector<db::Box> merged;
        if (node.layers.size() > 1) {
            // Copied before merging, since the cached vector must keep the boxes of its single
            // layer for other nodes.
            merged = *nodeBoxes_;
            for (std::size_t k = 1; k < node.layers.size(); ++k) {
                const std::vector<db::Box>& more = cache_.layerBoxes(&layout, node.layers[k]);
                for (std::size_t c = 0; c < merged.size(); ++c) merged[c] += more[c];
            }
            nodeBoxes_ = &merged;
        }
        onPath_.assign(layout.cells(), false);
        // A shown cell that is itself hidden or at the limit gives no shapes; drawFrames draws its
        // box instead.
        if (stops(cv, cv.cell, 0)) return;
        visit(cv, node, layout.cell(cv.cell), topTrans(cv), 0);
    }

    // Draws the cell's own shapes, then enters its children. m leads from this cell's units
    // straight to picture coordinates.
    void visit(const RenderCellView& cv, const RenderNode& node, const db::Cell& cell, const db::DCplxTrans& m,
               int depth) {
        const db::Layout& layout = *cv.layout;
        const db::Box region = localRegion(m);
        // A cell wholly in view needs no region query.
        const bool whole = (*nodeBoxes_)[cell.cell_index()].inside(region);
        for (unsigned layer : node.layers) {
            const db::Shapes& shapes = cell.shapes(layer);
            if (shapes.empty()) continue;
            for (db::ShapeIterator s = whole ? shapes.begin(db::ShapeIterator::All)
                                             : shapes.begin_touching(region, db::ShapeIterator::All);
                 !s.at_end(); ++s) {
                poll();
                drawShape(*s, m);
            }
        }
        // Cells on the current path are not entered again, which ends the walk in a recursive
        // hierarchy. The mark is taken back at the end, so the same cell can be drawn in other
        // branches.
        onPath_[cell.cell_index()] = true;
        for (db::InstanceIterator it = cell.begin(); !it.at_end(); ++it) {
            const db::CellInstArray& arr = it->cell_inst();
            const db::cell_index_type child = arr.cell_index();
            if (!layout.is_valid_cell_index(child) || onPath_[child]) continue;
            const db::Box& childBox = (*nodeBoxes_)[child];
            if (childBox.empty() || stops(cv, child, depth + 1)) continue;
            // Transformed once for the array; the members' boxes follow by adding their offset,
            // put through the linear part of m.
            const db::DBox firstDevice = toD(childBox.transformed(arr.complex_trans())).transformed(m);
            forMembers(arr, childBox, region, [&](const db::ICplxTrans& t, const db::DVector& off) {
                poll();
                const db::DVector shift = m.apply_linear(off);
                const db::DBox dev = firstDevice.moved(shift);
                if (!dev.touches(imageBox_)) return;
                // A member below one pixel in both directions stands as a single pixel and its
                // subtree is not entered, which keeps zoomed-out drawings cheap. A thin but long
                // one, say 0.2 by 30, is still entered.
                if (dev.width() < 1 && dev.height() < 1) {
                    planes_.pixel(std::lround((dev.left() + dev.right()) / 2), std::lround((dev.bottom() + dev.top()) / 2));
                    return;
                }
                visit(cv, node, layout.cell(child), m * db::DCplxTrans(t), depth + 1);
            });
        }
        onPath_[cell.cell_index()] = false;
    }

    void drawShape(const db::Shape& s, const db::DCplxTrans& m) {
        // A text has no extent; its mark has a fixed size.
        if (s.is_text()) {
            db::Text t;
            s.text(t);
            const db::DPoint p = m(db::DPoint(t.position().x(), t.position().y()));
            const long x = std::lround(p.x()), y = std::lround(p.y());
            for (long k = -2; k <= 2; ++k) {
                planes_.framePixel(x + k, y);
                planes_.framePixel(x, y + k);
            }
            return;
        }
        const db::DBox dev = toD(s.bbox()).transformed(m);
        if (dev.empty()) return;
        if (dev.width() < 1 && dev.height() < 1) {
            planes_.pixel(std::lround((dev.left() + dev.right()) / 2), std::lround((dev.bottom() + dev.top()) / 2));
            return;
        }
        // Under multiples of 90 degrees a box stays a box and needs no edge list. A turned one
        // goes on to the polygon code.
        if (s.is_box() && m.is_ortho()) {
            const long x0 = std::lround(dev.left()), x1 = std::lround(dev.right());
            const long y0 = std::lround(dev.bottom()), y1 = std::lround(dev.top());
            planes_.fillRect(x0, y0, x1, y1);
            planes_.frameRect(x0, y0, x1, y1);
            return;
        }
        if (s.is_path()) {
            db::Path p;
            s.path(p);
            // Without width there is no area to fill, so the centre line is drawn segment by
            // segment.
            if (p.width() == 0) {
                const std::vector<db::Point> pts = p.real_points();
                if (pts.size() == 1) {
                    const db::DPoint d = m(db::DPoint(pts[0].x(), pts[0].y()));
                    planes_.framePixel(std::lround(d.x()), std::lround(d.y()));
                }
                for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
                    const db::DPoint a = m(db::DPoint(pts[i].x(), pts[i].y()));
                    const db::DPoint b = m(db::DPoint(pts[i + 1].x(), pts[i + 1].y()));
                    planes_.line(a.x(), a.y(), b.x(), b.y());
                }
                return;
            }
            drawPolygon(p.polygon(), m);
            return;
        }
        db::Polygon poly;
        // Takes what is left, such as polygons and turned boxes; when polygon() returns false
        // nothing is drawn.
        if (s.polygon(poly)) drawPolygon(poly, m);
    }

    void drawPolygon(const db::Polygon& poly, const db::DCplxTrans& m) {
        // contours_ is a member so that its memory is reused from shape to shape. Corners are
        // rounded once, and fill and outline share them. Holes are contours too, which the
        // even-odd fill leaves open.
        contours_.resize(poly.contours());
        for (std::size_t c = 0; c < poly.contours(); ++c) {
            const db::PolygonContour& contour = poly.contour(c);
            auto& out = contours_[c];
            out.clear();
            for (std::size_t i = 0; i < contour.size(); ++i) {
                const db::DPoint d = m(db::DPoint(contour[i].x(), contour[i].y()));
                out.emplace_back(clampCoord(d.x()), clampCoord(d.y()));
            }
        }
        planes_.fillPolygon(contours_);
        for (const auto& out : contours_) {
            for (std::size_t i = 0; i < out.size(); ++i) {
                const auto& a = out[i];
                const auto& b = out[(i + 1) % out.size()];
                planes_.line(double(a.first), double(a.second), double(b.first), double(b.second));
            }
        }
    }

    // Device coordinates far outside the picture only need to stay outside.
    static long clampCoord(double v) {
        // Keeps lround and later differences within a 32-bit long: the largest difference is 2e9,
        // below 2147483647.
        const double lim = 1e9;
        return std::lround(std::max(-lim, std::min(lim, v)));
    }

    // ---- frames of cells not entered

    void drawFrames(const RenderCellView& cv) {
        const db::Layout& layout = *cv.layout;
        {
            // The lock covers the use of the cached cell order alone. visitFrames works from
            // below_, hiddenBelow_ and the layout's own cell boxes.
            std::lock_guard<std::mutex> lock(cache_.mutex());
            const LayoutBoxCache::Entry& e = cache_.entry(&layout);
            // Levels below each cell and whether a hidden cell lies below:
            // subtrees without either hold no frame and are skipped.
            below_.assign(layout.cells(), 0);
            hiddenBelow_.assign(layout.cells(), 0);
            // Children come first, so their values are ready when a parent reads them. If top
            // places A and A places B, below_ is 0 for B, 1 for A and 2 for top.
            for (db::cell_index_type c : e.bottomUp) {
                for (db::InstanceIterator it = layout.cell(c).begin(); !it.at_end(); ++it) {
                    const db::cell_index_type child = it->cell_index();
                    if (!layout.is_valid_cell_index(child)) continue;
                    below_[c] = std::max(below_[c], below_[child] + 1);
                    if (hiddenBelow_[child] || cv.hidden.count(child)) hiddenBelow_[c] = 1;
                }
            }
        }
        onPath_.assign(layout.cells(), false);
        const db::DCplxTrans m = topTrans(cv);
        if (stops(cv, cv.cell, 0)) {
            frameBox(layout.cell(cv.cell).bbox(), m);
            return;
        }
        visitFrames(cv, layout.cell(cv.cell), m, 0);
    }

    void visitFrames(const RenderCellView& cv, const db::Cell& cell, const db::DCplxTrans& m, int depth) {
        const db::Layout& layout = *cv.layout;
        const db::Box region = localRegion(m);
        onPath_[cell.cell_index()] = true;
        for (db::InstanceIterator it = cell.begin(); !it.at_end(); ++it) {
            const db::CellInstArray& arr = it->cell_inst();
            const db::cell_index_type child = arr.cell_index();
            if (!layout.is_valid_cell_index(child) || onPath_[child]) continue;
            const bool stopHere = stops(cv, child, depth + 1);
            // Skips a subtree that holds no frame. With a limit of 3, a child at depth 1 with one
            // level below reaches depth 2 and is skipped; with two levels below it reaches 3 and
            // is entered.
            if (!stopHere && !hiddenBelow_[child] && depth + 1 + below_[child] < job_.maxHierLevels) continue;
            // The full cell box, not a layer's box, as a frame stands for the cell's whole
            // content.
            const db::Box& childBox = layout.cell(child).bbox();
            if (childBox.empty()) continue;
            const db::DBox firstDevice = toD(childBox.transformed(arr.complex_trans())).transformed(m);
            forMembers(arr, childBox, region, [&](const db::ICplxTrans& t, const db::DVector& off) {
                poll();
                const db::DBox dev = firstDevice.moved(m.apply_linear(off));
                if (!dev.touches(imageBox_)) return;
                if (dev.width() < 1 && dev.height() < 1) {
                    // A stopped cell this small still leaves a dot; one that would be entered is
                    // dropped together with the frames below it.
                    if (stopHere) {
                        planes_.pixel(std::lround((dev.left() + dev.right()) / 2),
                                      std::lround((dev.bottom() + dev.top()) / 2));
                    }
                    return;
                }
                const db::DCplxTrans mc = m * db::DCplxTrans(t);
                if (stopHere) {
                    frameBox(childBox, mc);
                } else {
                    visitFrames(cv, layout.cell(child), mc, depth + 1);
                }
            });
        }
        onPath_[cell.cell_index()] = false;
    }

    void frameBox(const db::Box& box, const db::DCplxTrans& m) {
        if (box.empty()) return;
        // The corners are transformed one by one, so the frame of a turned cell is drawn slanted
        // instead of as the box around it.
        const db::DPoint c[4] = {m(db::DPoint(box.left(), box.bottom())), m(db::DPoint(box.right(), box.bottom())),
                                 m(db::DPoint(box.right(), box.top())), m(db::DPoint(box.left(), box.top()))};
        db::DBox dev;
        for (const auto& p : c) dev += p;
        if (dev.width() < 1 && dev.height() < 1) {
            planes_.pixel(std::lround((dev.left() + dev.right()) / 2), std::lround((dev.bottom() + dev.top()) / 2));
            return;
        }
        for (int k = 0; k < 4; ++k) {
            const db::DPoint a(clampCoord(c[k].x()), clampCoord(c[k].y()));
            const db::DPoint b(clampCoord(c[(k + 1) % 4].x()), clampCoord(c[(k + 1) % 4].y()));
            planes_.line(a.x(), a.y(), b.x(), b.y());
        }
    }

    const RenderJob& job_;
    QImage& image_;
    const std::atomic<bool>& cancel_;
    LayoutBoxCache& cache_;
    Planes planes_;
    db::DCplxTrans toImage_;
    db::DBox imageBox_;
    unsigned ticks_ = 0;
    // Points into the cache or at a local vector of drawNode, so it must not be used once drawNode
    // has returned.
    const std::vector<db::Box>* nodeBoxes_ = nullptr;
    std::vector<bool> onPath_;
    std::vector<int> below_;
    std::vector<char> hiddenBelow_;
    std::vector<std::vector<std::pair<long, long>>> contours_;
};

}  // namespace

// Does not lock: the caller holds mutex(), as drawNode and drawFrames do. The key is the layout's
// address, so a layout changed in place keeps its old entry until clear().
LayoutBoxCache::Entry& LayoutBoxCache::entry(const db::Layout* layout) {
    auto [it, fresh] = entries_.try_emplace(layout);
    Entry& e = it->second;
    if (fresh) {
        // Children before parents; a cell met again on its own path (a
        // recursive hierarchy) is not waited for.
        enum : std::uint8_t { Todo, Busy, Done };
        std::vector<std::uint8_t> state(layout->cells(), Todo);
        struct Frame {
            db::cell_index_type cell;
            std::size_t next;
        };
        // An explicit stack, so that a deep hierarchy does not use up the thread's call stack.
        std::vector<Frame> stack;
        for (db::cell_index_type root = 0; root < layout->cells(); ++root) {
            if (state[root] != Todo) continue;
            state[root] = Busy;
            stack.push_back({root, 0});
            while (!stack.empty()) {
                Frame& f = stack.back();
                const db::Instances& inst = layout->cell(f.cell).instances();
                if (f.next < inst.size()) {
                    // next is advanced before the push below, which may move the stack's memory
                    // and leave f dangling; continue then fetches the top anew.
                    const db::cell_index_type child = inst[f.next++].cell_index();
                    if (child < layout->cells() && state[child] == Todo) {
                        state[child] = Busy;
                        stack.push_back({child, 0});
                    }
                    continue;
                }
                state[f.cell] = Done;
                // Reached once the cell's instances are used up. If 0 places 1 and 1 places 2, the
                // order is 2, 1, 0.
                e.bottomUp.push_back(f.cell);
                stack.pop_back();
            }
        }
    }
    return e;
}

// Needs the mutex held, like entry(). A cell's box joins its own shapes on the layer with its
// children's boxes, placed by their arrays.
const std::vector<db::Box>& LayoutBoxCache::layerBoxes(const db::Layout* layout, unsigned layer) {
    Entry& e = entry(layout);
    auto [it, fresh] = e.layerBoxes.try_emplace(layer);
    if (fresh) {
        std::vector<db::Box>& boxes = it->second;
        // Boxes start empty, so in a recursive hierarchy a child that is not worked out yet counts
        // as empty.
        boxes.assign(layout->cells(), db::Box());
        for (db::cell_index_type c : e.bottomUp) {
            const db::Cell& cell = layout->cell(c);
            db::Box b = cell.shapes(layer).bbox();
            for (std::size_t i = 0; i < cell.instances().size(); ++i) {
                const db::CellInstArray& arr = cell.instances()[i];
                if (arr.cell_index() < boxes.size()) b += arr.bbox(boxes[arr.cell_index()]);
            }
            boxes[c] = b;
        }
    }
    return it->second;
}

// Takes the mutex itself, so it must not be called by a thread that already holds it.
void LayoutBoxCache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

bool render(const RenderJob& job, QImage& image, const std::atomic<bool>& cancel, LayoutBoxCache& cache) {
    if (job.width <= 0 || job.height <= 0) return !cancel.load();
    // A picture of the right size and format is drawn into again; Painter::run fills it with the
    // background first.
    if (image.width() != job.width || image.height() != job.height || image.format() != QImage::Format_RGB32) {
        image = QImage(job.width, job.height, QImage::Format_RGB32);
    }
    try {
        Painter painter(job, image, cancel, cache);
        painter.run();
    } catch (const Cancelled&) {
        return false;
    }
    // poll() looks at the flag now and then, so a cancel after its last look is caught here.
    return !cancel.load();
}

}  // namespace lay::detail
