// Overlap pairs of org_<t> and the merged groups (steps 2, 4 and 5).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "CuttingFixture.h"
#include "StoreFiles.h"
#include "db/TarveloErr.h"
#include "db/TvDBUtils.h"

namespace {

// Gives the WKT of a closed rectangle that starts at its lower left corner and runs
// counterclockwise.
std::string box(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    return polygonWktFromPoints(std::vector<ShapePoint>{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}});
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Fills org_cut with the shapes in list order. The tests rely on ids that count from 1, so the
// first shape of a list is row 1.
struct OverlapStore {
    explicit OverlapStore(const std::vector<std::string>& shapes) {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const std::string& s : shapes) rows.emplace_back("Polygon", s);
        c.writeOrg(rows);
    }
    CuttingStore c;
};

TEST(IntersectionPairPage, PagesCountEveryRowAndListEachPairOnceOnItsSmallerId) {
    {
        SCOPED_TRACE("empty");
        OverlapStore s({});
        // The outputs start with values that cannot be right, so the checks show that the calls
        // write them even when there are no rows.
        std::uint64_t count = 9;
        EXPECT_EQ(s.c.store.countOrgRows(s.c.t, count), 0);
        EXPECT_EQ(count, 0U);
        Pairs pairs;
        std::optional<std::int64_t> last = 5;
        std::uint64_t pageCount = 9;
        EXPECT_EQ(s.c.store.intersectionPairPage(s.c.t, std::nullopt, pairs, last, pageCount), 0);
        EXPECT_FALSE(last);
        EXPECT_EQ(pageCount, 0U);
        EXPECT_TRUE(pairs.empty());
    }
    {
        SCOPED_TRACE("250 apart");
        std::vector<std::string> shapes;
        // Squares 5 wide at steps of 10 leave gaps of 5, so no two of them touch.
        for (int i = 0; i < 250; ++i) shapes.push_back(box(i * 10, 0, i * 10 + 5, 5));
        OverlapStore s(shapes);
        std::optional<std::int64_t> last;
        std::vector<std::uint64_t> counts;
        std::vector<std::int64_t> lasts;
        for (int page = 0; page < 3; ++page) {
            Pairs pairs;
            std::optional<std::int64_t> next;
            std::uint64_t pageCount = 0;
            ASSERT_EQ(s.c.store.intersectionPairPage(s.c.t, last, pairs, next, pageCount), 0);
            EXPECT_TRUE(pairs.empty());
            counts.push_back(pageCount);
            lasts.push_back(next.value_or(-1));
            // The last id of one page is the start of the next, which continues after that row.
            // Pages without pairs must still move on.
            last = next;
        }
        EXPECT_EQ(counts, (std::vector<std::uint64_t>{100, 100, 50}));
        // A short last page still returns its last id. An empty page returns none, as the empty
        // store above shows.
        EXPECT_EQ(lasts, (std::vector<std::int64_t>{100, 200, 250}));
    }
    {
        SCOPED_TRACE("one over three, touching edges and corners");
        // Row 1 meets rows 2, 3 and 4. Rows 5 and 6 share the edge x = 400, and rows 6 and 7 share
        // the corner (500, 100).
        OverlapStore s({box(0, 0, 100, 100), box(50, 50, 60, 60), box(90, 0, 200, 10), box(-10, 90, 5, 200),
                        box(300, 0, 400, 100), box(400, 0, 500, 100), box(500, 100, 600, 200)});
        Pairs pairs;
        std::optional<std::int64_t> next;
        std::uint64_t pageCount = 0;
        ASSERT_EQ(s.c.store.intersectionPairPage(s.c.t, std::nullopt, pairs, next, pageCount), 0);
        // Touching counts as meeting, even in a single point. The pair of rows 1 and 2 appears
        // under 1 and is not repeated under 2.
        EXPECT_EQ(pairs, (Pairs{{"1", "2"}, {"1", "3"}, {"1", "4"}, {"5", "6"}, {"6", "7"}}));
        EXPECT_EQ(pageCount, 7U);
    }
}

TEST(OverlapSteps, GroupsAreUnitedOnceEachWhenMergingIsAsked) {
    std::vector<std::string> shapes;
    for (int i = 0; i < 250; ++i) shapes.push_back(box(i * 10, 0, i * 10 + 5, 5));  // apart
    OverlapStore s(shapes);
    // Rows 100, 101 and 102 chain into group 100, rows 200 to 202 into 200.
    for (const int first : {100, 200}) {
        // Row n starts at x = (n - 1) * 10. Row 100 becomes 990 to 1002 and row 101 becomes 1000
        // to 1012, while row 102 keeps 1010 to 1015. Neighbours overlap by 2, but 100 and 102 do
        // not meet. Pages hold 100 rows, so the pairs 100-101 and 200-201 each cross a page
        // boundary.
        const std::int64_t x = (first - 1) * 10;
        exec(s.c.store.connection,
             "UPDATE org_cut SET geometry = GeomFromText('" + box(x, 0, x + 12, 5) + "', 3857) WHERE id = " +
                 std::to_string(first) + "; UPDATE org_cut SET geometry = GeomFromText('" + box(x + 10, 0, x + 22, 5) +
                 "', 3857) WHERE id = " + std::to_string(first + 1) + ";");
    }
    s.c.store.cutParameters.mergeIntersectingShapes = true;
    testing::internal::CaptureStdout();
    ASSERT_EQ(s.c.store.CreateTableInterSections(s.c.t), TvErrSuccess);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("] CreateTableInterSections prgress:"), std::string::npos);
    ASSERT_EQ(s.c.store.CreateTableMergeGroups(s.c.t), TvErrSuccess);
    ASSERT_EQ(s.c.store.CreateTableMergedShapes(s.c.t), TvErrSuccess);
    EXPECT_EQ(one(s.c.store.connection, "SELECT group_concat(id1 || '-' || id2, ' ') FROM (SELECT * FROM "
                                        "intersections_cut ORDER BY id1, id2);"),
              "100-101 101-102 200-201 201-202");
    // Row 102 has no pair with row 100 but joins its group through row 101. A group carries the
    // smallest id of its chain.
    EXPECT_EQ(one(s.c.store.connection, "SELECT group_concat(groupID || ':' || id1 || '-' || id2, ' ') FROM (SELECT * "
                                        "FROM mergegroups_cut ORDER BY id1, id2);"),
              "100:100-101 100:101-102 200:200-201 200:201-202");
    // The union runs from 990 to 1015, so its area is 25 * 5 = 125. Adding up the three shapes
    // would give 60 + 60 + 25 = 145.
    EXPECT_EQ(one(s.c.store.connection, "SELECT group_concat(groupID || ':' || ST_Area(geometry), ' ') FROM (SELECT * "
                                        "FROM mergedshapes_cut ORDER BY groupID);"),
              "100:" + std::to_string(25 * 5) + ".0 200:" + std::to_string(25 * 5) + ".0");
}

TEST(OverlapSteps, WithoutMergingOnlyTheTablesAreMadeAndFailuresKeepTheirRows) {
    // These three squares all overlap one another, so the empty tables below come from the merge
    // setting and not from a lack of pairs.
    OverlapStore s({box(0, 0, 10, 10), box(5, 5, 20, 20), box(6, 6, 7, 7)});
    ASSERT_EQ(s.c.store.CreateTableInterSections(s.c.t), TvErrSuccess);
    ASSERT_EQ(s.c.store.CreateTableMergeGroups(s.c.t), TvErrSuccess);
    ASSERT_EQ(s.c.store.CreateTableMergedShapes(s.c.t), TvErrSuccess);
    for (const char* table : {"intersections_cut", "mergegroups_cut", "mergedshapes_cut"}) {
        EXPECT_EQ(count(s.c.store.connection, table), 0) << table;
    }
    // The tables exist from the first round, so repeating a step fails, with an error code of its
    // own for each step.
    EXPECT_EQ(s.c.store.CreateTableInterSections(s.c.t), TvErrIntersectionInsert);
    EXPECT_EQ(s.c.store.CreateTableMergeGroups(s.c.t), TvErrMergeGroupTable);
    EXPECT_EQ(s.c.store.CreateTableMergedShapes(s.c.t), TvErrMergedShapeInsert);

    // A cancel raised by the second pair insert: the first pair stays.
    const Pairs pairs = {{"1", "2"}, {"1", "3"}, {"2", "3"}};
    {
        // The block ends the cancel trigger before the later inserts run.
        CancelAfterInserts cancel(s.c.store.connection, "intersections_cut", 2);
        EXPECT_EQ(s.c.store.insertIntersectionRows(s.c.t, pairs), TvErrCancelled);
    }
    // The insert that raised the cancel keeps its row, so two pairs are stored and the third is
    // not written.
    EXPECT_EQ(count(s.c.store.connection, "intersections_cut"), 2);
    EXPECT_EQ(s.c.store.insertIntersection("missing", "1", "2"), TvErrIntersectionInsert);
    EXPECT_EQ(s.c.store.insertMergedShapes("missing", {{"1", ""}}), TvErrMergedShapeInsert);
    // An empty geometry text is accepted and stored as NULL, so a group can have a row without a
    // shape.
    ASSERT_EQ(s.c.store.insertMergedShapes(s.c.t, {{"7", ""}}), TvErrSuccess);
    EXPECT_EQ(one(s.c.store.connection, "SELECT ifnull(geometry, 'NULL') FROM mergedshapes_cut WHERE groupID = 7;"),
              "NULL");
}

}  // namespace
