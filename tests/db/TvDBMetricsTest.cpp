// Baseline records of the database layer and its small text operations.
// Records go to the process log at INFO (standard output) whatever the
// profiler switch, so a test reads them there.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "db/TvDBMetrics.h"
#include "geoformat/TvDBText.h"

namespace {

// Matches plain text anywhere in a line. Callers end a stage name with a blank, since
// "union_polygons_by_sql" alone would also pick up the ".total" records.
std::vector<std::string> linesWith(const std::string& output, const std::string& needle) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// The marker stays at the front of the result. A missing marker gives an empty string, which then
// fails the comparison in the caller instead of throwing out of substr.
std::string after(const std::string& line, const std::string& marker) {
    const std::size_t at = line.find(marker);
    return at == std::string::npos ? std::string() : line.substr(at);
}

// The process-total key is shared by every union of the process, so this
// runs in a process of its own.
TV_CHILD_TEST(UnionRecordsAreThrottledPerTableAndForTheProcess) {
    testing::internal::CaptureStdout();
    // The first argument is the profiling switch. These calls run first so that, if they were
    // counted after all, the first record would show more than count=1.
    for (int i = 0; i < 5; ++i) noteUnionPolygonsBySql(false, "chip", "chip_Layer_1", 1, 1, 1, 1, 1, 1, 1, 1, 1);
    // With a record at call 1 and another after each further 1000, 2500 calls give records at 1,
    // 1001 and 2001; the next would be due at 3001.
    for (int i = 0; i < 2500; ++i) noteUnionPolygonsBySql(true, "chip", "chip_Layer_1", 4, 100, 1, 90, 1, 0, 2, 0, 3);
    const std::string output = testing::internal::GetCapturedStdout();

    const std::vector<std::string> table = linesWith(output, "stage=import.db.union_polygons_by_sql ");
    const std::vector<std::string> total = linesWith(output, "stage=import.db.union_polygons_by_sql.total ");
    // The first record counts one event: the calls with profiling off left nothing behind.
    ASSERT_EQ(table.size(), 3u) << output;
    ASSERT_EQ(total.size(), 3u) << output;
    // The peak memory differs from run to run, so the tail from that field on is taken from the
    // line itself. What is really compared is that elapsed_ms is exactly 3, the last argument of
    // the call.
    EXPECT_EQ(after(table[0], "elapsed_ms="), "elapsed_ms=3" + after(table[0], " peak_working_set_bytes="));
    EXPECT_EQ(after(table[0], " scope="),
              " scope=\"chip\" item=\"chip_Layer_1\" count=1 input_point_count=4 input_geometry_text_bytes=100 "
              "result_count=1 result_geometry_text_bytes=90 polygon_fast_path_count=1 spatialite_split_count=0 "
              "wkt_build_elapsed_ms=2 split_elapsed_ms=0 total_elapsed_ms=3");
    // The sums run on over the calls that wrote no record: 1001 calls of 4 points each make 4004.
    EXPECT_NE(table[1].find(" count=1001 input_point_count=4004 "), std::string::npos) << table[1];
    EXPECT_NE(table[2].find(" count=2001 "), std::string::npos) << table[2];
    EXPECT_NE(total[0].find(" scope=\"db\" item=\"union_polygons_by_sql\" count=1 "), std::string::npos) << total[0];
    // With a single table in this process the total passes the same counts as the table's own
    // record.
    EXPECT_NE(total[2].find(" count=2001 "), std::string::npos) << total[2];
}

TEST(TvDBMetrics, UnionRecordsAreThrottledPerTableAndForTheProcess) {
    // Finds the child test by its name as text, so a rename has to be made in both places.
    tvtest::expectChildPassed(tvtest::runChild("UnionRecordsAreThrottledPerTableAndForTheProcess"));
}

TEST(TvDBMetrics, SaveRecordCarriesEveryTimingInMillisecondsAndMicroseconds) {
    // The values are chosen to show that milliseconds are cut off, not rounded: 1500 us becomes 1,
    // 9999 becomes 9, 10 becomes 0 and 2001 becomes 2. The total of 12345 becomes 12.
    MemorySaveTimings timings;
    timings.mapLockWaitUs = 1500;
    timings.mapSaveUs = 9999;
    timings.dbOpenUs = 10;
    timings.dbCopyUs = 8000;
    timings.dbCloseUs = 2001;

    testing::internal::CaptureStdout();
    recordSaveMetrics(false, "chip", "chip_Layer_1", 7, timings, 12345);
    recordSaveMetrics(true, "chip", "chip_Layer_1", 7, timings, 12345);
    const std::vector<std::string> lines =
        linesWith(testing::internal::GetCapturedStdout(), "stage=import.db.save ");
    // Two calls but one line: the call with the switch off writes no record.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("stage=import.db.save elapsed_ms=12 "), std::string::npos) << lines[0];
    EXPECT_EQ(after(lines[0], " scope="),
              " scope=\"chip\" item=\"chip_Layer_1\" count=7 save_elapsed_ms=12 save_elapsed_us=12345 "
              "memory_map_lock_wait_elapsed_ms=1 memory_map_lock_wait_elapsed_us=1500 "
              "memory_map_save_elapsed_ms=9 memory_map_save_elapsed_us=9999 "
              "memory_db_open_elapsed_ms=0 memory_db_open_elapsed_us=10 "
              "memory_db_copy_elapsed_ms=8 memory_db_copy_elapsed_us=8000 "
              "memory_db_close_elapsed_ms=2 memory_db_close_elapsed_us=2001");
}

TEST(TvDBText, SplitTrimAndFixedFormat) {
    struct SplitCase {
        const char* text;
        const char* delimiter;
        std::vector<std::string> pieces;
    };
    // Empty pieces are kept, so n delimiters found give n + 1 pieces, and an empty text gives one
    // empty piece. Matches do not overlap: in "aaa" the delimiter "aa" matches at 0, and the
    // search goes on behind it with "a".
    const SplitCase splits[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {"", ",", {""}},
        {"abc", ",", {"abc"}},
        {",a,", ",", {"", "a", ""}},
        {"1 2  3", " ", {"1", "2", "", "3"}},
        {"aaa", "aa", {"", "a"}},
    };
    for (const SplitCase& c : splits) {
        EXPECT_EQ(splitString(c.text, c.delimiter), c.pieces) << '"' << c.text << '"';
    }

    // Only blanks at the two ends go; tabs, line ends and inner blanks stay.
    const std::pair<const char*, const char*> trims[] = {
        {"  a b  ", "a b"}, {"   ", ""}, {"", ""}, {"\ta ", "\ta"}, {"x\n", "x\n"},
    };
    for (const auto& [text, trimmed] : trims) {
        EXPECT_EQ(trimSpaces(text), trimmed) << '"' << text << '"';
    }

    // Six decimals, rounded, and no exponent even at 1e15.
    const std::pair<double, const char*> numbers[] = {
        {0.0, "0.000000"}, {-1.5, "-1.500000"}, {1e15, "1000000000000000.000000"}, {2.0 / 3.0, "0.666667"},
    };
    for (const auto& [value, text] : numbers) {
        EXPECT_EQ(formatFixed(value), text);
    }
}

}  // namespace
