// A whole layer through the normalizer: rectilinear, 45-degree and all-angle
// shapes and circles, cut into 1000 pm sub fields the way the cutting passes
// leave them (sub-field pieces, and for curved and all-angle outlines the
// horizontal slabs of the trapezoid step, with its rounded crossings). After
// the normalizer every Polygon row is an exposure piece in its own sub field,
// and every source shape covers exactly the region it covered before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

#include "CutTableFixture.h"
#include "ExposureTestSupport.h"
#include "cutting/ExposureGeometryNormalizer.h"
#include "platform/clipper/Clipper64.h"
#include "shapes/CurveTolerance.h"

namespace {

using namespace exposuretest;

constexpr std::int64_t kSub = 1000;

// The outer rings of the intersection, strictly simple (pieces that meet at
// a corner come back apart); none of these shapes makes a hole.
Paths64 clip(const Path64& subject, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    Clipper64 clipper;
    clipper.AddSubject({subject});
    clipper.AddClip({{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}});
    PolyTree64 tree;
    EXPECT_TRUE(clipper.Execute(ClipType::Intersection, FillRule::NonZero, tree));
    Paths64 outer;
    for (const auto& child : tree) {
        EXPECT_EQ(child->Count(), 0U) << "no holes";
        outer.push_back(child->Polygon());
    }
    return outer;
}

std::string wkt(const Path64& path) {
    ExposureRing ring;
    for (const Point64& p : path) ring.push_back({p.x, p.y});
    return ringToPolygonWkt(ring);
}

bool valid(const Path64& path) {
    ExposureRing ring;
    for (const Point64& p : path) ring.push_back({p.x, p.y});
    return normalizeRing(ring);
}

Path64 circlePath(std::int64_t cx, std::int64_t cy, double r, int count) {
    Path64 path;
    for (int k = 0; k < count; ++k) {
        const double a = k * 2.0 * std::numbers::pi / count;
        path.push_back({static_cast<std::int64_t>(std::trunc(cx + r * std::cos(a))),
                        static_cast<std::int64_t>(std::trunc(cy + r * std::sin(a)))});
    }
    return path;
}

// Writes one shape as the passes would: a piece per sub field, optionally cut
// into horizontal slabs through its vertices.
void addShape(CutTables& tables, std::int64_t orgID, const Path64& shape, bool slabs) {
    std::int64_t minX = shape[0].x, minY = shape[0].y, maxX = minX, maxY = minY;
    for (const Point64& p : shape) {
        minX = std::min(minX, p.x), maxX = std::max(maxX, p.x), minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
    }
    for (std::int64_t col = minX / kSub; col <= maxX / kSub; ++col) {
        for (std::int64_t row = minY / kSub; row <= maxY / kSub; ++row) {
            for (const Path64& piece : clip(shape, col * kSub, row * kSub, (col + 1) * kSub, (row + 1) * kSub)) {
                const FragmentAttributes attributes{.orgID = orgID, .xNum = col, .yNum = row};
                EXPECT_TRUE(valid(piece)) << wkt(piece);
                if (!slabs) {
                    tables.addFragment(wkt(piece), attributes);
                    continue;
                }
                std::set<std::int64_t> ys;
                for (const Point64& p : piece) ys.insert(p.y);
                for (auto it = ys.begin(); std::next(it) != ys.end(); ++it) {
                    for (const Path64& slab : clip(piece, col * kSub, *it, (col + 1) * kSub, *std::next(it))) {
                        EXPECT_TRUE(valid(slab)) << wkt(slab);
                        tables.addFragment(wkt(slab), attributes);
                    }
                }
            }
        }
    }
}

TEST(NormalizeLayer, EveryFragmentBecomesAPieceAndEveryShapeKeepsItsRegion) {
    CutTables tables;
    std::int64_t org = 0;
    // Rectilinear: an L across four sub fields, a comb, a staircase.
    addShape(tables, ++org, {{200, 200}, {2600, 200}, {2600, 900}, {900, 900}, {900, 2300}, {200, 2300}}, false);
    Path64 comb{{3100, 100}, {3900, 100}, {3900, 1700}};
    for (int t = 3; t >= 0; --t) {
        comb.push_back({3100 + t * 200 + 120, 1700});
        comb.push_back({3100 + t * 200 + 120, 600});
        comb.push_back({3100 + t * 200, 600});
        comb.push_back({3100 + t * 200, t == 0 ? 100 : 1700});
    }
    comb.pop_back();
    addShape(tables, ++org, comb, false);
    Path64 stairs{{100, 2600}, {2300, 2600}};
    for (int s = 11; s >= 1; --s) {
        stairs.push_back({100 + s * 200, 2600 + s * 130});
        stairs.push_back({100 + (s - 1) * 200, 2600 + s * 130});
    }
    addShape(tables, ++org, stairs, false);
    // 45 degrees: an octagon over the corner of four sub fields, and a chevron.
    addShape(tables, ++org,
             {{1300, 1100}, {1700, 1100}, {2100, 1500}, {2100, 1900}, {1700, 2300}, {1300, 2300}, {1100, 2100}, {1100, 1300}},
             false);
    addShape(tables, ++org, {{2500, 2500}, {3000, 3000}, {3500, 2500}, {3500, 2900}, {3000, 3400}, {2500, 2900}}, false);
    // All-angle: slopes of 1/2 and 2 on even coordinates, then a free polygon in slabs.
    addShape(tables, ++org, {{2600, 1100}, {3400, 1500}, {3000, 2300}, {2400, 2000}}, false);
    addShape(tables, ++org, {{400, 3100}, {1510, 3270}, {1930, 3890}, {1170, 3730}, {610, 3980}}, true);
    // Circles as the work-area pass outlines them, across sub-field edges, in slabs.
    addShape(tables, ++org, circlePath(2000, 3000, 640, 64), true);
    addShape(tables, ++org, circlePath(3000, 1000, 377, 40), true);
    // Rows the normalizer leaves alone.
    tables.addFragment("POINT(10 10)", {.type = "Point", .orgID = ++org});
    tables.addFragment(wkt(circlePath(500, 500, 90, 16)), {.type = "Circle", .orgID = ++org});

    const std::vector<PolygonRow> before = tables.polygonRows();
    const std::size_t notPieces = static_cast<std::size_t>(
        std::count_if(before.begin(), before.end(), [](const PolygonRow& r) { return !isExposurePiece(r.ring, 0); }));
    ASSERT_GT(notPieces, 10U) << "the layer must give the normalizer work";
    ASSERT_LT(notPieces, before.size());
    RecordProperty("fragments", static_cast<int>(before.size()));
    RecordProperty("notPieces", static_cast<int>(notPieces));

    CutParameters cut;
    cut.MainFieldWidth = 4 * kSub;
    cut.MainFieldHeight = 4 * kSub;
    cut.SubFieldWidth = kSub;
    cut.SubFieldHeight = kSub;
    const CircleRefinementContext context{cut, std::min<std::int64_t>(static_cast<std::int64_t>(defaultDelta()), 1000)};
    std::string error;
    ASSERT_TRUE(ExposureGeometryNormalizer::normalize(tables.db(), "cut", 0, error, &context)) << error;

    const std::vector<PolygonRow> after = tables.polygonRows();
    EXPECT_GT(after.size(), before.size());
    for (const PolygonRow& row : after) EXPECT_TRUE(isExposurePiece(row.ring, 0)) << row.id << " " << ringText(row.ring);
    const auto areasBefore = area2ByOrg(before);
    const auto areasAfter = area2ByOrg(after);
    EXPECT_EQ(areasBefore.size(), areasAfter.size());
    for (const auto& [orgID, area] : areasBefore) {
        EXPECT_EQ(int128Text(areasAfter.at(orgID)), int128Text(area)) << "orgID " << orgID;
    }
    EXPECT_TRUE(sameRegionsByOrg(before, after));
    EXPECT_EQ(tables.count("type='Polygon' AND (MbrMinX(geometry) < xNum*1000 OR MbrMaxX(geometry) > xNum*1000+1000 OR "
                           "MbrMinY(geometry) < yNum*1000 OR MbrMaxY(geometry) > yNum*1000+1000)"),
              0)
        << "every piece stays in its sub field";
    EXPECT_EQ(tables.count("type<>'Polygon'"), 2);
}

}  // namespace
