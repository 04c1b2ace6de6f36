#pragma once

// One drawing entity or cell of an EBW pattern file, as the reader hands it
// on: lengths in pm (the file's nm times 1000), angles in radians, the dose a
// factor 0..1. Members a type does not read keep the defaults below.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

enum class EbwEntityType : std::int32_t {
    Point = 1,
    Line = 2,
    Rectangle = 3,
    Polyline = 4,
    Polygon = 5,
    Ellipse = 6,
    Circle = 7,
    Ring = 8,
    Sector = 9,
    RingArc = 10,
    CellReference = 11,
};
// "EntityType" of a cell object.
inline constexpr std::uint64_t kEbwCellEntityType = 13;
inline constexpr std::int32_t kEbwMaxLayer = 127;
inline constexpr std::size_t kEbwMaxPointsPerEntity = 1000000;
inline constexpr std::uint64_t kEbwMaxArrayCount = 10000000;

struct EbwPoint {
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const EbwPoint&, const EbwPoint&) = default;
};

struct EbwEntity {
    std::int32_t entityType = 0;
    std::int32_t layer = 0;
    std::int32_t lineType = 0;  // 0 flat ends, 1 round, 2 square
    std::uint64_t handle = 0;
    std::uint64_t cellHandle = 0;  // the cell a reference places
    double dose = 0.0;
    double angle = 0.0;    // "Angle", or "StartAngle" of a sector or ring arc
    double radius1 = 0.0;  // half width, Radius1, Radius or InsideRadius
    double radius2 = 0.0;  // half height, Radius2 or OutsideRadius
    double lineWidth = 0.0;
    double endAngle = 0.0;
    double scale = 1.0;
    double intervalX = 0.0;
    double intervalY = 0.0;
    std::int32_t columnCount = 1;
    std::int32_t rowCount = 1;
    bool fill = true;
    bool mirror = false;
    double centerX = 0.0;  // X, CenterPointX or DesPointX
    double centerY = 0.0;
    double dirColX = 0.0;
    double dirColY = 0.0;
    double dirRowX = 0.0;
    double dirRowY = 0.0;
    std::vector<EbwPoint> points;  // a line's two ends, or the PointArray
    // The whole entity object as compact JSON, members in byte order of their
    // keys, non-ASCII as UTF-8 (the trace kept beside every row).
    std::string original;
};

struct EbwCell {
    std::uint64_t handle = 0;
    std::string name;
    std::vector<EbwEntity> entities;  // file order
};

// The "PointArray" member of a polyline or polygon: "x,y x,y ..." read in the
// C locale whatever the process locale, in pm. Throws std::runtime_error.
std::vector<EbwPoint> parseEbwPointArray(const nlohmann::json& entity);

// Checks and converts one entity object. Throws std::runtime_error with the
// first rule it breaks.
EbwEntity parseEbwEntity(const nlohmann::json& entity);
