// EBW circles whose centres and radii fall between picometres, placed so that
// the rounded circle touches sub-field edges: imported, cut and exported. The
// cut keeps each as a circle, numbers it in the sub field that holds the
// rounded circle, and the export takes every one.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Converter/TarveloConverter.h"
#include "EbwTestWriter.h"
#include "TestSupport.h"
#include "db/TarveloShapes.h"
#include "db/TvDBUtils.h"
#include "exposure/ExposureDatabaseWriter.h"
#include "import/EbwImportDriver.h"
#include "import/PreparedSourceImport.h"
#include "spatialite/SpatialiteFixture.h"
#include "utils/DataPaths.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kCell = 1000000;  // pm

struct CircleCase {
    const char* name;
    tvtest::EbwTestPoint centreNm;
    double radiusNm;
    std::int64_t xNum, yNum;  // the sub field holding the rounded circle
};

// Each rounds to a radius of 300000 pm: a half-pm change of centre and
// radius the other way than the rounding drew the outline up to 1 pm past
// the rounded circle.
const CircleCase kCircles[] = {
    {"touching the left and bottom edges", {1299.9996, 1299.9996}, 300.0004, 1, 1},
    {"touching the right and top edges", {2700.0004, 2700.0004}, 299.9996, 2, 2},
    {"touching the left and top edges", {1299.9996, 2700.0004}, 300.0004, 1, 2},
};

TEST(EbwCircles, FractionalCirclesOnSubFieldEdgesAreNumberedByTheirSubFieldAndExported) {
    tvtest::DataRoot root;
    tvtest::EbwTestModel model;
    model.layer(1);
    tvtest::EbwTestCell& top = model.cell(1, "TOP");
    std::uint64_t handle = 10;
    for (const CircleCase& c : kCircles) top.entities.push_back(tvtest::ebwCircle(handle++, 1, c.centreNm, c.radiusNm));
    const fs::path file = root.path() / "circles.ebw";
    model.writeFile(file);

    EbwImportOptions options;
    options.sourcePath = file.string();
    options.curveTolerancePm = 365.0;  // 64 vertices, one at each extreme of the circle
    EbwImportResult imported;
    const std::shared_ptr<PreparedSourceImport> prepared = importEbwToPreparedSource(options, imported);
    ASSERT_TRUE(imported.ok) << imported.error;
    ASSERT_NE(prepared, nullptr);

    // The stored outline stays inside the stored circle's box.
    for (const EbwOutputTable& table : imported.tables) {
        std::string outside;
        ASSERT_EQ(querySqlOneResult(prepared->connection(),
                                    "SELECT count(*) FROM " + table.tableName +
                                        " WHERE MbrMinX(geometry) < centerX - radius1 OR MbrMaxX(geometry) > centerX + "
                                        "radius1 OR MbrMinY(geometry) < centerY - radius1 OR MbrMaxY(geometry) > "
                                        "centerY + radius1;",
                                    outside),
                  0);
        EXPECT_EQ(outside, "0");
    }

    const std::string database = dataFilePath("db", "circles.db");
    std::string error;
    ASSERT_TRUE(prepared->publish(database, [] { return false; }, [](double) {}, error, nullptr)) << error;
    TarveloShapes source("circles", "EBW_1_Layer_1", database);
    ASSERT_EQ(source.error, 0);

    CutParameters p;
    p.MainFieldWidth = p.MainFieldHeight = 4 * kCell;
    p.SubFieldWidth = p.SubFieldHeight = kCell;
    p.layer = 1;
    TarveloConverter converter;
    converter.setParameters(p);
    converter.setExportGrid(0, 0, 0, 0);
    converter.setSourceScope(CutSourceScope{"circles", 0, "TOP", {}});  // as the cutting dialog scopes an EBW source
    const auto result = converter.convertWithCancelFlag(&source, "cut", std::make_shared<std::atomic<bool>>(false));
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(static_cast<int>(result->error), 0);

    const std::string cutPath = cutResultDatabasePath("circles", "cut");
    {
        tvtest::SqliteTestConnection cut(cutPath, SQLITE_OPEN_READONLY);
        for (const CircleCase& c : kCircles) {
            SCOPED_TRACE(c.name);
            const auto centre = [](double nm) { return std::to_string(std::llround(nm * 1000.0)); };
            EXPECT_EQ(cut.text("SELECT type || ' ' || xNum || ' ' || yNum FROM cut WHERE centerX = " +
                               centre(c.centreNm.x) + " AND centerY = " + centre(c.centreNm.y) + ";"),
                      "Circle " + std::to_string(c.xNum) + " " + std::to_string(c.yNum));
        }
    }

    ExposureExportRequest request;
    request.cutResultPath = cutPath;
    request.exportFolder = (root.path() / "export").string();
    request.previewEdge = 64;
    const ExposureExportResult exported = runExposureExport(request);
    EXPECT_TRUE(exported.success) << exported.error;
    EXPECT_EQ(exported.graphicCount, 3);
}

}  // namespace
