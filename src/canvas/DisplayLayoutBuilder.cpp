/*
 * Turns a display document into an in-memory KLayout layout and proves that the layout holds
 * exactly the document's shapes and instances. buildNmDisplayProjection rounds a flat document of
 * table or cut shapes to whole nanometres in a copy and hands that to buildLayoutFromDocument;
 * other documents go there directly. The build checks coordinates, cells and shape references,
 * inserts parts and instances, and then has verifyLayoutClosure reduce document and layout to
 * comparable keys. The spatial index is built after that proof. Failures come back as false with a
 * text in error, and the layout may then be partly filled.
 */
#include "canvas/DisplayLayoutBuilder.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <set>
#include <shared_mutex>
#include <tuple>
#include <unordered_set>

#include "canvas/DisplayIdentity.h"
#include "canvas/DisplayPreparationContext.h"
#include "cutgeometry/RingValidation.h"
#include "platform/klayout/Properties.h"

// Written on each part as its identity and read back by name, so a changed text here must change
// wherever the properties are looked up.
const char* const kDisplayIdProperty = "tv.standard.display-id";
const char* const kDisplayPartProperty = "tv.standard.display-part";

namespace {

// Held as 64-bit values so that 64-bit coordinates and widths are compared before they are
// narrowed.
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

void stage(const char* text) { setDisplayPreparationStage(QString::fromUtf8(text)); }

// Returns false so that a caller can set the message and leave in one statement.
bool fail(std::string& error, const std::string& message) {
    error = message;
    return false;
}

// Orders by x, then y. For points on one line, the smallest and largest in this order are the two
// ends of the segment, which projectPartToNm relies on.
bool pointLessPm(const ShapePoint& a, const ShapePoint& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; }

// Half away from zero onto whole nanometres; false when the nanometre value
// leaves the 32-bit range.
bool roundToWholeNm(std::int64_t v, std::int64_t& out) {
    // Division truncates towards zero and the remainder takes the sign of v: 1500 gives 1 and 500,
    // so 2000; -1500 gives -1 and -500, so -2000; -1499 gives -1000.
    std::int64_t q = v / 1000;
    const std::int64_t r = v % 1000;
    if (r >= 500) q += 1;
    if (r <= -500) q -= 1;
    // Tested after rounding, since rounding itself can cross the limit: 2147483647499 pm still
    // fits, 2147483647500 pm becomes 2147483648 nm and is refused. out is left alone on refusal.
    if (q < kInt32Min || q > kInt32Max) return false;
    out = q * 1000;
    return true;
}

bool roundPointsToNm(std::vector<ShapePoint>& points) {
    for (ShapePoint& p : points) {
        // v is passed by value, so a coordinate can be its own output. On failure the points
        // before this one stay rounded, so the vector must then be discarded.
        if (!roundToWholeNm(p.x, p.x) || !roundToWholeNm(p.y, p.y)) return false;
    }
    return true;
}

// Consecutive duplicates and a closing point removed; true when points were
// merged (beyond a closing point the source itself repeated).
bool dropRepeatedPoints(std::vector<ShapePoint>& points, const std::vector<ShapePoint>& source) {
    std::vector<ShapePoint> kept;
    kept.reserve(points.size());
    for (const ShapePoint& p : points) {
        if (kept.empty() || !(kept.back() == p)) kept.push_back(p);
    }
    // One removal is enough: neighbours already differ, so the new last point cannot equal the
    // first as well.
    if (kept.size() >= 2 && kept.back() == kept.front()) kept.pop_back();
    points = std::move(kept);
    // A square listed as five points with its closing point keeps four, and 4 + 1 < 5 is false:
    // nothing merged. An open square whose last corner rounds onto its first keeps three, and 3 <
    // 4 reports a merge.
    const bool sourceClosed = source.size() >= 2 && source.back() == source.front();
    return points.size() + (sourceClosed ? 1 : 0) < source.size();
}

// A polygon part without holes whose outline is an axis-parallel box of some
// width and height, open or closed: always a valid polygon. Most rows of a
// table and of a cut are such boxes, and the general check sorts and
// compares every edge with every other.
bool isPlainBox(const DisplayGeometryPart& part) {
    // A false answer does not mean invalid, just that the general check has to decide.
    if (part.kind != PartPolygon || !part.closed || !part.holes.empty()) return false;
    const std::vector<ShapePoint>& p = part.outline;
    if (p.size() != 4 && !(p.size() == 5 && p[4] == p[0])) return false;
    // Four points are enough to test, because a fifth was required to equal the first.
    for (std::size_t i = 0; i < 4; ++i) {
        if (p[i].x < -kRingCoordinateLimit || p[i].x > kRingCoordinateLimit || p[i].y < -kRingCoordinateLimit ||
            p[i].y > kRingCoordinateLimit) {
            return false;
        }
    }
    // Opposite corners must differ in both x and y, which rules out boxes without width or height.
    // The two patterns below then fix the other corners, for either direction of travel.
    if (p[0].x == p[2].x || p[0].y == p[2].y) return false;
    const bool verticalFirst = p[0].x == p[1].x && p[1].y == p[2].y && p[2].x == p[3].x && p[3].y == p[0].y;
    const bool horizontalFirst = p[0].y == p[1].y && p[1].x == p[2].x && p[2].y == p[3].y && p[3].x == p[0].x;
    return verticalFirst || horizontalFirst;
}

bool validPolygonPart(const DisplayGeometryPart& part) { return isPlainBox(part) || isValidPolygonWithHoles(part); }

// (p - a) x (b - a) == 0, exactly (nanometre values fit 33 bits).
bool collinear(const ShapePoint& a, const ShapePoint& b, const ShapePoint& p) {
    // Both inputs must already be whole nanometres, or the division would drop a remainder. A
    // product of two 33-bit differences can need 66 bits, hence the 128-bit type. If a equals b,
    // both sides are 0 and the answer is true for whatever p is.
    const __int128 lhs = static_cast<__int128>((p.x - a.x) / 1000) * ((b.y - a.y) / 1000);
    const __int128 rhs = static_cast<__int128>((p.y - a.y) / 1000) * ((b.x - a.x) / 1000);
    return lhs == rhs;
}

// On false, out holds the points converted so far and must not be used.
bool convertPoints(const std::vector<ShapePoint>& points, std::int64_t dbuPm, std::vector<db::Point>& out) {
    out.clear();
    out.reserve(points.size());
    for (const ShapePoint& p : points) {
        std::int32_t x = 0;
        std::int32_t y = 0;
        if (!pmToDbu(p.x, dbuPm, x) || !pmToDbu(p.y, dbuPm, y)) return false;
        out.emplace_back(x, y);
    }
    if (out.size() >= 2 && out.back() == out.front()) out.pop_back();
    return true;
}

// How a refusal names a shape: its database row id, as the messages always
// did, or, for a shape that has no database row yet (the preview of a file
// being imported), what locates it: the prepared table and row, the layer,
// the kind, the entity handle an EBW file gave it and where it lies.
std::string shapeReference(const DisplayShapeId& shape, const DisplayGeometryPart& part) {
    // A negative row id marks a shape without a database row; it is still printed, followed by the
    // locating details in brackets.
    if (shape.dbRowId >= 0) return std::to_string(shape.dbRowId);
    std::string text = std::to_string(shape.dbRowId) + "（";
    if (!shape.binding.tableName.empty()) {
        text += "表 " + shape.binding.tableName;
        // The row number comes from the first occurrence, so a shape without occurrences is named
        // by its table alone.
        if (!shape.occurrences.empty()) text += " 第 " + std::to_string(shape.occurrences.front().sourceShapeOrdinal) + " 行";
        text += "，";
    }
    text += "图层 " + std::to_string(shape.layer) + "，";
    text += part.kind == PartPoint ? "点" : part.kind == PartLine ? "线" : part.kind == PartPolygon ? "多边形" : "未知类型";
    if (shape.orgID >= 0) text += "，源实体 Handle " + std::to_string(shape.orgID);
    if (!shape.hasEmptyBox()) {
        text += "，位于 (" + std::to_string(shape.minX) + ", " + std::to_string(shape.minY) + ") pm";
    }
    return text + "）";
}

}  // namespace

// Both ends, -2^63 and 2^63, are excluded, and infinities and NaN fail as well. It guards llround,
// whose result is unspecified for a value outside the 64-bit range.
bool strictlyWithinInt64(long double v) {
    return std::isfinite(v) && v > -9.223372036854775808e18L && v < 9.223372036854775808e18L;
}

bool exactDisplacementDbu(double pm, std::int64_t pmPerDbu, std::int32_t& out) {
    if (!strictlyWithinInt64(pm)) return false;
    const long long n = std::llround(pm);
    // Allows for floating-point noise of a millionth of a picometre: 5000.0000004 counts as 5000,
    // while 5000.5 is refused rather than rounded.
    if (!(std::fabs(pm - static_cast<double>(n)) <= 1e-6)) return false;
    return pmToDbu(n, pmPerDbu, out);
}

// The order has no meaning of its own. It has to tell apart any two keys that differ, so that
// equal multisets sort into equal lists; a field added to the key for comparison belongs here too.
bool closureKeyLess(const ClosureShapeKey& a, const ClosureShapeKey& b) {
    if (a.layer != b.layer) return a.layer < b.layer;
    if (a.datatype != b.datatype) return a.datatype < b.datatype;
    if (a.kind != b.kind) return a.kind < b.kind;
    if (a.width != b.width) return a.width < b.width;
    if (a.points != b.points) return dbuRingLess(a.points, b.points);
    // Compares the hole lists position by position, which works because both key builders sort the
    // holes first.
    return std::lexicographical_compare(a.holes.begin(), a.holes.end(), b.holes.begin(), b.holes.end(), dbuRingLess);
}

// An empty parts list means that the primary part is the whole geometry. The span points into the
// argument, which must outlive it.
std::span<const DisplayGeometryPart> displayParts(const DisplayShapeGeometry& geometry) {
    if (geometry.parts.empty()) return {&geometry.primaryPart, 1};
    return geometry.parts;
}

// Decides whether the nanometre projection applies: one cell, no instances, and every shape from a
// table or a cut; the two sources may be mixed. An empty document does not qualify.
bool isStandardDocument(const DisplayDocument& document) {
    if (document.shapeCount() == 0) return false;
    const std::vector<DisplayCell> cells = document.cells();
    if (cells.size() != 1 || !cells.front().instanceIds.empty()) return false;
    for (const auto& [id, shape] : document.shapeMap()) {
        if (shape.source != "db" && shape.source != "cut_result") return false;
    }
    return true;
}

// Unlike the standard test, this puts no limit on cells or instances. A single shape from another
// source is enough to answer false.
bool isEdbDocument(const DisplayDocument& document) {
    if (document.shapeCount() == 0) return false;
    for (const auto& [id, shape] : document.shapeMap()) {
        if (shape.source != "edb") return false;
    }
    return true;
}

// Returns 0 when out can be drawn, 1 when a rounded coordinate leaves the 32-bit nanometre range,
// and 2 when the polygon is invalid. out may change its kind to a line or point, and is of use
// only after 0.
int projectPartToNm(const DisplayGeometryPart& part, DisplayGeometryPart& out) {
    out = part;
    if (!roundPointsToNm(out.outline)) return 1;
    for (std::vector<ShapePoint>& hole : out.holes) {
        if (!roundPointsToNm(hole)) return 1;
    }
    // Answers true for an empty list without touching points[0].
    const auto allAtFirst = [](const std::vector<ShapePoint>& points) {
        return std::all_of(points.begin(), points.end(), [&](const ShapePoint& p) { return p == points[0]; });
    };
    // A line that rounding shrank to one point is shown as that point; a
    // zero-width line only when its picometre points differ (one that is a
    // point already is the source's own fault).
    if (part.kind == PartLine && !out.outline.empty() && allAtFirst(out.outline) &&
        (part.lineWidth > 0 || !allAtFirst(part.outline))) {
        // A zero-width line from (100, 0) to (300, 0) rounds to the origin twice and becomes one
        // point here. The stored line width no longer matters, as points are inserted and compared
        // with width 0.
        out.outline.resize(1);
        out.kind = PartPoint;
        return 0;
    }
    // Points and remaining lines need no ring check; their repeated points are kept as they are.
    if (part.kind != PartPolygon) return 0;

    // Must be taken before the next step removes points from out, otherwise a mere closing point
    // would look like a change made by rounding.
    const bool roundingKept = out.outline == part.outline && out.holes == part.holes;
    bool merged = dropRepeatedPoints(out.outline, part.outline);
    for (std::size_t i = 0; i < out.holes.size(); ++i) {
        // The call stands left of the || on purpose: the other way round, one merged ring would
        // stop the remaining holes from being cleaned.
        merged = dropRepeatedPoints(out.holes[i], part.holes[i]) || merged;
    }
    // Every row of a table passes here while its canvas opens: the source is
    // checked only where its answer matters. A part that rounding left as it
    // was and that lost no more than its closing points has the same rings
    // as its source once they are closed again, so one check answers both.
    const bool unchanged = roundingKept && !merged;
    const bool outValid = validPolygonPart(out);
    if (unchanged) return outValid ? 0 : 2;
    const bool sourceValid = validPolygonPart(part);
    // Merging points can make a faulty ring look valid, so a merged part is accepted only if its
    // source was valid too. Without a merge, a valid rounded result is enough.
    if (merged && !sourceValid) return 2;
    if (outValid) return 0;
    // Past this line the source is valid and rounding alone spoiled it, so a coarser drawing is
    // chosen below. The empty test protects the dereferenced minimum and maximum.
    if (!sourceValid || out.outline.empty()) return 2;

    // A polygon that rounding flattened onto a segment or a point is shown as
    // that segment or point instead of being dropped.
    const auto [minIt, maxIt] = std::minmax_element(out.outline.begin(), out.outline.end(), pointLessPm);
    const ShapePoint lo = *minIt;
    const ShapePoint hi = *maxIt;
    // Example: (0, 0), (3000, 0), (3000, 400) rounds and merges to (0, 0), (3000, 0), which is
    // drawn as that segment. A triangle within 400 pm of the origin merges to one point. Parts
    // with holes skip this and go on to the bounding box.
    const bool flat = part.holes.empty() &&
                      std::all_of(out.outline.begin(), out.outline.end(), [&](const ShapePoint& p) { return collinear(lo, hi, p); });
    out.closed = false;
    out.holes.clear();
    if (flat) {
        out.outline = {lo};
        out.kind = PartPoint;
        if (!(hi == lo)) {
            out.outline.push_back(hi);
            out.kind = PartLine;
        }
        return 0;
    }
    // Any other valid picometre polygon that rounding spoils (a circle or a
    // ring finer than a nanometre, a hole closer than that to its outline)
    // is shown as its rounded bounding box: the stored geometry is exact, only
    // the drawing is coarse, and a drawing is no reason to refuse the shape.
    std::int64_t minX = out.outline[0].x, maxX = minX, minY = out.outline[0].y, maxY = minY;
    for (const ShapePoint& p : out.outline) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    // Reached only by parts that had holes, since an outline without holes and without extent in x
    // or y is collinear and has returned above. With at most one extent left, the two extreme
    // corners are the ends of the segment.
    if (minX == maxX || minY == maxY) {
        out.outline = {{minX, minY}};
        out.kind = PartPoint;
        if (minX != maxX || minY != maxY) {
            out.outline.push_back({maxX, maxY});
            out.kind = PartLine;
        }
        return 0;
    }
    // Undoes the closed = false set above for segments and points, because the box is a polygon
    // again. It has no holes: they were cleared before.
    out.closed = true;
    out.outline = {{minX, minY}, {maxX, minY}, {maxX, maxY}, {minX, maxY}};
    return 0;
}

// Rounds up so that a positive width does not vanish: at 1000 pm per unit, 1 gives 1, 1500 gives 2
// and 2000 gives 2. Insertion and expected key both use it, so their widths agree. dbuPm must not
// be 0.
std::int64_t ceilWidthDbu(std::int64_t widthPm, std::int64_t dbuPm) {
    std::int64_t q = widthPm / dbuPm;
    if (widthPm % dbuPm != 0 && widthPm > 0) q += 1;
    return q;
}

namespace {

// The repository keeps a set and its id for the life of the process, so the
// id of a display identity stays what it was first found to be. Every open of
// a table asks again for the ids of its first parts, displays 1 to N: spelled
// out as a set each time they cost four texts, two tree nodes and a set
// comparison per shape, the dearest step of adding a shape.
struct FirstPartIds {
    // Display ids beyond this are asked of the repository each time: the
    // table costs 8 bytes for every display id below the largest one seen.
    static constexpr std::uint64_t kLimit = std::uint64_t{1} << 22;
    // Shared for lookups, exclusive for writing. Lookups need it too, since growing the vector
    // moves its entries.
    std::shared_mutex mutex;
    std::vector<db::properties_id_type> byDisplayId;  // 0: not asked yet
};

// A local static is built on first use, and the language makes that first use thread-safe.
FirstPartIds& firstPartIds() {
    static FirstPartIds ids;
    return ids;
}

// Both numbers are stored as plain decimal texts, display 42 part 0 as "42" and "0", the canonical
// form that the identity readers expect.
db::properties_id_type identityPropertiesIdOfSet(std::uint64_t displayId, std::uint64_t part) {
    db::PropertiesSet set;
    set.insert(tl::Variant(kDisplayIdProperty), tl::Variant(std::to_string(displayId)));
    set.insert(tl::Variant(kDisplayPartProperty), tl::Variant(std::to_string(part)));
    return db::properties_id(std::move(set));
}

}  // namespace

db::properties_id_type displayIdentityPropertiesId(std::uint64_t displayId, std::uint64_t part) {
    // Just part 0 of ids below 4194304 goes through the table; later parts and larger ids build
    // their set on every call.
    if (part != 0 || displayId >= FirstPartIds::kLimit) return identityPropertiesIdOfSet(displayId, part);
    FirstPartIds& known = firstPartIds();
    {
        std::shared_lock lock(known.mutex);
        if (displayId < known.byDisplayId.size() && known.byDisplayId[displayId] != 0) {
            return known.byDisplayId[displayId];
        }
    }
    // Asked without holding the lock. Two threads may both miss and ask for the same set, but they
    // get the same id, so the second write changes nothing.
    const db::properties_id_type id = identityPropertiesIdOfSet(displayId, part);
    std::unique_lock lock(known.mutex);
    // The size is tested again because another thread may have grown the table since the shared
    // lock was released. Id 5 on an empty table gives 6 entries, id 6 then gives 12. The cap still
    // leaves room, as displayId is below it.
    if (displayId >= known.byDisplayId.size()) {
        // Doubling keeps the growth of a table read in id order linear.
        known.byDisplayId.resize(std::min<std::uint64_t>(
            FirstPartIds::kLimit, std::max<std::uint64_t>(displayId + 1, known.byDisplayId.size() * 2)));
    }
    known.byDisplayId[displayId] = id;
    return id;
}

// Returns false without touching the cell, because the insertion is the last step of each branch.
// A nonzero propertiesId also turns on the checks for degenerate geometry; without one, flat
// shapes are let through.
bool insertDisplayPart(db::Cell& cell, unsigned layerIndex, const DisplayGeometryPart& part, std::int64_t dbuPm,
                       db::properties_id_type propertiesId) {
    if (part.kind == PartNone || part.outline.empty()) return false;
    // Counts the points as listed, closing point included, so polygons are counted again after
    // conversion: A, B, A passes here but leaves two points and is refused below.
    const std::size_t needed = part.kind == PartPolygon ? 3 : (part.kind == PartLine ? 2 : 1);
    if (part.outline.size() < needed) return false;
    std::vector<db::Point> points;
    if (!convertPoints(part.outline, dbuPm, points) || points.empty()) return false;

    if (part.kind == PartPoint || part.kind == PartLine) {
        if (!part.holes.empty()) return false;
        // A line carrying an identity must have extent. Lines that rounding shrank do not fail
        // here, since projectPartToNm has already made them points.
        if (propertiesId != 0 && part.kind == PartLine &&
            std::all_of(points.begin(), points.end(), [&](const db::Point& p) { return p == points.front(); })) {
            return false;
        }
        std::int64_t width = 0;
        if (part.kind == PartLine && part.lineWidth > 0) {
            width = ceilWidthDbu(part.lineWidth, dbuPm);
            // Tested after rounding up and before the cast to db::Coord, which would otherwise cut
            // off a larger value.
            if (width > kInt32Max) return false;
        }
        // Both end extensions are 0, so the path stops flush with its end points. nativeClosureKey
        // does not read extensions, so the closure proof would not notice other values here.
        const db::Path path(points.begin(), points.end(), static_cast<db::Coord>(width), 0, 0);
        cell.shapes(layerIndex).insert(db::PathWithProperties(path, propertiesId));
        return true;
    }
    if (part.kind != PartPolygon || points.size() < 3) return false;

    db::Polygon polygon;
    // The false keeps KLayout from compressing the contour: points on a straight edge stay, as
    // they do in the document's points that the closure proof compares with.
    polygon.assign_hull(points.begin(), points.end(), false);
    if (propertiesId != 0 && polygon.hull().area2() == 0) return false;
    for (const std::vector<ShapePoint>& hole : part.holes) {
        std::vector<db::Point> holePoints;
        if (!convertPoints(hole, dbuPm, holePoints) || holePoints.size() < 3) return false;
        db::PolygonContour contour;
        // This contour serves only to measure the hole; the polygon gets its own from the same
        // points below.
        contour.assign(holePoints.begin(), holePoints.end(), true, false);
        if (propertiesId != 0 && contour.area2() == 0) return false;
        polygon.insert_hole(holePoints.begin(), holePoints.end(), false);
    }
    // Catches holes that use up the hull: a 10 by 10 hull with a 10 by 10 hole has a doubled area
    // of 200 - 200 = 0 and is refused. The count makes sure that no hole was lost on insertion.
    if (propertiesId != 0 && (polygon.area2() <= 0 || polygon.holes() != part.holes.size())) return false;
    cell.shapes(layerIndex).insert(db::PolygonWithProperties(polygon, propertiesId));
    return true;
}

// Accepts uniform scaling with rotation and an optional mirroring, the forms db::ICplxTrans can
// express; shear and unequal scales are refused. trans is written only on success.
bool exactInstanceTransform(const DisplayInstance& instance, std::int64_t dbuPm, db::ICplxTrans& trans) {
    const double m11 = instance.m11;
    const double m12 = instance.m12;
    const double m21 = instance.m21;
    const double m22 = instance.m22;
    if (!std::isfinite(m11) || !std::isfinite(m12) || !std::isfinite(m21) || !std::isfinite(m22)) return false;
    // The first matrix column alone gives magnification and angle; the second is then checked
    // against them.
    const double mag = std::hypot(m11, m21);
    if (!std::isfinite(mag) || !(mag > 0)) return false;
    const double det = m11 * m22 - m21 * m12;
    // A determinant near zero has no reliable sign for telling a mirroring. For a similarity it is
    // the magnification squared, so magnifications up to about 1e-6 are refused.
    if (!std::isfinite(det) || !(std::fabs(det) > 1e-12)) return false;

    const double a = std::atan2(m21, m11);
    const double c = std::cos(a);
    const double s = std::sin(a);
    // The tolerance grows with the magnification but does not fall below 1e-9.
    const double t = std::max(mag, 1.0) * 1e-9;
    // Example: m11 = 0, m12 = 1, m21 = 1, m22 = 0 has determinant -1 and angle 90 degrees, and its
    // second column matches the mirrored form. With m11 = 2, m22 = 3 and no rotation, m22 would
    // have to be 2, so it is refused.
    const bool mirrored = det < 0;
    if (!mirrored) {
        if (!(std::fabs(m12 - (-mag * s)) <= t) || !(std::fabs(m22 - mag * c) <= t)) return false;
    } else {
        if (!(std::fabs(m12 - mag * s) <= t) || !(std::fabs(m22 - (-mag * c)) <= t)) return false;
    }

    std::int32_t disp[2] = {0, 0};
    if (!exactDisplacementDbu(instance.dxPm, dbuPm, disp[0]) || !exactDisplacementDbu(instance.dyPm, dbuPm, disp[1])) {
        return false;
    }
    trans = db::ICplxTrans(mag, a * 180.0 / std::numbers::pi, mirrored, db::Vector(disp[0], disp[1]));
    return true;
}

// A pass ahead of the build, so that a coordinate that does not fit is reported before any cell or
// shape is added.
bool checkDocumentCoordinatesAtDbu(const DisplayDocument& document, std::int64_t dbuPm, std::string& error) {
    if (dbuPm < 1) return fail(error, "in-memory layout database unit is invalid");
    const auto fits = [dbuPm](const std::vector<ShapePoint>& points) {
        std::int32_t q = 0;
        return std::all_of(points.begin(), points.end(), [&](const ShapePoint& p) {
            return pmToDbu(p.x, dbuPm, q) && pmToDbu(p.y, dbuPm, q);
        });
    };
    GeometryCursor geometries(document);
    for (const auto& [id, shape] : document.shapeMap()) {
        const DisplayShapeGeometry* const geometry = geometries.at(id);
        // A shape without geometry is passed over here; buildLayoutFromDocument refuses it later
        // with its own message.
        if (!geometry) continue;
        for (const DisplayGeometryPart& part : displayParts(*geometry)) {
            bool ok = fits(part.outline);
            for (const auto& hole : part.holes) ok = ok && fits(hole);
            if (!ok) return fail(error, "切割结果坐标无法按数据库单位无损转换为 KLayout 坐标。");
        }
    }
    return true;
}

// Describes the native shape that insertDisplayPart should have produced for this part. It must
// follow the same rules for width and kind, or a correct layout would fail the proof. key is
// complete only when the result is Ok.
ExpectedKeyResult expectedClosureKey(std::int32_t layer, std::int32_t datatype, const DisplayGeometryPart& part,
                                     std::int64_t dbuPm, ClosureShapeKey& key) {
    key = ClosureShapeKey{};
    key.layer = layer;
    key.datatype = datatype;
    key.kind = part.kind;
    key.width = part.kind == PartLine ? ceilWidthDbu(part.lineWidth, dbuPm) : 0;
    key.points = toDbuCanonical(part.outline, dbuPm);
    if (key.points.empty()) return ExpectedKeyResult::EmptyHull;
    key.holes.reserve(part.holes.size());
    for (const auto& hole : part.holes) {
        key.holes.push_back(toDbuCanonical(hole, dbuPm));
        if (key.holes.back().size() < 3) return ExpectedKeyResult::InvalidHole;
    }
    // The order of holes carries no meaning; both key builders sort them so that it cannot cause a
    // mismatch.
    std::sort(key.holes.begin(), key.holes.end(), dbuRingLess);
    return ExpectedKeyResult::Ok;
}

namespace {

// Copies the points in their given order; callers pass the result through canonicalRing before
// comparing.
DbuRing dbuRingOf(const std::vector<db::Point>& points) {
    DbuRing ring;
    ring.reserve(points.size());
    for (const db::Point& p : points) ring.push_back({p.x(), p.y()});
    return ring;
}

DbuRing dbuRingOf(const db::PolygonContour& contour) {
    DbuRing ring;
    ring.reserve(contour.size());
    for (std::size_t i = 0; i < contour.size(); ++i) ring.push_back({contour[i].x(), contour[i].y()});
    return ring;
}

}  // namespace

NativeKeyResult nativeClosureKey(const db::Shape& shape, const db::LayerProperties& props, ClosureShapeKey& key) {
    key = ClosureShapeKey{};
    key.layer = props.layer;
    key.datatype = props.datatype;
    // Paths are tested first because KLayout can also hand out a path as a polygon, which would
    // lose its spine and width.
    if (shape.is_path()) {
        db::Path path;
        shape.path(path);
        // insertDisplayPart stores points as paths too, so a path with a single point is read back
        // as a point.
        key.kind = path.points() == 1 ? PartPoint : PartLine;
        key.width = path.width();
        key.points = canonicalRing(dbuRingOf(path.spine()));
    } else {
        db::Polygon polygon;
        if (!shape.polygon(polygon)) return NativeKeyResult::Unsupported;
        key.kind = PartPolygon;
        key.points = canonicalRing(dbuRingOf(polygon.hull()));
        for (std::size_t i = 0; i < polygon.holes(); ++i) key.holes.push_back(canonicalRing(dbuRingOf(polygon.hole(i))));
        std::sort(key.holes.begin(), key.holes.end(), dbuRingLess);
    }
    if (key.points.empty()) return NativeKeyResult::NoPoints;
    return NativeKeyResult::Ok;
}

namespace {

// The instances of the document, one per placement. Every instance is listed
// by its parent, so the listed ids are the instances; the snapshot is asked
// only when there are any, sparing a copy of every shape of flat documents.
std::vector<DisplayInstance> documentInstances(const DisplayDocument& document, const std::vector<DisplayCell>& cells) {
    const bool any = std::any_of(cells.begin(), cells.end(), [](const DisplayCell& c) { return !c.instanceIds.empty(); });
    if (!any) return {};
    return document.snapshot().instances;
}

}  // namespace

// Compares multisets cell by cell, so missing, extra and doubled shapes or instances all show.
// Display id properties are not part of the keys and are not checked here.
bool verifyLayoutClosure(const db::Layout& layout, const DisplayDocument& document,
                         const DisplayCellIndexMap& cellIndex, std::int64_t dbuPm, std::string& error) {
    stage("正在核对显示几何完整性");
    std::map<std::string, std::vector<ClosureShapeKey>> expectedShapes;
    std::map<std::string, std::vector<ClosureShapeKey>> observedShapes;
    std::map<std::string, std::vector<InstanceTransformKey>> expectedInstances;
    std::map<std::string, std::vector<InstanceTransformKey>> observedInstances;
    // Gives every known cell an entry in all four maps, so cells without content compare as empty
    // lists. A document shape in an unknown cell adds an entry on one side only and shows up as a
    // size mismatch.
    for (const auto& [name, index] : cellIndex) {
        expectedShapes[name];
        observedShapes[name];
        expectedInstances[name];
        observedInstances[name];
    }
    if (cellIndex.size() == 1) {
        // One cell holds every shape: grown in place, a million keys would
        // be moved some twenty times over.
        expectedShapes.begin()->second.reserve(document.shapeCount());
        observedShapes.begin()->second.reserve(document.shapeCount());
    }

    GeometryCursor geometries(document);
    for (const auto& [id, shape] : document.shapeMap()) {
        displayPreparationCheckpoint();
        const DisplayShapeGeometry* const geometry = geometries.at(id);
        if (!geometry) return fail(error, "in-memory layout closure cannot model source geometry");
        for (const DisplayGeometryPart& part : displayParts(*geometry)) {
            ClosureShapeKey key;
            switch (expectedClosureKey(shape.layer, shape.datatype, part, dbuPm, key)) {
                case ExpectedKeyResult::EmptyHull: return fail(error, "in-memory layout closure found an empty source hull");
                case ExpectedKeyResult::InvalidHole:
                    return fail(error, "in-memory layout closure found an invalid source hole");
                case ExpectedKeyResult::Ok: break;
            }
            // One key per part, as each part became a native shape of its own: a shape with three
            // parts adds three keys.
            expectedShapes[shape.cellName].push_back(std::move(key));
        }
    }

    for (const DisplayInstance& instance : documentInstances(document, document.cells())) {
        const InstanceTransformKey key = documentInstanceKey(instance, dbuPm);
        // Refused rather than compared, because two invalid keys could be equal and pass as a
        // match.
        if (!key.valid) return fail(error, "in-memory layout closure cannot normalize source instance");
        expectedInstances[instance.parentCellName].push_back(key);
    }

    for (const auto& [name, index] : cellIndex) {
        const db::Cell& cell = layout.cell(index);
        // Walks all layers of the layout, not just those of the document, so a shape on an
        // unexpected layer is found.
        for (db::LayerIterator l = layout.begin_layers(); !l.at_end(); ++l) {
            const auto [layerIndex, props] = *l;
            if (props == nullptr || props->is_null()) {
                return fail(error, "in-memory layout closure found a layer without properties");
            }
            for (db::ShapeIterator s = cell.shapes(layerIndex).begin(db::ShapeIterator::All); !s.at_end(); ++s) {
                displayPreparationCheckpoint();
                ClosureShapeKey key;
                switch (nativeClosureKey(*s, *props, key)) {
                    case NativeKeyResult::Unsupported:
                        return fail(error, "in-memory layout closure found an unsupported native shape");
                    case NativeKeyResult::NoPoints:
                        return fail(error, "in-memory layout closure found a non-polygon native shape");
                    case NativeKeyResult::Ok: break;
                }
                observedShapes[name].push_back(std::move(key));
            }
        }
        for (db::InstanceIterator i = cell.begin(); !i.at_end(); ++i) {
            displayPreparationCheckpoint();
            const InstanceTransformKey key = layoutInstanceKey(layout, *i);
            if (!key.valid) return fail(error, "in-memory layout closure found an unsupported native instance");
            observedInstances[name].push_back(key);
        }
    }

    // Takes the lists by reference and may reorder them in place, which is fine because they are
    // not used again afterwards.
    const auto sameShapes = [](std::vector<ClosureShapeKey>& a, std::vector<ClosureShapeKey>& b) {
        if (a.size() != b.size()) return false;
        // A layout keeps its shapes in the order they were inserted, which
        // is the document's: then the lists are equal as they are.
        if (a == b) return true;
        std::sort(a.begin(), a.end(), closureKeyLess);
        std::sort(b.begin(), b.end(), closureKeyLess);
        return a == b;
    };
    if (expectedShapes.size() != observedShapes.size()) {
        return fail(error, "in-memory layout closure shape multiset mismatch");
    }
    for (auto& [name, keys] : expectedShapes) {
        const auto it = observedShapes.find(name);
        if (it == observedShapes.end() || !sameShapes(keys, it->second)) {
            return fail(error, "in-memory layout closure shape multiset mismatch");
        }
    }
    if (expectedInstances.size() != observedInstances.size()) {
        return fail(error, "in-memory layout closure instance multiset mismatch");
    }
    for (auto& [name, keys] : expectedInstances) {
        const auto it = observedInstances.find(name);
        if (it == observedInstances.end()) return fail(error, "in-memory layout closure instance multiset mismatch");
        // Sorted but not reduced to distinct values: two identical placements in the document need
        // two in the layout.
        std::sort(keys.begin(), keys.end());
        std::sort(it->second.begin(), it->second.end());
        if (keys != it->second) return fail(error, "in-memory layout closure instance multiset mismatch");
    }
    return true;
}

// cellIndex should come in empty: the closure proof visits every entry in it, and one left from
// another layout would point to a wrong cell.
bool buildLayoutFromDocument(db::Layout& layout, const DisplayDocument& document, std::int64_t dbuPm,
                             std::string& error, DisplayCellIndexMap& cellIndex) {
    stage("正在构建 KLayout 图形");
    if (dbuPm <= 0) return fail(error, "in-memory layout database unit is invalid");
    // KLayout gives the database unit in micrometres, so 1000 pm becomes 0.001.
    layout.dbu(static_cast<double>(dbuPm) / 1e6);
    if (!checkDocumentCoordinatesAtDbu(document, dbuPm, error)) return false;

    const std::vector<DisplayCell> cells = document.cells();
    if (cells.empty() || document.topCellName().empty()) return fail(error, "DisplayDocument has no top cell");
    std::set<std::string> names;
    for (const DisplayCell& cell : cells) {
        if (cell.name.empty() || !names.insert(cell.name).second) {
            return fail(error, "DisplayDocument contains an empty or duplicate cell");
        }
    }
    // Cells are added in the order of their names, not in document order, and all exist before the
    // first instance needs its target.
    for (const std::string& name : names) cellIndex[name] = layout.add_cell(name);
    if (cellIndex.count(document.topCellName()) == 0) return fail(error, "DisplayDocument top cell is missing");

    // Each listed id must be consumed by exactly one shape.
    std::unordered_set<std::uint64_t> references;
    references.reserve(document.shapeCount());
    for (const DisplayCell& cell : cells) {
        for (std::uint64_t id : cell.shapeIds) {
            if (id == 0 || !references.insert(id).second) {
                return fail(error, "DisplayDocument contains a duplicate cell shape reference");
            }
        }
    }
    std::set<std::pair<std::int32_t, std::int32_t>> layerSet;
    for (const auto& [id, shape] : document.shapeMap()) {
        displayPreparationCheckpoint();
        const auto ref = references.find(id);
        if (id == 0 || shape.occurrences.empty() || cellIndex.count(shape.cellName) == 0 || ref == references.end()) {
            return fail(error, "DisplayDocument shape identity is incomplete");
        }
        // Taking the id out marks it as used; what is left after the loop was listed by a cell but
        // belongs to no shape.
        references.erase(ref);
        // A shape may stand for several source occurrences, and all must name the cell, layer and
        // datatype where it is drawn.
        for (const SourceOccurrence& occurrence : shape.occurrences) {
            if (occurrence.sourceCellName != shape.cellName || occurrence.layer != shape.layer ||
                occurrence.datatype != shape.datatype) {
                return fail(error, "DisplayDocument source identity disagrees with shape placement");
            }
        }
        layerSet.emplace(shape.layer, shape.datatype);
    }
    if (!references.empty()) return fail(error, "DisplayDocument contains an orphan cell shape reference");

    std::map<std::pair<std::int32_t, std::int32_t>, unsigned> layerIndex;
    // The set is sorted, so layer indices follow layer and datatype and do not depend on the order
    // of the shapes.
    for (const auto& key : layerSet) layerIndex[key] = layout.insert_layer(db::LayerProperties(key.first, key.second));

    const bool standard = isStandardDocument(document);
    // Shapes of other documents get properties id 0, which also skips insertDisplayPart's checks
    // for degenerate geometry.
    const bool withProperties = standard || isEdbDocument(document);
    std::uint64_t inserted = 0;
    std::uint64_t expectedParts = 0;
    GeometryCursor geometries(document);
    for (const auto& [id, shape] : document.shapeMap()) {
        displayPreparationCheckpoint();
        const DisplayShapeGeometry* const geometry = geometries.at(id);
        if (!geometry) return fail(error, "DisplayDocument contains unsupported or ambiguous geometry");
        db::Cell& cell = layout.cell(cellIndex.at(shape.cellName));
        const unsigned layer = layerIndex.at({shape.layer, shape.datatype});
        const std::span<const DisplayGeometryPart> parts = displayParts(*geometry);
        expectedParts += parts.size();
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // The part number is the position within displayParts, so a reordering of the parts
            // would change their identities.
            const db::properties_id_type props = withProperties ? displayIdentityPropertiesId(id, i) : 0;
            if (!insertDisplayPart(cell, layer, parts[i], dbuPm, props)) {
                if (standard) {
                    return fail(error, "图形 ID " + shapeReference(shape, parts[i]) +
                                           " 四舍五入到 1 nm 后发生退化或无法表示，未丢弃图形，原始数据库未修改。");
                }
                return fail(error, "DisplayDocument geometry cannot be represented exactly");
            }
            ++inserted;
        }
    }
    if (inserted != expectedParts) return fail(error, "DisplayDocument shape count mismatch");

    std::unordered_set<std::uint64_t> seen;
    std::uint64_t insertedInstances = 0;
    for (const DisplayCell& cell : cells) {
        for (std::uint64_t id : cell.instanceIds) {
            displayPreparationCheckpoint();
            if (id == 0 || !seen.insert(id).second) return fail(error, "DisplayDocument contains a duplicate instance");
            const std::optional<DisplayInstance> instance = document.findInstance(id);
            // An instance must be listed by its own parent and point to a known cell. Arrays are
            // refused because one plain placement is inserted per instance.
            if (!instance || instance->parentCellName != cell.name || cellIndex.count(instance->targetCellName) == 0 ||
                instance->arrayColumns != 1 || instance->arrayRows != 1 || instance->arrayDxPm != 0 ||
                instance->arrayDyPm != 0) {
                return fail(error, "DisplayDocument instance hierarchy is unsupported or incomplete");
            }
            db::ICplxTrans trans;
            if (!exactInstanceTransform(*instance, dbuPm, trans)) {
                return fail(error, "DisplayDocument instance transform is not an exact similarity transform");
            }
            layout.cell(cellIndex.at(cell.name))
                .insert(db::CellInstArray(db::CellInst(cellIndex.at(instance->targetCellName)), trans));
            ++insertedInstances;
        }
    }
    if (insertedInstances != seen.size() || insertedInstances != documentInstances(document, cells).size()) {
        return fail(error, "DisplayDocument instance count mismatch");
    }

    if (!verifyLayoutClosure(layout, document, cellIndex, dbuPm, error)) return false;
    stage("正在建立 KLayout 空间索引");
    // Runs after the proof, so a refused layout does not pay for the index.
    layout.update();
    displayPreparationCheckpoint();
    return true;
}

// dbuPm counts only for documents that are not standard; a standard one is built at 1 nm whatever
// is passed. The document itself is not changed.
bool buildNmDisplayProjection(db::Layout& layout, const DisplayDocument& document, std::int64_t dbuPm,
                              std::string& error, DisplayCellIndexMap& cellIndex) {
    if (!isStandardDocument(document)) return buildLayoutFromDocument(layout, document, dbuPm, error, cellIndex);
    stage("正在准备 nm 显示投影");
    // Shapes already on whole nanometres (most of them) project onto
    // themselves: only the others are copied and stored in the copy.
    DisplayDocument copy = document;
    DisplayGeometryPart projected;
    GeometryCursor geometries(document);
    for (const auto& [id, shape] : document.shapeMap()) {
        displayPreparationCheckpoint();
        const DisplayShapeGeometry* const stored = geometries.at(id);
        if (!stored) return fail(error, "标准图形缺少原始 pm 几何，无法构建显示投影。");
        // Filled with the whole stored geometry when the first part differs, so parts that stay as
        // they were are carried along.
        std::optional<DisplayShapeGeometry> changed;
        const std::span<const DisplayGeometryPart> parts = displayParts(*stored);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const DisplayGeometryPart& part = parts[i];
            const int result = projectPartToNm(part, projected);
            if (result == 1) {
                return fail(error, "图形 ID " + shapeReference(shape, part) +
                                       " 换算为整数 nm 后仍超出 KLayout 坐标范围，原始数据库未修改。");
            }
            if (result != 0) {
                return fail(error, "图形 ID " + shapeReference(shape, part) +
                                       " 四舍五入到 1 nm 后发生退化、自交或孔洞接触/重叠，未丢弃图形，原始数据库未修改。");
            }
            // A polygon that lists its closing point differs even on whole nanometres, because the
            // projection drops that point; it is then stored again without it.
            if (projected == part) continue;
            if (!changed) changed = *stored;
            // With an empty parts list, displayParts returned the primary part, so the change must
            // go back there.
            DisplayGeometryPart& own = changed->parts.empty() ? changed->primaryPart : changed->parts[i];
            // projected is left in a moved-from state, which is harmless because projectPartToNm
            // assigns all of it on the next call.
            own = std::move(projected);
        }
        if (changed && !copy.setShapeGeometry(*changed)) return fail(error, "无法构建标准图形的 nm 显示投影。");
    }
    // All coordinates in the copy are whole nanometres, so 1000 pm per unit represents them
    // exactly. The closure proof inside compares the layout with this copy, not with the picometre
    // source.
    return buildLayoutFromDocument(layout, copy, 1000, error, cellIndex);
}
