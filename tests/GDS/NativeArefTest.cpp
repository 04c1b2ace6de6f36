/*
 * Checks how one array reference becomes runs of members on whole 32-bit coordinates, each run a
 * small lattice with its own origin and rounded steps. Most tests build the reference in memory
 * with aref and hand it to expandArefNative; the first also takes one through a written GDS file.
 * members spreads the runs back into points, so a split array can be compared with the exact
 * places. A refusal or a cancellation has to give a code, a message and no runs. The last test
 * calls the rounding and corner checks directly.
 */
#include "GDS/NativeAref.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "GdsTestWriter.h"
#include "platform/gdsii/GdsReader.h"

namespace {

using tv::gdsii::Reference;
using tv::gdsii::RepetitionType;
// Database unit in metres; it matches the 1e-3 micrometres per unit that aref applies.
constexpr double kNm = 1e-9;

// An array reference in 1 nm units: the counts, the origin and the whole
// column and row endpoint deltas, stored as the reader stores them (a step is
// the delta divided by the count, in micrometres).
Reference aref(std::uint64_t columns, std::uint64_t rows, double columnDx, double columnDy, double rowDx, double rowDy,
               double originX = 0, double originY = 0) {
    Reference reference;
    reference.type = tv::gdsii::ReferenceType::Name;
    reference.name = "B";
    reference.origin = {originX * 1e-3, originY * 1e-3};
    reference.repetition.edit().type = RepetitionType::Regular;
    reference.repetition.edit().columns = columns;
    reference.repetition.edit().rows = rows;
    // A count of zero divides by one, so the step stays finite and the zero count is the only
    // thing left to refuse.
    const double c = columns == 0 ? 1.0 : static_cast<double>(columns);
    const double r = rows == 0 ? 1.0 : static_cast<double>(rows);
    // 10 units over 3 columns are stored as 0.01 / 3 micrometres, a step of 3.33 units; the whole
    // delta is found again only as step times count.
    reference.repetition.edit().v1 = {columnDx * 1e-3 / c, columnDy * 1e-3 / c};
    reference.repetition.edit().v2 = {rowDx * 1e-3 / r, rowDy * 1e-3 / r};
    return reference;
}

NativeArefCancel never() {
    return [] { return false; };
}

// Every member of every fragment, as (x, y).
std::multiset<std::pair<int, int>> members(const NativeArefResult& result) {
    // A multiset keeps duplicates, so a member placed by two runs shows up as a mismatch where a
    // set would hide it.
    std::multiset<std::pair<int, int>> all;
    for (const NativeArefRun& run : result.runs) {
        for (std::uint32_t i = 0; i < run.rowCount; ++i) {
            for (std::uint32_t j = 0; j < run.columnCount; ++j) {
                all.emplace(run.origin.x() + int(i) * run.rowStep.x() + int(j) * run.columnStep.x(),
                            run.origin.y() + int(i) * run.rowStep.y() + int(j) * run.columnStep.y());
            }
        }
    }
    return all;
}

TEST(NativeAref, AnEvenArrayIsOneFragment) {
    // Written and read as a file: the reader turns it into a rectangular repetition.
    tvtest::GdsTestWriter writer;
    writer.beginStructure("B").boundary(1, 0, {{0, 0}, {10, 0}, {10, 10}}).endStructure();
    // The last two points are endpoints one full count away from the origin: (305 - 5) / 3 columns
    // and (207 - 7) / 2 rows both give a step of 100.
    writer.beginStructure("A").aref("B", 3, 2, {5, 7}, {305, 7}, {5, 207}).endStructure();
    tv::gdsii::GdsReadStatus status;
    const tv::gdsii::Library library = tv::gdsii::readGdsBytes(writer.finish(), 1e-6, 1e-3, status);
    ASSERT_EQ(status.errorCode(), 0) << status.message;
    // B was written first, so A, which holds the reference, is at index 1.
    const Reference& reference = *library.cell_array[1]->reference_array[0];
    ASSERT_EQ(reference.repetition->type, RepetitionType::Rectangular);

    const NativeArefResult result = expandArefNative(reference, kNm, never());
    ASSERT_EQ(result.code, 0) << result.message;
    EXPECT_TRUE(result.message.empty());
    ASSERT_EQ(result.runs.size(), 1u);
    // The row fields come before the column fields, the reverse of the argument order of aref: 2
    // rows stepping by (0, 100), then 3 columns stepping by (100, 0).
    EXPECT_EQ(result.runs[0], (NativeArefRun{db::Vector(5, 7), db::Vector(0, 100), db::Vector(100, 0), 2, 3}));

    // Any size divides evenly into one fragment.
    const NativeArefResult large = expandArefNative(aref(30000, 30000, 3000000, 0, 0, 3000000), kNm, never());
    ASSERT_EQ(large.code, 0) << large.message;
    // 3000000 / 30000 is exactly 100 units, so nothing drifts. Only the run count is compared, as
    // members would have to list 900 million points.
    EXPECT_EQ(large.runs.size(), 1u);
}

TEST(NativeAref, FractionalStepsSplitWhereMembersStrayHalfAUnit) {
    // Column step 10/3 rounds to 3: members 0 and 1 land on 0 and 3 (exact 0
    // and 3.33); member 2 would land on 6 against 6.67 and starts its own run at 7.
    const NativeArefResult three = expandArefNative(aref(3, 1, 10, 0, 0, 0), kNm, never());
    ASSERT_EQ(three.code, 0) << three.message;
    ASSERT_EQ(three.runs.size(), 2u);
    EXPECT_EQ(three.runs[0], (NativeArefRun{db::Vector(0, 0), db::Vector(0, 0), db::Vector(3, 0), 1, 2}));
    // A run of one member still carries the rounded column step, so the comparison has to expect
    // (3, 0) here and not a zero vector.
    EXPECT_EQ(three.runs[1], (NativeArefRun{db::Vector(7, 0), db::Vector(0, 0), db::Vector(3, 0), 1, 1}));
    EXPECT_EQ(members(three), (std::multiset<std::pair<int, int>>{{0, 0}, {3, 0}, {7, 0}}));

    // Both axes fractional: every member within half a unit of its exact place
    // along each axis, and each member placed once.
    const NativeArefResult both = expandArefNative(aref(7, 5, 100, 0, 0, 101, 1000, -1000), kNm, never());
    ASSERT_EQ(both.code, 0) << both.message;
    // The column step 100 / 7 rounds to 14, so by column 2 a single run would be at 28 against
    // 28.57, more than half a unit off.
    EXPECT_GT(both.runs.size(), 1u);
    std::multiset<std::pair<int, int>> exact;
    for (int c = 0; c < 7; ++c) {
        // Each place is rounded from its exact value and not summed from rounded steps: column 6
        // is 85.71 and gives 1086, row 4 is 80.8 and gives -919. No sevenths or fifths fall on a
        // half, so the rounding is never ambiguous.
        for (int r = 0; r < 5; ++r) exact.emplace(1000 + int(std::lround(c * 100.0 / 7)), -1000 + int(std::lround(r * 101.0 / 5)));
    }
    EXPECT_EQ(members(both), exact);
}

TEST(NativeAref, RefusesWhatTheNativeCoordinatesCannotHold) {
    const double kFar = 2147483000;  // a few hundred units below 2^31
    struct Case {
        const char* name;
        Reference reference;
        int code;
        const char* message;
    };
    const char* dimensions = "GDS AREF vectors or dimensions are not representable";
    const char* delta = "GDS AREF endpoint delta is not an exact native coordinate";
    // Each row spoils one thing. The delta of 3e9 over two rows is refused although its step of
    // 1.5e9 would fit, since the endpoint delta itself has to be a 32-bit value. In the last row
    // the origin fits, but the third column lies 2000 units on, at 2147485000, past 2^31 - 1.
    const Case cases[] = {
        {"no columns", aref(0, 2, 100, 0, 0, 100), 6, dimensions},
        {"no rows", aref(2, 0, 100, 0, 0, 100), 6, dimensions},
        {"2^32 columns", aref(std::uint64_t(1) << 32, 1, 1 << 20, 0, 0, 0), 6, dimensions},
        {"two columns on a zero vector", aref(2, 1, 0, 0, 0, 0), 6, dimensions},
        {"infinite vector", aref(2, 1, std::numeric_limits<double>::infinity(), 0, 0, 0), 6, dimensions},
        {"delta of 1.5 units", aref(3, 1, 1.5, 0, 0, 0), 11, delta},
        {"delta beyond 32 bits", aref(1, 2, 0, 0, 0, 3e9), 10, delta},
        {"origin beyond 32 bits", aref(2, 2, 100, 0, 0, 100, 3e9, 0), 10,
         "GDS AREF origin cannot round-trip through native coordinates"},
        {"origin not a number", aref(2, 2, 100, 0, 0, 100, 0, std::numeric_limits<double>::quiet_NaN()), 11,
         "GDS AREF origin cannot round-trip through native coordinates"},
        {"far corner beyond 32 bits", aref(3, 1, 3000, 0, 0, 0, kFar, 0), 10, "GDS native AREF corner overflowed"},
    };
    for (const Case& c : cases) {
        const NativeArefResult result = expandArefNative(c.reference, kNm, never());
        EXPECT_EQ(result.code, c.code) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
        EXPECT_TRUE(result.runs.empty()) << c.name;
    }
    // One column on a zero vector places one member: nothing to step over.
    const NativeArefResult single = expandArefNative(aref(1, 3, 0, 0, 0, 300), kNm, never());
    ASSERT_EQ(single.code, 0) << single.message;
    EXPECT_EQ(single.runs, (std::vector<NativeArefRun>{{db::Vector(0, 0), db::Vector(0, 100), db::Vector(0, 0), 3, 1}}));
}

TEST(NativeAref, CancellationAtEveryQuestion) {
    // 3 x 1 with a fractional step asks five times: two column runs, one row
    // run, two fragments.
    const Reference reference = aref(3, 1, 10, 0, 0, 0);
    int asked = 0;
    ASSERT_EQ(expandArefNative(reference, kNm, [&asked] { return ++asked > 99; }).code, 0);
    // The loop below relies on this count: if the expansion asked fewer times, the later rounds
    // would finish with code 0.
    EXPECT_EQ(asked, 5);
    for (int at = 1; at <= 5; ++at) {
        int calls = 0;
        // Answers yes from question number at onward. At 5 the work is nearly done, and still no
        // partial runs may come back.
        const NativeArefResult result = expandArefNative(reference, kNm, [&calls, at] { return ++calls >= at; });
        EXPECT_EQ(result.code, 15) << at;
        EXPECT_EQ(result.message, "GDS native AREF preparation cancelled") << at;
        EXPECT_TRUE(result.runs.empty()) << at;
    }
}

TEST(NativeAref, Helpers) {
    std::int32_t v = 0;
    struct Round {
        double value;
        bool ok;
        std::int32_t rounded;
    };
    // Halves round away from zero, and the range applies to the rounded value: 2147483647.4 still
    // fits, while 2147483647.5 becomes 2^31 and is refused.
    const Round rounds[] = {{2.5, true, 3},
                            {-2.5, true, -3},
                            {2147483647.4, true, 2147483647},
                            {2147483647.5, false, 0},
                            {-2147483648.5, false, 0},
                            {-2147483648.4, true, std::numeric_limits<std::int32_t>::min()},
                            {std::numeric_limits<double>::quiet_NaN(), false, 0}};
    for (const Round& r : rounds) {
        EXPECT_EQ(roundToInt32(r.value, v), r.ok) << r.value;
        if (r.ok) {
            EXPECT_EQ(v, r.rounded) << r.value;
        }
    }
    // The numbers are steps taken, not member counts: 2147483 steps of 1000 reach 2147483000, and
    // one more step passes 2^31 - 1.
    EXPECT_TRUE(arefCornerFits(db::Vector(0, 0), db::Vector(1000, 0), 2147483, db::Vector(0, 1), 5));
    EXPECT_FALSE(arefCornerFits(db::Vector(0, 0), db::Vector(1000, 0), 2147484, db::Vector(0, 1), 5));
    // Each vector fits alone, but their sum is -2^31 - 1. The minimum is spelled as a subtraction
    // because 2147483648 is no int literal.
    EXPECT_FALSE(arefCornerFits(db::Vector(0, 0), db::Vector(0, -2147483647 - 1), 1, db::Vector(0, -1), 1));
    EXPECT_FALSE(arefCornerFits(db::Vector(0, 0), db::Vector(2147483647, 0), std::uint64_t(1) << 40, db::Vector(0, 0), 0))
        << "a product beyond 64 bits";
}

}  // namespace
