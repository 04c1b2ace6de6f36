// The slab clip of the trapezoid pass reads most slabs off the sides that
// span them and clips the rest leaving out the rings that do not reach them;
// per slab, the pass must write the fragments that the clipper's pieces with
// every ring give: the same triangles and trapezoids, in any order, each
// from any first point. The areas are sub fields less shapes as SpatiaLite's
// difference draws them (as the reverse tone stores them), sub fields less
// dense arrays of holes, hand-made rings with many local minima at one
// height, and single rings and areas with holes turned to every angle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "RingSets.h"
#include "cutgeometry/SlabClip.h"
#include "cutgeometry/SubFieldGrid.h"
#include "cutgeometry/TrapezoidDecomposition.h"
#include "geoformat/GeometryText.h"
#include "platform/clipper/Clipper64.h"
#include "spatialite/SpatialiteFixture.h"
#include "utils/PolygonPaths.h"

namespace {

using tvtest::SqliteTestConnection;

std::string ringText(const Path64& ring) {
    std::string text;
    for (const Point64& p : ring) text += (text.empty() ? "" : ",") + std::to_string(p.x) + " " + std::to_string(p.y);
    return text + "," + std::to_string(ring.front().x) + " " + std::to_string(ring.front().y);
}

struct SlabCounts {
    int thinned = 0;  // slabs that a ring does not reach and whose top is no local minimum
    std::size_t swept = 0;
    std::size_t clipped = 0;
    int slabs = 0;
    int asClipped = 0;  // slabs whose pieces are the clipper's, in its order and from its first points
    SlabCounts& operator+=(const SlabCounts& o) {
        thinned += o.thinned;
        swept += o.swept;
        clipped += o.clipped;
        slabs += o.slabs;
        asClipped += o.asClipped;
        return *this;
    }
};

// The fragments the trapezoid pass writes for a slab's pieces: a triangle or
// strictly convex quadrilateral as it is, any other piece cut into the
// columns between its x values and, where a column is still neither, into
// the cells of its own grid; pieces without area are left out.
std::vector<Path64> slabFragments(const Paths64& pieces) {
    const auto simple = [](const Path64& closed) { return IsTriangle(closed) || IsQuadrilateral(closed); };
    Paths64 fragments;
    for (const Path64& piece : pieces) {
        const Path64 closed = closedCopy(piece);
        if (closed.size() <= 1 || isDegenerateRing(closed)) continue;
        if (simple(closed)) {
            fragments.push_back(closed);
            continue;
        }
        for (const Path64& strip : splitIntoColumns(piece)) {
            const Path64 column = closedCopy(strip);
            if (column.size() <= 1 || isDegenerateRing(column)) continue;
            if (simple(column)) {
                fragments.push_back(column);
                continue;
            }
            for (const Path64& cell : cleanPolygonPaths(splitIntoCells(strip))) {
                const Path64 closedCell = closedCopy(cell);
                if (closedCell.size() > 1 && !isDegenerateRing(closedCell)) fragments.push_back(closedCell);
            }
        }
    }
    return tvtest::ringSet(fragments);
}

// The polygons of a polygon's or a set of polygons' text, each as the rings
// of one area (step 11 stores each polygon of a set as a row of its own).
std::vector<Paths64> areasOf(const std::string& text) {
    std::vector<Paths64> areas;
    for (std::size_t at = text.find("(("); at != std::string::npos; at = text.find("((", at + 2)) {
        const std::size_t end = text.find("))", at);
        Paths64 rings = polygonPathsFromWkt("POLYGON" + text.substr(at, end + 2 - at));
        if (!rings.empty()) areas.push_back(std::move(rings));
    }
    return areas;
}

// Every slab of the area as the pass cuts it, from the bottom up.
SlabCounts expectSlabsAsWithEveryRing(const Paths64& rings, const std::string& name) {
    const std::vector<std::int64_t> xs = distinctXs(rings);
    const std::vector<std::int64_t> ys = distinctYs(rings);
    const std::optional<std::vector<std::int64_t>> minima = localMinimumHeights(rings);
    SlabClip slabs(rings);
    SlabCounts counts;
    for (std::size_t level = 1; level < ys.size(); ++level) {
        const std::int64_t y0 = ys[level - 1], y1 = ys[level];
        const Path64 slab = {{xs.front(), y0}, {xs.front(), y1}, {xs.back(), y1}, {xs.back(), y0}, {xs.front(), y0}};
        const Paths64 pieces = slabs.clip(slab, y0, y1);
        const Paths64 clipped = clipPolygonToRectangle(slab, rings);
        EXPECT_EQ(slabFragments(pieces), slabFragments(clipped)) << name << ", slab " << y0 << ".." << y1;
        ++counts.slabs;
        if (pieces == clipped) ++counts.asClipped;
        bool apart = false;
        for (const Path64& ring : rings) {
            bool below = true, above = true;
            for (const Point64& p : ring) {
                below = below && p.y < y0;
                above = above && p.y > y1;
            }
            apart = apart || below || above;
        }
        if (apart && minima && !std::binary_search(minima->begin(), minima->end(), y1)) ++counts.thinned;
    }
    counts.swept = slabs.sweptSlabs();
    counts.clipped = slabs.clippedSlabs();
    return counts;
}

TEST(SlabClip, LocalMinimumHeightsAreWhereTheClipperStartsItsBounds) {
    struct Case {
        const char* name;
        Paths64 paths;
        std::optional<std::vector<std::int64_t>> heights;
    };
    const std::int64_t far = std::int64_t{1} << 62;
    for (const Case& c : std::vector<Case>{
             {"square", {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}}, std::vector<std::int64_t>{10}},
             {"two peaks of one height", {{{0, 0}, {10, 0}, {10, 10}, {7, 5}, {5, 10}, {3, 5}, {0, 10}}},
              std::vector<std::int64_t>{10}},
             {"peaks of two heights, one a level run",
              {{{0, 0}, {10, 0}, {10, 10}, {8, 10}, {5, 4}, {3, 8}, {0, 3}}},
              std::vector<std::int64_t>{8, 10}},
             {"rings of the same heights", {{{0, 0}, {4, 0}, {4, 6}}, {{10, 2}, {14, 2}, {12, 6}}},
              std::vector<std::int64_t>{6}},
             {"nothing", {}, std::vector<std::int64_t>{}},
             {"out of range", {{{0, 0}, {far, 0}, {0, 10}}}, std::nullopt},
         }) {
        EXPECT_EQ(localMinimumHeights(c.paths), c.heights) << c.name;
    }
}

// A ring meeting itself; holes on one grid (dozens of local minima at each
// height, more than the clipper sorts in order), corners touching, holes
// inside holes, and shapes reaching over the sub field's edges.
TEST(SlabClip, HandMadeAreasOfManyRings) {
    Paths64 grid = {{{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}};
    for (std::int64_t i = 0; i < 8; ++i) {
        for (std::int64_t j = 0; j < 8; ++j) {
            const std::int64_t x = 50 + 110 * i, y = 50 + 110 * j + (i % 3 == 0 ? 20 : 0);
            grid.push_back({{x, y}, {x, y + 60}, {x + 60, y + 60}, {x + 60, y}});
        }
    }
    Paths64 corners = {{{0, 0}, {600, 0}, {600, 600}, {0, 600}}};
    for (std::int64_t k = 0; k < 5; ++k) {
        const std::int64_t a = 50 + 100 * k;
        corners.push_back({{a, a}, {a, a + 100}, {a + 100, a + 100}, {a + 100, a}});
    }
    const Paths64 nested = {{{0, 0}, {900, 0}, {900, 900}, {0, 900}},
                            {{100, 100}, {100, 800}, {800, 800}, {800, 100}},
                            {{200, 200}, {700, 200}, {700, 700}, {200, 700}},
                            {{300, 300}, {300, 600}, {600, 600}, {600, 300}},
                            {{50, 820}, {50, 880}, {850, 880}, {850, 820}}};
    // From a real layout's reversed sub field: a sliver whose ring meets
    // itself at a corner, where the clipper begins its piece elsewhere.
    const Path64 sliver = {{650000, 0},      {636000, 2000},  {208000, 74000}, {0, 107000},   {195000, 77000},
                           {206000, 75000},  {208000, 75000}, {636000, 2000},  {640000, 2000}};
    Path64 mirrored;
    for (const Point64& p : sliver) mirrored.push_back({-p.x, p.y});
    SlabCounts counts;
    counts += expectSlabsAsWithEveryRing({sliver}, "a ring meeting itself");
    counts += expectSlabsAsWithEveryRing({mirrored}, "a ring meeting itself, mirrored");
    counts += expectSlabsAsWithEveryRing(grid, "grid of holes");
    counts += expectSlabsAsWithEveryRing(corners, "holes meeting at corners");
    counts += expectSlabsAsWithEveryRing(nested, "rings in rings");
    EXPECT_GT(counts.thinned, 20);
    // Most tops here are some hole's top, a local minimum, and the holes
    // are upright: read off their sides; the sliver is clipped.
    EXPECT_GT(counts.swept, counts.clipped * 5);
    EXPECT_GT(counts.clipped, 0U);
}

// Sub fields less random rectangles, L shapes, octagons and slanted
// quadrilaterals, some overlapping, some over the edges, many on a common
// grid of heights; the difference is SpatiaLite's, as step 11 makes it.
TEST(SlabClip, SubFieldsLessShapesAsSpatiaLiteDrawsThem) {
    SqliteTestConnection db(":memory:");
    std::mt19937_64 random(20261215);
    SlabCounts counts;
    int areas = 0;
    for (int field = 0; field < 40; ++field) {
        const std::int64_t side = 100000;
        const std::int64_t step = field % 2 == 0 ? 5000 : 1;  // heights on a grid, or anywhere
        std::uniform_int_distribution<std::int64_t> place(-5000 / step, (side + 5000) / step);
        std::uniform_int_distribution<std::int64_t> size(1000, 15000);
        std::string shapes;
        const int count = 5 + static_cast<int>(random() % 40);
        for (int k = 0; k < count; ++k) {
            const std::int64_t x = place(random) * step, y = place(random) * step;
            const std::int64_t w = size(random), h = field % 2 == 0 ? 5000 * (1 + random() % 3) : size(random);
            Path64 ring;
            switch (k % 4) {
                case 0: ring = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}; break;
                case 1: ring = {{x, y}, {x + w, y}, {x + w, y + h / 3}, {x + w / 3, y + h / 3}, {x + w / 3, y + h}, {x, y + h}}; break;
                case 2: {
                    const std::int64_t c = std::min(w, h) / 4;
                    ring = {{x + c, y}, {x + w - c, y}, {x + w, y + c}, {x + w, y + h - c},
                            {x + w - c, y + h}, {x + c, y + h}, {x, y + h - c}, {x, y + c}};
                    break;
                }
                default: ring = {{x, y + h / 5}, {x + w * 4 / 5, y}, {x + w, y + h * 3 / 4}, {x + w / 7, y + h}}; break;
            }
            shapes += (shapes.empty() ? "" : ",") + std::string("((") + ringText(ring) + "))";
        }
        const std::string text = db.text(
            "SELECT AsText(ST_Difference(BuildMbr(0,0," + std::to_string(side) + "," + std::to_string(side) +
            "),ST_Union(GeomFromText('MULTIPOLYGON(" + shapes + ")'))));");
        for (const Paths64& rings : areasOf(text)) {
            ++areas;
            counts += expectSlabsAsWithEveryRing(rings, "field " + std::to_string(field));
        }
    }
    EXPECT_GT(areas, 20);
    EXPECT_GT(counts.thinned, 500);
    EXPECT_GT(counts.swept, 200U);
}

// Sub fields less dense arrays of holes as the reverse tone leaves them, the
// dots of the array on the cell's lower and left edges: square holes in a
// regular and a staggered array (the staggered one meeting the right edge
// too), square holes meeting smaller ones at their corners, and arrays at
// 45 degrees (diamonds apart, the cell's edges cutting through them, and
// pairs of diamonds meeting at a corner), each at the origin and 150 mm
// off. The slabs of a
// rectilinear array are mostly read off their sides: every slab through a
// row of holes, whose top is a local minimum and whose pieces the clipper
// may join along the holes' edges; the slabs between two rows, where the
// dots on the cell's left edge leave a foot on its lower base, are clipped.
TEST(SlabClip, SubFieldsLessDenseArraysOfHoles) {
    SqliteTestConnection db(":memory:");
    const std::int64_t p = 1'000'000;  // the pitch, 1 um
    const std::int64_t n = 16;
    const auto square = [](std::int64_t x, std::int64_t y, std::int64_t side) {
        return Path64{{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}};
    };
    const auto diamond = [](std::int64_t x, std::int64_t y, std::int64_t r) {
        return Path64{{x, y - r}, {x + r, y}, {x, y + r}, {x - r, y}};
    };
    struct Array {
        const char* name;
        Paths64 holes;
        bool rectilinear;
    };
    std::vector<Array> arrays = {{"regular", {}, true},
                                 {"staggered", {}, true},
                                 {"meeting at corners", {}, true},
                                 {"at 45 degrees", {}, false},
                                 {"at 45 degrees, meeting at corners", {}, false}};
    for (std::int64_t i = 0; i <= 2 * n; ++i) {
        for (std::int64_t j = 0; j <= 2 * n; ++j) {
            if (i < n && j < n) {
                arrays[0].holes.push_back(square(i * p, j * p, p / 2));
                arrays[1].holes.push_back(square(i * p + (j % 2) * p / 2, j * p, p / 2));
            }
            if (i < n && j < n) {
                arrays[2].holes.push_back(square(i * p, j * p, p / 2));
                arrays[2].holes.push_back(square(i * p + p / 2, j * p + p / 2, p / 4));
            }
            if ((i + j) % 2 == 0) arrays[3].holes.push_back(diamond(i * p / 2 + p / 8, j * p / 2 + p / 8, p / 4));
            if (i < n && j < n) {
                arrays[4].holes.push_back(diamond(i * p + p / 4, j * p + p / 3, p / 4));
                arrays[4].holes.push_back(diamond(i * p + p / 2 + p / 5, j * p + p / 3, p / 5));
            }
        }
    }
    for (const Array& array : arrays) {
        std::string holes;
        for (const Path64& hole : array.holes) holes += (holes.empty() ? "((" : ",((") + ringText(hole) + "))";
        const std::string text =
            db.text("SELECT AsText(ST_Difference(BuildMbr(0,0," + std::to_string(n * p) + "," + std::to_string(n * p) +
                    "),ST_Union(GeomFromText('MULTIPOLYGON(" + holes + ")'))));");
        SlabCounts near, off;
        std::size_t rings = 0;
        for (const Paths64& area : areasOf(text)) {
            rings += area.size();
            Paths64 far = area;
            for (Path64& ring : far) {
                for (Point64& point : ring) point = {point.x + 150'000'000'000, point.y + 150'000'000'000};
            }
            near += expectSlabsAsWithEveryRing(area, array.name);
            off += expectSlabsAsWithEveryRing(far, std::string(array.name) + ", 150 mm off");
        }
        EXPECT_GT(rings, static_cast<std::size_t>(n * n / 2)) << array.name;
        EXPECT_EQ(off.swept, near.swept) << array.name;
        EXPECT_EQ(off.clipped, near.clipped) << array.name;
        std::cout << array.name << ": " << rings << " rings, " << near.slabs << " slabs, " << near.swept
                  << " read off their sides, " << near.clipped << " clipped, " << near.asClipped
                  << " as the clipper gives them\n";
        if (array.rectilinear) {
            EXPECT_GE(near.swept * 2 + 2, static_cast<std::size_t>(near.slabs)) << array.name;
        }
    }
}

// Areas turned to every angle in 15-degree steps (45 and 90 among them),
// near the origin, 150 mm off and beyond 2^40 pm (where nothing is read off
// the sides): a star of many spikes, which many sides span at every height;
// a comb whose slanted teeth meet on its back and whose upright teeth leave
// flat-bottomed gaps; and a frame whose holes meet at their corners, touch
// the frame and hold an island. Each slab is compared with the clipper's
// answer, pieces, order and first points.
TEST(SlabClip, AreasTurnedToEveryAngle) {
    const auto turned = [](const Paths64& rings, double degrees, std::int64_t offset) {
        const double a = degrees * 3.14159265358979323846 / 180.0;
        Paths64 out;
        for (const Path64& ring : rings) {
            Path64& t = out.emplace_back();
            for (const Point64& p : ring) {
                const Point64 q{offset + std::llround(p.x * std::cos(a) - p.y * std::sin(a)),
                                offset + std::llround(p.x * std::sin(a) + p.y * std::cos(a))};
                if (t.empty() || !(t.back() == q)) t.push_back(q);
            }
            if (t.size() > 1 && t.back() == t.front()) t.pop_back();
        }
        return out;
    };
    std::mt19937_64 random(20261216);
    Path64 star;
    for (int k = 0; k < 60; ++k) {
        const double a = 2 * 3.14159265358979323846 * k / 60;
        const double r = k % 2 == 0 ? 100000.0 : 20000.0 + static_cast<double>(random() % 60000);
        star.push_back({std::llround(r * std::cos(a)), std::llround(r * std::sin(a))});
    }
    Path64 comb = {{0, 0}, {100000, 0}, {100000, 10000}};
    for (std::int64_t x = 90000; x > 0; x -= 10000) {
        if (x % 20000 == 0) {  // an upright tooth beside a flat-bottomed gap
            comb.insert(comb.end(), {{x + 6000, 10000}, {x + 6000, 50000}, {x + 2000, 50000}, {x + 2000, 10000}});
        } else {  // a slanted tooth meeting the next on the back
            comb.insert(comb.end(), {{x + 5000, 40000}, {x, 10000}});
        }
    }
    comb.push_back({0, 10000});
    const Paths64 frame = {{{0, 0}, {90000, 0}, {90000, 90000}, {0, 90000}},
                           {{10000, 10000}, {10000, 40000}, {40000, 40000}, {40000, 10000}},
                           {{40000, 40000}, {40000, 70000}, {70000, 70000}, {70000, 40000}},
                           {{50000, 50000}, {60000, 50000}, {60000, 60000}, {50000, 60000}},
                           {{70000, 0}, {75000, 20000}, {80000, 0}},
                           {{0, 75000}, {20000, 80000}, {0, 85000}}};
    const std::int64_t beyond = (std::int64_t{1} << 40) + 5;
    SlabCounts near, far, past;
    for (int degrees = 0; degrees < 360; degrees += 15) {
        for (const auto& [name, rings] : {std::pair{"star", Paths64{star}}, std::pair{"comb", Paths64{comb}},
                                          std::pair{"frame", frame}}) {
            const std::string at = std::string(name) + " at " + std::to_string(degrees) + " degrees";
            near += expectSlabsAsWithEveryRing(turned(rings, degrees, 0), at);
            far += expectSlabsAsWithEveryRing(turned(rings, degrees, 150'000'000'000), at + ", 150 mm off");
            past += expectSlabsAsWithEveryRing(turned(rings, degrees, beyond), at + ", beyond 2^40");
        }
    }
    // Many slabs here are made to be clipped: sides meeting, holes'
    // corners, vertices in bases, spike tips that are local minima.
    EXPECT_GT(near.swept, 300U);
    EXPECT_GT(near.clipped, 300U);
    EXPECT_EQ(far.swept, near.swept);
    EXPECT_EQ(far.clipped, near.clipped);
    EXPECT_EQ(past.swept, 0U);
}

}  // namespace
