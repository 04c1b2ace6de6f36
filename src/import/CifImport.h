#pragma once

// CIF files in the workbench's own line-oriented dialect: commands end at ";"
// (several may share a line, none continues on the next), "DS n" ... "DF"
// symbol definitions, "L n" numeric layers, and boxes, polygons and wires
// inside symbols, up to the end command "E". Every symbol becomes one flat
// cell; calls are not expanded. Coordinates are taken as picometres unchanged.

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
    bool complete = true;  // false when the line held fewer than four numbers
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

// What the reader found beyond the shapes.
struct CifReadReport {
    bool opened = false;
    std::string openFailure;  // why the file could not be opened or read (English)
    bool anyCommand = false;  // the file holds at least one command
    bool endSeen = false;     // an end command ("E", or Magic's "End") was read
    std::string openSymbol;   // the symbol still being defined at the end of the file
};

// Opens without blocking and reads only a regular file (a FIFO or a folder
// is refused, "Cannot open CIF file" going to standard error);
// malformed fields read as zero and are not reported.
CifReadReport readCifFileChecked(CifDocument& document, const std::filesystem::path& path);
// False only when the file cannot be opened or read.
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
