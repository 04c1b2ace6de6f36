#pragma once

// The in-memory measure of the comparison's areas: a dose's area rows of both
// sides, held in integer units, and the area the source rows cover and the
// result rows do not (missing), and the reverse (added).
//
// Whole-pm rows are held in units of half a pm. A dose with coordinates that
// have a fraction is brought to the finest power-of-two grid its extent
// allows (within 2^60 units): a stored coordinate off that grid is the only
// thing the measure rounds, by at most half a unit. Everything else is exact:
// a dose of rows at 0, 45 and 90 degrees only is united by the integer
// clipper, whose crossings are whole points there; a dose with any other
// row is measured by the exact sweep (CutComparisonSweep.h). Nothing is
// taken for rounding: identical rows measure 0, and a row's figure never
// depends on which other rows it is measured with.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "cutting/CutComparison.h"
#include "geoformat/SpatialiteBlob.h"
#include "platform/clipper/Paths64.h"

namespace cutcompare {

using Int128 = __int128;
using Vertex = BlobCoordinate;
using Ring = BlobPath;

// Coordinates beyond this many pm (about 1000 m) are measured by SpatiaLite
// instead; inside it every product of the exact arithmetic fits 128 bits.
inline constexpr double kExactCoordinateLimit = 1125899906842624.0;  // 2^50
// Whole-pm coordinates reach the integer clipper doubled, so that the crossing
// of two 45-degree edges of whole-pm vertices is a whole point too.
inline constexpr std::int64_t kScale = 2;

// A cancel function that throws must not unwind through SQLite's frames: the
// throw counts as a cancel request.
bool cancelRequested(const CutComparisonCancel& cancel) noexcept;
// SQLite's interrupt text, as a cancel inside a statement gives it.
[[noreturn]] void throwInterrupted();

// Whole pm within the exact range.
bool exactRings(const std::vector<Ring>& rings);
// Within the exact range, whole or not.
bool inRangeRings(const std::vector<Ring>& rings);

// Finely scaled coordinates reach 2^60, where a partial sum may pass the
// 128-bit range though the ring's area never does: the sum wraps unsigned.
template <typename Ring>
Int128 doubledArea(const Ring& path) {
    using UInt128 = unsigned __int128;
    UInt128 sum = 0;
    const std::size_t n = path.size();
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
        sum += UInt128(Int128(path[j].x) * path[i].y) - UInt128(Int128(path[i].x) * path[j].y);
    }
    return static_cast<Int128>(sum);
}

Int128 doubledArea(const Paths64& paths);

// Edges along the axes or at 45 degrees meet a line at a whole coordinate in
// whole points, and two of them of even coordinates cross in whole points.
template <typename Rings>
bool alongGrid(const Rings& rings) {
    for (const auto& ring : rings) {
        for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
            const std::int64_t dx = ring[i].x - ring[j].x, dy = ring[i].y - ring[j].y;
            if (dx != 0 && dy != 0 && dx != dy && dx != -dy) return false;
        }
    }
    return true;
}

using RingSpan = std::span<Point64>;
using RingList = std::span<RingSpan>;

// The rings of a dose's area rows, for as long as the dose is measured. A
// layer's rows are millions of small rings: held one allocation each, they
// left the heap so scattered that every allocation of the clipper's cost
// several times its work. Here they take a few large blocks, and the parts
// a division replaces stay behind until the dose is done.
class RingStore {
public:
    RingSpan points(std::size_t count) { return take(points_, count); }
    RingList rings(std::size_t count) { return take(rings_, count); }

    RingList copy(const Paths64& paths) {
        const RingList out = rings(paths.size());
        for (std::size_t r = 0; r < paths.size(); ++r) {
            out[r] = points(paths[r].size());
            std::copy(paths[r].begin(), paths[r].end(), out[r].begin());
        }
        return out;
    }

private:
    template <typename T>
    struct Pool {
        std::vector<std::unique_ptr<T[]>> blocks;
        T* next = nullptr;
        std::size_t left = 0;
    };
    static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

    template <typename T>
    static std::span<T> take(Pool<T>& pool, std::size_t count) {
        if (count == 0) return {};
        if (count > pool.left) {
            const std::size_t size = std::max(count, kBlockBytes / sizeof(T));
            pool.blocks.push_back(std::make_unique_for_overwrite<T[]>(size));
            pool.next = pool.blocks.back().get();
            pool.left = size;
        }
        const std::span<T> out(pool.next, count);
        pool.next += count;
        pool.left -= count;
        return out;
    }

    Pool<Point64> points_;
    Pool<RingSpan> rings_;
};

Paths64 toPaths(RingList rings);

// One area row of one side: its rings scaled, shells counter-clockwise and
// holes clockwise, so that the non-zero rule unites rows.
struct AreaItem {
    RingList rings;
    std::int64_t minX = 0, minY = 0, maxX = 0, maxY = 0;
    bool source = false;
    bool rectangle = false;  // its one ring is its axis-parallel bounding box

    std::int64_t low(int axis) const { return axis == 0 ? minX : minY; }
    std::int64_t high(int axis) const { return axis == 0 ? maxX : maxY; }
};

// A dose's area rows in blocks of many: a row at a time, in nodes of a few
// rows each, the allocations cost more than reading the rows, and one array
// would be moved whole, out of the cancel function's reach, each time it
// outgrew its room.
class AreaItems {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    AreaItem& operator[](std::size_t i) { return blocks_[i >> kBlockBits][i & (kBlock - 1)]; }
    const AreaItem& operator[](std::size_t i) const { return blocks_[i >> kBlockBits][i & (kBlock - 1)]; }
    AreaItem& back() { return (*this)[size_ - 1]; }
    void push_back(const AreaItem& item) {
        if ((size_ & (kBlock - 1)) == 0) blocks_.push_back(std::make_unique<AreaItem[]>(kBlock));
        blocks_.back()[size_ & (kBlock - 1)] = item;
        ++size_;
    }

private:
    static constexpr int kBlockBits = 13;
    static constexpr std::size_t kBlock = std::size_t{1} << kBlockBits;
    std::vector<std::unique_ptr<AreaItem[]>> blocks_;
    std::size_t size_ = 0;
};

void setBounds(AreaItem& item);

// The row's rings at kScale, shells counter-clockwise and holes clockwise;
// the coordinates must be whole pm.
AreaItem areaItem(const std::vector<std::vector<Ring>>& polygons, bool source, RingStore& store);

// The work area in pm, its far edges included.
struct WorkArea {
    std::int64_t minX = 0, minY = 0, maxX = 0, maxY = 0;
};

// A source row crossing the work area's border at other angles, or an area
// row of coordinates with a fraction, as stored: it joins the dose's items
// once the dose's scale is known. A source row is measured only inside the
// work area.
struct PendingArea {
    std::vector<std::vector<Ring>> polygons;
    bool source = false;
};

struct DoseAreas {
    AreaItems areas;  // pm times kScale until the dose is measured
    RingStore store;  // the areas' rings
    std::vector<PendingArea> pendingAreas;
    // Some area row has edges at other angles or coordinates with a
    // fraction, or a pending row: the dose is measured by the exact sweep.
    bool swept = false;
};

// The work the measure of the dose reports through advanced, in all.
std::size_t areaWork(const DoseAreas& dose);

// Missing and added area of the dose in pm²; advanced is called with the
// work done since its last call, after every group of rows measured. The
// dose's rows are left in any state.
void measureAreas(DoseAreas& dose, const std::optional<WorkArea>& box, const CutComparisonCancel& cancel,
                  const std::function<void(std::size_t)>& advanced, double& missing, double& added);

}  // namespace cutcompare
