// Circle refinement: the last resort of the normalizer for fragments cut from
// a circle, over real work-area, contour and final tables.
//
// The circle fixture: a circle of radius 111 pm about (500,500) in a 1000 pm
// sub field, its contour the pentagon Q below; the fragment is one triangle of
// it and its neighbour the rest. Neither the fragment nor the merged pentagon
// decomposes with a span of 1 pm; moving Q's top vertex (500,611) onto the
// circle next to (567,589) or next to (433,589) makes it decompose, both moves
// at the same distance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <regex>

#include "CutTableFixture.h"
#include "ExposureTestSupport.h"
#include "cutting/CircleRefinement.h"
#include "cutting/ExposureDecomposition.h"
#include "cutting/ExposureGeometryNormalizer.h"
#include "utils/Logger.h"

namespace {

using namespace exposuretest;

// An open ring, while the WKT forms below repeat the first vertex. The second entry is the top
// vertex that the refinement moves, and a test changes it by that index. Fragment and neighbour
// share the edge from (567,589) to (412,432).
const ExposureRing kContour{{567, 589}, {500, 611}, {433, 589}, {412, 432}, {472, 392}};
const char* const kContourWkt = "POLYGON((567 589,500 611,433 589,412 432,472 392,567 589))";
const char* const kFragmentWkt = "POLYGON((567 589,412 432,472 392,567 589))";
const char* const kNeighbourWkt = "POLYGON((567 589,500 611,433 589,412 432,567 589))";
// The expected log line contains this number as a literal 7, so the two have to change together.
constexpr std::int64_t kSourceId = 7;

// A single sub field fills the main field, so column 0 and row 0 are the only valid ones: (1000 -
// 1) div 1000 is 0.
CutParameters subField1000() {
    CutParameters cut;
    cut.MainFieldStartX = 0;
    cut.MainFieldStartY = 0;
    cut.MainFieldWidth = 1000;
    cut.MainFieldHeight = 1000;
    cut.SubFieldWidth = 1000;
    cut.SubFieldHeight = 1000;
    return cut;
}

struct CircleFixture {
    // Changes applied before the rows are written.
    FragmentAttributes fragment{.orgID = kSourceId};
    std::string circleType = "Circle";
    std::int64_t radius = 111;
    std::string contourWkt = kContourWkt;
    // Set the fields first and then call build once. This hook runs after both fragments are in,
    // so rows it adds leave the ids of the fragment and its neighbour as they are.
    std::function<void(CutTables&)> extra;

    std::unique_ptr<CutTables> tables = std::make_unique<CutTables>();
    std::int64_t fragmentId = 0;
    std::int64_t contourId = 0;

    CircleFixture& build() {
        tables->addOrgRow(kSourceId + 100, 0, 0, 5, "Polygon");  // another source row first: ids differ from orgIDs
        // The contour is attached to the row id returned here, not to the source id, which the
        // fragments carry instead.
        const std::int64_t circleRow = tables->addOrgRow(kSourceId, 500, 500, radius, circleType);
        contourId = tables->addContour(circleRow, contourWkt);
        fragmentId = tables->addFragment(kFragmentWkt, fragment);
        // The neighbour takes the same attributes as the fragment, so a change made to the
        // fixture's fragment applies to both halves.
        FragmentAttributes neighbour = fragment;
        tables->addFragment(kNeighbourWkt, neighbour);
        if (extra) extra(*tables);
        return *this;
    }
};

ExposureRing mergedOutline() {
    ExposureRing merged;
    const bool ok = mergeAdjacentRings({{567, 589}, {412, 432}, {472, 392}}, {{567, 589}, {500, 611}, {433, 589}, {412, 432}},
                                       merged);
    EXPECT_TRUE(ok);
    return merged;
}

std::vector<ExposurePoint> sortedPoints(ExposureRing ring) {
    // Orders by x and then y, which removes the start and turn of a ring from a comparison. It
    // also loses the order of the vertices, so equal results mean the same corners and not
    // necessarily the same outline.
    std::sort(ring.begin(), ring.end(), [](const auto& a, const auto& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    return ring;
}

// Checks the premise of the tests below: if the fragment or the merged pentagon could already be
// split at a span of 1, the normalizer would have no need of the refinement. The merged ring must
// also be strictly convex, since the refinement refuses others.
TEST(CircleRefinement, FixtureNeedsTheRefinement) {
    std::vector<ExposureRing> pieces;
    EXPECT_FALSE(decomposeExposureRing({{567, 589}, {412, 432}, {472, 392}}, 1, pieces));
    EXPECT_FALSE(decomposeExposureRing(mergedOutline(), 1, pieces));
    EXPECT_TRUE(isStrictlyConvex(mergedOutline()));
}

TEST(CircleRefinement, RefinedFragmentRewritesItsContourAndLogsAfterRelease) {
    CircleFixture fixture;
    fixture.build();
    CutTables& tables = *fixture.tables;
    const CutParameters cut = subField1000();
    const CircleRefinementContext context{cut, 5000};

    // Marks the savepoint's release in the same log stream.
    sqlite3_trace_v2(
        tables.db(), SQLITE_TRACE_STMT,
        [](unsigned, void*, void* statement, void*) {
            // SQLite calls this as a statement starts to run, and the prefix test picks out the
            // release of the savepoint. The lambda captures nothing, as a C callback requires, so
            // the marker goes through the global logger into the same captured output.
            if (std::string(sqlite3_sql(static_cast<sqlite3_stmt*>(statement))).rfind("RELEASE", 0) == 0) {
                Logger::instance().log(LogLevel::INFO, "marker released");
            }
            return 0;
        },
        nullptr);
    testing::internal::CaptureStdout();
    std::string error;
    // The context offers a budget of 5000, while the log line expected below reports 1000, which
    // is also the limit the bound is held to.
    const bool ok = ExposureGeometryNormalizer::normalize(tables.db(), "cut", 1, error, &context);
    const std::string output = testing::internal::GetCapturedStdout();
    // Capture and trace are both ended before the first ASSERT, which would leave the test at once
    // and keep them active for the tests that follow.
    sqlite3_trace_v2(tables.db(), 0, nullptr, nullptr);
    ASSERT_TRUE(ok) << error;

    // The whole moved pentagon is exposure pieces; the region moved with the vertex.
    const std::vector<PolygonRow> after = tables.polygonRows();
    __int128 area = 0;
    // Two checks together: each remaining row is a valid piece by itself, and the doubled areas
    // add up to that of the moved contour, so no part is lost.
    for (const PolygonRow& row : after) {
        EXPECT_TRUE(isExposurePiece(row.ring, 1)) << ringText(row.ring);
        area += ringArea2(row.ring);
    }
    // Both candidates, (566,589) and (434,589), lie 66 across and 22 down from (500,611), a
    // squared distance of 4840. Nothing but the order in which they are generated decides, so
    // changing that order changes the expected vertex.
    ExposureRing moved = kContour;
    moved[1] = {566, 589};  // the first-generated of the two equidistant moves
    // It lands on the chord between its neighbours, so the contour loses the vertex.
    ASSERT_TRUE(normalizeRing(moved));
    ASSERT_EQ(moved.size(), 4U);
    EXPECT_EQ(int128Text(area), int128Text(ringArea2(moved)));
    EXPECT_EQ(tables.count("id=" + std::to_string(fixture.fragmentId)), 1);
    EXPECT_EQ(tables.count("id=" + std::to_string(fixture.fragmentId + 1)), 0) << "neighbour merged away";

    // The contour row holds the moved contour.
    const std::string contourBlob = "SELECT AsBinary(geometry) FROM subfieldshapes_cut WHERE id=" + std::to_string(fixture.contourId);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(tables.db(), contourBlob.c_str(), -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    // The ring is read before the statement is finalized, because the column data belongs to the
    // statement's current row.
    const ExposureRing contour = readExposureRingColumn(statement, 0);
    sqlite3_finalize(statement);
    // The stored ring may start at another corner than the one built here, hence the comparison of
    // sorted points.
    EXPECT_EQ(sortedPoints(contour), sortedPoints(moved));

    // The source position accepts any line number, and the bound may be printed with an exponent.
    // The ids, the bound and the two areas are captured for the checks that follow.
    const std::regex line(
        R"(\[cutting/ExposureGeometryNormalizer:\d+\] CircleRefinement table=cut id=(\d+) sourceId=7 subCol=0 subRow=0 )"
        R"(maxBoundaryErrorUpperPm=([0-9.e+-]+) errorBudgetPm=1000 area2BeforePm2=(\d+) area2AfterPm2=(\d+) )"
        R"(oldVertex=500,611 newVertex=566,589)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(output, match, line)) << output;
    EXPECT_EQ(match[1].str(), std::to_string(fixture.fragmentId));
    const double bound = std::strtod(match[2].str().c_str(), nullptr);
    EXPECT_GT(bound, 1.0);
    EXPECT_LE(bound, 1000.0);
    // The doubled area falls from 39606 to 36658. The difference of 2948 is the triangle cut off
    // at the top, 134 wide and 22 high.
    EXPECT_EQ(match[3].str(), int128Text(ringArea2(kContour)));
    EXPECT_EQ(match[4].str(), int128Text(ringArea2(moved)));
    // A missing marker gives npos, the largest value, so the comparison fails in that case too.
    EXPECT_LT(output.find("marker released"), output.find("CircleRefinement")) << "logged after the release";
}

TEST(CircleRefinement, FailedRunsLogNoRefinement) {
    struct Case {
        const char* name;
        std::function<void(CutTables&)> extra;
        std::string contour;
        std::string reason;
    };
    const Case cases[] = {
        {"a later fragment that cannot be split",
         [](CutTables& t) { t.addFragment("POLYGON((0 0,10 3,3 10,0 0))", {.orgID = 99}); }, kContourWkt,
         "无法在整数 pm、最小尺寸及子场边界内精确重分解；minimumSpanPm=1; geometry=POLYGON((0 0,10 3,3 10,0 0))"},
        {"a contour of two parts", nullptr,
         "MULTIPOLYGON(((567 589,500 611,433 589,412 432,472 392,567 589)),((600 600,610 600,610 610,600 600)))",
         kWkbSeveralPolygons},
    };
    for (const auto& [name, extra, contourWkt, reason] : cases) {
        SCOPED_TRACE(name);
        CircleFixture fixture;
        fixture.extra = extra;
        fixture.contourWkt = contourWkt;
        fixture.build();
        CutTables& tables = *fixture.tables;
        // Taken before the run so that the whole content can be compared afterwards: a failure at
        // a later fragment must also undo what was done for the earlier ones.
        const std::string before = tables.snapshot();
        const CutParameters cut = subField1000();
        const CircleRefinementContext context{cut, 1000};
        testing::internal::CaptureStdout();
        std::string error;
        EXPECT_FALSE(ExposureGeometryNormalizer::normalize(tables.db(), "cut", 1, error, &context));
        const std::string output = testing::internal::GetCapturedStdout();
        // The extra fragment is the third one added and so has the id two above the first. Without
        // it the faulty contour is reported under the circle's own fragment.
        const std::int64_t failing = extra ? fixture.fragmentId + 2 : fixture.fragmentId;
        EXPECT_EQ(error, "曝光几何整理失败（table=cut, id=" + std::to_string(failing) + "）：" + reason);
        // A refinement that was rolled back must not appear in the log, even when it had succeeded
        // before a later fragment failed.
        EXPECT_EQ(output.find("CircleRefinement"), std::string::npos) << output;
        EXPECT_EQ(tables.snapshot(), before);
    }
}

// Calls the refinement on a fixture and reports what it did.
struct RefinementRun {
    bool refined = false;
    std::vector<std::string> statements;
    CircleRefinementResult result;
    std::vector<ExposureRing> pieces;
    bool unchanged = false;
};

RefinementRun refine(CircleFixture& fixture, const CutParameters& cut, std::int64_t budget, std::int64_t span,
                     const ExposureRing& merged) {
    CutTables& tables = *fixture.tables;
    const std::string before = tables.snapshot();
    const CircleRefinementContext context{cut, budget};
    RefinementRun run;
    // The trace covers just the refinement call. Both snapshots lie outside it, so their own
    // queries do not show up among the recorded statements.
    tables.startTrace();
    run.refined = refineCircleFragments(tables.db(), "cut", fixture.fragmentId, merged, span, context, run.pieces, run.result);
    run.statements = tables.stopTrace();
    run.unchanged = tables.snapshot() == before;
    return run;
}

TEST(CircleRefinement, PreconditionsRefuseBeforeAnyQuery) {
    CircleFixture fixture;
    fixture.build();
    // Shows first that the unchanged arguments are accepted, so a refusal in the table comes from
    // the one thing its row alters. As the refinement writes nothing, the same fixture serves all
    // the rows.
    const RefinementRun good = refine(fixture, subField1000(), 1000, 1, mergedOutline());
    ASSERT_TRUE(good.refined);
    EXPECT_EQ(good.result.contourRowId, fixture.contourId);
    EXPECT_TRUE(good.unchanged) << "the refinement itself writes nothing";
    EXPECT_EQ(int128Text(piecesArea2(good.pieces)), int128Text(ringArea2(good.result.contour)));

    const auto with = [](const std::function<void(CutParameters&)>& change) {
        CutParameters cut = subField1000();
        change(cut);
        return cut;
    };
    constexpr std::int64_t kGrid = std::int64_t{1} << 40;
    struct Case {
        const char* name;
        CutParameters cut;
        std::int64_t budget;
        std::int64_t span;
        ExposureRing merged;
    };
    const Case cases[] = {
        {"span 0", subField1000(), 1000, 0, mergedOutline()},
        {"budget 2", subField1000(), 2, 1, mergedOutline()},
        {"reverse tone", with([](CutParameters& c) { c.m_bReverseTone = true; }), 1000, 1, mergedOutline()},
        {"merged ring not strictly convex", subField1000(), 1000, 1,
         {{412, 432}, {472, 392}, {567, 589}, {500, 611}, {480, 500}}},
        {"sub field width 0", with([](CutParameters& c) { c.SubFieldWidth = 0; }), 1000, 1, mergedOutline()},
        {"main field height beyond 2^40", with([](CutParameters& c) { c.MainFieldHeight = kGrid + 1; }), 1000, 1,
         mergedOutline()},
        {"origin beyond -2^40", with([](CutParameters& c) { c.MainFieldStartX = -kGrid - 1; }), 1000, 1, mergedOutline()},
    };
    for (const auto& [name, cut, budget, span, merged] : cases) {
        const RefinementRun run = refine(fixture, cut, budget, span, merged);
        EXPECT_FALSE(run.refined) << name;
        // The message is evaluated only when the check fails, and then the list has a first entry,
        // so calling front() on an empty list does not arise.
        EXPECT_TRUE(run.statements.empty()) << name << ": " << run.statements.front();
        EXPECT_EQ(run.result.contourRowId, 0) << name;
    }
    // Here the sub field ends at x = 0 and leaves the contour outside, so a refinement is not
    // expected. That queries ran is enough to show that the values exactly at the limits passed
    // the first checks.
    EXPECT_TRUE(refine(fixture, with([](CutParameters& c) { c.MainFieldStartX = -kGrid; c.MainFieldWidth = kGrid; c.SubFieldWidth = kGrid; }),
                       3, 1, mergedOutline())
                    .statements.size() > 0)
        << "limits included; budget 3 allowed";
}

TEST(CircleRefinement, SourceCircleAndSubFieldConditions) {
    constexpr std::int64_t kGrid = std::int64_t{1} << 40;
    struct Case {
        const char* name;
        std::function<void(CircleFixture&)> change;
        CutParameters cut;
    };
    CutParameters narrow = subField1000();
    narrow.SubFieldWidth = 999;  // xNum 1 is still within (1000 - 1) div 999
    // Most rows break one condition on the source circle or on the fragment's place in the grid.
    // The last needs the 999 pm sub field: column 1 then exists, but the contour from 412 to 567
    // is not inside it.
    const Case cases[] = {
        {"no circle", [](CircleFixture& f) { f.circleType = "Polygon"; }, subField1000()},
        {"two circles",
         [](CircleFixture& f) { f.extra = [](CutTables& t) { t.addOrgRow(kSourceId, 500, 500, 111); }; }, subField1000()},
        {"circle of another dose", [](CircleFixture& f) { f.fragment.dose = 2.0; }, subField1000()},
        {"NULL xNum", [](CircleFixture& f) { f.fragment.xNum = std::nullopt; }, subField1000()},
        {"a group", [](CircleFixture& f) { f.fragment.groupID = 3; }, subField1000()},
        {"radius 0", [](CircleFixture& f) { f.radius = 0; }, subField1000()},
        {"radius above 2^40", [](CircleFixture& f) { f.radius = kGrid + 1; }, subField1000()},
        {"xNum beyond the grid", [](CircleFixture& f) { f.fragment.xNum = 1; }, subField1000()},
        {"negative yNum", [](CircleFixture& f) { f.fragment.yNum = -1; }, subField1000()},
        // The contour is checked against xNum 1's box (999..1000), which it leaves.
        {"contour outside the fragment's sub field", [](CircleFixture& f) { f.fragment.xNum = 1; }, narrow},
    };
    for (const auto& [name, change, cut] : cases) {
        SCOPED_TRACE(name);
        CircleFixture fixture;
        // The change has to come before build, which writes the fields into the tables; each row
        // gets a fixture of its own.
        change(fixture);
        fixture.build();
        const RefinementRun run = refine(fixture, cut, 1000, 1, mergedOutline());
        EXPECT_FALSE(run.refined);
        // Separates these refusals from the ones made on the arguments alone, which run no
        // statement.
        EXPECT_FALSE(run.statements.empty()) << "these need the tables";
        EXPECT_TRUE(run.unchanged);
        EXPECT_EQ(run.result.contourRowId, 0);
    }
}

TEST(CircleRefinement, VertexOnTheSubFieldBoundaryIsNeverMoved) {
    // The sub field ends at y = 611, on the vertex the refinement would move.
    for (const std::int64_t height : {611, 612}) {
        CircleFixture fixture;
        fixture.build();
        CutParameters cut = subField1000();
        // The main field ends before the 1000 pm sub field does, so its height sets the upper
        // boundary.
        cut.MainFieldHeight = height;
        cut.SubFieldHeight = 1000;
        const RefinementRun run = refine(fixture, cut, 1000, 1, mergedOutline());
        // At 611 the vertex (500,611) lies on the boundary and must stay. At 612 it is 1 pm inside
        // and the refinement goes through.
        EXPECT_EQ(run.refined, height == 612) << height;
    }
}

TEST(CircleRefinement, BoundaryErrorOfOneEdge) {
    const RefinementCircle circle{0, 0, 100};
    const SubFieldBox box{-50, -1000, 1000, 1000};
    struct Case {
        const char* name;
        ExposurePoint a, b;
        bool accepted;
        double bound;  // after starting from 5
    };
    // The chord from (100,0) to (0,100) comes within 100/sqrt(2) of the centre.
    const double chord = 100.0 - 100.0 / std::sqrt(2.0) + 0.001 + 1.0;
    // The bound is a running maximum. The short edge would give about 1.26 and leaves the 5, the
    // quarter chord raises it to about 30.29, and refused edges do not touch it. An edge on the
    // box side is accepted in both directions and adds nothing, although it passes 50 from the
    // centre.
    const Case cases[] = {
        {"quarter chord", {100, 0}, {0, 100}, true, chord},
        {"short edge keeps the larger bound", {100, 0}, {99, 14}, true, 5.0},
        {"clockwise edge", {0, 100}, {100, 0}, false, 5.0},
        {"half circle", {100, 0}, {-100, 0}, false, 5.0},
        {"one point", {100, 0}, {100, 0}, false, 5.0},
        {"on the box side", {-50, -90}, {-50, 90}, true, 5.0},
        {"clockwise but on the box side", {-50, 90}, {-50, -90}, true, 5.0},
    };
    for (const auto& [name, a, b, accepted, expected] : cases) {
        double bound = 5.0;
        EXPECT_EQ(circleBoundaryErrorBound(a, b, circle, box, bound), accepted) << name;
        EXPECT_NEAR(bound, expected, 1e-9) << name;
    }
    // Beyond 2^44 pm the relative term outgrows the 0.001 pm floor.
    const RefinementCircle huge{0, 0, std::int64_t{1} << 45};
    // Starts from 0 so that the full value of the one edge shows instead of an earlier maximum.
    double bound = 0.0;
    const std::int64_t r = huge.radius;
    ASSERT_TRUE(circleBoundaryErrorBound({r, 0}, {r - 1, 1}, huge, box, bound));
    // The far end lies 1 pm inside the circle; 2^45 * 2^-44 = 2; plus 1.
    EXPECT_NEAR(bound, 1.0 + 2.0 + 1.0, 0.01);
}

}  // namespace
