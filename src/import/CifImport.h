#pragma once

// CIF files in the workbench's own line-oriented dialect: one command per
// line, "DS n" ... "DF" symbol definitions, "L n" numeric layers, and boxes,
// polygons and wires inside symbols. Every symbol becomes one flat cell;
// calls are not expanded. Coordinates are taken as picometres unchanged.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class PreparedSourceImport;

using CifPoint = std::pair<std::int64_t, std::int64_t>;

struct CifPolygon {
    std::vector<CifPoint> points;  // empty when the line held fewer pairs than its count
    std::int32_t layer = 0;
};

struct CifBox {
    std::int64_t length = 0;  // along x
    std::int64_t width = 0;   // along y
    std::int64_t centerX = 0;
    std::int64_t centerY = 0;
    std::int32_t layer = 0;
};

struct CifWire {
    std::vector<CifPoint> points;
    std::int32_t layer = 0;
};

struct CifCell {
    std::string name;
    std::vector<CifPolygon> polygons;
    std::vector<CifBox> boxes;
    std::vector<CifWire> wires;
};

using CifDocument = std::unordered_map<std::string, CifCell>;

// Largest coordinate magnitude a shape may carry (the display's range).
inline constexpr std::int64_t kCifCoordinateLimit = 2147483000000;

// False only when the file cannot be opened ("Cannot open CIF file" goes to
// standard error); malformed fields read as zero and are not reported.
bool readCifFile(CifDocument& document, const std::filesystem::path& path);

// Converts the file into a committed prepared source; throws
// std::runtime_error with the reason on any failure, leaving nothing behind.
std::shared_ptr<PreparedSourceImport> importCifToPreparedSource(const std::string& sourcePathUtf8,
                                                                const std::function<bool()>& cancel);

// Throws "CIF coordinate exceeds display range" when a corner falls outside
// the range, so crafted fields cannot overflow.
std::vector<CifPoint> cifBoxToRing(const CifBox& box);
std::vector<CifPoint> closeRingCopy(const CifPolygon& polygon);
std::vector<CifPoint> copyRingPoints(const CifWire& wire);
