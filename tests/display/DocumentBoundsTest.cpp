// Bounds of cells and placements: the worked examples, a deep shared chain
// that a walk per path could not finish, and random documents against the
// walk as written.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "display/DocumentBounds.h"
#include "tests/display_model/DocumentFixtures.h"

namespace {

using tvtest::boxShape;
using tvtest::placement;

// Offsets are picometres along the parent's axes; the matrix and array fields stay as placement()
// left them.
DisplayInstance moved(std::uint64_t id, const std::string& parent, const std::string& target, double dx, double dy,
                      bool visible = true) {
    DisplayInstance instance = placement(id, parent, target);
    instance.dxPm = dx;
    instance.dyPm = dy;
    instance.visible = visible;
    return instance;
}

// Folds the bool and the out-parameter into one optional, so a miss and a wrong box both fail a
// single EXPECT_EQ. The box starts at -7 on each side so that a miss that writes into it is
// noticed. The check is an EXPECT because ASSERT macros need a function that returns void.
std::optional<DocumentBounds> cellBounds(const DisplayDocument& document, const std::string& cell) {
    DocumentBounds box{-7, -7, -7, -7};
    if (!computeCellBounds(document, cell, box)) {
        EXPECT_EQ(box, (DocumentBounds{-7, -7, -7, -7})) << "a miss leaves the box alone";
        return std::nullopt;
    }
    return box;
}

TEST(DocumentBounds, WorkedExamples) {
    struct Case {
        const char* name;
        bool instanceVisible;
        std::optional<DocumentBounds> expected;
    };
    // CHILD's square lands at x 100..110, so its union with TOP's own 0..10 is 0..110, gap
    // included. Hiding the instance leaves 0..10.
    for (const Case& c : {Case{"visible instance", true, DocumentBounds{0, 0, 110, 10}},
                          Case{"invisible instance", false, DocumentBounds{0, 0, 10, 10}}}) {
        SCOPED_TRACE(c.name);
        DisplayDocument document("TOP");
        ASSERT_TRUE(document.addCell("TOP", ShapeSyncState::Synced));
        ASSERT_TRUE(document.addCell("CHILD", ShapeSyncState::Synced));
        ASSERT_TRUE(document.addShape(boxShape(1, "TOP", 0, 0, 10, 10)));
        ASSERT_TRUE(document.addShape(boxShape(2, "CHILD", 0, 0, 10, 10)));
        ASSERT_TRUE(document.addInstance(moved(1, "TOP", "CHILD", 100, 0, c.instanceVisible)));
        EXPECT_EQ(cellBounds(document, "TOP"), c.expected);
        DocumentBounds box;
        // The instance's box is in its parent's coordinates and leaves out the parent's own
        // shapes. A hidden instance is reported as a false return, not as an empty box.
        EXPECT_EQ(computeInstanceBounds(document, 1, box), c.instanceVisible);
        if (c.instanceVisible) {
            EXPECT_EQ(box, (DocumentBounds{100, 0, 110, 10}));
        }
        EXPECT_FALSE(computeInstanceBounds(document, 2, box)) << "no such instance";
    }

    DisplayDocument line("TOP");
    line.addCell("TOP", ShapeSyncState::Synced);
    line.addShape(boxShape(1, "TOP", 0, 5, 10, 5));
    EXPECT_EQ(cellBounds(line, "TOP"), std::nullopt) << "a line box has no area";
    EXPECT_EQ(cellBounds(line, "MISSING"), std::nullopt);

    DisplayDocument self("TOP");
    self.addCell("TOP", ShapeSyncState::Synced);
    self.addShape(boxShape(1, "TOP", 0, 0, 10, 10));
    // The placement leads back to TOP, which is already on the path, so it adds nothing. Followed
    // once, it would stretch the box to x = 1010.
    self.addInstance(moved(1, "TOP", "TOP", 1000, 0));
    EXPECT_EQ(cellBounds(self, "TOP"), (DocumentBounds{0, 0, 10, 10})) << "its own shapes once";
}

TEST(DocumentBounds, ACycleEnteredFromEitherSideKeepsThePathRule) {
    // X places A and B, A and B place each other: below X, B is cut when
    // reached through A and A when reached through B, so each side counts
    // the other's shape once.
    DisplayDocument document("X");
    for (const char* name : {"X", "A", "B"}) document.addCell(name, ShapeSyncState::Synced);
    document.addShape(boxShape(1, "A", 0, 0, 10, 10));
    document.addShape(boxShape(2, "B", 500, 500, 510, 510));
    document.addInstance(moved(1, "X", "A", 0, 0));
    document.addInstance(moved(2, "X", "B", 1000, 0));
    document.addInstance(moved(3, "A", "B", 0, 0));
    document.addInstance(moved(4, "B", "A", 0, -1000));
    // Through A at 0, A gives 0..10 and B gives 500..510 on both axes. Through B at x 1000, B
    // gives x 1500..1510, and A, moved by (1000, -1000), gives y -1000..-990. The union is (0,
    // -1000) to (1510, 510). One more lap of the cycle would drop minY to -2000, as each lap adds
    // -1000.
    EXPECT_EQ(cellBounds(document, "X"), (DocumentBounds{0, -1000, 1510, 510}));
    EXPECT_EQ(cellBounds(document, "B"), (DocumentBounds{0, -1000, 510, 510}));
}

TEST(DocumentBounds, SumsPastTwoToThe53KeepTheWalksRounding) {
    // The walk adds the two offsets first (2^53 - 1, exact) and then x;
    // a box summed inside out would round 3 + 2^53 first.
    DisplayDocument document("A");
    for (const char* name : {"A", "B", "C"}) document.addCell(name, ShapeSyncState::Synced);
    document.addShape(boxShape(1, "C", 3, 0, 5, 10));
    const double twoTo53 = std::ldexp(1.0, 53);
    document.addInstance(moved(1, "B", "C", twoTo53, 0));
    document.addInstance(moved(2, "A", "B", -1, 0));
    const std::int64_t base = std::int64_t{1} << 53;
    // Doubles above 2^53 lie 2 apart, and the walk's sums land exactly on base + 2 and base + 4.
    // Summed inside out, 3 + 2^53 and 5 + 2^53 both round to base + 4, and taking 1 away rounds
    // back to base + 4, so the box would have no width.
    EXPECT_EQ(cellBounds(document, "A"), (DocumentBounds{base + 2, 0, base + 4, 10}));
}

TEST(DocumentBounds, FortyLevelsOfTwoPlacementsEnd) {
    // C0 holds a 10 x 10 square; C(k+1) places C(k) at 0 and one C(k) width
    // further: 2^40 paths to the bottom, a width of 10 * 2^40.
    DisplayDocument document("C40");
    std::uint64_t instanceId = 1;
    document.addCell("C0", ShapeSyncState::Synced);
    document.addShape(boxShape(1, "C0", 0, 0, 10, 10));
    for (int k = 0; k < 40; ++k) {
        const std::string parent = "C" + std::to_string(k + 1);
        const std::string child = "C" + std::to_string(k);
        document.addCell(parent, ShapeSyncState::Synced);
        document.addInstance(moved(instanceId++, parent, child, 0, 0));
        // C(k) is 10 * 2^k wide, so this copy starts where the first one ends and the parent is
        // twice as wide. The largest coordinate, 10 * 2^40, is far below 2^53, so doubles hold
        // these sums exactly.
        document.addInstance(moved(instanceId++, parent, child, 10.0 * std::ldexp(1.0, k), 0));
    }
    EXPECT_EQ(cellBounds(document, "C40"), (DocumentBounds{0, 0, 10 * (std::int64_t{1} << 40), 10}));
    DocumentBounds box;
    // The last id handed out is 80, the second placement of C39 in C40, which covers the right
    // half of the row.
    ASSERT_TRUE(computeInstanceBounds(document, instanceId - 1, box));
    EXPECT_EQ(box, (DocumentBounds{10 * (std::int64_t{1} << 39), 0, 10 * (std::int64_t{1} << 40), 10}));
}

// stepX separates columns and stepY rows, both along the parent's axes: the instance's own
// transform neither turns nor scales them. Either may be negative.
DisplayInstance arrayed(std::uint64_t id, const std::string& parent, const std::string& target,
                        const InstanceTransform& t, std::int64_t columns, std::int64_t rows, std::int64_t stepX,
                        std::int64_t stepY) {
    DisplayInstance instance = placement(id, parent, target);
    instance.setTransform(t);
    instance.arrayColumns = columns;
    instance.arrayRows = rows;
    instance.arrayDxPm = stepX;
    instance.arrayDyPm = stepY;
    return instance;
}

// Declared ahead of its definition because the array test calls it. The default argument stands
// here and may not be repeated at the definition; it is the identity, so bounds come out in the
// cell's own coordinates.
std::optional<DocumentBounds> literalBounds(const DisplayDocument& document, const std::string& name,
                                            const InstanceTransform& t = {});

// CHILD holds a 10 x 20 box at (0, 0); TOP places it through one array, or
// MID does and TOP places MID (an array of arrays, or an array below a
// rotated or magnified placement). Every copy counts: the bounds equal those
// of the copies walked one by one, and the array instance alone spans them.
TEST(DocumentBounds, ArraysCountEveryCopy) {
    // The entries run m11, m12, m21, m22, dx, dy. r90 takes (x, y) to (-y, x), which turns CHILD's
    // box into x -20..0, y 0..10; mirror flips y and gives y -20..0.
    const InstanceTransform r90{0, -1, 1, 0, 0, 0};
    const InstanceTransform mirror{1, 0, 0, -1, 0, 0};
    const InstanceTransform twice{2, 0, 0, 2, 0, 0};
    const auto at = [](InstanceTransform t, double dx, double dy) {
        t.dxPm = dx;
        t.dyPm = dy;
        return t;
    };
    struct Case {
        const char* name;
        DisplayInstance array;  // in TOP, or in MID when mid is set
        std::optional<DisplayInstance> mid;  // TOP's placement of MID
        DocumentBounds expected;
    };
    // With negative pitches the first copy is the right and top end, so x runs from 1000 - 200 to
    // 1010. The doubled box is 20 wide but its pitch stays 7, so x ends at 5 + 7 + 20 = 32. Below
    // a doubled MID the inner pitch does scale: MID is 60 wide, becomes 120, and the outer step of
    // 500 makes 620. In the cosine row, a leftover -1.8e-16 times x = 10 would floor minX to -1
    // instead of 0.
    const Case cases[] = {
        {"3 x 2 copies", arrayed(1, "TOP", "CHILD", at({}, 1000, 0), 3, 2, 100, 50), std::nullopt,
         {1000, 0, 1210, 70}},
        {"negative pitches", arrayed(1, "TOP", "CHILD", at({}, 1000, 0), 3, 2, -100, -50), std::nullopt,
         {800, -50, 1010, 20}},
        {"rotated copies on the parent's lattice", arrayed(1, "TOP", "CHILD", at(r90, 0, 0), 2, 2, 100, 1000),
         std::nullopt, {-20, 0, 100, 1010}},
        {"mirrored", arrayed(1, "TOP", "CHILD", at(mirror, 0, 0), 1, 4, 0, 30), std::nullopt, {0, -20, 10, 90}},
        {"magnified copies, pitch unscaled", arrayed(1, "TOP", "CHILD", at(twice, 5, 5), 2, 1, 7, 0), std::nullopt,
         {5, 5, 32, 45}},
        {"an array of arrays", arrayed(1, "MID", "CHILD", at({}, 0, 0), 2, 2, 100, 100),
         arrayed(2, "TOP", "MID", at({}, 0, 0), 3, 1, 1000, 0), {0, 0, 2110, 120}},
        {"an array below a quarter turn", arrayed(1, "MID", "CHILD", at({}, 0, 0), 4, 1, 100, 0),
         arrayed(2, "TOP", "MID", at(r90, 0, 0), 1, 1, 0, 0), {-20, 0, 0, 310}},
        {"an array below a magnification", arrayed(1, "MID", "CHILD", at({}, 0, 0), 2, 3, 50, 40),
         arrayed(2, "TOP", "MID", at(twice, 0, 0), 2, 1, 500, 0), {0, 0, 620, 200}},
        {"a single copy with a pitch", arrayed(1, "TOP", "CHILD", at({}, 0, 0), 1, 1, 100, 100), std::nullopt,
         {0, 0, 10, 20}},
        // Three quarter turns as the cosine and sine give them (cos = -1.8e-16).
        {"copies turned by cosine and sine",
         arrayed(1, "TOP", "CHILD",
                 at({std::cos(1.5 * std::numbers::pi), -std::sin(1.5 * std::numbers::pi),
                     std::sin(1.5 * std::numbers::pi), std::cos(1.5 * std::numbers::pi), 0, 0},
                    0, 1'000'000'000),
                 2, 1, 500'000'000, 0),
         std::nullopt, {0, 999'999'990, 500'000'020, 1'000'000'000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayDocument document("TOP");
        for (const char* name : {"TOP", "MID", "CHILD"}) document.addCell(name, ShapeSyncState::Synced);
        document.addShape(boxShape(1, "CHILD", 0, 0, 10, 20));
        ASSERT_TRUE(document.addInstance(c.array));
        if (c.mid) {
            ASSERT_TRUE(document.addInstance(*c.mid));
        }
        EXPECT_EQ(cellBounds(document, "TOP"), c.expected);
        EXPECT_EQ(cellBounds(document, "TOP"), literalBounds(document, "TOP"));
        DocumentBounds box;
        // TOP holds a single instance and no shapes, so that instance's box must equal the cell's.
        // Its id is 2 when TOP places MID and 1 when it places the array directly.
        ASSERT_TRUE(computeInstanceBounds(document, c.mid ? 2 : 1, box));
        EXPECT_EQ(box, c.expected);
    }
}

TEST(DocumentBounds, LargeArraysInOneStepAndLatticesPastInt64CountNothing) {
    DisplayDocument document("TOP");
    for (const char* name : {"TOP", "CHILD", "FAR"}) document.addCell(name, ShapeSyncState::Synced);
    document.addShape(boxShape(1, "CHILD", 0, 0, 1000, 1000));
    document.addShape(boxShape(2, "FAR", 0, 0, 1000, 1000));
    // A million copies at a 2 um pitch: 2 mm on each side.
    document.addInstance(arrayed(1, "TOP", "CHILD", {}, 1000, 1000, 2'000'000, 2'000'000));
    // The last copy starts at 999 * 2,000,000 = 1,998,000,000 and is 1000 wide. The copy-by-copy
    // walk is not used in this test: the next array has 2^40 copies, and its column * pitch
    // product does not fit in int64.
    EXPECT_EQ(cellBounds(document, "TOP"), (DocumentBounds{0, 0, 1'998'001'000, 1'998'001'000}));
    // 2^40 copies 2^24 apart reach past int64: that array has no box.
    document.addInstance(arrayed(2, "TOP", "FAR", {}, std::int64_t{1} << 40, 1, std::int64_t{1} << 24, 0));
    // The last copy would start at (2^40 - 1) * 2^24, almost 2^64. That array alone drops out; the
    // cell keeps the box of its other instance.
    EXPECT_EQ(cellBounds(document, "TOP"), (DocumentBounds{0, 0, 1'998'001'000, 1'998'001'000}));
    DocumentBounds box;
    EXPECT_FALSE(computeInstanceBounds(document, 2, box));
    // Copies that stay just within int64 still count.
    const std::int64_t top = INT64_MAX - 1000;
    // The second copy is 1000 wide, so its right edge is INT64_MAX itself. As a double that value
    // rounds up to 2^63, which int64 cannot hold, so the edge has to be summed in integers.
    document.addInstance(arrayed(3, "TOP", "FAR", {}, 2, 1, top, 0));
    EXPECT_EQ(cellBounds(document, "TOP"), (DocumentBounds{0, 0, INT64_MAX, 1'998'001'000}));
}

// The walk exactly as the rule reads, for comparison.
void literalWalk(const DisplayDocument& document, const std::string& name, const InstanceTransform& t,
                 std::set<std::string>& path, DocumentBounds& box, bool& found) {
    // path holds the cells on the way from the root to here, not the cells seen so far. A cell
    // placed twice side by side is walked twice, while one that comes up below itself is cut.
    if (path.count(name) != 0) return;
    const auto cell = document.findCell(name);
    if (!cell || !cell->visible) return;
    path.insert(name);
    for (std::uint64_t id : cell->shapeIds) {
        const auto shape = document.findShape(id);
        if (!shape) continue;
        const double xs[4] = {double(shape->minX), double(shape->maxX), double(shape->maxX), double(shape->minX)};
        const double ys[4] = {double(shape->minY), double(shape->minY), double(shape->maxY), double(shape->maxY)};
        double lx = INFINITY, ly = INFINITY, hx = -INFINITY, hy = -INFINITY;
        for (int i = 0; i < 4; ++i) {
            // The offset is added last. Past 2^53 another order of the additions can round
            // differently, so keep this one.
            const double x = t.m11 * xs[i] + t.m12 * ys[i] + t.dxPm;
            const double y = t.m21 * xs[i] + t.m22 * ys[i] + t.dyPm;
            lx = std::min(lx, x), hx = std::max(hx, x), ly = std::min(ly, y), hy = std::max(hy, y);
        }
        const DocumentBounds b{std::int64_t(std::floor(lx)), std::int64_t(std::floor(ly)), std::int64_t(std::ceil(hx)),
                               std::int64_t(std::ceil(hy))};
        // The area test comes after rounding outwards to whole picometres. A vertical line at x =
        // 2 has no width and is skipped, but at x = 0.25 it becomes 0..1 and counts.
        if (!(b.minX < b.maxX && b.minY < b.maxY)) continue;
        // The first box replaces the starting value; a union with a box at zero would pull the
        // origin into the result.
        if (!found) {
            box = b;
            found = true;
        } else {
            box = {std::min(box.minX, b.minX), std::min(box.minY, b.minY), std::max(box.maxX, b.maxX),
                   std::max(box.maxY, b.maxY)};
        }
    }
    for (std::uint64_t id : cell->instanceIds) {
        const auto instance = document.findInstance(id);
        if (!instance || !instance->visible) continue;
        // Every copy of an array, one by one.
        for (std::int64_t column = 0; column < std::max<std::int64_t>(instance->arrayColumns, 1); ++column) {
            // A count of zero or less still gives one copy.
            for (std::int64_t row = 0; row < std::max<std::int64_t>(instance->arrayRows, 1); ++row) {
                InstanceTransform i = instance->transform();
                // Left in, 6e-17 times a coordinate of 10 could push a floor or ceil one picometre
                // outwards. Offsets are not touched.
                for (double* entry : {&i.m11, &i.m12, &i.m21, &i.m22}) {
                    if (std::abs(*entry) < 1e-12) *entry = 0.0;  // cos(pi/2) is a quarter turn
                }
                // The step joins the instance's offset before t is applied, so the instance's own
                // matrix leaves the lattice alone, while the matrices of the levels above turn or
                // scale it.
                i.dxPm += double(column * instance->arrayDxPm);
                i.dyPm += double(row * instance->arrayDyPm);
                // Composes so that i acts first and t second. The offsets of the two levels are
                // summed here, before a shape coordinate joins in, which is the order the 2^53
                // test relies on.
                const InstanceTransform c{t.m11 * i.m11 + t.m12 * i.m21,           t.m11 * i.m12 + t.m12 * i.m22,
                                          t.m21 * i.m11 + t.m22 * i.m21,           t.m21 * i.m12 + t.m22 * i.m22,
                                          t.m11 * i.dxPm + t.m12 * i.dyPm + t.dxPm, t.m21 * i.dxPm + t.m22 * i.dyPm + t.dyPm};
                literalWalk(document, instance->targetCellName, c, path, box, found);
            }
        }
    }
    // Leaving the cell frees its name for later siblings. Without this, B in the X, A, B cycle,
    // first met through A, would be skipped when X places it directly.
    path.erase(name);
}

std::optional<DocumentBounds> literalBounds(const DisplayDocument& document, const std::string& name,
                                            const InstanceTransform& t) {
    DocumentBounds box;
    bool found = false;
    std::set<std::string> path;
    literalWalk(document, name, t, path, box, found);
    return found ? std::optional<DocumentBounds>(box) : std::nullopt;
}

// exactOnly: one of the eight orientations with a small whole offset.
InstanceTransform randomTransform(std::mt19937_64& rng, bool exactOnly = false) {
    static const InstanceTransform orientations[8] = {{1, 0, 0, 1, 0, 0},  {0, -1, 1, 0, 0, 0}, {-1, 0, 0, -1, 0, 0},
                                                      {0, 1, -1, 0, 0, 0}, {1, 0, 0, -1, 0, 0}, {0, 1, 1, 0, 0, 0},
                                                      {-1, 0, 0, 1, 0, 0}, {0, -1, -1, 0, 0, 0}};
    InstanceTransform t = orientations[rng() % 8];
    // 11 falls to the default case, so exact transforms skip this draw. The magnified and 2^53
    // cases return early with their own dxPm, while the cosine turn breaks out and gets a random
    // whole offset below.
    switch (exactOnly ? 11 : rng() % 12) {
        case 0: {  // a quarter turn as the cosine and sine give it
            const double a = std::numbers::pi / 2;
            t = {std::cos(a), -std::sin(a), std::sin(a), std::cos(a), 0, 0};
            break;
        }
        case 1:  // magnified, off the picometre grid
            t.m11 *= 0.5, t.m12 *= 0.5, t.m21 *= 0.5, t.m22 *= 0.5;
            t.dxPm = 0.25;
            return t;
        case 2:  // at the end of the exact range, where sums start to round
            t.dxPm = std::ldexp(1.0, 53) - double(1 + rng() % 5);
            return t;
        default:
            break;
    }
    // The cast comes before the subtraction because rng() is unsigned: 5 - 100000 would wrap round
    // to a huge number. Offsets run from -100000 to 100000.
    t.dxPm = double(std::int64_t(rng() % 200001) - 100000);
    t.dyPm = double(std::int64_t(rng() % 200001) - 100000);
    return t;
}

// Rounds from 400 on place arrays of up to 3 x 3 copies (any pitch sign)
// under exact orientations, where spreading the first copy over the lattice
// must give exactly what walking every copy gives.
TEST(DocumentBounds, RandomDocumentsAgreeWithTheWalkAsWritten) {
    // The fixed seed gives the same documents on each run, so a failing round can be reproduced.
    // Adding or dropping an rng() call shifts the documents that follow.
    std::mt19937_64 rng(38);
    for (int round = 0; round < 600; ++round) {
        const bool arrays = round >= 400;
        SCOPED_TRACE(round);
        DisplayDocument document("C0");
        const int cells = 2 + int(rng() % 7);
        for (int c = 0; c < cells; ++c) {
            DisplayCell cell;
            cell.name = "C" + std::to_string(c);
            cell.visible = rng() % 8 != 0;
            document.addCell(cell);
        }
        std::uint64_t shapeId = 1;
        std::uint64_t instanceId = 1;
        for (int c = 0; c < cells; ++c) {
            const std::string name = "C" + std::to_string(c);
            for (int s = int(rng() % 3); s > 0; --s) {
                const std::int64_t x = std::int64_t(rng() % 20000) - 10000, y = std::int64_t(rng() % 20000) - 10000;
                // w is -3, 4, 11 or 18 and h is 0, 5, 10 or 15, so corners in reverse order and
                // boxes without height turn up too.
                const std::int64_t w = std::int64_t(rng() % 4) * 7 - 3, h = std::int64_t(rng() % 4) * 5;
                document.addShape(boxShape(shapeId++, name, x, y, x + w, y + h));
            }
            for (int i = int(rng() % 3); i > 0; --i) {
                // Mostly downwards; now and then back up, closing a cycle.
                const int target = rng() % 3 == 0 ? int(rng() % cells) : c + 1 + int(rng() % (cells - c));
                // The downward draw runs from c + 1 to cells, and the value cells means no
                // placement.
                if (target >= cells) continue;
                DisplayInstance instance = placement(instanceId++, name, "C" + std::to_string(target));
                instance.setTransform(randomTransform(rng, arrays));
                if (arrays && rng() % 2 == 0) {
                    instance.arrayColumns = 1 + std::int64_t(rng() % 3);
                    instance.arrayRows = 1 + std::int64_t(rng() % 3);
                    instance.arrayDxPm = std::int64_t(rng() % 60001) - 30000;
                    instance.arrayDyPm = std::int64_t(rng() % 60001) - 30000;
                }
                instance.visible = rng() % 7 != 0;
                document.addInstance(instance);
            }
        }
        for (int c = 0; c < cells; ++c) {
            const std::string name = "C" + std::to_string(c);
            DocumentBounds expected;
            bool found = false;
            std::set<std::string> path;
            // Each cell takes a turn as the root, since where a cycle is cut depends on where the
            // walk enters it.
            literalWalk(document, name, InstanceTransform{}, path, expected, found);
            EXPECT_EQ(cellBounds(document, name), found ? std::optional<DocumentBounds>(expected) : std::nullopt)
                << name;
        }
        for (const auto& [id, instance] : document.instanceMap()) {
            DocumentBounds expected;
            bool found = false;
            std::set<std::string> path;
            if (instance.visible) {
                // The instance alone, in a parent of its own.
                DisplayDocument alone = document;
                // An instance's box must not depend on the cell that holds it. Under the new name
                // PARENT the path starts without the real parent, so a cycle leading back to that
                // cell still counts its shapes.
                DisplayCell parent;
                parent.name = "PARENT";
                alone.addCell(parent);
                DisplayInstance copy = instance;
                // Generated ids stay at 16 or below (8 cells with up to 2 placements each), so
                // this one cannot collide.
                copy.id = 1'000'000;
                copy.parentCellName = "PARENT";
                alone.addInstance(copy);
                const auto literal = literalBounds(alone, "PARENT");
                found = literal.has_value();
                if (found) expected = *literal;
            }
            DocumentBounds box;
            EXPECT_EQ(computeInstanceBounds(document, id, box), found) << "instance " << id;
            if (found) {
                EXPECT_EQ(box, expected) << "instance " << id;
            }
        }
    }
}

}  // namespace
