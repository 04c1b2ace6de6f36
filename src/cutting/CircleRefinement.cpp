/*
 * Moves one vertex of a convex outline cut from a circle to another point near that circle, so
 * that the outline can be decomposed for a given minimum span while the contour stays within an
 * error budget. refineCircleFragments reads the circle and the cell number by SQL, rebuilds the
 * cell's rectangle and looks for a stored contour that shares a corner with the outline.
 * candidatePoints offers replacements for that corner, nearest first, and circleBoundaryErrorBound
 * measures the altered contour against the circle. The first candidate to pass every test fills
 * pieces and result; the SQL here only reads.
 */
#include "cutting/CircleRefinement.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "cutting/ExposureDecomposition.h"
#include "cutting/NormalizerStatements.h"
#include "db/SqlNames.h"

using namespace exposure_normalizer_detail;

namespace {

constexpr std::int64_t kGridLimit = std::int64_t{1} << 40;
// Half of kGridLimit, so that the largest offset candidatePoints takes, two spans, is at most
// 2^40.
constexpr std::int64_t kMaxCandidateStep = std::int64_t{1} << 39;
constexpr double kRadiusErrorFactor = 5.684341886080802e-14;  // 2^-44

bool within(std::int64_t value, std::int64_t limit) { return value >= -limit && value <= limit; }

bool inBox(const ExposurePoint& p, const SubFieldBox& box) {
    return box.minX <= p.x && p.x <= box.maxX && box.minY <= p.y && p.y <= box.maxY;
}

bool strictlyInBox(const ExposurePoint& p, const SubFieldBox& box) {
    return box.minX < p.x && p.x < box.maxX && box.minY < p.y && p.y < box.maxY;
}

bool onBoxLine(const ExposurePoint& p, const SubFieldBox& box) {
    return p.x == box.minX || p.x == box.maxX || p.y == box.minY || p.y == box.maxY;
}

// Tests the rectangle spanned by a and b, edges included, not whether p lies on the segment
// between them.
bool inSpan(const ExposurePoint& p, const ExposurePoint& a, const ExposurePoint& b) {
    return std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= p.y &&
           p.y <= std::max(a.y, b.y);
}

// rowId is the id of the circle's own row and selects its contours; orgId is the number that
// fragments refer to and serves only the log.
struct SourceCircle {
    std::int64_t rowId = 0;
    std::int64_t orgId = 0;
    RefinementCircle circle;
    std::int64_t xNum = 0;
    std::int64_t yNum = 0;
};

// Succeeds only when exactly one circle matches an ungrouped fragment. On false, source may
// already be partly filled and must not be used.
bool readSourceCircle(sqlite3* connection, const std::string& tableName, std::int64_t fragmentId, SourceCircle& source) {
    // IS treats two NULLs as equal, so a fragment without a dose or extra still finds a circle
    // without one; with = such rows would drop out of the join.
    Statement statement = prepareStatement(
        connection, "SELECT o.id,o.orgID,o.centerX,o.centerY,o.radius1,f.xNum,f.yNum FROM " + quoteSqlIdentifier(tableName) +
                        " f JOIN " + quoteSqlIdentifier("org_" + tableName) +
                        " o ON o.orgID=f.orgID AND o.type='Circle' AND o.dose IS f.dose AND o.extra IS f.extra WHERE "
                        "f.id=? AND f.groupID IS NULL;");
    bindShapeId(statement, 1, fragmentId);
    if (!stepStatement(statement)) return false;
    // SQLite reads a NULL as the integer 0, which would pass for the first column or row.
    if (statement->isNull(5) || statement->isNull(6)) return false;
    source.rowId = statement->int64(0);
    source.orgId = statement->int64(1);
    source.circle = {statement->int64(2), statement->int64(3), statement->int64(4)};
    source.xNum = statement->int64(5);
    source.yNum = statement->int64(6);
    return !stepStatement(statement);  // exactly one circle
}

std::int64_t roundHalfAway(double value) { return static_cast<std::int64_t>(std::llround(value)); }

// Up to 32 points near V on the circle: y fixed then x fixed; from P then N;
// steps -2, -1, 1, 2 spans; the lower root before the upper one.
std::vector<ExposurePoint> candidatePoints(const ExposurePoint& v, const ExposurePoint& p, const ExposurePoint& n,
                                           const RefinementCircle& circle, std::int64_t span, const SubFieldBox& box) {
    // For centre (0,0), radius 1000, P at y = 100 and a span of 100, step 2 fixes y at 300; the
    // root of 700 * 1300 is about 953.9, giving (-954, 300) and (954, 300).
    std::vector<ExposurePoint> found;
    if (span > kMaxCandidateStep) return found;
    const std::int64_t r = circle.radius;
    for (const bool xFixed : {false, true}) {
        for (const ExposurePoint* from : {&p, &n}) {
            for (const std::int64_t k : {-2, -1, 1, 2}) {
                const std::int64_t fixed = (xFixed ? from->x : from->y) + k * span;
                const std::int64_t d = fixed - (xFixed ? circle.centerX : circle.centerY);
                // Outside this range the line misses the circle or only touches it, so there are
                // no two roots to take.
                if (d >= r || d <= -r) continue;
                // The factored form avoids subtracting two large rounded squares, which would lose
                // digits where d is close to r.
                const double h = std::sqrt(static_cast<double>(r - d) * static_cast<double>(r + d));
                for (const double root : {-h, h}) {
                    const std::int64_t free = (xFixed ? circle.centerY : circle.centerX) + roundHalfAway(root);
                    const ExposurePoint c = xFixed ? ExposurePoint{fixed, free} : ExposurePoint{free, fixed};
                    // Staying strictly inside the cell keeps the new vertex off the cell's edges,
                    // and staying in the rectangle of P and N keeps it between its neighbours.
                    if (c == v || !strictlyInBox(c, box) || !inSpan(c, p, n)) continue;
                    found.push_back(c);
                }
            }
        }
    }
    const auto distance = [&v](const ExposurePoint& c) {
        const double dx = static_cast<double>(c.x - v.x);
        const double dy = static_cast<double>(c.y - v.y);
        return std::sqrt(dx * dx + dy * dy);
    };
    // The stable sort keeps the generation order among equally distant points, so the choice
    // between them is repeatable.
    std::stable_sort(found.begin(), found.end(),
                     [&](const ExposurePoint& a, const ExposurePoint& b) { return distance(a) < distance(b); });
    return found;
}

ExposureRing replaced(const ExposureRing& ring, std::size_t index, const ExposurePoint& point) {
    ExposureRing copy = ring;
    copy[index] = point;
    return copy;
}

// Keeps the low 64 bits only; the caller first rejects areas of 2^64 or more.
std::string unsignedText(__int128 value) { return std::to_string(static_cast<std::uint64_t>(value)); }

// Seventeen significant digits are enough to read the same double back.
std::string boundText(double bound) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", bound);
    return buffer;
}

}  // namespace

// Raises bound to the error of edge a-b if that is larger, so one variable carried round a ring
// ends as the ring's maximum; the caller starts it at 0. False means the edge cannot be measured.
bool circleBoundaryErrorBound(const ExposurePoint& a, const ExposurePoint& b, const RefinementCircle& circle,
                              const SubFieldBox& box, double& bound) {
    // An edge along the cell's border comes from the cut, not from the circle, so it passes
    // without adding to the bound.
    if (a.x == b.x && (a.x == box.minX || a.x == box.maxX)) return true;
    if (a.y == b.y && (a.y == box.minY || a.y == box.maxY)) return true;
    if (a == b) return false;
    const double ax = static_cast<double>(a.x - circle.centerX);
    const double ay = static_cast<double>(a.y - circle.centerY);
    const double bx = static_cast<double>(b.x - circle.centerX);
    const double by = static_cast<double>(b.y - circle.centerY);
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    double sweep = std::fmod(std::atan2(by, bx) - std::atan2(ay, ax), kTwoPi);
    if (sweep < 0.0) sweep += kTwoPi;
    // The edge must run counter-clockwise round the centre by less than half a turn; a clockwise
    // edge gives a sweep above pi and is refused.
    if (!(sweep > 0.0 && sweep < std::numbers::pi)) return false;

    const double ex = bx - ax;
    const double ey = by - ay;
    const double length2 = ex * ex + ey * ey;
    // Projects the centre onto the edge and clamps to its ends, which gives the nearest point. The
    // farthest point of a segment is one of its ends, so dmin and dmax enclose the distances along
    // the edge.
    const double t = std::clamp(length2 > 0.0 ? -(ax * ex + ay * ey) / length2 : 0.0, 0.0, 1.0);
    const double dmin = std::hypot(ax + t * ex, ay + t * ey);
    if (!(dmin > 0.0)) return false;
    const double dmax = std::max(std::hypot(ax, ay), std::hypot(bx, by));
    const double r = static_cast<double>(circle.radius);
    // The larger deviation plus allowances: from (1000,0) to (0,1000) with radius 1000, dmin is
    // about 707.1, so the error is 292.9 + 0.001 + 1, about 293.9. The radius term overtakes 0.001
    // only above a radius of about 1.76e10.
    const double error = std::max(std::fabs(r - dmax), std::fabs(r - dmin)) + std::max(r * kRadiusErrorFactor, 0.001) + 1.0;
    bound = std::max(bound, error);
    return true;
}

// Returns true with pieces, the changed contour, its row id and a log line, all set together at
// the end; on false, pieces and result are as the caller passed them.
bool refineCircleFragments(sqlite3* connection, const std::string& tableName, std::int64_t fragmentId,
                           const ExposureRing& mergedRing, std::int64_t minimumSpanPm,
                           const CircleRefinementContext& context, std::vector<ExposureRing>& pieces,
                           CircleRefinementResult& result) {
    const std::int64_t budget = std::min(context.errorBudgetPm, kCircleRefinementBudgetCapPm);
    const CutParameters& cut = context.parameters;
    // An edge off the cell's border has an error of at least 1.001 pm, so a tiny budget is refused
    // before any query runs.
    if (minimumSpanPm < 1 || budget < 3 || cut.m_bReverseTone || !isStrictlyConvex(mergedRing)) return false;
    for (const std::int64_t size : {cut.MainFieldWidth, cut.MainFieldHeight, cut.SubFieldWidth, cut.SubFieldHeight}) {
        if (size < 1 || size > kGridLimit) return false;
    }
    if (!within(cut.MainFieldStartX, kGridLimit) || !within(cut.MainFieldStartY, kGridLimit)) return false;

    SourceCircle source;
    if (!readSourceCircle(connection, tableName, fragmentId, source)) return false;
    const RefinementCircle& circle = source.circle;
    // Bounding the cell numbers here keeps the products below within the work area's size, and so
    // clear of overflow.
    if (circle.radius < 1 || circle.radius > kGridLimit || !within(circle.centerX, kExposureCoordinateLimit) ||
        !within(circle.centerY, kExposureCoordinateLimit) || source.xNum < 0 || source.yNum < 0 ||
        source.xNum > (cut.MainFieldWidth - 1) / cut.SubFieldWidth ||
        source.yNum > (cut.MainFieldHeight - 1) / cut.SubFieldHeight) {
        return false;
    }
    SubFieldBox box;
    box.minX = cut.MainFieldStartX + source.xNum * cut.SubFieldWidth;
    box.minY = cut.MainFieldStartY + source.yNum * cut.SubFieldHeight;
    // The cell stops at the work area's far edge: with a width of 1000 and cells of 300, column 3
    // starts at 900 and is 100 wide.
    box.maxX = box.minX + std::min(cut.SubFieldWidth, cut.MainFieldWidth - source.xNum * cut.SubFieldWidth);
    box.maxY = box.minY + std::min(cut.SubFieldHeight, cut.MainFieldHeight - source.yNum * cut.SubFieldHeight);

    Statement contours = prepareStatement(
        connection, "SELECT id,AsBinary(geometry) FROM " + quoteSqlIdentifier("subfieldshapes_" + tableName) +
                        " WHERE orgID=? ORDER BY id;");
    // The contour table's orgID holds the id of the circle's row, so rowId is bound here and not
    // source.orgId.
    bindShapeId(contours, 1, source.rowId);
    while (stepStatement(contours)) {
        ExposureRing contour = readExposureRingColumn(contours->get(), 1);
        if (!normalizeRing(contour) || !isStrictlyConvex(contour) ||
            !std::all_of(contour.begin(), contour.end(), [&box](const ExposurePoint& p) { return inBox(p, box); })) {
            continue;
        }
        const std::size_t m = mergedRing.size();
        for (std::size_t i = 0; i < m; ++i) {
            checkNormalizeCancelled();
            const ExposurePoint& v = mergedRing[i];
            const ExposurePoint& p = mergedRing[(i + m - 1) % m];
            const ExposurePoint& n = mergedRing[(i + 1) % m];
            // A corner on the cell's border stays put, since moving it would pull the contour away
            // from that border.
            if (onBoxLine(v, box)) continue;
            const auto found = std::find(contour.begin(), contour.end(), v);
            if (found == contour.end()) continue;
            const std::size_t at = static_cast<std::size_t>(found - contour.begin());
            const std::size_t c = contour.size();
            // Both neighbours must match in the same order, so that the move changes the same two
            // edges in the outline and in the contour.
            if (!(contour[(at + c - 1) % c] == p) || !(contour[(at + 1) % c] == n)) continue;

            for (const ExposurePoint& candidate : candidatePoints(v, p, n, circle, minimumSpanPm, box)) {
                ExposureRing movedOutline = replaced(mergedRing, i, candidate);
                ExposureRing movedContour = replaced(contour, at, candidate);
                // Moving a corner can flatten or dent a ring at its neighbours, so both rings are
                // tested again.
                if (!normalizeRing(movedOutline) || !isStrictlyConvex(movedOutline) || !normalizeRing(movedContour) ||
                    !isStrictlyConvex(movedContour)) {
                    continue;
                }
                double bound = 0.0;
                bool accepted = true;
                const std::size_t k = movedContour.size();
                // The whole contour is measured, not just the two moved edges, so one that exceeds
                // the budget elsewhere is refused as well.
                for (std::size_t j = 0; j < k && accepted; ++j) {
                    checkNormalizeCancelled();
                    accepted = inBox(movedContour[j], box) &&
                               circleBoundaryErrorBound(movedContour[j], movedContour[(j + 1) % k], circle, box, bound);
                }
                if (!accepted || bound > static_cast<double>(budget)) continue;
                // A local list, so that a failed decomposition leaves nothing in the caller's
                // pieces.
                std::vector<ExposureRing> movedPieces;
                if (!decomposeExposureRing(movedOutline, minimumSpanPm, movedPieces)) continue;
                const __int128 before = ringArea2(contour);
                const __int128 after = ringArea2(movedContour);
                // These are doubled areas, and the log prints them as unsigned 64-bit numbers; a
                // larger one would be cut off.
                constexpr __int128 kLimit = static_cast<__int128>(1) << 64;
                if (before >= kLimit || after >= kLimit) continue;

                pieces = std::move(movedPieces);
                result.contourRowId = contours->int64(0);
                result.contour = std::move(movedContour);
                result.logText = "CircleRefinement table=" + tableName + " id=" + std::to_string(fragmentId) +
                                 " sourceId=" + std::to_string(source.orgId) + " subCol=" + std::to_string(source.xNum) +
                                 " subRow=" + std::to_string(source.yNum) + " maxBoundaryErrorUpperPm=" +
                                 boundText(bound) + " errorBudgetPm=" + std::to_string(budget) +
                                 " area2BeforePm2=" + unsignedText(before) + " area2AfterPm2=" + unsignedText(after) +
                                 " oldVertex=" + std::to_string(v.x) + "," + std::to_string(v.y) +
                                 " newVertex=" + std::to_string(candidate.x) + "," + std::to_string(candidate.y);
                return true;
            }
        }
    }
    return false;
}
