/*
 * Checks PointArray, which holds points either as int32 pairs with a shared factor or as plain
 * doubles, and must give the same values in both forms. Most tests build the integer form with
 * fromIntegers() and compare it with doubles computed by the same multiplication. Factors are
 * registered through pointFactorIndex() in a table that outlives any one array. The last test
 * fills that table and nothing here empties it, so within one process a test that needs a new
 * factor has to run before it.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "GdsTestWriter.h"
#include "platform/gdsii/GdsLibrary.h"
#include "platform/gdsii/GdsReader.h"

using tv::gdsii::kNoPointFactor;
using tv::gdsii::PointArray;
using tv::gdsii::Vec2;

namespace {

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

bool sameBits(const Vec2& a, const Vec2& b) {
    // Comparing with == would not do: it takes 0.0 and -0.0 as equal and a NaN as different from
    // itself. The bit patterns tell the zeros apart and let an identical NaN match.
    return std::bit_cast<std::uint64_t>(a.x) == std::bit_cast<std::uint64_t>(b.x) &&
           std::bit_cast<std::uint64_t>(a.y) == std::bit_cast<std::uint64_t>(b.y);
}

// Every point of a, read by index and by iteration, bit for bit as expected.
void expectBits(const PointArray& a, const std::vector<Vec2>& expected, const std::string& what) {
    // The size must match before the loop, which indexes expected by the array's own length. A
    // failed ASSERT leaves only this helper, and the calling test carries on.
    ASSERT_EQ(a.size(), expected.size()) << what;
    std::size_t i = 0;
    for (const Vec2 p : a) {
        EXPECT_TRUE(sameBits(p, expected[i])) << what << " point " << i << ": " << p.x << "," << p.y;
        EXPECT_TRUE(sameBits(a[i], expected[i])) << what << " point " << i;
        ++i;
    }
}

PointArray fromIntegers(const std::vector<std::int32_t>& xy, double factor) {
    PointArray a;
    // Coordinates alternate x and y, so {1, 2, 3, 4} gives two points. The factor must be one the
    // table accepts, otherwise the index passed on is kNoPointFactor.
    a.assign_integers(xy.data(), xy.size() / 2, tv::gdsii::pointFactorIndex(factor));
    return a;
}

}  // namespace

TEST(GdsPointArray, IntegersReadBackAsTheReaderOnceStoredThem) {
    // The quotient is computed instead of written as 1e-3 because the two need not be the same
    // double, and the comparisons below are bit for bit.
    const double factor = 1e-9 / 1e-6;  // as a nanometre library read in micrometres
    const std::vector<std::int32_t> xy = {0, 0, kMax, kMin, kMin, kMax, -1, 1, 12345, -7, 3, 4};
    for (const std::size_t count : {std::size_t{4}, std::size_t{6}}) {
        // The first 2 * count numbers are used, so the array is read once with 4 points and once
        // with all 6. Both int32 limits are among the first four.
        const PointArray a = fromIntegers({xy.begin(), xy.begin() + static_cast<std::ptrdiff_t>(2 * count)}, factor);
        ASSERT_TRUE(a.integer_points());
        std::vector<Vec2> expected;
        for (std::size_t i = 0; i < count; ++i) {
            expected.push_back({static_cast<double>(xy[2 * i]) * factor, static_cast<double>(xy[2 * i + 1]) * factor});
            EXPECT_EQ(a.integer_data()[i].x, xy[2 * i]);
        }
        expectBits(a, expected, std::to_string(count) + " points");
        EXPECT_TRUE(sameBits(a.front(), expected.front()));
        EXPECT_TRUE(sameBits(a.back(), expected.back()));
    }
    EXPECT_EQ(tv::gdsii::pointFactorIndex(factor), tv::gdsii::pointFactorIndex(1e-9 / 1e-6)) << "one entry per factor";
    // A factor has to be positive and finite; zero, a negative value, infinity and NaN all get
    // kNoPointFactor instead of a table entry.
    for (const double bad : {0.0, -1e-3, std::numeric_limits<double>::infinity(), std::nan("")}) {
        EXPECT_EQ(tv::gdsii::pointFactorIndex(bad), kNoPointFactor) << bad;
    }
}

// A written value stays an integer only when it is exactly n * factor for an
// int32 n; anything else turns the array into doubles, and every point, the
// written one and the others, still reads back bit for bit.
TEST(GdsPointArray, WrittenValuesDecideTheKindAndReadBackExactly) {
    const double factor = 1e-3;
    struct Case {
        const char* name;
        Vec2 value;
        bool staysIntegers;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // With a factor of 0.001, 3000000 would need n = 3000000000, above the int32 maximum of
    // 2147483647, and 0.0015 would need n = 1.5. Negative zero fails because integer 0 times the
    // factor gives positive zero and the sign would be lost. 0.1 * 3 lies close to 300 * 0.001 but
    // is a different double, so rounding to the nearest n is not enough: the product has to be
    // compared with the value itself.
    const Case cases[] = {
        {"a multiple", {250 * factor, -3 * factor}, true},
        {"the largest int32", {kMax * factor, kMin * factor}, true},
        {"zero", {0.0, 0.0}, true},
        {"negative zero", {-0.0, 0.0}, false},
        {"beyond int32", {3000000.0, 0.0}, false},
        {"half a unit", {0.0015, 0.0}, false},
        {"one ulp off", {std::nextafter(250 * factor, 1.0), 0.0}, false},
        {"a product that is not the factor's", {0.1 * 3, 0.0}, false},
        {"not a number", {0.0, std::nan("")}, false},
        {"infinite", {inf, -inf}, false},
    };
    for (const Case& c : cases) {
        for (const std::size_t count : {std::size_t{2}, std::size_t{4}, std::size_t{9}}) {
            std::vector<std::int32_t> xy;
            std::vector<Vec2> expected;
            for (std::size_t i = 0; i < count; ++i) {
                // Gives n = -7, 993, 1993 and so on, so every point is distinct and a shifted or
                // overwritten one shows up.
                const auto n = static_cast<std::int32_t>(i) * 1000 - 7;
                xy.insert(xy.end(), {n, -n});
                expected.push_back({n * factor, -n * factor});
            }
            const std::string what = std::string(c.name) + ", " + std::to_string(count) + " points";

            PointArray set = fromIntegers(xy, factor);
            set.set(1, c.value);
            expected[1] = c.value;
            EXPECT_EQ(set.integer_points(), c.staysIntegers) << what;
            expectBits(set, expected, what + " (set)");

            PointArray pushed = fromIntegers(xy, factor);
            pushed.push_back(c.value);
            // The set() part above replaced expected[1], but this array was built afresh from xy,
            // so its original second point is put back before the pushed value is appended.
            expected[1] = {xy[2] * factor, xy[3] * factor};
            expected.push_back(c.value);
            EXPECT_EQ(pushed.integer_points(), c.staysIntegers) << what;
            expectBits(pushed, expected, what + " (pushed)");
            pushed.push_back({5 * factor, 6 * factor});  // grows in whichever kind it now is
            expected.push_back({5 * factor, 6 * factor});
            expectBits(pushed, expected, what + " (grown)");
        }
    }
}

TEST(GdsPointArray, CopiesAreIndependentAndEqualityIsByValue) {
    const double factor = 1e-3;
    const PointArray integers = fromIntegers({0, 0, 1000, 0, 1000, 2000, 0, 2000, 5, 5}, factor);
    PointArray doubles;  // the same values pushed by a caller: held as doubles
    // An array that starts empty has no factor to test values against, so pushed points stay
    // doubles even when each is a whole multiple. Equality must therefore compare values across
    // both forms, in either order.
    for (const Vec2 p : integers) doubles.push_back(p);
    ASSERT_TRUE(integers.integer_points());
    ASSERT_FALSE(doubles.integer_points());
    EXPECT_EQ(integers, doubles);
    EXPECT_EQ(doubles, integers);

    PointArray copy = integers;
    copy.set(4, {copy[4].x, 0.5});
    EXPECT_NE(copy, integers);
    EXPECT_DOUBLE_EQ(integers[4].y, 5 * factor) << "the copy has points of its own";
    PointArray moved = std::move(copy);
    EXPECT_TRUE(copy.empty());
    EXPECT_DOUBLE_EQ(moved[4].y, 0.5);
    moved = integers;
    EXPECT_EQ(moved, integers);
    // Assignment takes over the form of the source as well as its values.
    EXPECT_TRUE(moved.integer_points());

    PointArray small = {{1.0, 2.0}};
    PointArray other = fromIntegers({1, 2, 3, 4}, factor);
    // The two arrays differ in both form and length, so the swap has to exchange the form along
    // with the points.
    small.swap(other);
    EXPECT_EQ(other, (PointArray{{1.0, 2.0}}));
    EXPECT_EQ(small, (PointArray{{1 * factor, 2 * factor}, {3 * factor, 4 * factor}}));

    const std::vector<Vec2> asVector(integers.begin(), integers.end());
    ASSERT_EQ(asVector.size(), 5u);
    EXPECT_EQ(asVector[2], integers[2]);
}

// A block holds at least what was asked for and, past the small sizes it
// holds exactly, at most a quarter more.
TEST(GdsPointArray, CapacityCoversWhatIsAskedWithLittleWaste) {
    // The sizes sit on and next to 128, 160 and 256 to catch errors at the steps. For 129 the
    // upper limit is 129 * 5 / 4 + 1 = 162, where the 1 makes up for the integer division. The
    // array already holds a point, so even reserve(0) must leave room for one.
    for (const std::size_t wanted : {0, 1, 5, 127, 128, 129, 160, 161, 255, 256, 257, 1000, 65536, 1000001}) {
        PointArray a = {{0.5, 0.25}};
        a.reserve(wanted);
        EXPECT_GE(a.capacity(), std::max<std::size_t>(wanted, 1)) << wanted;
        if (wanted >= 1 && wanted < 128) {
            EXPECT_EQ(a.capacity(), wanted);
        }
        EXPECT_LE(a.capacity(), std::max<std::size_t>(wanted, 1) * 5 / 4 + 1) << wanted;
        EXPECT_EQ(a, (PointArray{{0.5, 0.25}})) << wanted;
    }
    PointArray grown;
    std::vector<Vec2> expected;
    for (int i = 0; i < 3000; ++i) {
        grown.push_back({i * 0.5, -i * 0.25});
        expected.push_back({i * 0.5, -i * 0.25});
    }
    expectBits(grown, expected, "grown one by one");
}

TEST(GdsPointArray, UniqueDropsRepeatsInBothKinds) {
    const double factor = 1e-3;
    PointArray integers = fromIntegers({0, 0, 0, 0, 7, 0, 7, 0, 7, 0, 7, 7, 0, 0}, factor);
    PointArray doubles;
    for (const Vec2 p : integers) doubles.push_back(p);
    // Only neighbouring repeats go: seven points become four, and the final (0, 0) stays although
    // it equals the first.
    const PointArray expected = {{0, 0}, {7 * factor, 0}, {7 * factor, 7 * factor}, {0, 0}};
    integers.unique();
    doubles.unique();
    EXPECT_EQ(integers, expected);
    EXPECT_EQ(doubles, expected);
}

// Reads once the factor table is full keep their points as doubles, with the
// same values.
TEST(GdsPointArray, AFullFactorTableFallsBackToDoubles) {
    const std::string bytes = tvtest::GdsTestWriter()
                                  .beginStructure("TOP")
                                  .boundary(1, 0, {{0, 0}, {1234, 0}, {1234, -99}, {0, -99}})
                                  .endStructure()
                                  .finish();
    tv::gdsii::GdsReadStatus status;
    const tv::gdsii::Library before = tv::gdsii::readGdsBytes(bytes, 1e-6, 1e-2, status);
    ASSERT_TRUE(before.cell_array[0]->polygon_array[0]->point_array.integer_points());
    // Registers 1.0, 2.0, 3.0 and so on until the table refuses one. The loop ends only because
    // the table is finite, and its work is done in the condition. A factor already in the table
    // could still be found afterwards, hence the unusual unit below.
    for (double f = 1.0; tv::gdsii::pointFactorIndex(f) != kNoPointFactor; f += 1.0) {
    }
    const double unit = 3.7e-7;  // a factor no read has used
    const tv::gdsii::Library after = tv::gdsii::readGdsBytes(bytes, unit, 1e-2, status);
    const double f = after.coordinateFactor();
    const PointArray& points = after.cell_array[0]->polygon_array[0]->point_array;
    EXPECT_FALSE(points.integer_points());
    expectBits(points, {{0, 0}, {1234 * f, 0}, {1234 * f, -99 * f}, {0, -99 * f}}, "doubles");
    EXPECT_EQ(*after.toDatabaseUnits(points[2].y), -99);
}
