// Sub-field previews: the pixel mapping, line widths and caps, circles and
// rings, and the scale of a narrow sub field, read from the decoded pixels.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "exposure/SubfieldPreview.h"

namespace {

// 0 for white, 1 for black, antialiased edges in between.
double darkness(const QImage& image, int x, int y) { return 1.0 - qGray(image.pixel(x, y)) / 255.0; }

double columnDarkness(const QImage& image, int x) {
    double sum = 0;
    for (int y = 0; y < image.height(); ++y) sum += darkness(image, x, y);
    return sum;
}

double rowDarkness(const QImage& image, int y) {
    double sum = 0;
    for (int x = 0; x < image.width(); ++x) sum += darkness(image, x, y);
    return sum;
}

// Shapes are filled and outlined with a one-pixel pen, so they cover their
// area plus half a pixel along the perimeter.
double totalDarkness(const QImage& image) {
    double sum = 0;
    for (int y = 0; y < image.height(); ++y) sum += rowDarkness(image, y);
    return sum;
}

void expectCovered(const QImage& image, double areaPx, double perimeterPx) {
    const double expected = areaPx + 0.5 * perimeterPx;
    EXPECT_NEAR(totalDarkness(image), expected, 0.015 * expected);
}

ExposurePrimitive line(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2, std::int64_t width) {
    ExposurePrimitive p;
    p.type = static_cast<std::int64_t>(ExposurePrimitiveType::Line);
    p.X1 = x1;
    p.Y1 = y1;
    p.X2 = x2;
    p.Y2 = y2;
    p.lineWidth = width;
    return p;
}

ExposurePrimitive disc(std::int64_t x, std::int64_t y, std::int64_t inner, std::int64_t outer) {
    ExposurePrimitive p;
    p.type = static_cast<std::int64_t>(inner == 0 ? ExposurePrimitiveType::Circle : ExposurePrimitiveType::Ring);
    p.X = x;
    p.Y = y;
    p.insideRadius = inner;
    p.outsideRadius = outer;
    return p;
}

ExposurePrimitive rectangle(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
    ExposurePrimitive p;
    p.type = static_cast<std::int64_t>(ExposurePrimitiveType::Rectangle);
    p.X1 = x;
    p.Y1 = y;
    p.X2 = w;
    p.Y2 = h;
    return p;
}

QImage painted(std::int64_t sizeX, std::int64_t sizeY, int edge, const std::vector<ExposurePrimitive>& primitives) {
    SubfieldPreview preview;
    preview.start(1, sizeX, sizeY, edge, "unused.png");
    for (const ExposurePrimitive& p : primitives) preview.paint(p);
    EXPECT_EQ(preview.graphicCount(), static_cast<std::int64_t>(primitives.size()));
    // A copy taken while the painter is active is complete: painting on an
    // image is synchronous.
    return preview.image()->copy();
}

TEST(SubfieldPreview, MapsTheLongerSideOntoEdgeMinusTwoPixels) {
    const SubfieldPreviewMapping m(1000, 500, 64);
    EXPECT_DOUBLE_EQ(m.scale, 0.062);
    EXPECT_DOUBLE_EQ(m.map(0, 0).x(), 1.0);
    EXPECT_DOUBLE_EQ(m.map(0, 0).y(), 47.5);
    EXPECT_DOUBLE_EQ(m.map(1000, 500).x(), 63.0);
    EXPECT_DOUBLE_EQ(m.map(1000, 500).y(), 16.5);

    const QImage image = painted(1000, 500, 64, {});
    EXPECT_EQ(image.format(), QImage::Format_RGB32);
    EXPECT_EQ(image.size(), QSize(64, 64));
    EXPECT_DOUBLE_EQ(totalDarkness(image), 0.0) << "white background";
}

TEST(SubfieldPreview, LinesAreAtLeastOnePixelWideWithFlatEnds) {
    // s = 0.062: the line runs from x 13.4 to 50.6 (37.2 px) at y 32.
    struct Case {
        std::int64_t widthPm;
        double pixels;
    };
    for (const Case& c : {Case{0, 1.0}, Case{6, 1.0}, Case{100, 6.2}}) {
        SCOPED_TRACE(c.widthPm);
        const QImage image = painted(1000, 500, 64, {line(200, 250, 800, 250, c.widthPm)});
        EXPECT_NEAR(columnDarkness(image, 32), c.pixels, 0.15);
        EXPECT_NEAR(rowDarkness(image, c.widthPm == 100 ? 30 : 31) + rowDarkness(image, c.widthPm == 100 ? 30 : 32),
                    c.widthPm == 100 ? 2 * 37.2 : 37.2, 0.6)
            << "no cap beyond the ends";
        EXPECT_DOUBLE_EQ(darkness(image, 10, 32), 0.0);
        EXPECT_DOUBLE_EQ(darkness(image, 53, 32), 0.0);
    }
}

TEST(SubfieldPreview, RingsKeepTheirHoleWhiteAndCirclesAreFilled) {
    // 1000 x 1000 at E = 66: s = 0.064, centre (500, 500) at pixel (33, 33).
    const QImage circle = painted(1000, 1000, 66, {disc(500, 500, 0, 300)});
    const QImage ring = painted(1000, 1000, 66, {disc(500, 500, 200, 400)});
    EXPECT_DOUBLE_EQ(darkness(circle, 33, 33), 1.0);
    EXPECT_DOUBLE_EQ(darkness(ring, 33, 33), 0.0) << "hole";
    EXPECT_DOUBLE_EQ(darkness(ring, 33 + 19, 33), 1.0) << "annulus at 300 pm";
    EXPECT_DOUBLE_EQ(darkness(ring, 33, 33 - 19), 1.0);
    EXPECT_DOUBLE_EQ(darkness(ring, 33 + 30, 33), 0.0) << "outside";
    const double pi = 3.141592653589793;
    expectCovered(circle, pi * 19.2 * 19.2, 2 * pi * 19.2);
    expectCovered(ring, pi * (25.6 * 25.6 - 12.8 * 12.8), 2 * pi * (25.6 + 12.8));
}

TEST(SubfieldPreview, NarrowSubfieldIsDrawnAtItsOwnScale) {
    // The same 400 x 400 pm square in a full 1000 x 1000 sub field and in the
    // 500 x 500 corner one of a main field 2500 x 2500.
    const QImage full = painted(1000, 1000, 66, {rectangle(0, 0, 400, 400)});
    const QImage corner = painted(500, 500, 66, {rectangle(0, 0, 400, 400)});
    expectCovered(full, 25.6 * 25.6, 4 * 25.6);
    expectCovered(corner, 51.2 * 51.2, 4 * 51.2);
    EXPECT_DOUBLE_EQ(darkness(corner, 1, 64), 1.0) << "lower-left corner at pixel (1, 65)";
    EXPECT_DOUBLE_EQ(darkness(corner, 53, 64), 0.0) << "right of the square";
}

TEST(SubfieldPreview, TrapezoidsFollowTheirOutline) {
    // XTrapezoid bottom 0..1000 at y 0, top 250..750 at y 1000; YTrapezoid
    // mirrored on the diagonal. Area 750000 pm² = 3072 px² at s = 0.064.
    ExposurePrimitive x;
    x.type = static_cast<std::int64_t>(ExposurePrimitiveType::XTrapezoid);
    x.X1 = 0, x.X = 1000, x.Y1 = 0, x.X2 = 250, x.Y = 750, x.Y2 = 1000;
    ExposurePrimitive y;
    y.type = static_cast<std::int64_t>(ExposurePrimitiveType::YTrapezoid);
    y.X1 = 0, y.Y1 = 0, y.X = 1000, y.X2 = 1000, y.Y2 = 250, y.Y = 750;
    const QImage xi = painted(1000, 1000, 66, {x});
    const QImage yi = painted(1000, 1000, 66, {y});
    const double slanted = std::sqrt(16.0 * 16.0 + 64.0 * 64.0);
    expectCovered(xi, 3072.0, 96.0 + 2 * slanted);
    expectCovered(yi, 3072.0, 96.0 + 2 * slanted);
    EXPECT_DOUBLE_EQ(darkness(xi, 3, 3), 0.0) << "left of the top side";
    EXPECT_DOUBLE_EQ(darkness(xi, 3, 62), 1.0) << "bottom-left corner";
    EXPECT_DOUBLE_EQ(darkness(yi, 62, 62), 0.0) << "below the right side";
    EXPECT_DOUBLE_EQ(darkness(yi, 3, 62), 1.0);
}

}  // namespace
