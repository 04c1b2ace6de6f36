/*
 * Compares the fragments of a cut with the source shapes, using integer geometry and doubled
 * areas. One check holds each fragment to its sub field; the normal-tone check groups polygons by
 * source and compares them with the source clipped to the work area; the reverse-tone check groups
 * them by sub field and compares them with what the layer leaves free. Horizontal, vertical and 45
 * degree outlines must match exactly, others within a tolerance that grows with outline length.
 * Each check prints details of at most five mismatches and expects a total of zero.
 */
#include "RealGdsCutFidelity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <utility>

#include "cutgeometry/SubFieldGrid.h"
#include "tests/db/CutFragmentGeometry.h"

namespace tvtest {

using namespace piecegeometry;

namespace {

Paths64 unite(const Paths64& paths) { return clip(paths, {}, ClipType::Union); }

// Doubling keeps the area an integer, and 128 bits leave room for products of large picometre
// coordinates. Rings are summed with their sign, so a hole wound against its outer ring is
// subtracted: 200 for a 10 x 10 square and -8 for a 2 x 2 hole give 192. The sign is dropped only
// from the total.
__int128 area2(const Paths64& paths) {
    __int128 total = 0;
    for (const Path64& ring : paths) total += doubledArea(ring);
    return total < 0 ? -total : total;
}

// The modulo links the last point to the first, so open and closed rings give the same length; a
// repeated first point only adds an edge of length 0.
double outline(const Paths64& paths) {
    double length = 0;
    for (const Path64& ring : paths) {
        for (std::size_t i = 0; i < ring.size(); ++i) {
            const Point64& a = ring[i];
            const Point64& b = ring[(i + 1) % ring.size()];
            length += std::hypot(static_cast<double>(b.x - a.x), static_cast<double>(b.y - a.y));
        }
    }
    return length;
}

// A line at 45 degrees through integer points meets every whole x at a whole y, so cutting such an
// edge at a sub-field border needs no rounding. An edge of (3, -3) passes, one of (3, 2) makes the
// whole source slanted.
bool rectilinearOr45(const Paths64& rings) {
    for (const Path64& ring : rings) {
        for (std::size_t i = 0; i < ring.size(); ++i) {
            const std::int64_t dx = ring[(i + 1) % ring.size()].x - ring[i].x;
            const std::int64_t dy = ring[(i + 1) % ring.size()].y - ring[i].y;
            if (dx != 0 && dy != 0 && std::llabs(dx) != std::llabs(dy)) return false;
        }
    }
    return true;
}

// Doubled area of a set of pieces, each counted once.
__int128 summedArea2(const Paths64& pieces) {
    __int128 total = 0;
    for (const Path64& piece : pieces) total += area2({piece});
    return total;
}

}  // namespace

void expectFragmentsInTheirSubFields(const std::vector<ExactRow>& fragments, const CutParameters& p) {
    // A range one picometre longer than whole sub fields (the proposed one)
    // has no sub field of that picometre.
    const std::int64_t across = subFieldColumns(p);
    const std::int64_t up = subFieldRows(p);
    int outside = 0;
    for (const ExactRow& f : fragments) {
        // Rings are closed, so four points are the least a polygon can have: a triangle with its
        // first point repeated.
        const bool known = (f.type == "Polygon" && f.rings.size() == 1 && f.rings[0].size() >= 4) ||
                           (f.type == "Point" && f.rings[0].size() == 1) ||
                           (f.type == "PolygonLine" && f.rings[0].size() == 2);
        EXPECT_TRUE(known) << f.id << " " << f.type << " " << f.wkt;
        const std::int64_t x0 = p.MainFieldStartX + f.xNum * p.SubFieldWidth;
        const std::int64_t y0 = p.MainFieldStartY + f.yNum * p.SubFieldHeight;
        // The indices are half-open but the coordinates below include both borders, since
        // neighbouring fragments share the cutting line. With start 100, width 50 and xNum 2, x
        // may run from 200 to 250.
        bool inside = f.xNum >= 0 && f.xNum < across && f.yNum >= 0 && f.yNum < up;
        for (const Path64& ring : f.rings) {
            for (const Point64& q : ring) {
                inside =
                    inside && q.x >= x0 && q.x <= x0 + p.SubFieldWidth && q.y >= y0 && q.y <= y0 + p.SubFieldHeight;
            }
        }
        if (!inside && ++outside <= 5)
            ADD_FAILURE() << "fragment " << f.id << " outside (" << f.xNum << "," << f.yNum << "): " << f.wkt;
    }
    EXPECT_EQ(outside, 0);
}

CutFidelity expectNormalToneFidelity(const std::vector<ExactRow>& sources, const std::vector<ExactRow>& fragments,
                                     const CutParameters& p) {
    const Paths64 workArea = {box(p.MainFieldStartX, p.MainFieldStartY, p.MainFieldStartX + p.MainFieldWidth,
                                  p.MainFieldStartY + p.MainFieldHeight)};
    std::map<std::int64_t, Paths64> pieces;
    for (const ExactRow& f : fragments) {
        // Points and lines have no area and are left out of the comparison.
        if (f.type == "Polygon") pieces[f.orgID].push_back(f.rings[0]);
    }
    CutFidelity figures;
    int failures = 0;
    for (const ExactRow& s : sources) {
        const Paths64 clipped = clip(evenOddArea(s.rings), workArea, ClipType::Intersection);
        const auto found = pieces.find(s.id);
        const Paths64 own = found == pieces.end() ? Paths64{} : found->second;
        // Matched groups are removed, so whatever remains after the loop carries an orgID that no
        // source row has.
        if (found != pieces.end()) pieces.erase(found);
        const Paths64 covered = unite(own);
        const Paths64 difference = symmetricDifference(covered, clipped);
        // A source outside the work area that left no fragments counts in neither figure.
        if (clipped.empty() && own.empty()) continue;
        if (rectilinearOr45(s.rings)) {
            ++figures.exactSources;
            // The first two tests compare the covered region; the third finds fragments that
            // overlap each other, which a union hides. Two 10 x 5 halves of a 10 x 10 square sum
            // to 200 doubled; if one grew to 10 x 6 over the other, the sum would be 220 while the
            // union stayed at 200.
            const bool exact =
                difference.empty() && area2(covered) == area2(clipped) && summedArea2(own) == area2(covered);
            if (!exact && ++failures <= 5) {
                ADD_FAILURE() << "source " << s.id << " " << s.wkt << ": " << own.size() << " fragments, area2 "
                              << static_cast<double>(summedArea2(own)) << " against "
                              << static_cast<double>(area2(clipped)) << ", xor rings " << difference.size();
            }
        } else {
            ++figures.slantedSources;
            // Doubled area wrongly covered or missed, plus what the fragments cover more than
            // once. The limit allows 2 pm2 for each picometre of outline, so an outline of 1000 pm
            // tolerates 2000 pm2.
            const double xor2 =
                static_cast<double>(area2(difference)) + static_cast<double>(summedArea2(own) - area2(covered));
            const double limit = 2 * outline(clipped);
            figures.slantedXor2 += xor2;
            figures.slantedOutline += limit / 2;
            if (xor2 / 2 > limit && ++failures <= 5) {
                ADD_FAILURE() << "slanted source " << s.id << ": xor " << xor2 / 2 << " pm2 over " << limit;
            }
        }
    }
    EXPECT_EQ(failures, 0);
    // The message is evaluated only when the expectation fails, so begin() is not dereferenced on
    // an empty map.
    EXPECT_TRUE(pieces.empty()) << pieces.size() << " sources named by fragments are not in the layer, first "
                                << pieces.begin()->first;
    return figures;
}

CutFidelity expectReverseToneFidelity(const std::vector<ExactRow>& sources, const std::vector<ExactRow>& fragments,
                                      const CutParameters& p) {
    // A range one picometre longer than whole sub fields (the proposed one)
    // has no sub field of that picometre.
    const std::int64_t across = subFieldColumns(p);
    const std::int64_t up = subFieldRows(p);
    std::map<std::pair<std::int64_t, std::int64_t>, Paths64> pieces;
    for (const ExactRow& f : fragments) {
        if (f.type == "Polygon") pieces[{f.xNum, f.yNum}].push_back(f.rings[0]);
    }
    Paths64 everything;
    bool allExact = true;
    // The last cells end one picometre short where that picometre lies beyond
    // the layout.
    const std::int64_t x1 = p.MainFieldStartX + p.MainFieldWidth - (p.emptyLastPmX && p.MainFieldWidth > 1 ? 1 : 0);
    // With a start of 0, a height of 251 and the flag set, the upper edge is 250. The test for
    // more than 1 keeps a range of a single picometre from shrinking to nothing.
    const std::int64_t y1 = p.MainFieldStartY + p.MainFieldHeight - (p.emptyLastPmY && p.MainFieldHeight > 1 ? 1 : 0);
    for (const ExactRow& s : sources) {
        // Only what meets the work area can reach a cell.
        Point64 low = s.rings[0][0], high = low;
        for (const Path64& ring : s.rings) {
            for (const Point64& q : ring) {
                low = {std::min(low.x, q.x), std::min(low.y, q.y)};
                high = {std::max(high.x, q.x), std::max(high.y, q.y)};
            }
        }
        if (high.x < p.MainFieldStartX || low.x > x1 || high.y < p.MainFieldStartY || low.y > y1) continue;
        // Even-odd is resolved for each source alone before the union; applied to all rings
        // together it would cancel the area where two sources overlap.
        for (const Path64& ring : evenOddArea(s.rings)) everything.push_back(ring);
        // One slanted source that meets the work area puts every cell under the tolerance instead
        // of the exact comparison.
        allExact = allExact && rectilinearOr45(s.rings);
    }
    const Paths64 layer = unite(everything);
    CutFidelity figures;
    int failures = 0;
    for (std::int64_t x = 0; x < across; ++x) {
        for (std::int64_t y = 0; y < up; ++y) {
            const std::int64_t x0 = p.MainFieldStartX + x * p.SubFieldWidth;
            const std::int64_t y0 = p.MainFieldStartY + y * p.SubFieldHeight;
            const Paths64 cell = {box(x0, y0, std::min(x0 + p.SubFieldWidth, x1), std::min(y0 + p.SubFieldHeight, y1))};
            const Paths64 source = clip(layer, cell, ClipType::Intersection);
            // A cell without fragments gets an empty entry, which is right where the layer covers
            // the whole cell.
            const Paths64& own = pieces[{x, y}];
            const Paths64 fill = unite(own);
            Paths64 both = fill;
            both.insert(both.end(), source.begin(), source.end());
            const Paths64 gaps = symmetricDifference(unite(both), cell);
            // Fill and source should add up to the cell. For a 10 x 10 cell with a 4 x 10 source,
            // a 6 x 10 fill gives 120 + 80 - 200 = 0; a 7 x 10 fill gives 20, although the union
            // still equals the cell and gaps is empty.
            const __int128 overlap2 = summedArea2(own) + area2(source) - area2(cell);
            if (allExact) {
                ++figures.exactSources;
                if ((!gaps.empty() || overlap2 != 0 || summedArea2(own) != area2(fill)) && ++failures <= 5) {
                    ADD_FAILURE() << "cell (" << x << "," << y << "): " << gaps.size() << " gap rings, overlap2 "
                                  << static_cast<double>(overlap2);
                }
            } else {
                ++figures.slantedSources;
                const double xor2 = static_cast<double>(area2(gaps)) + std::fabs(static_cast<double>(overlap2));
                // A cell the layer does not touch has an outline of 0, so its limit is 0 and the
                // fill must match it exactly.
                const double limit = 2 * outline(source);
                figures.slantedXor2 += xor2;
                figures.slantedOutline += limit / 2;
                if (xor2 / 2 > limit && ++failures <= 5) {
                    ADD_FAILURE() << "cell (" << x << "," << y << "): xor " << xor2 / 2 << " pm2 over " << limit;
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
    return figures;
}

std::string describeCutFidelity(const CutFidelity& f, bool reverseTone) {
    std::ostringstream text;
    // slantedXor2 holds doubled area and is halved here for pm2; slantedOutline is already a plain
    // length. In reverse tone the two counts are cells, not sources.
    text << f.exactSources << (reverseTone ? " exact cells, " : " exact sources, ") << f.slantedSources
         << " slanted; along slanted edges xor " << f.slantedXor2 / 2 << " pm2 against " << f.slantedOutline
         << " pm of outline";
    return text.str();
}

}  // namespace tvtest
