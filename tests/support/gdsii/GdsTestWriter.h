#pragma once

// Writes GDSII streams for tests: a library header on construction, then
// structures and elements in the order of the calls, ENDLIB on finish().
// Coordinates are integers in database units, as the file holds them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tvtest {

struct GdsPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// STRANS, MAG and ANGLE of a placement or a text; MAG and ANGLE are written
// only when they differ from 1 and 0.
struct GdsPlacement {
    bool reflect = false;
    double magnification = 1.0;
    double angleDegrees = 0.0;
};

// PROPATTR/PROPVALUE pairs; values are written as given plus one NUL when
// their length is odd.
using GdsTestProperties = std::vector<std::pair<std::uint16_t, std::string>>;

class GdsTestWriter {
public:
    // HEADER, BGNLIB, LIBNAME and UNITS. userUnits: the database unit in user
    // units; metres: the database unit in metres.
    explicit GdsTestWriter(const std::string& libraryName = "LIB", double userUnits = 1e-3, double metres = 1e-9);

    GdsTestWriter& beginStructure(const std::string& name);
    GdsTestWriter& endStructure();

    // closed repeats the first point at the end, as GDSII asks.
    GdsTestWriter& boundary(int layer, int datatype, const std::vector<GdsPoint>& points, bool closed = true,
                            const GdsTestProperties& properties = {});
    GdsTestWriter& box(int layer, int boxType, GdsPoint min, GdsPoint max, const GdsTestProperties& properties = {});
    GdsTestWriter& path(int layer, int datatype, const std::vector<GdsPoint>& points, std::int32_t width,
                        int pathType = 0, const GdsTestProperties& properties = {});
    GdsTestWriter& text(int layer, int textType, GdsPoint at, const std::string& text,
                        const GdsPlacement& placement = {}, const GdsTestProperties& properties = {});
    GdsTestWriter& sref(const std::string& name, GdsPoint at, const GdsPlacement& placement = {},
                        const GdsTestProperties& properties = {});
    // columnEnd = origin + columns * column step, rowEnd = origin + rows * row step.
    GdsTestWriter& aref(const std::string& name, int columns, int rows, GdsPoint origin, GdsPoint columnEnd,
                        GdsPoint rowEnd, const GdsPlacement& placement = {});

    // Any record, for streams the calls above would not write.
    GdsTestWriter& record(std::uint8_t type, std::uint8_t dataType, const std::string& payload = {});

    // Appends ENDLIB and returns the whole stream.
    const std::string& finish();
    const std::string& bytes() const { return bytes_; }

    static std::string int16s(const std::vector<int>& values);
    static std::string int32s(const std::vector<std::int32_t>& values);
    static std::string real8(double value);
    static std::string ascii(const std::string& text);

private:
    void xy(const std::vector<GdsPoint>& points);
    void placement(const GdsPlacement& placement);
    void endElement(const GdsTestProperties& properties);  // properties, then ENDEL

    std::string bytes_;
};

void writeGdsFile(const std::filesystem::path& path, const std::string& bytes);

// A stream of `polygons` rectangles on 16 layers, in cells "C0", "C1", ... of
// at most 1,000 each, every cell placed once by the last cell "TOP": the
// generated input of the read benchmarks.
std::string generatedGdsStream(std::int64_t polygons);

// A hierarchy the whole import takes (no PATH or TEXT, every placement
// exact): leaf "L" holds an L-shaped hexagon (layer 1), a triangle (layer 2)
// and a square (layer 3); "ORIENT" places L in the eight orientations (four
// rotations, mirrored or not) at magnifications 1, 2 and 0.5; "LATTICE" holds
// L on a 2 x 3 array turned by 90 degrees (a rotated lattice); "TOP" places
// ORIENT once and then on a `columns` x `rows` array turned by 270 degrees,
// LATTICE twice (once mirrored). Polygon occurrences below TOP:
// importableGdsOccurrences(columns, rows).
std::string importableGdsHierarchy(int columns = 2, int rows = 2);
std::uint64_t importableGdsOccurrences(int columns = 2, int rows = 2);

}  // namespace tvtest
