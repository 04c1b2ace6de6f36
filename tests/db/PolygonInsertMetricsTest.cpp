// When the polygon insert metric writes its records and what they sum up.
// Records go to the process log at INFO (standard output), so the test reads
// them there. The process total is shared by every insert of the process, so
// the body runs in a process of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BaselineLines.h"
#include "TestSupport.h"
#include "db/PolygonInsertMetrics.h"

namespace {

std::string fieldsOf(const std::string& line) {
    const std::size_t at = line.find(" scope=");
    return at == std::string::npos ? std::string() : line.substr(at + 1);
}

bool has(const std::string& line, const std::string& text) { return line.find(text) != std::string::npos; }

PolygonInsertSample sample(const std::string& table) {
    PolygonInsertSample s;
    s.databaseName = "chip";
    s.tableName = table;
    s.geometryTextBytes = 40;
    s.storage = "wkb";
    s.inTransaction = true;
    s.sqliteTransactionActive = true;
    s.success = true;
    s.lockWaitMs = 1;
    s.lockWaitUs = 1500;
    s.timing.prepareMs = 2;
    s.timing.prepareUs = 2100;
    s.timing.bindUs = 10;
    s.timing.stepMs = 3;
    s.timing.stepUs = 3000;
    s.timing.wkbEncodeUs = 50;
    s.timing.prepared = true;
    s.totalMs = 6;
    s.totalUs = 6660;
    return s;
}

struct Captured {
    std::vector<std::string> table;
    std::vector<std::string> total;
};

template <typename Body>
Captured capture(Body body) {
    testing::internal::CaptureStdout();
    body();
    const std::string output = testing::internal::GetCapturedStdout();
    return {baselineLines(output, "import.db.insert_polygon_direct"),
            baselineLines(output, "import.db.insert_polygon_direct.total")};
}

TV_CHILD_TEST(PolygonInsertRecordCadence) {
    Captured c = capture([] {
        for (int i = 0; i < 3; ++i) recordPolygonInsertSample(false, sample("chip_Layer_1"));
        flushPolygonInsertMetrics(false, "chip", "chip_Layer_1");
    });
    EXPECT_TRUE(c.table.empty() && c.total.empty()) << "profiling off keeps nothing";

    // The first sample writes both records at once.
    c = capture([] { recordPolygonInsertSample(true, sample("chip_Layer_1")); });
    ASSERT_EQ(c.table.size(), 1u);
    ASSERT_EQ(c.total.size(), 1u);
    EXPECT_TRUE(has(c.table[0], "stage=import.db.insert_polygon_direct elapsed_ms=6 ")) << c.table[0];
    EXPECT_EQ(fieldsOf(c.table[0]),
              "scope=\"chip\" item=\"chip_Layer_1\" count=1 success_count=1 failed_count=0 geometry_text_bytes=40 "
              "in_transaction_count=1 in_transaction=true sqlite_transaction_active_count=1 "
              "sqlite_transaction_active=true prepare_count=1 statement_reuse_count=0 geometry_storage=wkb "
              "wkt_write_count=0 wkb_write_count=1 wkb_fallback_count=0 lock_wait_elapsed_ms=1 "
              "prepare_elapsed_ms=2 bind_elapsed_ms=0 step_elapsed_ms=3 finalize_elapsed_ms=0 "
              "wkb_encode_elapsed_ms=0 total_elapsed_ms=6 lock_wait_elapsed_us=1500 prepare_elapsed_us=2100 "
              "bind_elapsed_us=10 step_elapsed_us=3000 finalize_elapsed_us=0 wkb_encode_elapsed_us=50 "
              "total_elapsed_us=6660 metric_flush=false");
    EXPECT_TRUE(has(c.total[0], "scope=\"db\" item=\"insert_polygon_direct\" count=1 ")) << c.total[0];

    // A flush repeats both with the flush mark; a second one has no news.
    c = capture([] {
        flushPolygonInsertMetrics(true, "chip", "chip_Layer_1");
        flushPolygonInsertMetrics(true, "chip", "chip_Layer_1");
    });
    ASSERT_EQ(c.table.size(), 1u);
    ASSERT_EQ(c.total.size(), 1u);
    EXPECT_TRUE(has(c.table[0], " count=1 ") && has(c.table[0], "metric_flush=true")) << c.table[0];

    // Periodic records every 1000 samples, carrying the sums since the start;
    // a failed WKT fallback sample is summed like any other.
    c = capture([] {
        for (int i = 2; i <= 2500; ++i) {
            PolygonInsertSample s = sample("chip_Layer_1");
            if (i == 2500) {
                s.success = false;
                s.storage = "wkt";
                s.wkbFallback = true;
            }
            recordPolygonInsertSample(true, s);
        }
    });
    ASSERT_EQ(c.table.size(), 2u);
    ASSERT_EQ(c.total.size(), 2u);
    EXPECT_TRUE(has(c.table[0], " count=1001 success_count=1001 failed_count=0 geometry_text_bytes=40040 "))
        << c.table[0];
    EXPECT_TRUE(has(c.table[1], " count=2001 ") && has(c.table[1], " total_elapsed_us=13326660 ")) << c.table[1];
    EXPECT_TRUE(has(c.total[1], " count=2001 ")) << c.total[1];

    // Another table has records of its own; the total counts both.
    c = capture([] {
        recordPolygonInsertSample(true, sample("chip_Layer_2"));
        flushPolygonInsertMetrics(true, "chip", "chip_Layer_2");
    });
    ASSERT_EQ(c.table.size(), 2u);
    EXPECT_TRUE(has(c.table[0], "item=\"chip_Layer_2\" count=1 ")) << c.table[0];
    ASSERT_EQ(c.total.size(), 1u) << "the total is 500 samples past its last record";
    EXPECT_TRUE(has(c.total[0], " count=2501 success_count=2500 failed_count=1 ") &&
                has(c.total[0], "wkt_write_count=1 wkb_write_count=2500 wkb_fallback_count=1 ") &&
                has(c.total[0], "metric_flush=true"))
        << c.total[0];

    // Two seconds after its last record, the next sample of a key writes one.
    std::this_thread::sleep_for(std::chrono::milliseconds(2050));
    c = capture([] { recordPolygonInsertSample(true, sample("chip_Layer_1")); });
    ASSERT_EQ(c.table.size(), 1u);
    ASSERT_EQ(c.total.size(), 1u);
    EXPECT_TRUE(has(c.table[0], " count=2501 ") && has(c.table[0], "geometry_storage=wkb ")) << c.table[0];
    EXPECT_TRUE(has(c.total[0], " count=2502 ")) << c.total[0];
}

TEST(PolygonInsertMetrics, RecordCadenceAndCumulativeSums) {
    tvtest::expectChildPassed(tvtest::runChild("PolygonInsertRecordCadence"));
}

}  // namespace
