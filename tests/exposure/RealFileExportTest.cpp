// The export of cuts of real layouts: a layer the GDS import published from a
// real file (t166_au's polygon soup, issue_568_au's 5.73-degree sides), cut
// with the converter (its fragments held to their source) and exported.
// Every graphic, decoded from its type and parameters and moved by its sub
// field's origin, gives exactly the vertices of one fragment of that sub
// field, so the export loses nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "ExportFixture.h"
#include "RealFileExport.h"
#include "RealGdsCutFidelity.h"
#include "TestSupport.h"
#include "exposure/ExposureDatabaseFormat.h"
#include "spatialite/SpatialiteFixture.h"

namespace fs = std::filesystem;

namespace {

using edbtest::RealCutCase;

// The outline vertices of one graphic row (type, X, Y, X1, Y1, X2, Y2) in
// sub-field-local pm, as the format defines them.
edbtest::VertexSet graphicVertices(sqlite3_stmt* row, std::int64_t dx, std::int64_t dy) {
    const auto v = [&](int column) { return sqlite3_column_int64(row, column); };
    const std::int64_t type = v(0), X = v(1), Y = v(2), X1 = v(3), Y1 = v(4), X2 = v(5), Y2 = v(6);
    std::vector<std::pair<std::int64_t, std::int64_t>> points;
    switch (type) {
        case 40980:  // rectangle: corner, width, height
            points = {{X1, Y1}, {X1 + X2, Y1}, {X1 + X2, Y1 + Y2}, {X1, Y1 + Y2}};
            break;
        case 40981:  // bottom side X1..X at Y1, top side X2..Y at Y2
            points = {{X1, Y1}, {X, Y1}, {Y, Y2}, {X2, Y2}};
            break;
        case 40982:  // left side Y1..X at X1, right side Y2..Y at X2
            points = {{X1, Y1}, {X2, Y2}, {X2, Y}, {X1, X}};
            break;
        case 40977:
            points = {{X1, Y1}, {X2, Y2}};
            break;
        case 40984:
            points = {{X, Y}};
            break;
        default:
            ADD_FAILURE() << "graphic type " << type << " does not come from a polygon layer";
    }
    edbtest::VertexSet vertices;
    for (const auto& [x, y] : points) vertices.insert({x + dx, y + dy});
    return vertices;
}

class RealFileExport : public testing::TestWithParam<RealCutCase> {};

TEST_P(RealFileExport, EveryGraphicRoundTripsToItsFragment) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::RealGdsWorkspace workspace;
    const fs::path folder = workspace.root() / "导出";
    const edbtest::RealCutExport made = edbtest::cutAndExportRealFile(workspace, GetParam(), folder);
    ASSERT_TRUE(made.exported.success);

    // The cut itself: every fragment in its sub field, and per source polygon
    // the fragments cover it within the work area (exactly, or within 2 pm
    // of the outline along t166_au's and issue_568_au's slanted edges).
    const std::vector<tvtest::ExactRow> sources =
        tvtest::readExactRows(made.gds->database.string(), made.gds->layers.begin()->second, false);
    tvtest::expectFragmentsInTheirSubFields(made.fragments, made.cut.parameters);
    const tvtest::CutFidelity fidelity = tvtest::expectNormalToneFidelity(sources, made.fragments, made.cut.parameters);
    EXPECT_GT(fidelity.slantedSources, 0);
    std::cout << GetParam().file << ": " << sources.size() << " sources, " << made.fragments.size() << " fragments, "
              << tvtest::describeCutFidelity(fidelity, false) << "\n";

    const edbtest::GraphicsBySubField expected = edbtest::fragmentVertexSets(made.fragments);
    EXPECT_EQ(made.exported.graphicCount, static_cast<std::int64_t>(made.fragments.size()));
    EXPECT_EQ(made.exported.subfieldCount, static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(made.exported.edbPath, (folder / "exposure.edb").string());
    EXPECT_EQ(tvtest::readFile(made.cut.resultPath), made.cutBytes) << "the cut result is only read";
    EXPECT_EQ(edbtest::edbInvariantFailures(made.exported.edbPath), std::vector<std::string>{});

    tvtest::SqliteTestConnection db(made.exported.edbPath, SQLITE_OPEN_READONLY,
                                    tvtest::SqliteTestConnection::Spatialite::Skip);
    const CutParameters& p = made.cut.parameters;
    EXPECT_EQ(db.text("SELECT layerId||','||mainSizeX||','||mainSizeY||','||subSizeX||','||subSizeY FROM "
                      "t_exposure_layer;"),
              std::to_string(p.layer) + "," + std::to_string(p.MainFieldWidth) + "," +
                  std::to_string(p.MainFieldHeight) + "," + std::to_string(p.SubFieldWidth) + "," +
                  std::to_string(p.SubFieldHeight));
    EXPECT_EQ(db.text("SELECT startX||','||startY FROM t_exposure_mainfield;"),
              std::to_string(p.MainFieldStartX) + "," + std::to_string(p.MainFieldStartY));
    EXPECT_EQ(db.text("SELECT sourceTable FROM tv_edb_manifest;"), "cut");

    edbtest::GraphicsBySubField exported;
    sqlite3_stmt* row = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(),
                                 "SELECT g.type, g.X, g.Y, g.X1, g.Y1, g.X2, g.Y2, m.startX + s.startX, "
                                 "m.startY + s.startY, s.rowIndex, s.colIndex, s.previewFile FROM t_exposure_graphic g "
                                 "JOIN t_exposure_subfield s ON s.id = g.subId JOIN t_exposure_mainfield m ON "
                                 "m.id = g.mainId ORDER BY g.id;",
                                 -1, &row, nullptr),
              SQLITE_OK);
    std::set<std::string> previews;
    while (sqlite3_step(row) == SQLITE_ROW) {
        exported[{sqlite3_column_int64(row, 9), sqlite3_column_int64(row, 10)}].insert(
            graphicVertices(row, sqlite3_column_int64(row, 7), sqlite3_column_int64(row, 8)));
        previews.insert(reinterpret_cast<const char*>(sqlite3_column_text(row, 11)));
    }
    sqlite3_finalize(row);
    EXPECT_EQ(exported.size(), expected.size());
    for (const auto& [subField, sets] : expected) {
        SCOPED_TRACE("sub field r" + std::to_string(subField.first) + "_c" + std::to_string(subField.second));
        const auto found = exported.find(subField);
        ASSERT_NE(found, exported.end());
        EXPECT_TRUE(found->second == sets) << sets.size() << " fragments, " << found->second.size() << " graphics";
    }
    EXPECT_EQ(previews.size(), expected.size());
    std::cout << GetParam().file << ": " << made.fragments.size() << " graphics in " << expected.size()
              << " sub fields, by type "
              << db.text(
                     "SELECT group_concat(type||' x'||n, ', ') FROM (SELECT type, count(*) n "
                     "FROM t_exposure_graphic GROUP BY type);")
              << "\n";
    for (const std::string& preview : previews) EXPECT_TRUE(fs::is_regular_file(folder / preview)) << preview;
}

INSTANTIATE_TEST_SUITE_P(PublishedLayers, RealFileExport,
                         testing::Values(RealCutCase{"t166_au.gds", 0.45, 0.5, 4},
                                         RealCutCase{"issue_568_au.gds", 0.0, 0.8, 3}),
                         tvtest::realFileCaseName<RealCutCase>);

}  // namespace
