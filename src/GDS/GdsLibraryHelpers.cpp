/*
 * Turns the references and polygons of a loaded GDSII library into copies, counts, cell names,
 * integer coordinates and doses. The enumeration and occurrenceCount split the repetition kinds
 * the same way, so index and count in an occurrence agree; a change to one needs the same change
 * in the other. Polygons are measured by extent and then by area to get their kind, and their
 * coordinates pass through one range check. No state is kept between calls.
 */
#include "GDS/GdsLibraryHelpers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "GDS/GdsHierarchy.h"

using tv::gdsii::Cell;
using tv::gdsii::Library;
using tv::gdsii::Polygon;
using tv::gdsii::Reference;
using tv::gdsii::ReferenceType;
using tv::gdsii::Repetition;
using tv::gdsii::RepetitionType;
using tv::gdsii::Vec2;

namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kStopInterval = 64;
// Up-front reservation of an occurrence list; a larger array grows as it goes.
constexpr std::uint64_t kMaxReserve = 1 << 16;

bool isLattice(RepetitionType type) { return type == RepetitionType::Rectangular || type == RepetitionType::Regular; }

std::uint64_t explicitCount(const Repetition& repetition) {
    return repetition.type == RepetitionType::Explicit ? repetition.offsets.size() : repetition.coords.size();
}

// Copies of a repetition as the enumeration counts them.
std::uint64_t occurrenceCount(const Repetition& repetition) {
    if (repetition.type == RepetitionType::None) return 1;
    if (isLattice(repetition.type)) {
        // The product would be 0 here, but the enumeration still visits one copy at the origin, so
        // the count has to say 1.
        if (repetition.columns == 0 || repetition.rows == 0) return 1;
        return saturatingProduct(repetition.columns, repetition.rows);
    }
    // The origin copy is not in the stored list: three offsets make four copies.
    return saturatingAdd(explicitCount(repetition), 1);
}

bool visit(const OccurrenceVisitor& visitor, const ReferenceOccurrence& occurrence) {
    return !visitor || visitor(occurrence);
}

bool stopped(const OccurrenceStop& stop) { return stop && stop(); }

}  // namespace

bool forEachReferenceOccurrence(const Reference* reference, const OccurrenceStop& stop, const OccurrenceVisitor& visitor) {
    if (stopped(stop)) return false;
    if (reference == nullptr || reference->repetition->type == RepetitionType::None) {
        return visit(visitor, {0.0, 0.0, 0, 1});
    }
    const Repetition& repetition = *reference->repetition;
    const std::uint64_t count = occurrenceCount(repetition);
    if (isLattice(repetition.type)) {
        if (repetition.columns == 0 || repetition.rows == 0) return visit(visitor, {0.0, 0.0, 0, 1});
        const bool rectangular = repetition.type == RepetitionType::Rectangular;
        std::uint64_t index = 0;
        // Rows are the inner loop: with 3 columns and 2 rows the copy at column 1, row 0 has index
        // 2. Swapping the loops would change the index that childInstancePath writes into a path.
        for (std::uint64_t c = 0; c < repetition.columns; ++c) {
            for (std::uint64_t r = 0; r < repetition.rows; ++r) {
                if (index % kStopInterval == 0 && stopped(stop)) return false;
                const double column = static_cast<double>(c);
                const double row = static_cast<double>(r);
                ReferenceOccurrence occurrence{0.0, 0.0, index, count};
                if (rectangular) {
                    occurrence.offsetX = column * repetition.spacing.x;
                    occurrence.offsetY = row * repetition.spacing.y;
                } else {
                    // Both vectors add to both axes, so the lattice may be skewed: v1 = (10, 0),
                    // v2 = (5, 8), column 2 and row 1 give (25, 8).
                    occurrence.offsetX = column * repetition.v1.x + row * repetition.v2.x;
                    occurrence.offsetY = column * repetition.v1.y + row * repetition.v2.y;
                }
                if (!visit(visitor, occurrence)) return false;
                if (index != kSaturated) ++index;
            }
        }
        return true;
    }
    // The origin takes index 0, so stored offset i - 1 belongs to copy i below.
    if (!visit(visitor, {0.0, 0.0, 0, count})) return false;
    const std::uint64_t m = explicitCount(repetition);
    for (std::uint64_t i = 1; i <= m; ++i) {
        if (i % kStopInterval == 0 && stopped(stop)) return false;
        ReferenceOccurrence occurrence{0.0, 0.0, i, count};
        switch (repetition.type) {
        case RepetitionType::Explicit:
            occurrence.offsetX = repetition.offsets[i - 1].x;
            occurrence.offsetY = repetition.offsets[i - 1].y;
            break;
        case RepetitionType::ExplicitX: occurrence.offsetX = repetition.coords[i - 1]; break;
        default: occurrence.offsetY = repetition.coords[i - 1]; break;
        }
        if (!visit(visitor, occurrence)) return false;
    }
    return true;
}

// Compares before adding, since an unsigned sum would already have wrapped: with a one below the
// maximum and b = 3, a exceeds the maximum minus 3 and the result saturates.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }

std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) {
    // The division finds the overflow without multiplying, and a != 0 keeps it from dividing by
    // zero. For a = 2^33 and b = 2^32 the quotient is 2^31 - 1, below b, so the result saturates.
    return a != 0 && b > kSaturated / a ? kSaturated : a * b;
}

std::uint64_t referenceOccurrenceCount(const Reference* reference) {
    return reference == nullptr ? 1 : occurrenceCount(*reference->repetition);
}

std::vector<ReferenceOccurrence> collectReferenceOccurrences(const Reference* reference) {
    std::vector<ReferenceOccurrence> occurrences;
    // The count can be as large as 2^64 - 1, and reserving that would throw before one copy is
    // visited.
    if (reference != nullptr) occurrences.reserve(std::min(occurrenceCount(*reference->repetition), kMaxReserve));
    forEachReferenceOccurrence(reference, {}, [&](const ReferenceOccurrence& occurrence) {
        occurrences.push_back(occurrence);
        return true;
    });
    return occurrences;
}

std::string childInstancePath(const std::string& parentPath, const std::string& referenceName,
                              std::uint64_t referenceIndex, const ReferenceOccurrence& occurrence) {
    if (referenceName.empty()) return parentPath;
    std::string path = parentPath;
    if (!path.empty()) path += '/';
    path += referenceName;
    path += '[';
    path += std::to_string(referenceIndex);
    // Tests the count, not the index, so copy 0 of an array is marked too: reference 3 named "A"
    // under "TOP" gives "TOP/A[3:0]" as part of an array and "TOP/A[3]" alone.
    if (occurrence.count > 1) {
        path += ':';
        path += std::to_string(occurrence.index);
    }
    path += ']';
    return path;
}

// Looks at the cell's own references only and does not descend into the cells they place. A 4 x 5
// array adds 20 when its cell is resolved and 1 when it is not.
std::uint64_t expandedReferenceOccurrenceCount(const Cell* cell) {
    if (cell == nullptr) return 0;
    std::uint64_t total = 0;
    for (const auto& reference : cell->reference_array) {
        const bool placesCell = reference != nullptr && reference->type == ReferenceType::Cell && reference->cell != nullptr;
        total = saturatingAdd(total, placesCell ? occurrenceCount(*reference->repetition) : 1);
    }
    return total;
}

std::uint64_t libraryExpandedReferenceOccurrenceCount(const Library& library) {
    std::uint64_t total = 0;
    for (const auto& cell : library.cell_array) total = saturatingAdd(total, expandedReferenceOccurrenceCount(cell.get()));
    return total;
}

std::uint64_t libraryRawReferenceCount(const Library& library) {
    std::uint64_t total = 0;
    for (const auto& cell : library.cell_array) {
        if (cell != nullptr) total = saturatingAdd(total, cell->reference_array.size());
    }
    return total;
}

std::set<std::string> collectRootClosure(const Library& library, const std::string& rootCellName) {
    std::unordered_map<std::string, const Cell*> cells;
    for (const auto& cell : library.cell_array) {
        // A later cell with the same name replaces the earlier one, so only the last one's
        // references are followed.
        if (cell != nullptr && !cell->name.empty()) cells[cell->name] = cell.get();
    }
    std::set<std::string> closure;
    std::deque<std::string> queue{rootCellName};
    while (!queue.empty()) {
        std::string name = std::move(queue.front());
        queue.pop_front();
        // The insertion doubles as the visited test. It ends cycles such as A to B to A, and drops
        // a name queued twice before its first turn, which the count test below cannot see.
        if (!closure.insert(name).second) continue;
        const auto it = cells.find(name);
        if (it == cells.end()) continue;
        for (const auto& reference : it->second->reference_array) {
            std::string target = referenceTargetName(reference.get());
            if (!target.empty() && closure.count(target) == 0) queue.push_back(std::move(target));
        }
    }
    return closure;
}

bool polygonExtentBelow(const Polygon& polygon, double tolerance) {
    const auto& points = polygon.point_array;
    if (points.empty()) return true;
    double minX = points.front().x, maxX = minX, minY = points.front().y, maxY = minY;
    for (const Vec2& p : points) {
        // A NaN must not be skipped by min and max: it makes the extent unknown.
        if (std::isnan(p.x) || std::isnan(p.y)) return false;
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    return maxX - minX < tolerance && maxY - minY < tolerance;
}

double signedPolygonArea(const Polygon& polygon) {
    const auto& points = polygon.point_array;
    if (points.size() < 3) return 0.0;
    // Taken about the first point: the same sum, but without the cancellation
    // of large products that makes a tiny or flat polygon far from the origin
    // look like something else.
    const Vec2 base = points.front();
    double twice = 0.0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Vec2& a = points[i];
        // The modulo closes the ring from the last point to the first. For (0, 0), (4, 0), (4, 3)
        // the terms are 0, 12 and 0, so the area is 6; the reverse order gives -6.
        const Vec2& b = points[(i + 1) % points.size()];
        twice += (a.x - base.x) * (b.y - base.y) - (b.x - base.x) * (a.y - base.y);
    }
    return twice / 2.0;
}

int classifyGdsPolygon(const Polygon& polygon, double tolerance) {
    // Extent is tested first because a tiny polygon has a tiny area as well and would come out as
    // a line. Two points farther apart than the tolerance have area 0 and become a line.
    if (polygon.point_array.size() < 2 || polygonExtentBelow(polygon, tolerance)) return kGdsPolygonPoint;
    if (std::fabs(signedPolygonArea(polygon)) < tolerance) return kGdsPolygonLine;
    return kGdsPolygonArea;
}

bool toPicometres(double micrometres, std::int64_t& out) {
    // 2^63 is a double; every double below it rounds into int64, the
    // comparison is false for NaN.
    constexpr double kLimit = 9223372036854775808.0;
    const double pm = micrometres * 1000000.0;
    if (!(pm >= -kLimit && pm < kLimit)) return false;
    out = std::llround(pm);
    return true;
}

bool toPmPoint(const Polygon& polygon, ShapePoint& out) {
    out = {};
    if (polygon.point_array.empty()) return true;
    return toPicometres(polygon.point_array.front().x, out.x) && toPicometres(polygon.point_array.front().y, out.y);
}

bool toPmPoints(const Polygon& polygon, std::vector<ShapePoint>& out) {
    out.clear();
    out.reserve(polygon.point_array.size());
    for (const Vec2& p : polygon.point_array) {
        ShapePoint point;
        if (!toPicometres(p.x, point.x) || !toPicometres(p.y, point.y)) return false;
        out.push_back(point);
    }
    return true;
}

ShapePoint toPmPoint(const Polygon& polygon) {
    ShapePoint point;
    if (!toPmPoint(polygon, point)) throw std::out_of_range("GDS coordinate outside the picometre range");
    return point;
}

std::vector<ShapePoint> toPmPoints(const Polygon& polygon) {
    std::vector<ShapePoint> points;
    if (!toPmPoints(polygon, points)) throw std::out_of_range("GDS coordinate outside the picometre range");
    return points;
}

GdsDose readGdsDoseProperty(const Library& library, const Polygon& polygon) {
    constexpr GdsDose invalid{0.0, false};
    if (library.name != "Layout_Engine.db") return {1.0, true};
    const std::string* value = tv::gdsii::getGdsProperty(polygon.properties, 15);
    if (value == nullptr || value->empty()) return invalid;
    std::string text = *value;
    // GDSII strings are padded with a NUL to an even length. Text that was only the pad becomes
    // "e2" below, which has no digits and fails to parse.
    if (text.back() == '\0') text.pop_back();
    // Scaling by 100 in the text avoids a second rounding: "1.1" parses as 110, while 1.1 * 100 in
    // doubles is slightly more. A value with its own exponent, such as "1e1", becomes "1e1e2" and
    // is refused.
    text += "e2";
    double dose = 0.0;
    const char* end = text.data() + text.size();
    const auto [parsed, error] = std::from_chars(text.data(), end, dose, std::chars_format::general);
    // from_chars reports no error when it stops early, so the end position is compared too: "1.5x"
    // becomes "1.5xe2" and parsing stops at the x.
    if (error != std::errc() || parsed != end) return invalid;
    if (!std::isfinite(dose) || dose < 0.0 || dose > 65535.0) return invalid;
    return {dose, true};
}
