/*
 * Tests the helpers that turn a read GDS library into what the import needs: the occurrences of
 * repeated references, their counts and instance paths, the cells reachable from a root, polygon
 * classes, picometre coordinates and doses. Inputs are either built by hand, which allows null
 * entries and huge counts, or written as GDS bytes and read back through readBytes, which also
 * covers the reader's scaling and string padding. The tests share no mutable state. The index and
 * count that an occurrence walk yields are what childInstancePath later uses to name each copy.
 */
#include "GDS/GdsLibraryHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>

#include "GDS/GdsHierarchy.h"
#include "GdsTestWriter.h"
#include "platform/gdsii/GdsReader.h"

namespace {

using namespace tv::gdsii;
using tvtest::GdsPlacement;
using tvtest::GdsTestWriter;

// Occurrence counts stop at this value instead of wrapping round.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Sets only the kind and the lattice size; the caller still fills in the spacing, vectors, offsets
// or coordinates that the kind uses.
Reference withRepetition(RepetitionType type, std::uint64_t columns = 0, std::uint64_t rows = 0) {
    Reference reference;
    reference.repetition.edit().type = type;
    reference.repetition.edit().columns = columns;
    reference.repetition.edit().rows = rows;
    return reference;
}

// The 1e-6 unit makes coordinates come back in micrometres, so 1000 units of a 1 nm file read as
// 1.0. A failed read is reported but does not stop the test, and the callers' at() then throws on
// a missing cell instead of reading past the end.
Library readBytes(const std::string& bytes) {
    GdsReadStatus status;
    Library library = readGdsBytes(bytes, 1e-6, 1e-3, status);
    EXPECT_FALSE(status.isFailure()) << status.message;
    return library;
}

// One micrometre on a side once read from a 1 nm file.
const std::vector<tvtest::GdsPoint> kSquare = {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}};

struct Offset {
    double x, y;
};

TEST(ReferenceOccurrences, EnumerateEveryRepetitionKind) {
    Reference none;
    Reference rectangular = withRepetition(RepetitionType::Rectangular, 3, 2);
    rectangular.repetition.edit().spacing = {10, 20};
    Reference noColumns = withRepetition(RepetitionType::Rectangular, 0, 5);
    noColumns.repetition.edit().spacing = {10, 20};
    // v1 is the step from column to column and v2 the step from row to row. Rows run fastest, so
    // the second occurrence is at v2, (-3, 0), and the third at v1, (0, 5).
    Reference regular = withRepetition(RepetitionType::Regular, 2, 2);
    regular.repetition.edit().v1 = {0, 5};
    regular.repetition.edit().v2 = {-3, 0};
    Reference explicitOffsets = withRepetition(RepetitionType::Explicit);
    // The listed offsets come on top of the origin, so two of them give three occurrences.
    explicitOffsets.repetition.edit().offsets = {{5, 0}, {7, -1}};
    Reference explicitX = withRepetition(RepetitionType::ExplicitX);
    explicitX.repetition.edit().coords = {4, 9};
    Reference explicitY = withRepetition(RepetitionType::ExplicitY);
    explicitY.repetition.edit().coords = {7};
    struct Case {
        const char* name;
        const Reference* reference;
        std::vector<Offset> offsets;
    };
    // In the 3 x 2 lattice, index 3 is column 1, row 1, hence (10, 20). A null reference, a
    // missing repetition and a lattice of 0 columns each still give one occurrence at the origin.
    const Case cases[] = {
        {"no reference", nullptr, {{0, 0}}},
        {"no repetition", &none, {{0, 0}}},
        {"3 x 2 rectangular, column-major", &rectangular, {{0, 0}, {0, 20}, {10, 0}, {10, 20}, {20, 0}, {20, 20}}},
        {"0 columns", &noColumns, {{0, 0}}},
        {"regular lattice", &regular, {{0, 0}, {-3, 0}, {0, 5}, {-3, 5}}},
        {"explicit offsets after the origin", &explicitOffsets, {{0, 0}, {5, 0}, {7, -1}}},
        {"explicit x", &explicitX, {{0, 0}, {4, 0}, {9, 0}}},
        {"explicit y", &explicitY, {{0, 0}, {0, 7}}},
    };
    for (const Case& c : cases) {
        const std::vector<ReferenceOccurrence> occurrences = collectReferenceOccurrences(c.reference);
        ASSERT_EQ(occurrences.size(), c.offsets.size()) << c.name;
        for (std::size_t i = 0; i < occurrences.size(); ++i) {
            EXPECT_EQ(occurrences[i].offsetX, c.offsets[i].x) << c.name << " #" << i;
            EXPECT_EQ(occurrences[i].offsetY, c.offsets[i].y) << c.name << " #" << i;
            EXPECT_EQ(occurrences[i].index, i) << c.name;
            // Each occurrence carries the total, so its path can be formed without looking at its
            // neighbours.
            EXPECT_EQ(occurrences[i].count, c.offsets.size()) << c.name;
        }
    }
}

TEST(ReferenceOccurrences, ComeFromTheReadLatticeOfATurnedArray) {
    // The second and third points of the array lie past the last column and the last row, so the
    // pitch is their distance from the origin divided by the count: 1500 / 3 = 500 units up per
    // column and -1400 / 2 = -700 units across per row.
    const Library library = readBytes(GdsTestWriter()
                                          .beginStructure("C").boundary(1, 0, kSquare).endStructure()
                                          .beginStructure("TOP")
                                          .aref("C", 3, 2, {100, 200}, {100, 1700}, {-1300, 200}, GdsPlacement{false, 1, 90})
                                          .endStructure()
                                          .finish());
    const Reference* aref = library.cell_array.at(1)->reference_array.at(0).get();
    const std::vector<ReferenceOccurrence> occurrences = collectReferenceOccurrences(aref);
    // The pitches in micrometres, 0.5 and -0.7, with the origin (100, 200) left out. The points in
    // the file already show the quarter turn, so the 90 degrees must not be applied to these
    // offsets again.
    const Offset expected[] = {{0, 0}, {-0.7, 0}, {0, 0.5}, {-0.7, 0.5}, {0, 1.0}, {-0.7, 1.0}};
    ASSERT_EQ(occurrences.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        // Scaling and dividing need not give exactly the double written as 0.7, hence the
        // tolerance.
        EXPECT_NEAR(occurrences[i].offsetX, expected[i].x, 1e-12) << i;
        EXPECT_NEAR(occurrences[i].offsetY, expected[i].y, 1e-12) << i;
    }
}

TEST(ReferenceOccurrences, StopIsAskedEverySixtyFourAndEndsTheWalk) {
    Reference lattice = withRepetition(RepetitionType::Rectangular, 10, 20);
    Reference offsets = withRepetition(RepetitionType::Explicit);
    // With the origin this makes 101 occurrences.
    offsets.repetition.edit().offsets.assign(100, Vec2{1, 1});
    struct Case {
        const char* name;
        const Reference* reference;
        int stopOnCall;           // 0: never
        std::size_t visitorFalseAt;  // 0: never
        bool result;
        std::size_t visited;
        int stopCalls;
    };
    // For the lattice, the third call falls at index 64, after one before the walk and one at
    // index 0, so 64 occurrences were visited. The explicit walk reaches that point on its second
    // call, having visited the origin and 63 offsets. An occurrence the visitor refuses still
    // counts as visited, which gives 6 and not 5.
    const Case cases[] = {
        {"lattice, never stopped", &lattice, 0, 0, true, 200, 5},  // before the walk, then at 0, 64, 128, 192
        {"lattice, stopped at the start", &lattice, 1, 0, false, 0, 1},
        {"lattice, stopped at index 64", &lattice, 3, 0, false, 64, 3},
        {"lattice, visitor says no", &lattice, 0, 6, false, 6, 2},
        {"explicit, stopped at offset 64", &offsets, 2, 0, false, 64, 2},
        {"explicit, never stopped", &offsets, 0, 0, true, 101, 2},
    };
    for (const Case& c : cases) {
        int stopCalls = 0;
        std::size_t visited = 0;
        // Both counters are raised before the comparison and so start at 1, which is why 0 in a
        // case means never.
        const bool result = forEachReferenceOccurrence(
            c.reference, [&] { return ++stopCalls == c.stopOnCall; },
            [&](const ReferenceOccurrence&) { return ++visited != c.visitorFalseAt; });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(visited, c.visited) << c.name;
        EXPECT_EQ(stopCalls, c.stopCalls) << c.name;
    }
    // Empty functions are accepted for both the stop check and the visitor; the walk then runs to
    // its end and returns true.
    EXPECT_TRUE(forEachReferenceOccurrence(&lattice, {}, {}));
}

TEST(ReferenceOccurrences, CountsMatchTheTraversal) {
    Library library;
    auto target = std::make_unique<Cell>();
    target->name = "T";
    auto cell = std::make_unique<Cell>();
    cell->name = "P";
    // The reference holds a plain pointer to the target. It stays good when target is later moved
    // into the library, because moving a unique_ptr leaves the cell itself where it is.
    const auto placing = [&](Reference reference) {
        reference.type = ReferenceType::Cell;
        reference.cell = target.get();
        return std::make_unique<Reference>(std::move(reference));
    };
    cell->reference_array.push_back(placing(Reference{}));                                      // 1
    cell->reference_array.push_back(placing(withRepetition(RepetitionType::Rectangular, 3, 2)));  // 6
    cell->reference_array.push_back(placing(withRepetition(RepetitionType::Regular, 0, 9)));     // 1
    Reference explicitOffsets = withRepetition(RepetitionType::Explicit);
    explicitOffsets.repetition.edit().offsets = {{1, 0}, {2, 0}};
    cell->reference_array.push_back(placing(explicitOffsets));  // 3
    // The 4 x 4 lattice would give 16, but a reference by name alone counts once.
    auto byName = std::make_unique<Reference>(withRepetition(RepetitionType::Rectangular, 4, 4));
    byName->name = "GHOST";
    cell->reference_array.push_back(std::move(byName));  // 1: places no resolved cell
    cell->reference_array.push_back(nullptr);            // 1
    // 1 + 6 + 1 + 3 + 1 + 1 = 13, with the null entry counted as one.
    EXPECT_EQ(expandedReferenceOccurrenceCount(cell.get()), 13u);
    EXPECT_EQ(expandedReferenceOccurrenceCount(nullptr), 0u);

    auto huge = std::make_unique<Cell>();
    // 2^63 columns times 4 rows is 2^65, which would wrap to 0 in 64 bits. The count must stay at
    // kMax instead, and the plain reference added next must not push it over to 0.
    huge->reference_array.push_back(placing(withRepetition(RepetitionType::Regular, std::uint64_t{1} << 63, 4)));
    huge->reference_array.push_back(placing(Reference{}));
    EXPECT_EQ(expandedReferenceOccurrenceCount(huge.get()), kMax);

    library.cell_array.push_back(std::move(target));
    library.cell_array.push_back(std::move(cell));
    library.cell_array.push_back(nullptr);
    EXPECT_EQ(libraryExpandedReferenceOccurrenceCount(library), 13u);
    // The raw count takes each entry of reference_array once, whatever its repetition and even
    // when null: six in P, none in T, and the null cell adds nothing.
    EXPECT_EQ(libraryRawReferenceCount(library), 6u);
    library.cell_array.push_back(std::move(huge));
    EXPECT_EQ(libraryExpandedReferenceOccurrenceCount(library), kMax);
    // The two entries of the huge cell make 6 + 2 = 8, while the expanded count above already sits
    // at its limit.
    EXPECT_EQ(libraryRawReferenceCount(library), 8u);
}

TEST(InstancePath, NamesEachOccurrence) {
    struct Case {
        std::string parent, name;
        std::uint64_t referenceIndex, index, count;
        std::string path;
    };
    // A single occurrence is written [reference] and one of several [reference:index], so the
    // first copy of an array is [2:0] and cannot be taken for a lone reference [2]. An empty name
    // gives the parent path alone, and an empty parent adds no leading slash. The last case needs
    // unsigned 64-bit printing.
    const Case cases[] = {
        {"TOP", "SUB", 0, 0, 1, "TOP/SUB[0]"},
        {"TOP/SUB[0]", "ARR", 2, 5, 6, "TOP/SUB[0]/ARR[2:5]"},
        {"TOP", "ARR", 2, 0, 6, "TOP/ARR[2:0]"},
        {"TOP", "", 3, 0, 1, "TOP"},
        {"", "SUB", 3, 0, 1, "SUB[3]"},
        {"P", "N", 18446744073709551615u, 18446744073709551614u, kMax, "P/N[18446744073709551615:18446744073709551614]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(childInstancePath(c.parent, c.name, c.referenceIndex, {0, 0, c.index, c.count}), c.path) << c.path;
    }
    // An array of 3 columns and 2 rows at reference index 2, and one of 0 columns.
    Reference array = withRepetition(RepetitionType::Rectangular, 3, 2);
    std::vector<std::string> paths;
    for (const ReferenceOccurrence& o : collectReferenceOccurrences(&array)) paths.push_back(childInstancePath("TOP", "A", 2, o));
    EXPECT_EQ(paths, (std::vector<std::string>{"TOP/A[2:0]", "TOP/A[2:1]", "TOP/A[2:2]", "TOP/A[2:3]", "TOP/A[2:4]", "TOP/A[2:5]"}));
    Reference empty = withRepetition(RepetitionType::Rectangular, 0, 2);
    // With 0 columns the single occurrence has a count of 1, so the path has no colon part.
    EXPECT_EQ(childInstancePath("TOP", "A", 1, collectReferenceOccurrences(&empty).at(0)), "TOP/A[1]");
}

TEST(RootClosure, FollowsReferencesByName) {
    const Library library = readBytes(GdsTestWriter()
                                          .beginStructure("C").sref("A", {0, 0}).endStructure()  // a cycle back to A
                                          .beginStructure("B").sref("C", {0, 0}).endStructure()
                                          .beginStructure("A").sref("B", {0, 0}).sref("GHOST", {0, 0}).endStructure()
                                          .beginStructure("D").boundary(1, 0, kSquare).endStructure()
                                          .beginStructure("E").endStructure()
                                          .beginStructure("D").sref("E", {0, 0}).endStructure()  // the later D wins
                                          .finish());
    struct Case {
        std::string root;
        std::set<std::string> closure;
    };
    // From A the walk goes to B, to C and back to A, where it has to end. GHOST has no structure
    // of its own, yet its name belongs to the closure, just as an unknown root is returned by
    // itself.
    const Case cases[] = {
        {"A", {"A", "B", "C", "GHOST"}},
        {"C", {"A", "B", "C", "GHOST"}},
        {"D", {"D", "E"}},
        {"MISSING", {"MISSING"}},
    };
    for (const Case& c : cases) EXPECT_EQ(collectRootClosure(library, c.root), c.closure) << c.root;
}

TEST(ReferenceTarget, NamesTheCellAReferencePlaces) {
    Cell cell;
    cell.name = "TARGET";
    RawCell raw;
    raw.name = "RAW";
    const auto make = [](ReferenceType type, Cell* c, RawCell* r, const std::string& name) {
        Reference reference;
        reference.type = type;
        reference.cell = c;
        reference.set_rawcell(r);
        reference.name = name;
        return reference;
    };
    struct Case {
        const char* what;
        Reference reference;
        std::string name;
    };
    // The type alone decides which field is read. The name OTHER is set in the first four cases to
    // show that it is not used as a fallback: a cell reference without a cell gives an empty name.
    const Case cases[] = {
        {"cell", make(ReferenceType::Cell, &cell, nullptr, "OTHER"), "TARGET"},
        {"cell without target", make(ReferenceType::Cell, nullptr, nullptr, "OTHER"), ""},
        {"raw cell", make(ReferenceType::RawCell, nullptr, &raw, "OTHER"), "RAW"},
        {"raw cell without target", make(ReferenceType::RawCell, nullptr, nullptr, "OTHER"), ""},
        {"by name", make(ReferenceType::Name, nullptr, nullptr, "GHOST"), "GHOST"},
    };
    for (const Case& c : cases) EXPECT_EQ(referenceTargetName(&c.reference), c.name) << c.what;
    EXPECT_EQ(referenceTargetName(nullptr), "");
}

// Points are given without repeating the first one at the end.
Polygon polygonOf(std::vector<Vec2> points) {
    Polygon polygon;
    polygon.point_array.assign(points.begin(), points.end());
    return polygon;
}

TEST(PolygonClass, PointLineOrArea) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double far = 2147483.647;  // the largest coordinate of a 1 nm file, in micrometres
    struct Case {
        const char* name;
        std::vector<Vec2> points;
        int kind;
    };
    // Near far, neighbouring doubles are about 4.7e-10 apart, so collinear points are slightly off
    // their line and must still count as a line. Products of two such coordinates are about
    // 4.6e12, where doubles are about 0.001 apart, so the 1e-6 area of the small square would be
    // lost in them. The classification therefore has to work with differences between points.
    const Case cases[] = {
        {"no points", {}, kGdsPolygonPoint},
        {"one point", {{3, 4}}, kGdsPolygonPoint},
        {"all points coincide", {{3, 4}, {3, 4}, {3, 4}}, kGdsPolygonPoint},
        {"spread below the tolerance", {{3, 4}, {3 + 5e-10, 4}, {3, 4 + 5e-10}}, kGdsPolygonPoint},
        {"two distinct points", {{0, 0}, {1, 0}}, kGdsPolygonLine},
        {"three collinear points", {{0, 0}, {1, 1}, {2, 2}}, kGdsPolygonLine},
        {"collinear points far from the origin", {{far, far}, {far - 0.001, far - 0.002}, {far - 0.002, far - 0.004}},
         kGdsPolygonLine},
        {"unit square", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, kGdsPolygonArea},
        {"1 nm square far from the origin", {{far, far}, {far - 0.001, far}, {far - 0.001, far - 0.001}, {far, far - 0.001}},
         kGdsPolygonArea},
        {"a NaN coordinate falls through to area", {{0, 0}, {nan, 0}, {0, 0}}, kGdsPolygonArea},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classifyGdsPolygon(polygonOf(c.points), kGdsPolygonTolerance), c.kind) << c.name;
    }
    // Counter-clockwise points give a positive area, here 2 x 3 = 6, and the reverse order the
    // same area with a minus sign. Two points enclose nothing.
    EXPECT_EQ(signedPolygonArea(polygonOf({{0, 0}, {2, 0}, {2, 3}, {0, 3}})), 6.0);
    EXPECT_EQ(signedPolygonArea(polygonOf({{0, 0}, {0, 3}, {2, 3}, {2, 0}})), -6.0);
    EXPECT_EQ(signedPolygonArea(polygonOf({{0, 0}, {2, 0}})), 0.0);
}

TEST(Picometres, RoundHalvesAwayFromZero) {
    struct Case {
        double micrometres;
        std::int64_t pm;
    };
    // One micrometre is 1,000,000 pm, so 0.0000005 is half a picometre and goes to 1, and its
    // negative to -1. 1.2345678 is 1234567.8 pm and rounds to 1234568.
    const Case cases[] = {{0.0000005, 1}, {-0.0000005, -1}, {0.0000004, 0}, {1.2345678, 1234568}, {-2147483.648, -2147483648000},
                          {0.001, 1000}};
    for (const Case& c : cases) {
        // The negated value in y checks the opposite sign of each case as well.
        EXPECT_EQ(toPmPoint(polygonOf({{c.micrometres, -c.micrometres}})), (ShapePoint{c.pm, -c.pm})) << c.micrometres;
    }
    EXPECT_EQ(toPmPoint(polygonOf({})), (ShapePoint{0, 0}));
    EXPECT_EQ(toPmPoints(polygonOf({{0, 0}, {1, 0}, {1, 2}})), (std::vector<ShapePoint>{{0, 0}, {1000000, 0}, {1000000, 2000000}}));
    // The read coordinates of a 1 nm file land on whole nanometres.
    const Library library = readBytes(GdsTestWriter().beginStructure("A").boundary(1, 0, {{1, -1}, {2147483647, 0}, {0, -2147483647 - 1}}).endStructure().finish());
    EXPECT_EQ(toPmPoints(*library.cell_array.at(0)->polygon_array.at(0)),
              (std::vector<ShapePoint>{{1000, -1000}, {2147483647000, 0}, {0, -2147483648000}}));
}

TEST(Picometres, OutsideTheInt64RangeIsAFailureNotAWrappedNumber) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double micrometres;
        bool ok;
        std::int64_t pm;
    };
    // 2^63 is about 9.223e18 pm or 9.223e12 micrometres, so 9.2e12 fits and 9.3e12 does not. The
    // range is uneven: -2^63 itself is a valid result while 2^63 is not, so the two limits need
    // different comparisons.
    const Case cases[] = {
        {9.3e12, false, 0},  {-9.3e12, false, 0}, {nan, false, 0}, {inf, false, 0}, {-inf, false, 0},
        {9.2e12, true, 9'200'000'000'000'000'000}, {-9.2e12, true, -9'200'000'000'000'000'000},
        // The last doubles below 2^63 picometres, and -2^63 itself.
        {9223372036854.774, true, 9223372036854773760}, {-9223372036854.775808, true, std::numeric_limits<std::int64_t>::min()},
    };
    for (const Case& c : cases) {
        std::vector<ShapePoint> points;
        ShapePoint first;
        // The tested number is x of the second point here and y of the first point below, so both
        // axes and a later point are covered.
        const Polygon polygon = polygonOf({{0, 0}, {c.micrometres, 1}});
        EXPECT_EQ(toPmPoints(polygon, points), c.ok) << c.micrometres;
        EXPECT_EQ(toPmPoint(polygonOf({{1, c.micrometres}}), first), c.ok) << c.micrometres;
        if (c.ok) {
            EXPECT_EQ(points, (std::vector<ShapePoint>{{0, 0}, {c.pm, 1000000}})) << c.micrometres;
            EXPECT_EQ(first, (ShapePoint{1000000, c.pm})) << c.micrometres;
            EXPECT_EQ(toPmPoints(polygon), points);
        } else {
            // The overloads that return their result have no flag to report a failure with, so
            // they throw where the others return false.
            EXPECT_THROW(toPmPoints(polygon), std::out_of_range) << c.micrometres;
            EXPECT_THROW(toPmPoint(polygonOf({{c.micrometres, 0}})), std::out_of_range) << c.micrometres;
        }
    }
}

TEST(DoseProperty, ReadsTheHundredthsOfTheDose) {
    const std::string engine = "Layout_Engine.db";
    struct Case {
        std::string library;
        const char* value;  // null: no property 15
        // Kept apart from value because some cases contain NUL bytes, at which a plain C string
        // would end.
        std::size_t length;
        bool valid;
        double dose;
    };
    // The property counts only when the library has the engine's name; otherwise the dose is 1.0
    // and valid, even with "abc" as the value. For the engine, e2 is appended before parsing, so
    // "1.5" is read as 1.5e2 = 150. "700" would give 70000 and is refused, while "655.35" gives
    // 65535 and passes. A missing or empty property is invalid, with a dose of 0.
    const Case cases[] = {
        {"LIB", "abc", 3, true, 1.0},
        {"", nullptr, 0, true, 1.0},
        {engine, "1.5\0", 4, true, 150.0},  // one NUL pad dropped
        {engine, "1.5", 3, true, 150.0},
        {engine, "655.35", 6, true, 65535.0},
        {engine, "0", 1, true, 0.0},
        {engine, "700", 3, false, 0.0},
        {engine, "1e1", 3, false, 0.0},  // the appended e2 is not consumed
        {engine, "-1", 2, false, 0.0},
        {engine, "+1", 2, false, 0.0},
        {engine, " 1", 2, false, 0.0},
        {engine, "nan", 3, false, 0.0},
        {engine, "inf", 3, false, 0.0},
        {engine, "1.5\0\0", 5, false, 0.0},  // only one pad byte is dropped
        {engine, "", 0, false, 0.0},
        {engine, nullptr, 0, false, 0.0},
    };
    for (const Case& c : cases) {
        Library library;
        library.name = c.library;
        Polygon polygon;
        // Property 1 looks like a dose but must be ignored: the lookup goes by number, not by
        // position.
        polygon.properties.push_back({1, "2.0"});
        if (c.value != nullptr) polygon.properties.push_back({15, std::string(c.value, c.length)});
        const GdsDose dose = readGdsDoseProperty(library, polygon);
        const std::string what = c.library + " / " + (c.value != nullptr ? std::string(c.value, c.length) : "none");
        EXPECT_EQ(dose.valid, c.valid) << what;
        EXPECT_EQ(dose.dose, c.dose) << what;
    }
}

TEST(DoseProperty, ComesFromTheFileThroughTheReader) {
    // GDS strings are stored with an even length, so the three characters of "2.5" get a NUL pad
    // and "12" gets none. Both have to parse, to 250 and 1200.
    const Library library = readBytes(GdsTestWriter("Layout_Engine.db")
                                          .beginStructure("A")
                                          .boundary(1, 0, kSquare, true, {{15, "2.5"}})  // written with a NUL pad
                                          .boundary(1, 0, kSquare, true, {{15, "12"}})
                                          .endStructure()
                                          .finish());
    const auto& polygons = library.cell_array.at(0)->polygon_array;
    EXPECT_EQ(readGdsDoseProperty(library, *polygons.at(0)).dose, 250.0);
    EXPECT_EQ(readGdsDoseProperty(library, *polygons.at(1)).dose, 1200.0);
}

}  // namespace
