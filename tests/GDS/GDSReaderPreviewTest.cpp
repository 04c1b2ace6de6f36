// The preview document of a parsed library: ids, occurrences, instances,
// geometry classes, doses, cancellation and the picometre range.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "GDS/GDSReader.h"
#include "GDS/GdsGraphDatabase.h"
#include "GDS/GdsPreviewDocument.h"
#include "GdsTestWriter.h"
#include "ReaderTestSupport.h"
#include "TestSupport.h"
#include "display_model/DisplayDocument.h"

namespace {

using tvtest::GdsPoint;
using tvtest::GdsTestWriter;

// Four corners in database units, without repeating the first one. With the writer's default units
// a side is 1 um, so the preview gives 1,000,000 pm for the 1000 units written here.
const std::vector<GdsPoint> kSquare = {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}};

// Writes the bytes as preview.gds and runs a real reader over it, so a second call with the same
// folder would replace the first file. The reader keeps the `progress` pointer after this returns:
// the caller must keep that object alive as long as the reader may ask it, or set another callback
// first.
std::unique_ptr<GDSReader> readStream(const tvtest::TempDir& dir, const std::string& bytes,
                                      ProgressCallbackPercents* progress = nullptr, int readCode = 0) {
    const std::filesystem::path path = dir / "preview.gds";
    tvtest::writeGdsFile(path, bytes);
    std::unique_ptr<GDSReader> reader = GDSReader::create(path.wstring().c_str(), progress, {});
    // A wrong code is reported but does not stop the test, so the reader is still returned. Pass
    // readCode 1 for a stream that refers to an undefined structure, since that is a warning code
    // and the library stays usable.
    EXPECT_EQ(reader->readErrorCode, readCode) << reader->readErrorMessage;
    return reader;
}

// Ids come in the iteration order of shapeMap, and the tests compare them with ascending lists, so
// that order is part of what is checked.
std::vector<std::uint64_t> shapeIds(const DisplayDocument& document) {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, shape] : document.shapeMap()) ids.push_back(id);
    return ids;
}

// Names in the iteration order of cellMap; the expected lists are sorted by name, not by place in
// the file.
std::vector<std::string> cellNames(const DisplayDocument& document) {
    std::vector<std::string> names;
    for (const auto& [name, cell] : document.cellMap()) names.push_back(name);
    return names;
}

// Display ids are the polygons' places among all polygons of the file, the
// ids the ingest binds rows to: ROOT's follow OTHER's three.
TEST(GdsPreviewDocument, IdsArePlacesAmongAllPolygonsOfTheFile) {
    tvtest::TempDir dir;
    const auto reader = readStream(dir, GdsTestWriter()
                                            .beginStructure("OTHER")
                                            .boundary(1, 0, kSquare)
                                            .boundary(1, 0, kSquare)
                                            .boundary(1, 0, kSquare)
                                            .endStructure()
                                            .beginStructure("ROOT")
                                            .boundary(2, 7, kSquare)
                                            .boundary(3, 0, {{0, 0}, {2000, 0}, {0, 1000}})
                                            .endStructure()
                                            .finish());
    // OTHER is not reachable from ROOT, so its cell and shapes are absent, yet its three polygons
    // still use up ids 1 to 3 and ROOT's start at 4.
    const DisplayDocument document = reader->buildPreviewDocument("ROOT", ShapeSyncState::Persisting);
    EXPECT_EQ(cellNames(document), std::vector<std::string>{"ROOT"});
    EXPECT_EQ(shapeIds(document), (std::vector<std::uint64_t>{4, 5}));
    // A second document from the same reader, with another root: the ids belong to the polygons
    // and do not restart or shift with the chosen root.
    EXPECT_EQ(shapeIds(reader->buildPreviewDocument("OTHER", ShapeSyncState::Persisting)),
              (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(document.topCellName(), "ROOT");
    EXPECT_EQ(document.activeCellName(), "ROOT");
    EXPECT_EQ(document.cellMap().at("ROOT").syncState, ShapeSyncState::Persisting);

    const DisplayShapeId first = *document.findShape(4);
    EXPECT_EQ(first.source, "gds");
    EXPECT_EQ(first.layer, 2);
    EXPECT_EQ(first.datatype, 7);
    EXPECT_EQ(first.cellName, "ROOT");
    // No row has been written for the shape, so both row ids are -1, while the source part of the
    // binding (cell, layer, datatype) is already filled in from the polygon.
    EXPECT_EQ(first.dbRowId, -1);
    EXPECT_EQ(first.binding.rowId, -1);
    EXPECT_EQ(first.binding.sourceLayer, 2);
    EXPECT_EQ(first.binding.sourceDataType, 7);
    EXPECT_EQ(first.binding.sourceCellName, "ROOT");
    EXPECT_EQ(first.syncState, ShapeSyncState::Persisting);
    // A polygon without a dose property has dose 1.0 in this library. The test with the library
    // named "Layout_Engine.db" gets 0.0 for the same kind of polygon, so the default depends on
    // the library.
    EXPECT_EQ(first.dose, 1.0);
    // 1000 database units of 1 nm: 1 um, 1,000,000 pm.
    EXPECT_EQ(std::vector<std::int64_t>({first.minX, first.minY, first.maxX, first.maxY}),
              std::vector<std::int64_t>({0, 0, 1000000, 1000000}));
    ASSERT_EQ(first.occurrences.size(), 1u);
    EXPECT_EQ(first.occurrences[0], (SourceOccurrence{0, "ROOT", "ROOT", 2, 7}));
    // The id counts over the whole file but the ordinal restarts in each cell: shape 5 is the
    // second polygon of ROOT, hence ordinal 1.
    EXPECT_EQ(document.findShape(5)->occurrences[0].sourceShapeOrdinal, 1);
}

TEST(GdsPreviewDocument, ArraysExpandIntoOneInstancePerElement) {
    tvtest::TempDir dir;
    // The array's two far points lie a full column count and row count away from its origin, so
    // the pitch is the distance divided by the count: 10000 / 2 = 5000 units across and 14000 / 2
    // = 7000 units up.
    const auto reader = readStream(dir, GdsTestWriter()
                                            .beginStructure("CHILD")
                                            .boundary(1, 0, kSquare)
                                            .endStructure()
                                            .beginStructure("ROOT")
                                            .aref("CHILD", 2, 2, {100, 200}, {100 + 2 * 5000, 200}, {100, 200 + 2 * 7000})
                                            .sref("MISSING", {0, 0})
                                            .endStructure()
                                            .finish(),
                                   nullptr, 1);  // the undefined structure is a warning
    const DisplayDocument document = reader->buildPreviewDocument("ROOT", ShapeSyncState::PreviewOnly);
    // The undefined structure adds no cell of its own, though ROOT still refers to it.
    EXPECT_EQ(cellNames(document), (std::vector<std::string>{"CHILD", "ROOT"}));
    // Column by column, rows inside each column; the missing target has no
    // cell and so no instance.
    const std::vector<std::pair<double, double>> offsets = {
        {100e3, 200e3}, {100e3, 7200e3}, {5100e3, 200e3}, {5100e3, 7200e3}};
    ASSERT_EQ(document.instanceMap().size(), 4u);
    for (std::uint64_t id = 1; id <= 4; ++id) {
        const DisplayInstance& instance = document.instanceMap().at(id);
        SCOPED_TRACE(id);
        EXPECT_EQ(instance.parentCellName, "ROOT");
        EXPECT_EQ(instance.targetCellName, "CHILD");
        EXPECT_EQ(instance.dxPm, offsets[id - 1].first);
        EXPECT_EQ(instance.dyPm, offsets[id - 1].second);
        // The array is already spread out into single instances, so each one reports a 1 by 1
        // array with no pitch. Leaving the original counts here would place the elements twice.
        EXPECT_EQ(instance.arrayColumns, 1);
        EXPECT_EQ(instance.arrayRows, 1);
        EXPECT_EQ(instance.arrayDxPm, 0);
        EXPECT_TRUE(instance.visible);
        EXPECT_FALSE(instance.locked);
    }
    // Instance ids start at 1 and the parent cell lists them in the order they were made.
    EXPECT_EQ(document.cellMap().at("ROOT").instanceIds, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    std::vector<std::string> paths;
    // CHILD holds one polygon, so there is one shape with four occurrences rather than four
    // shapes. The second number in the brackets runs over the array's elements, 0 to 3, and the
    // first stays 0 because they share one reference. The missing target adds no path.
    const DisplayShapeId placed = *document.findShape(1);
    for (const SourceOccurrence& o : placed.occurrences) paths.push_back(o.instancePath);
    EXPECT_EQ(paths, (std::vector<std::string>{"ROOT/CHILD[0:0]", "ROOT/CHILD[0:1]", "ROOT/CHILD[0:2]",
                                               "ROOT/CHILD[0:3]"}));
}

// Coordinates are in library units, which the preview takes as micrometres: 2.5 becomes 2,500,000
// pm.
tv::gdsii::Polygon polygonOf(std::vector<tv::gdsii::Vec2> points) {
    tv::gdsii::Polygon polygon;
    polygon.point_array.assign(points.begin(), points.end());
    return polygon;
}

// A polygon on the unit circle with coordinates rounded to thousandths, that is to whole multiples
// of 1000 pm. Even with 2048 vertices the neighbours are about 0.0031 apart and rounding moves
// each by less than 0.0008, so no two vertices fall together and the point counts in the table
// hold.
std::vector<tv::gdsii::Vec2> regularPolygon(int vertices) {
    std::vector<tv::gdsii::Vec2> points;
    for (int i = 0; i < vertices; ++i) {
        const double a = 2.0 * std::numbers::pi * i / vertices;
        points.push_back({std::round(1000 * std::cos(a)) / 1000, std::round(1000 * std::sin(a)) / 1000});
    }
    return points;
}

TEST(GdsPreviewDocument, ShapeGeometryFollowsThePolygonsClass) {
    // One row per class of polygon. In these rows shapeType 0, 1, 2 goes with kind 1, 2, 3 for a
    // point, a line and an area. Coincident points collapse to one point and collinear ones become
    // a line, whatever their number.
    struct Case {
        const char* name;
        std::vector<tv::gdsii::Vec2> points;
        std::int32_t shapeType, kind;
        std::int64_t pointCount, triangles;
        std::int32_t tier;
        bool closed;
    };
    // An area stores its first point again at the end, so the square has 5 points and a 2048-gon
    // 2049. The triangle estimate is the stored count less two, but not below zero: 5 gives 3, 2
    // gives 0 and a single point 0. The tier is 1 at eight stored points and 2 at nine; 129 and
    // 2049 points show tiers 3 and 4.
    const std::vector<Case> cases = {
        {"no point", {}, 0, 1, 1, 0, 1, false},
        {"one point", {{2.5, -1}}, 0, 1, 1, 0, 1, false},
        {"coincident points", {{1, 1}, {1, 1}, {1, 1}}, 0, 1, 1, 0, 1, false},
        {"two-point line", {{0, 0}, {3, 4}}, 1, 2, 2, 0, 1, false},
        {"collinear three", {{0, 0}, {1, 1}, {2, 2}}, 1, 2, 3, 1, 1, false},
        {"square", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 2, 3, 5, 3, 1, true},
        {"eight stored points", regularPolygon(7), 2, 3, 8, 6, 1, true},
        {"nine stored points", regularPolygon(8), 2, 3, 9, 7, 2, true},
        {"129 stored points", regularPolygon(128), 2, 3, 129, 127, 3, true},
        {"2049 stored points", regularPolygon(2048), 2, 3, 2049, 2047, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DisplayShapeGeometry g = buildPreviewShapeGeometry(9, polygonOf(c.points));
        EXPECT_EQ(g.displayId, 9u);
        EXPECT_EQ(g.shapeType, c.shapeType);
        EXPECT_EQ(g.primaryPart.kind, c.kind);
        EXPECT_EQ(g.pointCount, c.pointCount);
        EXPECT_EQ(static_cast<std::int64_t>(g.primaryPart.outline.size()), c.pointCount);
        EXPECT_EQ(g.triangleEstimate, c.triangles);
        EXPECT_EQ(g.sizeClass, c.tier);
        EXPECT_EQ(g.primaryPart.closed, c.closed);
        // These polygons are described by the primary part alone: no holes, and no further parts
        // even for the largest one.
        EXPECT_TRUE(g.primaryPart.holes.empty());
        EXPECT_TRUE(g.parts.empty());
        // Closing is done by repeating the first point, so a consumer must not add a closing edge
        // of its own.
        if (c.closed) {
            EXPECT_EQ(g.primaryPart.outline.front(), g.primaryPart.outline.back());
        }
    }
    EXPECT_EQ(buildPreviewShapeGeometry(1, polygonOf({{2.5, -1}})).primaryPart.outline,
              (std::vector<ShapePoint>{{2500000, -1000000}}));
    // A polygon with no points still gets an outline, a single point at the origin, so the outline
    // has at least one entry in each case tested here.
    EXPECT_EQ(buildPreviewShapeGeometry(1, polygonOf({})).primaryPart.outline, (std::vector<ShapePoint>{{0, 0}}));
    // 1e13 um is 1e19 pm, above the int64 limit of about 9.22e18, so the conversion throws instead
    // of wrapping. The third point gives the polygon an area, so it is not one of the degenerate
    // classes.
    EXPECT_THROW(buildPreviewShapeGeometry(1, polygonOf({{0, 0}, {1e13, 0}, {1e13, 1}})), std::out_of_range);
}

TEST(GdsPreviewDocument, UnreadableDoseIsZeroAndTheShapeStays) {
    tvtest::TempDir dir;
    // With this library name the dose is read from property 15 and scaled by 100: "1.5" gives 150.
    // Text that is no number and a property that is absent both give 0, unlike the 1.0 of the
    // default library above.
    const auto reader = readStream(dir, GdsTestWriter("Layout_Engine.db")
                                            .beginStructure("ROOT")
                                            .boundary(1, 0, kSquare, true, {{15, "1.5"}})
                                            .boundary(1, 0, kSquare, true, {{15, "dose"}})
                                            .boundary(1, 0, kSquare)
                                            .endStructure()
                                            .finish());
    const DisplayDocument document = reader->buildPreviewDocument("ROOT", ShapeSyncState::PreviewOnly);
    ASSERT_EQ(shapeIds(document), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(document.findShape(1)->dose, 150.0);
    EXPECT_EQ(document.findShape(2)->dose, 0.0);
    EXPECT_EQ(document.findShape(3)->dose, 0.0);
    // A failed dose must not cost the shape its geometry either.
    EXPECT_TRUE(document.findShapeGeometry(2).has_value());
}

TEST(GdsPreviewDocument, PolygonsBeyondTheInt64RangeAreLeftOutWithTheirIds) {
    // A database unit of one metre: 2^31 - 1 units is 2.1e21 pm, far beyond
    // int64. The polygon is left out; the next one keeps id 2.
    tvtest::TempDir dir;
    const std::int32_t far = 2147483647;
    // Both units are 1.0, so one database unit is a metre, or 1e12 pm. The second polygon is then
    // 1e12 pm wide, which int64 holds easily.
    const auto reader = readStream(dir, GdsTestWriter("LIB", 1.0, 1.0)
                                            .beginStructure("ROOT")
                                            .boundary(1, 0, {{0, 0}, {far, 0}, {far, 1}, {0, 1}})
                                            .boundary(1, 0, {{0, 0}, {1, 0}, {1, 1}, {0, 1}})
                                            .endStructure()
                                            .finish());
    const DisplayDocument document = reader->buildPreviewDocument("ROOT", ShapeSyncState::PreviewOnly);
    // Leaving out a shape does not renumber the ones after it. If it did, the ids would no longer
    // match those the ingest binds rows to.
    EXPECT_EQ(shapeIds(document), std::vector<std::uint64_t>{2});
    const DisplayShapeId kept = *document.findShape(2);
    EXPECT_EQ(kept.maxX, 1'000'000'000'000);
    // Four corners and the repeated first one.
    EXPECT_EQ(document.findShapeGeometry(2)->pointCount, 5);
}

TEST(GdsPreviewDocument, EmptyRootOrLibraryGivesTheRootCellAlone) {
    tvtest::TempDir dir;
    const auto reader =
        readStream(dir, GdsTestWriter().beginStructure("ROOT").boundary(1, 0, kSquare).endStructure().finish());
    struct Case {
        const char* name;
        bool emptyLibrary;
        std::string root;
        std::string cell;
    };
    // An empty root name becomes "top", while a name that was given is kept even when the library
    // cannot supply it. The three cases share one reader, so each must leave its library as it
    // found it.
    for (const Case& c : {Case{"empty root name", false, "", "top"}, Case{"empty library", true, "ROOT", "ROOT"},
                          Case{"root not in the library", false, "ELSEWHERE", "ELSEWHERE"}}) {
        SCOPED_TRACE(c.name);
        tv::gdsii::Library kept;
        // Moving the library into `kept` leaves the reader without cells while the document is
        // built. It has to go back before the next case, whose point is a library with cells but
        // without the requested root.
        if (c.emptyLibrary) kept = std::move(reader->library);
        const DisplayDocument document = reader->buildPreviewDocument(c.root, ShapeSyncState::Synced);
        if (c.emptyLibrary) reader->library = std::move(kept);
        // A root missing from the library is in its own closure but has no
        // library cell, so the document holds no cell at all.
        const std::vector<std::string> expected =
            std::string(c.name) == "root not in the library" ? std::vector<std::string>{} : std::vector<std::string>{c.cell};
        EXPECT_EQ(cellNames(document), expected);
        EXPECT_EQ(document.shapeCount(), 0u);
        // The top cell's name is set even when no cell stands behind it, so a caller cannot look
        // it up in cellMap without checking.
        EXPECT_EQ(document.topCellName(), c.cell);
    }
}

TEST(GdsPreviewDocument, CancellationAtEachCheckReturnsWhatWasBuilt) {
    tvtest::TempDir dir;
    const std::string bytes = GdsTestWriter()
                                  .beginStructure("LEAF")
                                  .boundary(1, 0, kSquare)
                                  .boundary(2, 0, kSquare)
                                  .endStructure()
                                  .beginStructure("ROOT")
                                  .boundary(3, 0, kSquare)
                                  .aref("LEAF", 2, 1, {0, 0}, {4000, 0}, {0, 4000})
                                  .sref("LEAF", {9000, 0})
                                  .endStructure()
                                  .finish();
    // Counts the polls of the uncancelled run. Reading the file polls the same object, so the
    // total is at least the number of polls the document build makes, and a cancel set beyond it
    // cannot take effect.
    RecordingProgress counting;
    const auto reader = readStream(dir, bytes, &counting);
    const DisplayDocument full = reader->buildPreviewDocument("ROOT", ShapeSyncState::PreviewOnly);
    const std::size_t polls = counting.polls;
    ASSERT_GT(polls, 8u);
    // LEAF gives shapes 1 and 2 and ROOT shape 3, however often LEAF is placed. The array's two
    // elements and the single reference give three instances.
    EXPECT_EQ(full.shapeCount(), 3u);
    EXPECT_EQ(full.instanceMap().size(), 3u);

    std::uint64_t previousItems = 0;
    // Moves the cancel one poll later on each pass. The last pass, at polls + 1, is beyond the
    // build's end and must give the complete document.
    for (std::size_t k = 1; k <= polls + 1; ++k) {
        SCOPED_TRACE(k);
        RecordingProgress cancelling(k);
        // The callback lives for one pass of the loop, so it is taken out of the reader again
        // right after the build, before it is destroyed.
        reader->setProgressCallback(&cancelling);
        const DisplayDocument partial = reader->buildPreviewDocument("ROOT", ShapeSyncState::PreviewOnly);
        reader->setProgressCallback(nullptr);
        // The root cell is in place before the first poll, so even the earliest cancel gives a
        // document with ROOT in it.
        if (k == 1) {
            EXPECT_EQ(cellNames(partial), std::vector<std::string>{"ROOT"});
        }
        // Every item built is the full document's item; the document only grows.
        for (const auto& [id, shape] : partial.shapeMap()) EXPECT_EQ(shape, *full.findShape(id));
        for (const auto& [id, instance] : partial.instanceMap()) EXPECT_EQ(instance, full.instanceMap().at(id));
        const std::uint64_t items = partial.shapeCount() + partial.instanceMap().size();
        // A later cancel may not give fewer shapes and instances than an earlier one; together
        // with the comparisons above, a partial document is a subset of the full one with the same
        // ids and contents.
        EXPECT_GE(items, previousItems);
        previousItems = items;
        if (k > polls) {
            EXPECT_EQ(partial.snapshot(), full.snapshot());
        }
    }
}

TEST(ReferenceTransform, MirrorsThenRotatesMagnifiesAndMoves) {
    tv::gdsii::Reference reference;
    // Positions are micrometres and the result is picometres: 1.5 + 0.25 gives 1,750,000 and
    // -2.0000005 gives -2,000,000.5 before rounding.
    reference.origin = {1.5, -2.0000005};
    reference.rotation = std::numbers::pi / 2;
    reference.magnification = 2.0;
    reference.x_reflection = true;
    // The second argument is an array element's offset, added to the origin as it stands; the
    // rotation and the magnification do not act on it.
    const GdsInstanceTransform t = referenceTransform(&reference, {0.25, 0.0});
    EXPECT_NEAR(t.m11, 0.0, 1e-15);
    // Mirroring turns (x, y) into (x, -y), a quarter turn makes that (y, x), and the magnification
    // (2y, 2x). Both off-diagonal terms are therefore +2; without the mirror, or with the steps in
    // another order, their signs would differ. The diagonal is compared loosely because the cosine
    // of pi / 2 is not exactly zero in floating point.
    EXPECT_DOUBLE_EQ(t.m12, 2.0);
    EXPECT_DOUBLE_EQ(t.m21, 2.0);
    EXPECT_NEAR(t.m22, 0.0, 1e-15);
    EXPECT_EQ(t.dx, 1750000.0);
    EXPECT_EQ(t.dy, -2000001.0);  // half a picometre rounds away from zero
    // Without a reference the result is the default transform, and the offset passed along is
    // ignored.
    EXPECT_EQ(referenceTransform(nullptr, {5, 5}), GdsInstanceTransform{});
}

}  // namespace
