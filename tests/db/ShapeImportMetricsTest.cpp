// Metric events of area writes: their records, order and throttle. Records
// are read from the process log (standard output). Per-table checks use
// table names of their own; the process totals are checked in a child, where
// nothing else has counted before.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "BaselineLines.h"
#include "TestSupport.h"
#include "db/ShapeImportMetrics.h"
#include "db/TvDBMetrics.h"

namespace {

// These stage names also begin the keys of the phase counters, followed by the database and the
// table.
const char* const kUnion = "import.shape.polygon.union_sql";
const char* const kInsert = "import.shape.polygon.insert_direct";

// One area as the table object reports it: start, both phases, completion.
void area(const std::string& database, const std::string& table) {
    // The numbers differ so that each can be recognised in the records: 5 input points, 2
    // geometries, 3 ms of union, 4 ms of insert and 8 ms in total. The completion is not given the
    // point count, so the 5 in its record comes from what the start counted.
    notePolygonAddStart(true, database, table, 5);
    notePolygonPhase(true, kUnion, database, table, 5, 2, 0, 3, "union_elapsed_ms");
    notePolygonPhase(true, kInsert, database, table, 0, 2, 2, 4, "insert_elapsed_ms");
    notePolygonAddComplete(true, database, table, 2, 2, 3, 4, 8);
}

TV_CHILD_TEST(FirstAreasOfAProcess) {
    testing::internal::CaptureStdout();
    area("chip", "chip_Layer_1");
    const std::string first = testing::internal::GetCapturedStdout();
    // On the first event of each kind the table's record comes first and the process total right
    // after it, so four events give eight lines.
    EXPECT_EQ(baselineStages(first), std::vector<std::string>({
                                 "import.shape.polygon.add.start",
                                 "import.shape.polygon.add.start.total",
                                 kUnion,
                                 std::string(kUnion) + ".total",
                                 kInsert,
                                 std::string(kInsert) + ".total",
                                 "import.shape.polygon.add.complete",
                                 "import.shape.polygon.add.complete.total",
                             }))
        << first;
    const std::vector<std::string> complete = baselineLines(first, "import.shape.polygon.add.complete");
    // The stage is matched whole: the output also holds a completion total, and it must not be
    // counted here.
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_NE(complete[0].find("stage=import.shape.polygon.add.complete elapsed_ms=8 "), std::string::npos);
    EXPECT_NE(complete[0].find(" scope=\"chip\" item=\"chip_Layer_1\" count=1 started_count=1 completed_count=1 "
                               "failed_count=0 inflight_count=0 input_point_count=5 geometry_count=2 "
                               "inserted_geometry_count=2 union_elapsed_ms=3 insert_elapsed_ms=4 total_elapsed_ms=8"),
              std::string::npos)
        << complete[0];
    const std::vector<std::string> unionTotal = baselineLines(first, std::string(kUnion) + ".total");
    ASSERT_EQ(unionTotal.size(), 1u);
    // The total goes under a fixed scope and item instead of the database and table. Nothing is
    // inserted during the union phase, so its inserted count stays 0.
    EXPECT_NE(unionTotal[0].find(" scope=\"polygon\" item=\"all\" count=1 polygon_count=1 input_point_count=5 "
                                 "geometry_count=2 inserted_geometry_count=0 union_elapsed_ms=3"),
              std::string::npos)
        << unionTotal[0];

    // The next area of the table comes within 2 s: nothing is written. A
    // second table writes its own first records; the total keeps counting
    // and stays quiet.
    testing::internal::CaptureStdout();
    // Both calls fall in one capture, so the four stages expected below can only be those of the
    // second table.
    area("chip", "chip_Layer_1");
    area("chip", "chip_Layer_2");
    const std::string more = testing::internal::GetCapturedStdout();
    EXPECT_EQ(baselineStages(more), std::vector<std::string>({"import.shape.polygon.add.start", kUnion, kInsert,
                                                       "import.shape.polygon.add.complete"}))
        << more;
    EXPECT_NE(more.find("item=\"chip_Layer_2\" count=1 "), std::string::npos) << more;
    std::lock_guard<std::mutex> lock(metricsMutex);
    // Silent events still count: one completion from the first capture and two from the second
    // make 3. A wrong key would create an empty entry here and fail with 0.
    EXPECT_EQ(polygonAddMetrics()["import.shape.polygon.add:total"].completedCount, 3u);
}

TEST(ShapeImportMetrics, FirstRecordsComeInEventOrder) {
    // The child test is found by this string, so the two names have to change together.
    tvtest::expectChildPassed(tvtest::runChild("FirstAreasOfAProcess", {{"TARVELO_BASELINE_LOG", std::nullopt}}));
}

TEST(ShapeImportMetrics, WithoutProfilingNothingIsCountedOrWritten) {
    testing::internal::CaptureStdout();
    notePolygonAddStart(false, "quiet", "t", 4);
    notePolygonAddComplete(false, "quiet", "t", 1, 1, 1, 1, 1);
    notePolygonAddFailed(false, "quiet", "t", 1);
    notePolygonPhase(false, kUnion, "quiet", "t", 4, 1, 0, 1, "union_elapsed_ms");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::lock_guard<std::mutex> lock(metricsMutex);
    // Looked up with count, since operator[] would itself create the entry whose absence is
    // checked.
    EXPECT_EQ(polygonAddMetrics().count("import.shape.polygon.add:quiet:t"), 0u);
    EXPECT_EQ(polygonPhaseMetrics().count(std::string(kUnion) + ":quiet:t"), 0u);
}

TEST(ShapeImportMetrics, ThrottledByCountAndByTimePerEventKind) {
    testing::internal::CaptureStdout();
    // The first start is written at once, and the next record comes 1000 starts later, at number
    // 1001. Process totals are left out of this check, as other tests in the same process add to
    // them.
    for (int i = 0; i < 1001; ++i) notePolygonAddStart(true, "throttle", "starts", 1);
    const std::vector<std::string> starts =
        baselineLines(testing::internal::GetCapturedStdout(), "import.shape.polygon.add.start");
    ASSERT_EQ(starts.size(), 2u) << "the first, then the 1001st (all within 2 s)";
    EXPECT_NE(starts[1].find("item=\"starts\" count=1001 started_count=1001 "), std::string::npos) << starts[1];

    // In flight: three starts, one completion, one failure; never below 0.
    testing::internal::CaptureStdout();
    // Three starts less one completion and one failure leave 1 in flight. The failure is the first
    // of its kind for this table, so it is written although the start and the completion have just
    // written theirs.
    for (int i = 0; i < 3; ++i) notePolygonAddStart(true, "throttle", "inflight", 1);
    notePolygonAddComplete(true, "throttle", "inflight", 1, 1, 1, 1, 10);
    notePolygonAddFailed(true, "throttle", "inflight", 5);
    std::vector<std::string> failed =
        baselineLines(testing::internal::GetCapturedStdout(), "import.shape.polygon.add.failed");
    ASSERT_EQ(failed.size(), 1u);
    // 10 ms of the completion and 5 ms of the failure make 15.
    EXPECT_NE(failed[0].find("elapsed_ms=15 "), std::string::npos) << "the cumulative total: " << failed[0];
    EXPECT_NE(failed[0].find("count=1 started_count=3 completed_count=1 failed_count=1 inflight_count=1 "),
              std::string::npos)
        << failed[0];

    // A failure 2 s after the table's last failure record is written again.
    testing::internal::CaptureStdout();
    // Only one start is still open, so the second and third failures would take the in-flight
    // count below 0; it has to stop there. Failures rise from 1 to 4 and the elapsed time from 15
    // to 18 ms.
    for (int i = 0; i < 3; ++i) notePolygonAddFailed(true, "throttle", "inflight", 1);
    {
        // The block ends the lock before the next event is reported, since a std::mutex must not
        // be locked twice by one thread.
        std::lock_guard<std::mutex> lock(metricsMutex);
        const PolygonAddAccumulator& a = polygonAddMetrics()["import.shape.polygon.add:throttle:inflight"];
        EXPECT_EQ(a.inflightCount, 0u);
        EXPECT_EQ(a.failedCount, 4u);
        // Moving the last failure's time back by 2 s in nanoseconds takes the place of waiting.
        polygonAddMetrics()["import.shape.polygon.add:throttle:inflight"].failureTime -= 2'000'000'000;
    }
    notePolygonAddFailed(true, "throttle", "inflight", 1);
    failed = baselineLines(testing::internal::GetCapturedStdout(), "import.shape.polygon.add.failed");
    // The capture covers all four failures, so a single record also shows that the first three
    // were held back.
    ASSERT_EQ(failed.size(), 1u);
    // 18 ms so far and 1 ms of this failure make 19; the held-back failures are included in the
    // sums.
    EXPECT_NE(failed[0].find("elapsed_ms=19 "), std::string::npos) << failed[0];
    EXPECT_NE(failed[0].find("count=5 started_count=3 completed_count=1 failed_count=5 inflight_count=0 "),
              std::string::npos)
        << failed[0];
}

}  // namespace
