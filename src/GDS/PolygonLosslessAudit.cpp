#include "GDS/PolygonLosslessAudit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>

#include "GDS/GdsLibraryHelpers.h"
#include "GDS/NativeCoordinate.h"
#include "platform/klayout/Exception.h"
#include "platform/clipper/Clipper64.h"
#include "platform/klayout/Region.h"

using tv::gdsii::Polygon;
using tv::gdsii::Vec2;

namespace {

constexpr const char* kReasonEmpty = "为空";
constexpr const char* kReasonSpike = "含有无法无损清理的折返边或退化轮廓";
constexpr const char* kReasonRepeated = "含有无法保持面积和孔洞结构的重复顶点轮廓";
constexpr const char* kReasonNotSimple = "存在无法保持面积和孔洞结构的自交、重合边或退化轮廓";

// Above this many vertices the pairwise edge test gives way to the sweep.
constexpr std::size_t kPairwiseLimit = 256;
// Up to this many vertices repeated points are found by comparing pairs.
constexpr std::size_t kSmallContour = 16;
// Units of work (an edge pair tested, a vertex visited) between two polls of
// the cancel query: some tens of microseconds.
constexpr std::size_t kWorkPerPoll = 4096;

// The cancel query of one audit, asked each time kWorkPerPoll units of work
// have gathered (so never within the audit of a small polygon); once it
// answered true it stays cancelled and is not asked again. A step the clipping
// engine does counts as many units as the contour has vertices.
class CancelPoll {
public:
    explicit CancelPoll(const AuditCancelPoll* query = nullptr) : query_(query) {}
    bool now() {
        work_ = 0;
        if (!cancelled_ && query_ != nullptr && *query_) cancelled_ = (*query_)();
        return cancelled_;
    }
    bool tick(std::size_t units = 1) {
        work_ += units;
        return work_ >= kWorkPerPoll ? now() : cancelled_;
    }
    bool cancelled() const { return cancelled_; }

private:
    const AuditCancelPoll* query_;
    std::size_t work_ = 0;
    bool cancelled_ = false;
};

db::PolygonContour normalisedContour(const std::vector<db::Point>& points) {
    db::PolygonContour contour;
    contour.assign(points.begin(), points.end(), false, false, true, false);
    return contour;
}

db::Region mergedRegionOf(const std::vector<db::Point>& points) {
    db::SimplePolygon polygon;
    polygon.assign_hull(points.begin(), points.end(), false, false);
    db::Region region(polygon);
    region.merge();
    return region;
}

// Twice the area of the contour's non-zero fill, from a flat union. The flat
// solution skips the strictly simple tree, whose ring splitting tests every
// new ring against every other and grows quadratically and worse with the
// loops of a self-intersecting contour. The area of a region does not depend
// on how its rings are drawn, so this is the merged region's area exactly.
// False when the engine fails.
bool unionArea2(const std::vector<db::Point>& points, db::area_type& area2) {
    tv::clipper::Path64 path;
    path.reserve(points.size());
    for (const db::Point& p : points) path.push_back({p.x(), p.y()});
    Clipper64 clipper;
    clipper.PreserveCollinear(false);
    clipper.AddSubject({path});
    tv::clipper::Paths64 solution;
    if (!clipper.Execute(ClipType::Union, FillRule::NonZero, solution)) return false;
    area2 = 0;
    for (const tv::clipper::Path64& ring : solution) {
        const std::size_t n = ring.size();
        for (std::size_t i = 0; i < n; ++i) {
            const tv::clipper::Point64& a = ring[i];
            const tv::clipper::Point64& b = ring[(i + 1) % n];
            area2 += static_cast<db::area_type>(a.x) * b.y - static_cast<db::area_type>(b.x) * a.y;
        }
    }
    return true;
}

struct PointHash {
    std::size_t operator()(const db::Point& p) const {
        const std::uint64_t key = (std::uint64_t(std::uint32_t(p.x())) << 32) | std::uint32_t(p.y());
        return std::hash<std::uint64_t>()(key * 0x9e3779b97f4a7c15ull);
    }
};

// Sign of (b - a) x (c - a), exact.
int orientation(const db::Point& a, const db::Point& b, const db::Point& c) {
    const db::area_type cross = db::cross_product(a, b, c);
    return cross > 0 ? 1 : (cross < 0 ? -1 : 0);
}

// p within half a unit of the line through a and b, and projecting between them.
bool pointOnEdge(const db::Point& p, const db::Point& a, const db::Point& b) {
    if (a == b) return p == a;
    const db::area_type along = db::dot_product(a, b, p);
    const db::area_type length2 = db::dot_product(a, b, b);
    if (along < 0 || along > length2) return false;
    const long double distance = std::fabs(static_cast<long double>(db::cross_product(a, b, p))) /
                                 std::sqrt(static_cast<long double>(length2));
    return std::llround(distance) == 0;
}

struct SweepEdge {
    std::size_t index;
    db::Point a, b;
    db::Coord minX, maxX, minY, maxY;
};

bool axisParallel(const SweepEdge& e) { return e.a.x() == e.b.x() || e.a.y() == e.b.y(); }

bool edgesTouch(const SweepEdge& e, const SweepEdge& f) {
    if (e.a == e.b) return pointOnEdge(e.a, f.a, f.b);
    if (f.a == f.b) return pointOnEdge(f.a, e.a, e.b);
    // The sweep only pairs edges whose boxes overlap; two axis-parallel ones
    // then meet.
    if (axisParallel(e) && axisParallel(f)) return true;
    const bool eApart = orientation(f.a, f.b, e.a) * orientation(f.a, f.b, e.b) > 0;
    const bool fApart = orientation(e.a, e.b, f.a) * orientation(e.a, e.b, f.b) > 0;
    return !eApart && !fApart;
}

// False also when cancelled; the caller asks `poll` which.
bool isSimpleSweep(const std::vector<db::Point>& native, CancelPoll& poll) {
    const std::size_t n = native.size();
    std::vector<SweepEdge> edges;
    edges.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const db::Point& a = native[i];
        const db::Point& b = native[(i + 1) % n];
        edges.push_back({i, a, b, std::min(a.x(), b.x()), std::max(a.x(), b.x()), std::min(a.y(), b.y()),
                         std::max(a.y(), b.y())});
    }
    std::sort(edges.begin(), edges.end(), [](const SweepEdge& e, const SweepEdge& f) {
        return e.minX != f.minX ? e.minX < f.minX : e.index < f.index;
    });
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const SweepEdge& e = edges[i];
        if (poll.tick()) return false;
        for (std::size_t j = i + 1; j < edges.size() && edges[j].minX <= e.maxX; ++j) {
            if (poll.tick()) return false;
            const SweepEdge& f = edges[j];
            if (f.maxY < e.minY || e.maxY < f.minY) continue;
            const std::size_t lo = std::min(e.index, f.index), hi = std::max(e.index, f.index);
            if (hi == lo + 1 || (lo == 0 && hi == n - 1)) continue;
            if (edgesTouch(e, f)) return false;
        }
    }
    return true;
}

double orient(const Vec2& a, const Vec2& b, const Vec2& c) {
    return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

bool withinExtent(const Vec2& a, const Vec2& b, const Vec2& p) {
    return std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= p.y &&
           p.y <= std::max(a.y, b.y);
}

bool isSimplePairwise(const tv::gdsii::PointArray& p, CancelPoll& poll) {
    const std::size_t n = p.size();
    for (std::size_t j = 1; j < n; ++j) {
        if (poll.tick(n - j)) return false;
        const Vec2& a = p[j - 1];
        const Vec2& b = p[j];
        for (std::size_t k = j; k < n; ++k) {
            const std::size_t k1 = (k + 1) % n;
            if (k == j - 1 || k == j || k1 == j - 1 || k1 == j) continue;  // shared vertex
            const Vec2& c = p[k];
            const Vec2& d = p[k1];
            const double o1 = orient(a, b, c), o2 = orient(a, b, d), o3 = orient(c, d, a), o4 = orient(c, d, b);
            if (o1 != 0 && o2 != 0 && o3 != 0 && o4 != 0 && (o1 > 0) != (o2 > 0) && (o3 > 0) != (o4 > 0)) return false;
            if ((o1 == 0 && withinExtent(a, b, c)) || (o2 == 0 && withinExtent(a, b, d)) ||
                (o3 == 0 && withinExtent(c, d, a)) || (o4 == 0 && withinExtent(c, d, b))) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

NativeLayoutResult formatPolygonFailure(const std::string& cellName, std::size_t polygonIndex, const Polygon* polygon,
                                        const std::string& reason) {
    const std::uint32_t layer = polygon != nullptr ? tv::gdsii::tagLayer(polygon->tag) : 0;
    const std::uint32_t datatype = polygon != nullptr ? tv::gdsii::tagDatatype(polygon->tag) : 0;
    const std::size_t vertices = polygon != nullptr ? polygon->point_array.size() : 0;
    return NativeLayoutResult::failure(
        kNativePolygonNotLossless, "GDS 导入失败：Cell「" + cellName + "」的第 " + std::to_string(polygonIndex + 1) +
                                       " 个多边形（图层 " + std::to_string(layer) + "，数据类型 " +
                                       std::to_string(datatype) + "，顶点数 " + std::to_string(vertices) + "）" +
                                       reason + "。未跳过任何图形，请修复源文件后重新导入。");
}

bool toNativePoints(const Polygon& polygon, double databaseUnitMetres, std::vector<db::Point>& native,
                    NativeLayoutResult& failure) {
    native.clear();
    native.reserve(polygon.point_array.size());
    const NativeCoordinateConverter toNative(kGdsUserUnitMetres, databaseUnitMetres, 1.0);
    for (const Vec2& p : polygon.point_array) {
        const NativeCoordinate x = toNative(p.x);
        const NativeCoordinate y = toNative(p.y);
        if (x.status == kNativeCoordinateOverflow || y.status == kNativeCoordinateOverflow) {
            failure = NativeLayoutResult::failure(kNativeOverflow,
                                                  "GDS polygon coordinate overflows native database coordinates");
            return false;
        }
        if (x.status != kNativeCoordinateExact || y.status != kNativeCoordinateExact) {
            failure = NativeLayoutResult::failure(kNativeInexact,
                                                  "GDS polygon coordinate cannot round-trip through the native DBU");
            return false;
        }
        native.emplace_back(x.value, y.value);
    }
    return true;
}

namespace {

// False also when cancelled; the caller asks `poll` which.
bool cleanSpikes(Polygon& source, std::vector<db::Point>& native, CancelPoll& poll) {
    const std::size_t n = native.size();
    if (n < 3) return false;
    // A vertex repeating a neighbour, or a spike: both neighbours on one ray
    // from it (collinear, pointing the same way).
    const auto removable = [&native](std::size_t pred, std::size_t v, std::size_t succ) {
        const db::Point& p = native[pred];
        const db::Point& q = native[v];
        const db::Point& s = native[succ];
        if (q == p || q == s) return true;
        return db::cross_product(q, p, s) == 0 && db::dot_product(q, p, s) > 0;
    };
    bool any = false;
    for (std::size_t i = 0; i < n && !any; ++i) {
        if (poll.tick()) return false;
        any = removable((i + n - 1) % n, i, (i + 1) % n);
    }
    if (!any) return true;

    std::vector<std::size_t> prev(n), next(n);
    std::vector<char> removed(n, 0);
    std::deque<std::size_t> queue;
    for (std::size_t i = 0; i < n; ++i) {
        prev[i] = (i + n - 1) % n;
        next[i] = (i + 1) % n;
        queue.push_back(i);
    }
    std::size_t remaining = n;
    // Only the neighbours of a removed vertex can become removable.
    while (!queue.empty()) {
        const std::size_t v = queue.front();
        queue.pop_front();
        if (poll.tick()) return false;
        if (removed[v] || !removable(prev[v], v, next[v])) continue;
        if (remaining <= 3) return false;
        removed[v] = 1;
        --remaining;
        next[prev[v]] = next[v];
        prev[next[v]] = prev[v];
        queue.push_back(prev[v]);
        queue.push_back(next[v]);
    }

    std::vector<db::Point> kept;
    kept.reserve(remaining);
    for (std::size_t i = 0; i < n; ++i) {
        if (!removed[i]) kept.push_back(native[i]);
    }
    const db::PolygonContour before = normalisedContour(native);
    const db::PolygonContour after = normalisedContour(kept);
    if (before.area2() == 0 || before.area2() != after.area2()) return false;
    if (poll.tick(n)) return false;
    try {
        const db::Region beforeRegion = mergedRegionOf(native);
        const db::Region afterRegion = mergedRegionOf(kept);
        if (beforeRegion.count() != 1 || afterRegion.count() != 1) return false;
        if (beforeRegion.begin()->contours() != afterRegion.begin()->contours()) return false;
        if (!(beforeRegion ^ afterRegion).merged().empty()) return false;
    } catch (const tl::Exception&) {
        return false;  // a region that cannot be computed proves nothing
    }

    tv::gdsii::PointArray points;
    points.reserve(remaining);
    for (std::size_t i = 0; i < n; ++i) {
        if (!removed[i]) points.push_back(source.point_array[i]);
    }
    source.point_array = std::move(points);
    native = std::move(kept);
    return true;
}

// True also when cancelled; the caller asks `poll` which.
bool repeatedVertex(const std::vector<db::Point>& native, CancelPoll& poll) {
    const std::size_t n = native.size();
    // The same answer without a map for the small contours most layouts are
    // made of: the first earlier occurrence of each point decides.
    if (n <= kSmallContour) {
        for (std::size_t j = 1; j < n; ++j) {
            for (std::size_t k = 0; k < j; ++k) {
                if (native[k] != native[j]) continue;
                if (j != k + 1 && !(k == 0 && j == n - 1)) return true;
                break;
            }
        }
        return false;
    }
    std::unordered_map<db::Point, std::size_t, PointHash> first;
    first.max_load_factor(1.0f);
    first.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        if (poll.tick()) return true;
        const auto [it, inserted] = first.emplace(native[j], j);
        if (inserted) continue;
        const std::size_t k = it->second;
        if (j != k + 1 && !(k == 0 && j == n - 1)) return true;
    }
    return false;
}

// False also when cancelled; the caller asks `poll` which.
bool simpleContour(const Polygon& source, const std::vector<db::Point>& native, CancelPoll& poll) {
    const auto& points = source.point_array;
    const std::size_t n = points.size();
    if (n <= 2 || native.size() != n) return false;
    const double area = signedPolygonArea(source);
    if (!std::isfinite(area) || area == 0.0) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const Vec2& p = points[i];
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || p == points[(i + 1) % n]) return false;
    }
    if (poll.tick(n)) return false;
    return n <= kPairwiseLimit ? isSimplePairwise(points, poll) : isSimpleSweep(native, poll);
}

// False also when cancelled; the caller asks `poll` which. The clipping
// engine itself cannot be interrupted: the polls come between its steps.
bool convertToHoles(const std::vector<db::Point>& native, db::Polygon& out, CancelPoll& poll) {
    if (native.size() < 3) return false;
    const db::PolygonContour contour = normalisedContour(native);
    if (contour.area2() == 0 || poll.tick(native.size())) return false;
    // A merged region of another area fails below whatever its rings look
    // like; most self-intersecting contours end here, before the costly merge.
    db::area_type regionArea2 = 0;
    const bool unioned = unionArea2(native, regionArea2);
    if (poll.tick(native.size()) || (unioned && regionArea2 != static_cast<db::area_type>(contour.area2()))) return false;
    try {
        const db::Region region = mergedRegionOf(native);
        if (poll.tick(native.size()) || region.count() != 1) return false;
        const db::Polygon& merged = *region.begin();
        if (merged.holes() == 0) return false;
        db::area_type sum = 0;
        for (std::size_t c = 0; c < merged.contours(); ++c) sum += merged.contour(c).area2();
        if (sum != contour.area2()) return false;
        const db::Region result = db::Region(merged).merged();
        if (poll.tick(native.size()) || !(result ^ region).merged().empty() || poll.tick(native.size())) return false;
        out = merged;
        return true;
    } catch (const tl::Exception&) {
        return false;
    }
}

}  // namespace

bool cleanSpikesLosslessly(Polygon& source, std::vector<db::Point>& native) {
    CancelPoll never;
    return cleanSpikes(source, native, never);
}

bool hasRepeatedVertex(const std::vector<db::Point>& native) {
    CancelPoll never;
    return repeatedVertex(native, never);
}

bool isSimpleContour(const Polygon& source, const std::vector<db::Point>& native) {
    CancelPoll never;
    return simpleContour(source, native, never);
}

bool convertToHolesLosslessly(const std::vector<db::Point>& native, db::Polygon& out) {
    CancelPoll never;
    return convertToHoles(native, out, never);
}

bool auditPolygonLossless(const tv::gdsii::Library& library, const std::string& cellName, std::size_t polygonIndex,
                          Polygon* polygon, double databaseUnitMetres, ConvertedPolygons& converted,
                          NativeLayoutResult& failure, const AuditCancelPoll& cancelled) {
    if (polygon == nullptr) {
        failure = formatPolygonFailure(cellName, polygonIndex, nullptr, kReasonEmpty);
        return false;
    }
    if (!readGdsDoseProperty(library, *polygon).valid) {
        failure = NativeLayoutResult::failure(kNativeUnsupported, "GDS 导入失败：Cell「" + cellName + "」的第 " +
                                                                      std::to_string(polygonIndex + 1) +
                                                                      " 个多边形的剂量属性 15 无效。");
        return false;
    }

    // Repeats of the vertex before, and the closing vertex, go from the
    // library's own list.
    auto& points = polygon->point_array;
    points.unique();
    if (points.size() > 1 && points.back() == points.front()) points.pop_back();

    CancelPoll poll(&cancelled);
    const auto stop = [&failure] {
        failure = NativeLayoutResult::failure(kNativeCancelled, "GDS polygon audit cancelled");
        return false;
    };
    std::vector<db::Point> native;
    if (poll.tick(points.size())) return stop();
    if (!toNativePoints(*polygon, databaseUnitMetres, native, failure)) return false;
    if (poll.tick(points.size())) return stop();
    const bool clean = cleanSpikes(*polygon, native, poll);
    if (poll.cancelled()) return stop();
    if (!clean) {
        failure = formatPolygonFailure(cellName, polygonIndex, polygon, kReasonSpike);
        return false;
    }
    const bool repeated = repeatedVertex(native, poll);
    if (poll.cancelled()) return stop();
    const bool simple = !repeated && simpleContour(*polygon, native, poll);
    if (poll.cancelled()) return stop();
    if (!simple) {
        db::Polygon withHoles;
        const bool holes = convertToHoles(native, withHoles, poll);
        if (poll.cancelled()) return stop();
        if (!holes) {
            failure = formatPolygonFailure(cellName, polygonIndex, polygon, repeated ? kReasonRepeated : kReasonNotSimple);
            return false;
        }
        converted[polygon] = std::move(withHoles);
    }
    return true;
}
