/*
 * Covers what the shape classes have in common: type numbers and names, the row fields, the radius
 * and angle getters, and the contours of points, lines and polygons. A constructor takes only
 * geometry and dose; bounding box, id, extra text and layer keep their defaults until the creator
 * sets them. Types 0 to 7 are real shapes, and 8 belongs to the shared end marker, which answers
 * the field getters but has no contour.
 */
#include "shapes/TvShape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ShapeTestSupport.h"
#include "shapes/TvCurves.h"

namespace {

TEST(TvShape, TypesAndStoredNames) {
    struct Case {
        std::unique_ptr<TvShapeInterface> shape;
        int type;
        std::string name;
    };
    Case cases[] = {
        {std::make_unique<TvPoint>(ShapePoint{1, 2}, 1.0), 0, "Point"},
        {std::make_unique<TvPolygonLine>(Outline{{0, 0}, {1, 1}}, 1.0), 1, "PolygonLine"},
        {std::make_unique<TvPolygon>(Outline{{0, 0}, {1, 0}, {1, 1}}, 1.0), 2, "Polygon"},
        {std::make_unique<TvCircle>(ShapePoint{0, 0}, 5.0, 1.0), 3, "Circle"},
        {std::make_unique<TvEllipse>(ShapePoint{0, 0}, 5.0, 3.0, 0.0, 1.0), 4, "Ellipse"},
        {std::make_unique<TvRing>(ShapePoint{0, 0}, 3.0, 5.0, 1.0), 5, "Ring"},
        {std::make_unique<TvRingArc>(ShapePoint{0, 0}, 3.0, 5.0, 0.0, 1.0, 1.0), 6, "RingArc"},
        {std::make_unique<TvSector>(ShapePoint{0, 0}, 5.0, 0.0, 1.0, 1.0), 7, "Sector"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.shape->type(), c.type) << c.name;
        EXPECT_EQ(shapeTypeName(c.type), c.name);
    }
    // Numbers outside 0 to 7 give an empty name, and that includes 8, the marker's type.
    EXPECT_EQ(std::string(shapeTypeName(8)), "");
    EXPECT_EQ(std::string(shapeTypeName(-1)), "");
}

TEST(TvShape, ConstructorsLeaveTheRowFieldsToTheCreator) {
    TvCircle circle({7, -7}, 2.9, 0.25);
    // The nines show that boundingBox writes all four values. The zeros that come back mean the
    // box is not worked out from centre and radius.
    std::int64_t box[4] = {9, 9, 9, 9};
    circle.boundingBox(box[0], box[1], box[2], box[3]);
    EXPECT_EQ(std::vector<std::int64_t>(box, box + 4), (std::vector<std::int64_t>{0, 0, 0, 0}));
    EXPECT_EQ(circle.id(), 0);
    EXPECT_EQ(circle.dose(), 0.25);
    EXPECT_EQ(circle.extra(), "");
    EXPECT_EQ(circle.layer(), 255);

    circle.setBoundingBox(-3, -2, 5, 8);
    circle.setId(42);
    circle.setDose(1.5);
    // The explicit length of 3 keeps the zero byte and the b after it; without it, the string
    // would end at the a.
    circle.setExtra(std::string("a\0b", 3));
    circle.setLayer(7);
    circle.boundingBox(box[0], box[1], box[2], box[3]);
    EXPECT_EQ(std::vector<std::int64_t>(box, box + 4), (std::vector<std::int64_t>{-3, -2, 5, 8}));
    EXPECT_EQ(circle.id(), 42);
    EXPECT_EQ(circle.dose(), 1.5);
    EXPECT_EQ(circle.extra(), std::string("a\0b", 3));
    EXPECT_EQ(circle.layer(), 7);
    // Handing a shape its own text must leave it whole, including the zero byte.
    circle.setExtra(circle.extra());
    EXPECT_EQ(circle.extra(), std::string("a\0b", 3));
}

TEST(TvShape, GettersTruncateRadiiAndKeepAngles) {
    const TvCircle circle({1, 2}, 2.9, 1);
    EXPECT_EQ(circle.radius(), 2u);
    EXPECT_EQ(circle.center(), (ShapePoint{1, 2}));
    // This radius needs more than 32 bits, so a narrower getter would fail here.
    const TvEllipse ellipse({0, 0}, 1e12 + 0.99, 0.5, -0.75, 1);
    EXPECT_EQ(ellipse.radius1(), 1000000000000u);
    EXPECT_EQ(ellipse.radius2(), 0u);
    EXPECT_EQ(ellipse.angle(), -0.75);
    const TvRing ring({3, 4}, 10.7, 20.2, 1);
    EXPECT_EQ(ring.radius1(), 10u);
    EXPECT_EQ(ring.radius2(), 20u);
    // 7.0 is more than a full turn and -1.25 is negative, yet both come back as given. Angles are
    // not normalized on storing or reading.
    const TvRingArc arc({0, 0}, 1.5, 2.5, 7.0, -1.25, 1);
    EXPECT_EQ(arc.radius1(), 1u);
    EXPECT_EQ(arc.radius2(), 2u);
    EXPECT_EQ(arc.angle1(), 7.0);
    EXPECT_EQ(arc.angle2(), -1.25);
    const TvSector sector({0, 0}, 99.99, 0.5, 9.5, 1);
    EXPECT_EQ(sector.radius(), 99u);
    EXPECT_EQ(sector.angle1(), 0.5);
    EXPECT_EQ(sector.angle2(), 9.5);
    // Outside the data model, but never undefined.
    EXPECT_EQ(TvCircle({0, 0}, -4.0, 1).radius(), 0u);
    // Converting NaN or a negative value below -1 to an unsigned integer is undefined in C++, so
    // the getter has to catch both before the cast.
    EXPECT_EQ(TvCircle({0, 0}, std::nan(""), 1).radius(), 0u);
}

TEST(TvShape, SimpleKindsReturnTheirPointsUnchanged) {
    // Old points are put in first, because contour must replace the list and not append to it.
    Outline points{{5, 5}, {6, 6}};
    TvPoint({-1, 3}, 1).contour(points);
    EXPECT_EQ(points, (Outline{{-1, 3}}));

    struct Case {
        std::string name;
        Outline stored;
    };
    // Stored points come back one for one: an open triangle is not closed, and the repeated (5, 0)
    // stays. Code that needs a closed or reduced outline has to do that itself.
    const Case cases[] = {
        {"empty", {}},
        {"open triangle, not closed", {{0, 0}, {10, 0}, {0, 10}}},
        {"duplicates and collinear points kept", {{0, 0}, {5, 0}, {5, 0}, {10, 0}, {0, 10}, {0, 0}}},
    };
    for (const Case& c : cases) {
        Outline out{{9, 9}};
        TvPolygon(c.stored, 1).contour(out);
        EXPECT_EQ(out, c.stored) << c.name;
        out = {{9, 9}};
        TvPolygonLine(c.stored, 1).contour(out);
        EXPECT_EQ(out, c.stored) << c.name;
    }
}

TEST(TvShape, EndMarker) {
    TvShapeInterface* marker = TvInvalid::instance();
    // Both calls return the same object, so the end of a sequence can be recognised by comparing
    // pointers.
    EXPECT_EQ(marker, TvInvalid::instance());
    EXPECT_EQ(marker->type(), 8);
    EXPECT_EQ(marker->id(), 0);
    EXPECT_EQ(marker->layer(), 255);
    EXPECT_EQ(marker->extra(), "");
    EXPECT_EQ(marker->dose(), 0.0);
    std::int64_t box[4] = {1, 1, 1, 1};
    marker->boundingBox(box[0], box[1], box[2], box[3]);
    EXPECT_EQ(std::vector<std::int64_t>(box, box + 4), (std::vector<std::int64_t>{0, 0, 0, 0}));
    Outline points;
    // Asking the marker for a contour ends the process. The call runs in a child process so the
    // test run survives, and the empty pattern accepts any error output.
    EXPECT_DEATH(marker->contour(points), "");
}

}  // namespace
