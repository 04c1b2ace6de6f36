// The EDB viewer on exports of real-layout cuts: a layer the GDS import
// published from a real file, cut with the converter and exported, opens
// completely. One primitive and one displayed shape per graphic, each shape
// an "edb" preview with its graphic's id as its one occurrence and its
// outline's box; the primitives' points plus their sub-field origins give
// back the cut's fragments; the field boxes follow the exported grid; the
// prepared display holds one shape per graphic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "canvas/KLayoutPreparedDisplay.h"
#include "exposure_view/EdbViewerOpen.h"
#include "spatialite/SpatialiteFixture.h"
#include "tests/exposure/RealFileExport.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using edbtest::RealCutCase;

// Walks each layer of each cell and counts the shapes stored there, whatever their kind. A cell
// placed several times is counted once, since instances are not followed. The display's layout
// must not be null.
std::uint64_t preparedShapeCount(const KLayoutPreparedDisplay& display) {
    std::uint64_t count = 0;
    for (db::cell_index_type cell = 0; cell < display.layout->cells(); ++cell) {
        for (unsigned layer = 0; layer < display.layout->layers(); ++layer) {
            for (db::ShapeIterator it = display.layout->cell(cell).shapes(layer).begin(db::ShapeIterator::All);
                 !it.at_end(); ++it) {
                ++count;
            }
        }
    }
    return count;
}

class RealFileEdbViewer : public testing::TestWithParam<RealCutCase> {};

// Compares the opened document with the cut's own fragments and parameters rather than with stored
// numbers, so the same checks hold for each real file.
TEST_P(RealFileEdbViewer, OpensTheExportOfARealCutCompletely) {
    TV_REQUIRE_REAL_TESTDATA();
    tvtest::RealGdsWorkspace workspace;
    const edbtest::RealCutExport made =
        edbtest::cutAndExportRealFile(workspace, GetParam(), workspace.root() / "export");
    ASSERT_TRUE(made.exported.success);
    // Read before the viewer opens the file, for the byte comparison at the end.
    const std::string edbBytes = tvtest::readFile(made.exported.edbPath);

    const EdbViewerLoadResult result = openEdbViewerDocument(QString::fromStdString(made.exported.edbPath), nullptr);
    ASSERT_EQ(result.error, QString());
    ASSERT_NE(result.document, nullptr);
    const EdbViewerDocument& doc = *result.document;
    // The viewer stores the canonical path, so the expected one is resolved too; a symbolic link
    // in the workspace path would otherwise break the match.
    EXPECT_EQ(doc.path, fs::canonical(made.exported.edbPath).string());
    const CutParameters& p = made.cut.parameters;
    EXPECT_EQ(doc.layerId, p.layer);
    ASSERT_EQ(doc.primitives.size(), made.fragments.size());
    ASSERT_EQ(result.displayDocument.shapeCount(), made.fragments.size());

    // Display coordinates are absolute pm less the centre, on the grid.
    const auto dx = [&](std::int64_t x) { return snapToEdbGrid(x - doc.displayCentreX, doc.displayGrid); };
    const auto dy = [&](std::int64_t y) { return snapToEdbGrid(y - doc.displayCentreY, doc.displayGrid); };
    // Both corners are computed in absolute pm and then centred and snapped separately. Adding a
    // size to a snapped corner could give a different far edge.
    EXPECT_EQ(doc.mainFieldBox,
              (EdbBox4{dx(p.MainFieldStartX), dy(p.MainFieldStartY), dx(p.MainFieldStartX + p.MainFieldWidth),
                       dy(p.MainFieldStartY + p.MainFieldHeight)}));

    // Vertices are collected in sets per sub field, so neither the starting point of an outline
    // nor the order of the graphics matters.
    edbtest::GraphicsBySubField opened;
    std::set<edbtest::SubFieldKey> withGraphics;
    int shapeFailures = 0;
    for (const auto& [id, primitive] : doc.primitives) {
        // Columns advance x and rows advance y. With a field start of -1000 and a sub-field width
        // of 500, column 3 starts at -1000 + 3 * 500 = 500.
        const std::int64_t originX = p.MainFieldStartX + primitive.subCol * p.SubFieldWidth;
        const std::int64_t originY = p.MainFieldStartY + primitive.subRow * p.SubFieldHeight;
        EXPECT_EQ(primitive.originX, originX) << id;
        EXPECT_EQ(primitive.originY, originY) << id;
        edbtest::VertexSet vertices;
        for (const ShapePoint& q : primitive.localPoints)
            vertices.insert({primitive.originX + q.x, primitive.originY + q.y});
        opened[{primitive.subRow, primitive.subCol}].insert(vertices);
        // Remembers which sub fields hold graphics, because only those are expected to have a box.
        withGraphics.insert({primitive.subRow, primitive.subCol});

        const std::optional<DisplayShapeId> shape = result.displayDocument.findShape(static_cast<std::uint64_t>(id));
        const std::optional<DisplayShapeGeometry> geometry =
            result.displayDocument.findShapeGeometry(static_cast<std::uint64_t>(id));
        // Stops the test here, as both optionals are dereferenced below.
        ASSERT_TRUE(shape.has_value() && geometry.has_value()) << id;
        // The extremes start reversed, so the first outline point replaces all four.
        std::int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
        for (const ShapePoint& q : geometry->primaryPart.outline) {
            x0 = std::min(x0, q.x), y0 = std::min(y0, q.y), x1 = std::max(x1, q.x), y1 = std::max(y1, q.y);
        }
        const bool sound = shape->source == "edb" && shape->syncState == ShapeSyncState::PreviewOnly &&
                           shape->datatype == 0 && shape->layer == p.layer && shape->occurrences.size() == 1 &&
                           shape->occurrences[0].sourceShapeOrdinal == id && shape->minX == x0 && shape->minY == y0 &&
                           shape->maxX == x1 && shape->maxY == y1;
        // The counter rises for each bad shape but only the first five are reported, which keeps
        // the log short on a large layout. The check after the loop still sees the full count.
        if (!sound && ++shapeFailures <= 5)
            ADD_FAILURE() << "displayed shape of graphic " << id << " is not its graphic";
    }
    EXPECT_EQ(shapeFailures, 0);
    const edbtest::GraphicsBySubField expected = edbtest::fragmentVertexSets(made.fragments);
    // Compared inside EXPECT_TRUE, so a mismatch prints the message instead of both whole
    // collections.
    EXPECT_TRUE(opened == expected) << "the primitives are not the cut's fragments";

    std::vector<EdbBox4> expectedBoxes;
    for (const auto& [row, column] : withGraphics) {
        const std::int64_t x = p.MainFieldStartX + column * p.SubFieldWidth;
        const std::int64_t y = p.MainFieldStartY + row * p.SubFieldHeight;
        expectedBoxes.push_back({dx(x), dy(y), dx(x + p.SubFieldWidth), dy(y + p.SubFieldHeight)});
    }
    // Copied because the document is const, then both lists are sorted, since the order of the
    // boxes is not part of the check.
    std::vector<EdbBox4> boxes = doc.subfieldBoxes;
    std::sort(boxes.begin(), boxes.end());
    std::sort(expectedBoxes.begin(), expectedBoxes.end());
    EXPECT_EQ(boxes, expectedBoxes);

    ASSERT_NE(result.preparedDisplay, nullptr);
    EXPECT_TRUE(result.preparedDisplay->ok);
    // An exact count, so a lost shape and an extra one, such as a field frame stored as a shape,
    // would both fail.
    EXPECT_EQ(preparedShapeCount(*result.preparedDisplay), made.fragments.size());
    EXPECT_EQ(tvtest::readFile(made.exported.edbPath), edbBytes) << "the viewer only reads";
}

// Each value runs the whole path of import, cut, export and opening on one file, and
// realFileCaseName supplies its test name.
INSTANTIATE_TEST_SUITE_P(PublishedLayers, RealFileEdbViewer,
                         testing::Values(RealCutCase{"t166_au.gds", 0.45, 0.5, 4},
                                         RealCutCase{"issue_568_au.gds", 0.0, 0.8, 3}),
                         tvtest::realFileCaseName<RealCutCase>);

}  // namespace
