#pragma once

// The in-memory form of one row of a shape table. Every shape is one object of
// one of eight kinds, handled through TvShapeInterface; each kind derives from
// an interface class of its own that adds the kind's getters. Geometry is fixed
// at construction; box, dose, id, extra text and layer are set by the creator.
// Iterations over a table end with the one shared TvInvalid (type() 8).

#include <cstdint>
#include <string>
#include <vector>

#include "shapes/ShapePoint.h"

// Type id returned by type(); shape tables store the name (shapeTypeName).
enum class ShapeType : int {
    Point = 0,
    PolygonLine = 1,
    Polygon = 2,
    Circle = 3,
    Ellipse = 4,
    Ring = 5,
    RingArc = 6,
    Sector = 7,
    Invalid = 8,
};

// "Point" .. "Sector" for the stored kinds; empty for Invalid and unknown ids.
const char* shapeTypeName(int type);

class TvShapeInterface {
public:
    virtual int type() const = 0;
    // Writes the outline into points: the simple kinds replace its content,
    // the curve kinds append to it (callers hand them an empty vector).
    virtual void contour(std::vector<ShapePoint>& points) const = 0;
    virtual ~TvShapeInterface() = default;

    std::int64_t id() const { return id_; }
    void setId(std::int64_t id) { id_ = id; }
    void boundingBox(std::int64_t& minX, std::int64_t& minY, std::int64_t& maxX, std::int64_t& maxY) const;
    void setBoundingBox(std::int64_t minX, std::int64_t minY, std::int64_t maxX, std::int64_t maxY);
    double dose() const { return dose_; }
    void setDose(double dose) { dose_ = dose; }
    std::string extra() const { return extra_; }
    void setExtra(const std::string& text) { extra_ = text; }
    std::uint8_t layer() const { return layer_; }
    void setLayer(std::uint8_t layer) { layer_ = layer; }

    static constexpr std::uint8_t kNoLayer = 255;

protected:
    TvShapeInterface() = default;
    explicit TvShapeInterface(double dose) : dose_(dose) {}
    TvShapeInterface(const TvShapeInterface&) = default;
    TvShapeInterface& operator=(const TvShapeInterface&) = default;

private:
    // Picometres; zero until the creator sets them.
    std::int64_t minX_ = 0;
    std::int64_t minY_ = 0;
    std::int64_t maxX_ = 0;
    std::int64_t maxY_ = 0;
    double dose_ = 0.0;
    std::int64_t id_ = 0;
    std::string extra_;  // bytes of the extra column, carried unchanged
    std::uint8_t layer_ = kNoLayer;
};

class TvPointInterface : public TvShapeInterface {
protected:
    using TvShapeInterface::TvShapeInterface;
};

class TvPolygonLineInterface : public TvShapeInterface {
protected:
    using TvShapeInterface::TvShapeInterface;
};

class TvPolygonInterface : public TvShapeInterface {
protected:
    using TvShapeInterface::TvShapeInterface;
};

// Radii come out truncated toward zero; angles are radians, unchanged.
class TvCircleInterface : public TvShapeInterface {
public:
    virtual ShapePoint center() const = 0;
    virtual std::uint64_t radius() const = 0;

protected:
    using TvShapeInterface::TvShapeInterface;
};

class TvEllipseInterface : public TvShapeInterface {
public:
    virtual ShapePoint center() const = 0;
    virtual std::uint64_t radius1() const = 0;
    virtual std::uint64_t radius2() const = 0;
    virtual double angle() const = 0;

protected:
    using TvShapeInterface::TvShapeInterface;
};

class TvRingInterface : public TvShapeInterface {
public:
    virtual ShapePoint center() const = 0;
    virtual std::uint64_t radius1() const = 0;
    virtual std::uint64_t radius2() const = 0;

protected:
    using TvShapeInterface::TvShapeInterface;
};

class TvRingArcInterface : public TvShapeInterface {
public:
    virtual ShapePoint center() const = 0;
    virtual std::uint64_t radius1() const = 0;
    virtual std::uint64_t radius2() const = 0;
    virtual double angle1() const = 0;
    virtual double angle2() const = 0;

protected:
    using TvShapeInterface::TvShapeInterface;
};

class TvSectorInterface : public TvShapeInterface {
public:
    virtual ShapePoint center() const = 0;
    virtual std::uint64_t radius() const = 0;
    virtual double angle1() const = 0;
    virtual double angle2() const = 0;

protected:
    using TvShapeInterface::TvShapeInterface;
};

class TvPoint : public TvPointInterface {
public:
    TvPoint(ShapePoint position, double dose);
    int type() const override { return static_cast<int>(ShapeType::Point); }
    // Exactly one vertex, the position, whatever points held before.
    void contour(std::vector<ShapePoint>& points) const override;

private:
    ShapePoint position_;
};

// An open path, kept in the order received.
class TvPolygonLine : public TvPolygonLineInterface {
public:
    TvPolygonLine(const std::vector<ShapePoint>& points, double dose);
    int type() const override { return static_cast<int>(ShapeType::PolygonLine); }
    // The stored points, unchanged: nothing closed, nothing removed.
    void contour(std::vector<ShapePoint>& points) const override;

private:
    std::vector<ShapePoint> points_;
};

// One ring as received; closing it is the creator's business.
class TvPolygon : public TvPolygonInterface {
public:
    TvPolygon(const std::vector<ShapePoint>& points, double dose);
    int type() const override { return static_cast<int>(ShapeType::Polygon); }
    void contour(std::vector<ShapePoint>& points) const override;

private:
    std::vector<ShapePoint> points_;
};

// The end marker of every shape iteration: one read-only instance shared by
// all threads and never deleted. Its box, dose and id are 0, its layer 255.
class TvInvalid final : public TvShapeInterface {
public:
    static TvInvalid* instance();

    int type() const override { return static_cast<int>(ShapeType::Invalid); }
    // Unreachable in correct use (callers stop at type() 8): terminates the
    // process rather than hand out an outline of nothing.
    [[noreturn]] void contour(std::vector<ShapePoint>& points) const override;

private:
    TvInvalid() = default;
};
