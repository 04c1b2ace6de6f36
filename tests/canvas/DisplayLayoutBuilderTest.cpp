/*
 * Exercises the path from a display document in picometres to a KLayout layout in whole database
 * units, from single helpers up to whole builds. The first tests round one geometry part to
 * nanometres, then come the property ids that tie a native shape to its display id and part, the
 * insertion of one part, and the conversion of one instance matrix. The later tests run the
 * complete build through a small wrapper and look at its error text, or change a good layout or
 * its document and expect the closure comparison to notice. A build is also expected to leave its
 * source document unchanged, which is checked by comparing snapshots taken before and after.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <set>

#include "CanvasDocuments.h"
#include "canvas/DisplayLayoutBuilder.h"
#include "cutgeometry/RingValidation.h"
#include "platform/klayout/Properties.h"

using namespace canvastest;

namespace {

// Kind 1 is a point, whose outline is its single position. The tests below also meet kind 2, a
// line, and kind 3, a polygon. Coordinates are picometres, so 1000 is one nanometre.
DisplayGeometryPart pointPart(std::int64_t x, std::int64_t y) {
    DisplayGeometryPart part;
    part.kind = 1;
    part.outline = {{x, y}};
    return part;
}

// A hierarchy document of "sidecar" shapes (no identity properties): TOP
// with a square, placing A once; A with a square.
DisplayDocument hierarchyDocument() {
    DisplayDocument document("TOP");
    document.addCell("TOP", ShapeSyncState::Synced);
    document.addCell("A", ShapeSyncState::Synced);
    document.addShape(sidecarShape(1, "TOP", {"TOP"}));
    // Geometry is attached in a call of its own, keyed by the display id, so a document can hold a
    // shape that has no geometry. Several failure cases below depend on that state.
    document.setShapeGeometry(geometryOf(1, {polygonPart(rect(0, 0, 4000, 4000))}));
    document.addShape(sidecarShape(2, "A", {"TOP/A[0]"}));
    document.setShapeGeometry(geometryOf(2, {polygonPart(rect(1000, 1000, 3000, 2000))}));
    DisplayInstance instance;
    instance.id = 7;
    instance.parentCellName = "TOP";
    instance.targetCellName = "A";
    // At the default unit of 1000 pm this displacement becomes 10 database units, the value the
    // hierarchy test reads back.
    instance.dxPm = 10000;
    document.addInstance(instance);
    return document;
}

// Outcome of one build, kept together because the cell indices mean something only in the layout
// they were made for. The layout is allocated up front, so a failed build still leaves one to
// inspect.
struct Built {
    bool ok = false;
    std::string error;
    std::unique_ptr<db::Layout> layout = std::make_unique<db::Layout>();
    DisplayCellIndexMap cells;
};

// Does not assert success, since many callers expect a refusal; they check ok and error
// themselves. The default unit of 1000 pm is 1 nm.
Built build(const DisplayDocument& document, std::int64_t dbuPm = 1000) {
    Built b;
    b.ok = buildNmDisplayProjection(*b.layout, document, dbuPm, b.error, b.cells);
    return b;
}

TEST(ProjectPartToNm, RoundsHalfAwayFromZeroAndRefusesWhatLeavesTheRange) {
    // Input and output are both picometres, so the result is a multiple of 1000 and not a count of
    // nanometres. Ties move away from zero on either side: 1500 gives 2000 and -1500 gives -2000,
    // while 1499 falls back to 1000 and -499 to 0.
    const struct {
        std::int64_t in;
        std::int64_t out;
    } cases[] = {{1500, 2000}, {-1500, -2000}, {1499, 1000}, {500, 1000}, {499, 0}, {-500, -1000}, {-499, 0}};
    for (const auto& c : cases) {
        DisplayGeometryPart out;
        ASSERT_EQ(projectPartToNm(pointPart(c.in, 0), out), 0) << c.in;
        EXPECT_EQ(out.outline, (Ring{{c.out, 0}})) << c.in;
    }
    // Coordinates must fit a signed 32-bit number of nanometres once rounded, so 2^31 is the first
    // positive value refused, with result 1. The last check shows that the limit applies after
    // rounding: (2^31 - 1) nm plus 499 pm rounds down to 2^31 - 1 and is accepted.
    const std::int64_t limitNm = std::int64_t{1} << 31;
    DisplayGeometryPart out;
    EXPECT_EQ(projectPartToNm(pointPart(limitNm * 1000, 0), out), 1);
    EXPECT_EQ(projectPartToNm(pointPart(0, -(limitNm + 1) * 1000), out), 1);
    EXPECT_EQ(projectPartToNm(pointPart((limitNm - 1) * 1000 + 499, 0), out), 0);
}

TEST(ProjectPartToNm, PolygonsFlattenedByRoundingBecomePointsOrLines) {
    // The same output part is reused for every call in this test, so each projection must also
    // reset what the previous one left behind. The hole stored by the 3000 pm square, for example,
    // has to be gone when the next polygon is projected.
    DisplayGeometryPart out;
    // All four corners round to the origin because 400 is below half a nanometre, so the polygon
    // becomes the point (0, 0).
    ASSERT_EQ(projectPartToNm(polygonPart(rect(0, 0, 400, 400)), out), 0);
    EXPECT_EQ(out.kind, 1);
    EXPECT_EQ(out.outline, (Ring{{0, 0}}));
    EXPECT_FALSE(out.closed);

    // Only the height vanishes: 400 rounds to 0 while 2000 stays, leaving a segment from (0, 0) to
    // (2000, 0).
    ASSERT_EQ(projectPartToNm(polygonPart(rect(0, 0, 2000, 400)), out), 0);
    EXPECT_EQ(out.kind, 2);
    EXPECT_EQ(out.outline, (Ring{{0, 0}, {2000, 0}}));

    // Unchanged by rounding and valid.
    ASSERT_EQ(projectPartToNm(polygonPart(rect(0, 0, 3000, 3000), {rect(1000, 1000, 2000, 2000)}), out), 0);
    EXPECT_EQ(out.kind, 3);
    EXPECT_EQ(out.holes.size(), 1u);

    // Valid in picometres, spoilt only by rounding: drawn as the rounded
    // box, or the segment it flattens onto, never refused.
    ASSERT_EQ(projectPartToNm(polygonPart(rect(0, 0, 10000, 10000), {rect(400, 400, 5000, 5000)}), out), 0)
        << "a hole that rounding makes touch the outline";
    EXPECT_EQ(out.kind, 3);
    EXPECT_EQ(out.outline, (Ring{{0, 0}, {10000, 0}, {10000, 10000}, {0, 10000}}));
    EXPECT_TRUE(out.holes.empty());
    // The height of 400 rounds to 0, and so do the hole's 100 and 300. What remains is the segment
    // along the width, and a line must not carry holes, because inserting one that does is
    // refused.
    ASSERT_EQ(projectPartToNm(polygonPart(rect(0, 0, 10000, 400), {rect(100, 100, 300, 300)}), out), 0)
        << "a flattened polygon with a hole";
    EXPECT_EQ(out.kind, 2);
    EXPECT_EQ(out.outline, (Ring{{0, 0}, {10000, 0}}));
    EXPECT_TRUE(out.holes.empty());
    // A ring whose hole lies 0.4 nm inside its outline, a circle of radius
    // 0.5 nm: their rounded boxes.
    ASSERT_EQ(projectPartToNm(polygonPart(rect(0, 0, 4000, 4000), {rect(400, 400, 3600, 3600)}), out), 0);
    EXPECT_EQ(out.kind, 3);
    EXPECT_EQ(out.outline, (Ring{{0, 0}, {4000, 0}, {4000, 4000}, {0, 4000}}));
    // Each 354 rounds to 0 and each 500 to 1000, so the eight points turn into four spikes that
    // keep returning to the origin. That ring is not a valid polygon, hence the expected box from
    // -1000 to 1000 on both axes.
    const Ring circle = {{500, 0}, {354, 354}, {0, 500}, {-354, 354}, {-500, 0}, {-354, -354}, {0, -500}, {354, -354}};
    ASSERT_EQ(projectPartToNm(polygonPart(circle), out), 0);
    EXPECT_EQ(out.kind, 3);
    EXPECT_EQ(out.outline, (Ring{{-1000, -1000}, {1000, -1000}, {1000, 1000}, {-1000, 1000}}));
    // A bow tie is invalid at the source and after rounding.
    EXPECT_EQ(projectPartToNm(polygonPart({{0, 0}, {2000, 2000}, {2000, 0}, {0, 2000}}), out), 2);

    // Lines collapsing to one point are that point, wide or not; a line that
    // is one point already in picometres stays a line (for the insert to refuse).
    ASSERT_EQ(projectPartToNm(linePart({{100, 0}, {200, 0}}, 500), out), 0);
    EXPECT_EQ(out.kind, 1);
    EXPECT_EQ(out.outline, (Ring{{0, 0}}));
    ASSERT_EQ(projectPartToNm(linePart({{100, 0}, {200, 0}}, 0), out), 0);
    EXPECT_EQ(out.kind, 1);
    EXPECT_EQ(out.outline, (Ring{{0, 0}}));
    // Here the ends coincide before rounding, so the part stays kind 2 with both points. The build
    // test for a zero-width line in a standard document relies on this to reach the refusal at
    // insertion.
    ASSERT_EQ(projectPartToNm(linePart({{100, 0}, {100, 0}}, 0), out), 0);
    EXPECT_EQ(out.kind, 2);
    EXPECT_EQ(out.outline, (Ring{{0, 0}, {0, 0}}));
}

// Rings already on whole nanometres, closed or not: the answer is the one
// their source gives, whether or not they repeat a point.
TEST(ProjectPartToNm, RingsOnWholeNanometresKeepTheSourcesVerdict) {
    struct Case {
        const char* name;
        Ring outline;
        int result;
        std::size_t points;  // of the projected outline
    };
    // A closing point equal to the first is accepted and dropped, so the closed square has 4
    // points and the closed triangle 3. A corner repeated in the middle of the ring is different
    // and gives result 2, even though the ring covers the same square.
    const Case cases[] = {
        {"open square", {{0, 0}, {3000, 0}, {3000, 3000}, {0, 3000}}, 0, 4},
        {"closed square", {{0, 0}, {3000, 0}, {3000, 3000}, {0, 3000}, {0, 0}}, 0, 4},
        {"closed bow tie", {{0, 0}, {2000, 2000}, {2000, 0}, {0, 2000}, {0, 0}}, 2, 0},
        {"square repeating a corner", {{0, 0}, {3000, 0}, {3000, 0}, {3000, 3000}, {0, 3000}}, 2, 0},
        {"closed triangle", {{0, 0}, {5000, 0}, {0, 7000}, {0, 0}}, 0, 3},
    };
    for (const Case& c : cases) {
        DisplayGeometryPart out;
        EXPECT_EQ(projectPartToNm(polygonPart(c.outline), out), c.result) << c.name;
        // A refused ring has no projected outline to measure, so its point count of 0 in the table
        // is not compared.
        if (c.result != 0) continue;
        EXPECT_EQ(out.kind, 3) << c.name;
        EXPECT_EQ(out.outline.size(), c.points) << c.name;
    }
}

// Rings that are, or nearly are, axis-parallel boxes, the shape most rows
// have: the verdict is the general validity check's, whichever way round the
// box is walked and however it is closed.
TEST(ProjectPartToNm, BoxLikeRingsGetTheGeneralVerdict) {
    // The table holds no expected results, because they are computed in the loop. New rows need
    // coordinates in whole nanometres: otherwise rounding could alter the ring, and the verdict on
    // the source would no longer have to match.
    const struct {
        const char* name;
        Ring outline;
    } cases[] = {
        {"box walked clockwise", {{0, 0}, {0, 3000}, {3000, 3000}, {3000, 0}}},
        {"box starting on a vertical edge", {{3000, 0}, {3000, 2000}, {0, 2000}, {0, 0}, {3000, 0}}},
        {"box of no height", {{0, 0}, {3000, 0}, {3000, 0}, {0, 0}}},
        {"box of no width, closed", {{1000, 0}, {1000, 3000}, {1000, 3000}, {1000, 0}, {1000, 0}}},
        {"corners in Z order", {{0, 0}, {3000, 0}, {0, 3000}, {3000, 3000}}},
        {"fifth point off the first", {{0, 0}, {3000, 0}, {3000, 3000}, {0, 3000}, {0, 1000}}},
        {"four corners, one off the box", {{0, 0}, {3000, 0}, {3000, 3000}, {1000, 4000}}},
        {"box as a trapezoid", {{0, 0}, {4000, 0}, {3000, 3000}, {1000, 3000}}},
    };
    for (const auto& c : cases) {
        const DisplayGeometryPart part = polygonPart(c.outline);
        DisplayGeometryPart out;
        // The general check serves as the reference, so a shortcut for boxes inside the projection
        // may not accept or refuse a ring differently. Its yes or no is mapped to the result codes
        // 0 and 2.
        const int expected = isValidPolygonWithHoles(part) ? 0 : 2;
        EXPECT_EQ(projectPartToNm(part, out), expected) << c.name;
    }
}

// The id of a display identity names exactly that display id and part, the
// same id each time it is asked for, on either side of the ids remembered.
TEST(DisplayIdentityPropertiesId, NamesItsDisplayAndPartEveryTime) {
    // The display ids in the table lie on both sides of 2^22, or 4194304: one just below, one
    // exactly on it and one 5 above. Parts 1 and 3 are there to show that the part number counts
    // as well as the display id.
    const std::uint64_t remembered = std::uint64_t{1} << 22;
    const struct {
        std::uint64_t displayId;
        std::uint64_t part;
    } cases[] = {{1, 0}, {1, 1}, {2, 0}, {77, 0}, {77, 3}, {remembered - 1, 0}, {remembered, 0}, {remembered + 5, 0}};
    std::set<db::properties_id_type> seen;
    // The first round also checks that no two rows share an id. The second asks for every id again
    // and checks that it still resolves to the same display id and part.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            const db::properties_id_type id = displayIdentityPropertiesId(c.displayId, c.part);
            // KLayout uses 0 for a shape without properties, so an identity must not have that id.
            ASSERT_NE(id, 0u);
            if (round == 0) {
                EXPECT_TRUE(seen.insert(id).second) << c.displayId << "/" << c.part;
            }
            const db::PropertiesSet& set = db::properties(id);
            EXPECT_EQ(set.size(), 2u);
            EXPECT_EQ(set.value(tl::Variant(kDisplayIdProperty)).to_string(), std::to_string(c.displayId));
            EXPECT_EQ(set.value(tl::Variant(kDisplayPartProperty)).to_string(), std::to_string(c.part));
        }
    }
    EXPECT_EQ(seen.size(), std::size(cases));
}

TEST(InsertDisplayPart, AreaChecksApplyOnlyToShapesWithIdentity) {
    db::Layout layout;
    db::Cell& cell = layout.cell(layout.add_cell("TOP"));
    const unsigned layer = layout.insert_layer(db::LayerProperties(1, 0));
    // Three points on one straight line, so the polygon has enough points but encloses no area.
    const DisplayGeometryPart flat = polygonPart({{0, 0}, {1000, 0}, {2000, 0}});
    // The last argument is the properties id. With 0 the shape has no identity and the flat
    // polygon goes in; with an identity the same polygon is refused.
    EXPECT_TRUE(insertDisplayPart(cell, layer, flat, 1000, 0));
    EXPECT_FALSE(insertDisplayPart(cell, layer, flat, 1000, displayIdentityPropertiesId(1, 0)));
    // A line whose points coincide, a line with holes, a polygon of two points, an inexact coordinate.
    DisplayGeometryPart line = linePart({{1000, 0}, {1000, 0}}, 0);
    EXPECT_TRUE(insertDisplayPart(cell, layer, line, 1000, 0));
    EXPECT_FALSE(insertDisplayPart(cell, layer, line, 1000, displayIdentityPropertiesId(1, 0)));
    // Holes on a line are refused even without an identity, and so are the two-point polygon and
    // the coordinate of 1500 pm below, which is one and a half units. These checks concern
    // structure and exactness, not area.
    line.holes = {rect(0, 0, 1000, 1000)};
    EXPECT_FALSE(insertDisplayPart(cell, layer, line, 1000, 0));
    EXPECT_FALSE(insertDisplayPart(cell, layer, polygonPart({{0, 0}, {1000, 0}}), 1000, 0));
    EXPECT_FALSE(insertDisplayPart(cell, layer, polygonPart(rect(0, 0, 1500, 1000)), 1000, 0));
    // Path width: ceil of the pm width; the closing point of a polygon is dropped.
    EXPECT_TRUE(insertDisplayPart(cell, layer, linePart({{0, 0}, {5000, 0}}, 1001), 1000, 0));
    EXPECT_TRUE(insertDisplayPart(cell, layer, polygonPart({{0, 0}, {3000, 0}, {0, 3000}, {0, 0}}), 1000, 0));
    db::Path path;
    db::Polygon triangle;
    // Each match overwrites the one before, so the last path and the last polygon visited are the
    // ones measured. Inserting a further path or polygon above can change which shapes the
    // expectations below see.
    for (db::ShapeIterator it = cell.shapes(layer).begin(db::ShapeIterator::All); !it.at_end(); ++it) {
        if (it->is_path()) it->path(path);
        if (it->is_polygon()) it->polygon(triangle);
    }
    EXPECT_EQ(path.width(), 2);
    EXPECT_EQ(triangle.hull().size(), 3u);
}

db::ICplxTrans identityTrans() { return db::ICplxTrans(); }

TEST(ExactInstanceTransform, AcceptsExactSimilaritiesOnly) {
    // The matrix is written as rows (m11, m12) and (m21, m22), so a plain rotation has -sin in
    // m12. The mirrored row flips the sign of the second column, which makes the determinant
    // negative.
    const double a = 30.0 * std::numbers::pi / 180.0;
    const double m = 2.5;
    // Displacements are in picometres and the unit is 1000 pm. So 1500 fails as 1.5 units, and
    // 3e12 fails as 3e9 units, above the 32-bit limit of about 2.1e9. The matrix with 1e-7 on its
    // diagonal has a determinant of 1e-14. The values of 2^63 and NaN must be refused before any
    // conversion to an integer, which C++ leaves undefined for a double out of range.
    const struct {
        const char* name;
        double m11, m12, m21, m22, dx, dy;
        bool ok;
    } cases[] = {
        {"30 degrees, magnification 2.5", m * std::cos(a), -m * std::sin(a), m * std::sin(a), m * std::cos(a), 3000, -5000,
         true},
        {"mirrored", m * std::cos(a), m * std::sin(a), m * std::sin(a), -m * std::cos(a), 0, 0, true},
        {"1e-10 off a rotation", 1, 1e-10, 0, 1, 0, 0, true},
        {"shear", 1, 0.5, 0, 1, 0, 0, false},
        {"displacement 1500.5 pm", 1, 0, 0, 1, 1500.5, 0, false},
        {"displacement not a whole unit", 1, 0, 0, 1, 1500, 0, false},
        {"determinant below 1e-12", 1e-7, 0, 0, 1e-7, 0, 0, false},
        {"displacement 2^63", 1, 0, 0, 1, 9.223372036854775808e18, 0, false},
        {"displacement -2^63", 1, 0, 0, 1, 0, -9.223372036854775808e18, false},
        {"displacement beyond int32 units", 1, 0, 0, 1, 3e12, 0, false},
        {"not finite", NAN, 0, 0, 1, 0, 0, false},
    };
    for (const auto& c : cases) {
        DisplayInstance instance;
        instance.m11 = c.m11;
        instance.m12 = c.m12;
        instance.m21 = c.m21;
        instance.m22 = c.m22;
        instance.dxPm = c.dx;
        instance.dyPm = c.dy;
        db::ICplxTrans trans = identityTrans();
        EXPECT_EQ(exactInstanceTransform(instance, 1000, trans), c.ok) << c.name;
    }
    // Acceptance alone does not show that the parts were read correctly, so one matrix is taken
    // apart again: 30 degrees, magnification 2.5, no mirroring, and 3000 pm as 3 units.
    DisplayInstance rotated;
    rotated.m11 = m * std::cos(a);
    rotated.m12 = -m * std::sin(a);
    rotated.m21 = m * std::sin(a);
    rotated.m22 = m * std::cos(a);
    rotated.dxPm = 3000;
    db::ICplxTrans trans;
    ASSERT_TRUE(exactInstanceTransform(rotated, 1000, trans));
    EXPECT_NEAR(trans.angle(), 30.0, 1e-9);
    EXPECT_DOUBLE_EQ(trans.mag(), 2.5);
    EXPECT_FALSE(trans.is_mirror());
    EXPECT_EQ(trans.disp(), db::DVector(3, 0));
}

// Each case spoils one thing in a document that otherwise builds, and the whole error text is
// compared. A defect caught by an earlier check than intended therefore fails the test, so moving
// checks around in the builder can change which message a case gets.
TEST(BuildLayoutFromDocument, EachDefectFailsAtItsOwnCheck) {
    using Make = std::function<DisplayDocument()>;
    // Takes the document by value and returns the changed copy, so calls can be nested in one
    // expression. With geometry set to false the shape is left bare, either as the defect itself
    // or for the caller to attach its own.
    const auto withShape = [](DisplayDocument document, const DisplayShapeId& shape, bool geometry = true) {
        document.addShape(shape);
        if (geometry) document.setShapeGeometry(geometryOf(shape.displayId, {polygonPart(rect(0, 0, 1000, 1000))}));
        return document;
    };
    const struct {
        const char* name;
        Make make;
        std::int64_t dbuPm;
        const char* message;
    } cases[] = {
        {"database unit 0", hierarchyDocument, 0, "in-memory layout database unit is invalid"},
        {"point at 1500 pm outside a standard document",
         [&] {
             // This document is not a standard one, so its coordinates are not rounded: 1500 pm is
             // not a whole number of 1000 pm units and the build stops. In a standard document the
             // same point would move to 2000 pm.
             DisplayDocument d = withShape(hierarchyDocument(), sidecarShape(3, "A", {"A"}), false);
             d.setShapeGeometry(geometryOf(3, {pointPart(1500, 0)}));
             return d;
         },
         1000, "切割结果坐标无法按数据库单位无损转换为 KLayout 坐标。"},
        {"no cells", [] { return DisplayDocument("TOP"); }, 1000, "DisplayDocument has no top cell"},
        {"top cell missing",
         [] {
             DisplayDocument d("TOP");
             d.addCell("A", ShapeSyncState::Synced);
             return d;
         },
         1000, "DisplayDocument top cell is missing"},
        {"two cells list one shape",
         [&] {
             DisplayDocument d = hierarchyDocument();
             DisplayCell b;
             b.name = "B";
             // Shape 1 already belongs to TOP, so listing it in B as well gives it two owners.
             b.shapeIds = {1};
             d.addCell(b);
             return d;
         },
         1000, "DisplayDocument contains a duplicate cell shape reference"},
        {"no source occurrence",
         [&] {
             auto s = sidecarShape(3, "A", {"A"});
             s.occurrences.clear();
             return withShape(hierarchyDocument(), s);
         },
         1000, "DisplayDocument shape identity is incomplete"},
        {"occurrence of another cell",
         [&] {
             auto s = sidecarShape(3, "A", {"A"});
             s.occurrences.edit()[0].sourceCellName = "TOP";
             return withShape(hierarchyDocument(), s);
         },
         1000, "DisplayDocument source identity disagrees with shape placement"},
        {"occurrence on another layer",
         [&] {
             auto s = sidecarShape(3, "A", {"A"});
             s.occurrences.edit()[0].layer = 2;
             return withShape(hierarchyDocument(), s);
         },
         1000, "DisplayDocument source identity disagrees with shape placement"},
        {"orphan reference",
         [&] {
             DisplayDocument d = hierarchyDocument();
             // The shape list of the cell is filled by hand with an id that no shape in the
             // document has.
             DisplayCell b;
             b.name = "B";
             b.shapeIds = {99};
             d.addCell(b);
             return d;
         },
         1000, "DisplayDocument contains an orphan cell shape reference"},
        {"shape without geometry", [&] { return withShape(hierarchyDocument(), sidecarShape(3, "A", {"A"}), false); }, 1000,
         "DisplayDocument contains unsupported or ambiguous geometry"},
        {"polygon of two points",
         [&] {
             DisplayDocument d = withShape(hierarchyDocument(), sidecarShape(3, "A", {"A"}), false);
             d.setShapeGeometry(geometryOf(3, {polygonPart({{0, 0}, {1000, 0}})}));
             return d;
         },
         1000, "DisplayDocument geometry cannot be represented exactly"},
        {"zero-width line that is one point in a standard document",
         [] { return tableDocument({{linePart({{100, 0}, {100, 0}}, 0)}}); }, 1000,
         "图形 ID 10 四舍五入到 1 nm 后发生退化或无法表示，未丢弃图形，原始数据库未修改。"},
        // A preview shape has no database row yet: the refusal names where
        // it comes from instead of "-1" alone.
        {"preview shape beyond the nm range",
         [] {
             // The right edge lies at 2^31 nm, one more than the largest 32-bit coordinate, so the
             // projection refuses the polygon.
             DisplayDocument d = tableDocument({{polygonPart(rect(0, 0, (std::int64_t{1} << 31) * 1000, 1000))}});
             // The fields of the shape are changed in a snapshot, which is then restored into a
             // fresh document. The expected message draws on them: -1 from dbRowId, the handle 77
             // from orgID, and the position (0, 0) from minX and minY.
             DisplayDocumentSnapshot s = d.snapshot();
             s.shapes[0].dbRowId = -1;
             s.shapes[0].orgID = 77;
             s.shapes[0].minX = 0;
             s.shapes[0].minY = 0;
             s.shapes[0].maxX = (std::int64_t{1} << 31) * 1000;
             s.shapes[0].maxY = 1000;
             DisplayDocument preview(s.topCellName);
             EXPECT_TRUE(preview.restore(s));
             return preview;
         },
         1000,
         "图形 ID -1（表 chip_Layer_1 第 10 行，图层 1，多边形，源实体 Handle 77，位于 (0, 0) pm） "
         "换算为整数 nm 后仍超出 KLayout 坐标范围，原始数据库未修改。"},
        {"instance listed twice",
         [&] {
             DisplayDocument d = hierarchyDocument();
             DisplayCell b;
             b.name = "B";
             // The id is entered in the cell by hand and then again when the instance is added
             // with B as its parent, so the cell lists it twice.
             b.instanceIds = {8};
             d.addCell(b);
             DisplayInstance i;
             i.id = 8;
             i.parentCellName = "B";
             i.targetCellName = "A";
             d.addInstance(i);
             return d;
         },
         1000, "DisplayDocument contains a duplicate instance"},
        {"2 x 1 array",
         [&] {
             DisplayDocument d = hierarchyDocument();
             DisplayInstance i;
             i.id = 8;
             i.parentCellName = "TOP";
             i.targetCellName = "A";
             i.arrayColumns = 2;
             i.arrayDxPm = 5000;
             d.addInstance(i);
             return d;
         },
         1000, "DisplayDocument instance hierarchy is unsupported or incomplete"},
        {"shear",
         [&] {
             DisplayDocument d = hierarchyDocument();
             DisplayInstance i = *d.findInstance(7);
             i.m12 = 0.5;
             d.setInstanceTransform(7, i.transform());
             return d;
         },
         1000, "DisplayDocument instance transform is not an exact similarity transform"},
        {"1e-10 off a rotation",
         [&] {
             DisplayDocument d = hierarchyDocument();
             DisplayInstance i = *d.findInstance(7);
             // The transform check tolerates this deviation, as the matrix test above shows. The
             // build goes on to the closure comparison, which is stricter and finds that the
             // native instance does not match its source.
             i.m12 = 1e-10;
             d.setInstanceTransform(7, i.transform());
             return d;
         },
         1000, "in-memory layout closure instance multiset mismatch"},
    };
    for (const auto& c : cases) {
        DisplayDocument document = c.make();
        // A copy taken before the build, so that the snapshots can show that a refused build has
        // not altered its input.
        const DisplayDocument before = document;
        const Built b = build(document, c.dbuPm);
        EXPECT_FALSE(b.ok) << c.name;
        EXPECT_EQ(b.error, c.message) << c.name;
        EXPECT_EQ(document.snapshot(), before.snapshot()) << c.name;
    }
    // An invalid unit is refused before the layout is touched, so not even an empty cell has been
    // created.
    EXPECT_EQ(build(hierarchyDocument(), 0).layout->cells(), 0u);
}

// Every case starts from a layout that was built successfully, then changes either the layout or a
// fresh copy of the document so that the two disagree. Calling the comparison directly reaches
// messages that a build would not, because its earlier checks would stop it first.
TEST(VerifyLayoutClosure, EachDifferenceHasItsMessage) {
    using DocumentChange = std::function<void(DisplayDocument&)>;
    using LayoutChange = std::function<void(db::Layout&, const DisplayCellIndexMap&)>;
    const DocumentChange sameDocument = [](DisplayDocument&) {};
    const LayoutChange sameLayout = [](db::Layout&, const DisplayCellIndexMap&) {};
    // Returns a change that adds shape 3 to cell A. The part is captured by value, because the
    // returned function runs in the loop long after the argument is gone.
    const auto shapeInA = [](const DisplayGeometryPart& part, bool geometry = true) {
        return [part, geometry](DisplayDocument& d) {
            d.addShape(sidecarShape(3, "A", {"A"}));
            if (geometry) d.setShapeGeometry(geometryOf(3, {part}));
        };
    };
    const struct {
        const char* name;
        DocumentChange document;
        LayoutChange layout;
        const char* message;
    } cases[] = {
        {"shape without geometry", shapeInA({}, false), sameLayout, "in-memory layout closure cannot model source geometry"},
        {"hull off the grid", shapeInA(pointPart(1500, 0)), sameLayout, "in-memory layout closure found an empty source hull"},
        {"hole of two points", shapeInA(polygonPart(rect(0, 0, 9000, 9000), {{{1000, 1000}, {2000, 2000}}})), sameLayout,
         "in-memory layout closure found an invalid source hole"},
        {"instance off the grid",
         [](DisplayDocument& d) {
             InstanceTransform t = d.findInstance(7)->transform();
             // Half a picometre cannot be expressed in whole units, so the source instance has no
             // exact native counterpart to compare with.
             t.dxPm = 1500.5;
             d.setInstanceTransform(7, t);
         },
         sameLayout, "in-memory layout closure cannot normalize source instance"},
        {"layer without properties", sameDocument,
         [](db::Layout& l, const DisplayCellIndexMap&) { l.insert_layer(db::LayerProperties()); },
         "in-memory layout closure found a layer without properties"},
        {"a text", sameDocument,
         [](db::Layout& l, const DisplayCellIndexMap& c) {
             // Layer index 0 is the layer the build created for the shapes of the document. The
             // cases that insert into it rely on the document having shapes, since a build without
             // any creates no layers.
             l.cell(c.at("TOP")).shapes(0).insert(db::Text("label", db::Trans()));
         },
         "in-memory layout closure found an unsupported native shape"},
        {"an empty polygon", sameDocument,
         [](db::Layout& l, const DisplayCellIndexMap& c) { l.cell(c.at("TOP")).shapes(0).insert(db::Polygon()); },
         "in-memory layout closure found a non-polygon native shape"},
        {"an array instance", sameDocument,
         [](db::Layout& l, const DisplayCellIndexMap& c) {
             l.cell(c.at("TOP")).insert(db::CellInstArray(db::CellInst(c.at("A")), db::Trans(), db::Vector(10, 0),
                                                          db::Vector(0, 10), 2, 1));
         },
         "in-memory layout closure found an unsupported native instance"},
        {"an extra shape", sameDocument,
         [](db::Layout& l, const DisplayCellIndexMap& c) {
             // The added square is valid in itself. It is caught because the comparison works on
             // multisets, so a native shape with no partner in the document counts as a
             // difference.
             l.cell(c.at("A")).shapes(0).insert(db::Polygon(db::Box(0, 0, 1, 1)));
         },
         "in-memory layout closure shape multiset mismatch"},
        {"an extra instance", sameDocument,
         [](db::Layout& l, const DisplayCellIndexMap& c) {
             l.cell(c.at("TOP")).insert(db::CellInstArray(db::CellInst(c.at("A")), db::Trans()));
         },
         "in-memory layout closure instance multiset mismatch"},
    };
    for (const auto& c : cases) {
        // The layout is built anew for each case, because the changes are made in place and would
        // otherwise add up.
        Built b = build(hierarchyDocument());
        ASSERT_TRUE(b.ok) << b.error;
        DisplayDocument document = hierarchyDocument();
        c.document(document);
        c.layout(*b.layout, b.cells);
        std::string error;
        EXPECT_FALSE(verifyLayoutClosure(*b.layout, document, b.cells, 1000, error)) << c.name;
        EXPECT_EQ(error, c.message) << c.name;
    }
}

TEST(BuildLayoutFromDocument, BuildsHierarchiesAndCellsWithoutShapes) {
    const Built b = build(hierarchyDocument());
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(b.cells.size(), 2u);
    const db::Cell& top = b.layout->cell(b.cells.at("TOP"));
    EXPECT_EQ(top.cell_instances(), 1u);
    // 10000 pm at 1000 pm per unit gives 10 units.
    EXPECT_EQ(top.begin()->complex_trans().disp(), db::DVector(10, 0));
    // KLayout marks bounding boxes and sorted shape trees as stale after changes, so the build has
    // to bring them up to date before it hands the layout over.
    EXPECT_TRUE(b.layout->is_updated());
    // Identity properties only for standard and EDB documents.
    EXPECT_EQ(top.shapes(0).begin(db::ShapeIterator::All)->prop_id(), 0u);

    DisplayDocument empty("TOP");
    empty.addCell("TOP", ShapeSyncState::Synced);
    empty.addCell("A", ShapeSyncState::Synced);
    DisplayInstance instance;
    instance.id = 1;
    instance.parentCellName = "TOP";
    instance.targetCellName = "A";
    instance.m11 = instance.m22 = -2;  // 180 degrees, magnification 2
    empty.addInstance(instance);
    const Built e = build(empty);
    ASSERT_TRUE(e.ok) << e.error;
    // Layers come from shapes, so this layout has none, yet the instance must still be placed.
    EXPECT_EQ(e.layout->layers(), 0u);
    EXPECT_EQ(e.layout->cell(e.cells.at("TOP")).cell_instances(), 1u);
}

TEST(BuildLayoutFromDocument, StandardDocumentsAreProjectedOnACopyAndCarryTheirIdentity) {
    DisplayDocument document = tableDocument({{pointPart(1500, -1500)},
                                              {polygonPart(rect(0, 0, 4000, 4000)), polygonPart(rect(5000, 0, 6000, 1000)),
                                               linePart({{0, 9000}, {8000, 9000}}, 1000)}});
    const DisplayDocument before = document;
    // The call asks for 10 pm, but the layout must come out with a unit of 0.001 micrometres,
    // which is 1 nm.
    const Built b = build(document, 10);  // a standard document is built at 1 nm whatever is asked
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(document.snapshot(), before.snapshot());
    EXPECT_DOUBLE_EQ(b.layout->dbu(), 0.001);

    // Keyed by display id and part, both as text, because the order in which the layout returns
    // its shapes says nothing about their source. A missing or repeated identity shows up as fewer
    // than the four entries expected: one part from the first shape and three from the second.
    std::map<std::pair<std::string, std::string>, ClosureShapeKey> byIdentity;
    const db::Cell& top = b.layout->cell(b.cells.at("TOP"));
    for (db::ShapeIterator it = top.shapes(0).begin(db::ShapeIterator::All); !it.at_end(); ++it) {
        const db::PropertiesSet& set = db::properties(it->prop_id());
        ClosureShapeKey key;
        ASSERT_EQ(nativeClosureKey(*it, b.layout->get_properties(0), key), NativeKeyResult::Ok);
        byIdentity[{set.value(tl::Variant(kDisplayIdProperty)).to_string(),
                    set.value(tl::Variant(kDisplayPartProperty)).to_string()}] = key;
    }
    ASSERT_EQ(byIdentity.size(), 4u);
    // The point (1500, -1500) pm rounds away from zero to (2000, -2000) pm, which is (2, -2) in
    // units.
    EXPECT_EQ(byIdentity.at({"1", "0"}).points, (DbuRing{{2, -2}}));
    for (const char* part : {"0", "1", "2"}) EXPECT_EQ(byIdentity.count({"2", part}), 1u) << part;
    // The line is the third part of the second shape, and its width of 1000 pm is 1 unit.
    EXPECT_EQ(byIdentity.at({"2", "2"}).width, 1);
}

// Shapes on whole nanometres go into the layout as they are and the others
// rounded, whichever parts of a shape need it: the layout is the one built
// from the same shapes rounded beforehand, shape for shape and part for part.
TEST(BuildLayoutFromDocument, ProjectionOfShapesOnAndOffTheNanometreGrid) {
    // Collects the native shapes by display id and part, so two layouts can be compared whatever
    // order their shapes are stored in. It uses EXPECT_EQ because the fatal ASSERT macros return
    // without a value and cannot be used in a lambda that returns a map.
    const auto shapesOf = [](const Built& b) {
        std::map<std::pair<std::string, std::string>, ClosureShapeKey> byIdentity;
        const db::Cell& top = b.layout->cell(b.cells.at("TOP"));
        for (db::ShapeIterator it = top.shapes(0).begin(db::ShapeIterator::All); !it.at_end(); ++it) {
            const db::PropertiesSet& set = db::properties(it->prop_id());
            ClosureShapeKey key;
            EXPECT_EQ(nativeClosureKey(*it, b.layout->get_properties(0), key), NativeKeyResult::Ok);
            byIdentity[{set.value(tl::Variant(kDisplayIdProperty)).to_string(),
                        set.value(tl::Variant(kDisplayPartProperty)).to_string()}] = key;
        }
        return byIdentity;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<DisplayGeometryPart>> shapes;
        std::vector<std::vector<DisplayGeometryPart>> rounded;
    };
    // The second list of each case is the first one rounded by hand. For example, 6400 becomes
    // 6000 and 1600 becomes 2000, while -2600 becomes -3000 and -1500 becomes -2000. The middle
    // case has a single part off the grid, whose neighbours must keep both their coordinates and
    // their part numbers.
    const std::vector<Case> cases = {
        {"all on the grid",
         {{polygonPart(rect(0, 0, 4000, 4000))}, {polygonPart(rect(5000, 0, 6000, 1000)), pointPart(7000, 7000)}},
         {{polygonPart(rect(0, 0, 4000, 4000))}, {polygonPart(rect(5000, 0, 6000, 1000)), pointPart(7000, 7000)}}},
        {"one part of a shape off the grid",
         {{polygonPart(rect(0, 0, 4000, 4000)), polygonPart(rect(5000, 0, 6400, 1600)), pointPart(7000, 7000)}},
         {{polygonPart(rect(0, 0, 4000, 4000)), polygonPart(rect(5000, 0, 6000, 2000)), pointPart(7000, 7000)}}},
        {"single parts off and on the grid",
         {{polygonPart(rect(-2600, 0, 1400, 3500))}, {polygonPart(rect(5000, 0, 6000, 1000))}, {pointPart(1499, -1500)}},
         {{polygonPart(rect(-3000, 0, 1000, 4000))}, {polygonPart(rect(5000, 0, 6000, 1000))}, {pointPart(1000, -2000)}}},
    };
    for (const Case& c : cases) {
        const DisplayDocument document = tableDocument(c.shapes);
        const DisplayDocument before = document;
        const Built projected = build(document);
        const Built reference = build(tableDocument(c.rounded));
        ASSERT_TRUE(projected.ok && reference.ok) << c.name << ": " << projected.error << reference.error;
        // Shapes off the grid are rounded for the layout only; the document has to keep its
        // picometre values.
        EXPECT_EQ(document.snapshot(), before.snapshot()) << c.name;
        const auto shown = shapesOf(projected);
        EXPECT_EQ(shown.size(), shapesOf(reference).size()) << c.name;
        // Compares identities together with the geometry keys, so a part that was rounded
        // correctly but stored under the wrong part number would still fail.
        EXPECT_TRUE(shown == shapesOf(reference)) << c.name;
    }
}

}  // namespace
