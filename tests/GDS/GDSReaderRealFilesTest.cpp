// A reader over every real GDSII file of the shared test data, checked
// against the record facts written beside them by an independent counter.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "GDS/GDSReader.h"
#include "GDS/GdsHierarchy.h"
#include "RealGdsFacts.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

TEST(GDSReaderRealFiles, IndexEveryPolygonAndFindTheTopCells) {
    TV_REQUIRE_REAL_TESTDATA();
    const nlohmann::json allFacts = gdsFacts();
    // A fixed count, so that a facts list that lost entries fails here instead of passing with
    // fewer files checked.
    ASSERT_EQ(allFacts.size(), 27u);
    for (const nlohmann::json& facts : allFacts) {
        const std::string file = facts.at("file");
        SCOPED_TRACE(file);
        std::vector<std::string> marks;
        // The observer writes into this pass's `marks`, which is declared before the reader and so
        // outlives it.
        const std::unique_ptr<GDSReader> reader =
            GDSReader::create((tvtest::realTestDataDir() / file).wstring().c_str(), nullptr,
                              [&marks](const char* mark) { marks.emplace_back(mark); });
        EXPECT_FALSE(reader->failed.load()) << reader->lastError;
        EXPECT_EQ(reader->sourceSha256Hex.size(), 64u);
        EXPECT_EQ(reader->library.cell_array.size(), facts.at("cells").get<std::size_t>());

        const std::vector<std::string> tops = facts.at("top_cells").get<std::vector<std::string>>();
        // Compared as lists: the order of the top cells counts, not just their names.
        EXPECT_EQ(topCellNames(reader->library), tops);
        const TopCellPreviewInfo preview = reader->buildTopCellPreviewInfo();
        EXPECT_TRUE(preview.valid);
        EXPECT_EQ(preview.rows.size(), tops.size());

        // Such a file still passes the checks above on cells and top cells, but ids are not
        // assigned to its polygons, so the polygon counts below do not apply.
        if (!facts.at("undefined_refs").empty()) {
            // The reader warns about the undefined structures: no index, not failed.
            EXPECT_EQ(reader->displayIdentityIndex, nullptr);
            EXPECT_EQ(marks, (std::vector<std::string>{"file-read-begin", "file-read-end"}));
            continue;
        }
        ASSERT_NE(reader->displayIdentityIndex, nullptr);
        // Boundaries and boxes are what the index counts as polygons; other elements, such as
        // paths, are not added to the sum.
        const std::uint64_t polygons = elementCount(facts, "BOUNDARY") + elementCount(facts, "BOX");
        EXPECT_EQ(reader->displayIdentityIndex->byPolygon.size(), polygons);
        // As many keys as polygons means that no two polygons of the file share a source key.
        EXPECT_EQ(reader->displayIdentityIndex->byKey.size(), polygons);
        EXPECT_EQ(marks.size(), 4u);
    }
}

TV_CHILD_TEST(ReadRealFileWithBaseline) {
    // Meant to run as a child of the test below, which sets the variable with the file's path.
    const std::unique_ptr<GDSReader> reader =
        GDSReader::create(fs::path(std::getenv("TV_TEST_GDS_FILE")).wstring().c_str(), nullptr, {});
    EXPECT_FALSE(reader->failed.load());
}

TEST(GDSReaderRealFiles, FileWithUndefinedStructuresReadsWithANonZeroCode) {
    TV_REQUIRE_REAL_TESTDATA();
    const nlohmann::json allFacts = gdsFacts();
    std::size_t checked = 0;
    for (const nlohmann::json& facts : allFacts) {
        if (facts.at("undefined_refs").empty()) continue;
        const std::string file = facts.at("file");
        SCOPED_TRACE(file);
        tvtest::TempDir dir;
        const fs::path baseline = dir / "baseline.log";
        // The baseline settings are read once per process, so they are given to a fresh child
        // rather than changed here.
        tvtest::expectChildPassed(tvtest::runChild("ReadRealFileWithBaseline",
                                                   {{"TARVELO_BASELINE_LOG", "1"},
                                                    {"TARVELO_BASELINE_LOG_FILE", baseline.string()},
                                                    {"TV_TEST_GDS_FILE", (tvtest::realTestDataDir() / file).string()}}));
        const std::vector<std::string> lines = tvtest::readLines(baseline);
        // One read writes one record; the cells and the code are then compared through its tail.
        ASSERT_EQ(lines.size(), 1u);
        const std::string cells = std::to_string(facts.at("cells").get<std::size_t>());
        const std::string tail = " scope=\"gds\" item=\"" + fs::path(file).stem().string() + "\" count=" + cells +
                                 " cell_count=" + cells + " error_code=1";
        // The record is checked in two pieces, its start and everything from " scope=" on. What
        // lies between is not compared.
        EXPECT_EQ(lines[0].rfind("[TvBaseline] stage=import.gds.read.file ", 0), 0u) << lines[0];
        EXPECT_EQ(lines[0].substr(lines[0].find(" scope=")), tail);
        ++checked;
    }
    // Without this count the test would pass without checking anything if no file had undefined
    // references.
    EXPECT_EQ(checked, 1u) << "blend_crash_au.gds is the one such file";
}

}  // namespace
