// The two things later import tests and the benchmarks take from the test
// writer on trust: the occurrence and row counts it expects of a model, and
// the generated large files, which must read as valid patterns.
#include <gtest/gtest.h>

#include <sstream>

#include "EbwTestWriter.h"
#include "import/EbwPatternReader.h"

namespace {

TEST(EbwTestWriter, ExpectedTablesFollowTheExpansionOfTheTopCells) {
    tvtest::EbwTestModel model = tvtest::ebwSampleModel();
    model.rowsPerOccurrence[203] = 2;  // a ring row pair, say
    // A second top cell that places the curves cell once and an empty cell,
    // which adds no table.
    auto& second = model.cell(40, "SECOND");
    second.entities.push_back(tvtest::ebwReference(401, 0, 20));
    second.entities.push_back(tvtest::ebwReference(402, 0, 50));
    model.cell(50, "EMPTY");

    const auto tables = tvtest::expectedEbwTables(model);
    const std::vector<tvtest::EbwExpectedTable> expected = {
        // The 2 x 3 array of the curves cell comes first, then cell 10 once.
        {"EBW_30_Layer_0", "TOP'", 0, 6 + 6 + 1 + 1, 6 + 6 + 1 + 1},
        {"EBW_30_Layer_3", "TOP'", 3, 6 + 6 + 1 + 1, 6 + 12 + 1 + 1},
        {"EBW_30_Layer_127", "TOP'", 127, 6 + 1, 6 + 1},
        {"EBW_40_Layer_0", "SECOND", 0, 2, 2},
        {"EBW_40_Layer_3", "SECOND", 3, 2, 3},
        {"EBW_40_Layer_127", "SECOND", 127, 1, 1},
    };
    ASSERT_EQ(tables.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].tableName);
        EXPECT_EQ(tables[i].tableName, expected[i].tableName);
        EXPECT_EQ(tables[i].cellName, expected[i].cellName);
        EXPECT_EQ(tables[i].layer, expected[i].layer);
        EXPECT_EQ(tables[i].entityCount, expected[i].entityCount);
        EXPECT_EQ(tables[i].rowCount, expected[i].rowCount);
    }
}

TEST(EbwTestWriter, GeneratedFilesReadAsPatterns) {
    for (const auto shape : {tvtest::EbwGeneratedShape::Rectangle, tvtest::EbwGeneratedShape::Polygon}) {
        SCOPED_TRACE(static_cast<int>(shape));
        std::stringstream file;
        tvtest::writeGeneratedEbw(file, shape, 2500, 7);
        EbwImportResult result;
        const EbwPattern pattern = readEbwPattern(file, EbwImportOptions{}, result);
        ASSERT_EQ(pattern.cells.size(), 4U);  // C0, C1, C2 and TOP
        EXPECT_EQ(pattern.cells[2].entities.size(), 500U);
        EXPECT_EQ(pattern.topCells, std::vector<std::size_t>{3});
        EXPECT_EQ(result.entityCount, 2500U + 3U);
        EXPECT_EQ(pattern.layers.size(), 16U);
        if (shape == tvtest::EbwGeneratedShape::Polygon) {
            EXPECT_EQ(pattern.cells[0].entities[0].points.size(), 7U);
        }
    }
}

}  // namespace
