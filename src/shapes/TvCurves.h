#pragma once

// The five curve kinds. Each is stored with its defining values (centre and
// radii in pm as doubles, angles in radians) and generates a closed polygonal
// outline with contour():
// 1. vertices are placed on the curve, as many as circleSegmentCount asks;
// 2. refineCurveContour (passes 0 to 64) moves them onto horizontal levels:
//    a vertex too close above the last kept level is dropped and replaced by
//    points of that level and of the level one DefaultDelta higher, until a
//    pass changes nothing; then no two distinct levels are closer than the
//    tolerance;
// 3. the kind orders the vertices into its outline and closes it.
// Vertices are truncated toward zero onto the integer grid. Only the sector
// checks its values (and throws std::runtime_error); the others accept any.

#include <cstdint>
#include <vector>

#include "shapes/TvShape.h"

class TvCircle : public TvCircleInterface {
public:
    TvCircle(ShapePoint center, double radius, double dose);
    int type() const override { return static_cast<int>(ShapeType::Circle); }
    // Counter-clockwise from the vertex nearest the negative x direction.
    void contour(std::vector<ShapePoint>& points) const override;
    ShapePoint center() const override { return center_; }
    std::uint64_t radius() const override;

    void refineCurveContour(std::vector<ShapePoint>& points, int pass, int lastPass) const;

private:
    double radius_;
    ShapePoint center_;
};

// radius1 is the semi-axis along the direction angle, radius2 the one across.
class TvEllipse : public TvEllipseInterface {
public:
    TvEllipse(ShapePoint center, double radius1, double radius2, double angle, double dose);
    int type() const override { return static_cast<int>(ShapeType::Ellipse); }
    void contour(std::vector<ShapePoint>& points) const override;
    ShapePoint center() const override { return center_; }
    std::uint64_t radius1() const override;
    std::uint64_t radius2() const override;
    double angle() const override { return angle_; }

    void refineCurveContour(std::vector<ShapePoint>& points, int pass, int lastPass) const;

private:
    ShapePoint center_;
    double radius1_;
    double radius2_;
    double angle_;
};

// An annulus: radius1 inner, radius2 outer.
class TvRing : public TvRingInterface {
public:
    TvRing(ShapePoint center, double radius1, double radius2, double dose);
    int type() const override { return static_cast<int>(ShapeType::Ring); }
    // One keyhole ring: the outer loop counter-clockwise, a bridge on the side
    // of the negative x axis, the inner loop clockwise, back over the bridge.
    void contour(std::vector<ShapePoint>& points) const override;
    ShapePoint center() const override { return center_; }
    std::uint64_t radius1() const override;
    std::uint64_t radius2() const override;

    void refineCurveContour(std::vector<ShapePoint>& points, int pass, int lastPass) const;

private:
    ShapePoint center_;
    double radius1_;
    double radius2_;
};

// An annular sector swept counter-clockwise from angle1 to angle2.
class TvRingArc : public TvRingArcInterface {
public:
    TvRingArc(ShapePoint center, double radius1, double radius2, double angle1, double angle2, double dose);
    int type() const override { return static_cast<int>(ShapeType::RingArc); }
    // Outer arc counter-clockwise, inner arc back, closed. A sweep across
    // angle 0 gets a closed vertex list that is not the sector's boundary.
    void contour(std::vector<ShapePoint>& points) const override;
    ShapePoint center() const override { return center_; }
    std::uint64_t radius1() const override;
    std::uint64_t radius2() const override;
    double angle1() const override { return angle1_; }
    double angle2() const override { return angle2_; }

    void refineCurveContour(std::vector<ShapePoint>& points, int pass, int lastPass) const;

private:
    ShapePoint center_;
    double radius1_;
    double radius2_;
    double angle1_;
    double angle2_;
};

// A pie slice from angle1 counter-clockwise to angle2; a sweep across angle 0
// and a full turn are both handled.
class TvSector : public TvSectorInterface {
public:
    TvSector(ShapePoint center, double radius, double angle1, double angle2, double dose);
    int type() const override { return static_cast<int>(ShapeType::Sector); }
    // From the start of the arc along it to its end, to the centre (not for a
    // full turn) and back. Throws std::runtime_error "Sector has invalid
    // radius or angles" (points untouched) or "Sector generated a degenerate
    // contour" (no positive area).
    void contour(std::vector<ShapePoint>& points) const override;
    ShapePoint center() const override { return center_; }
    std::uint64_t radius() const override;
    double angle1() const override { return angle1_; }
    double angle2() const override { return angle2_; }

    void refineCurveContour(std::vector<ShapePoint>& points, int pass, int lastPass) const;

private:
    ShapePoint center_;
    double radius_;
    double angle1_;
    double angle2_;
};

// Crossings of the line at height y with the ellipse of semi-axes radius1
// (along angle) and radius2 about (cx, cy): 0, 1 (xLow == xHigh) or 2 with
// xLow < xHigh.
int intersectEllipseWithHorizontal(double y, double cx, double cy, double radius1, double radius2, double angle,
                                   double& xLow, double& xHigh);

// True when a lies on the counter-clockwise sweep from start to end, both ends
// included, all three taken modulo a full turn.
bool angleInSweep(double a, double start, double end);

// Splits the list at the mid radius into outer and inner vertices and makes it
// outer (counter-clockwise by angle key), the first outer vertex again, the
// inner vertex nearest the negative x direction, then inner (clockwise). With
// no vertex on one side the other side alone remains, in its order.
void buildRingKeyhole(const ShapePoint& centre, std::vector<ShapePoint>& points, double mid);

// Outer vertices by polar angle ascending, then inner ones descending.
void orderRingArcContour(const ShapePoint& centre, std::vector<ShapePoint>& points, double mid);

// In [0, 2pi); within 2pi * 2^-49 of 0 or of 2pi gives 0.
double normalizeAngle(double a);
double pointAngle(const ShapePoint& centre, const ShapePoint& point);
// The representative of the angle at or after start (start itself within 1e-7).
double unwrapAngle(double a, double start);
// The normalised start plus the sweep, the sweep in [0, 2pi]; a full turn only
// when angle2 lies a full turn or more past angle1.
double sectorSweepEnd(double angle1, double angle2);
// On the sweep, ends included with a tolerance of 1e-9.
bool angleInSector(double a, double angle1, double angle2);
// Replaces the list with the sector outline (arc start, arc vertices, arc end
// and the centre unless a full turn), or throws the degenerate-outline error
// leaving the list as it was.
void finishSectorContour(const ShapePoint& centre, double radius, double angle1, double angle2,
                         std::vector<ShapePoint>& points);
