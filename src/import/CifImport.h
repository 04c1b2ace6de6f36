#pragma once

// CIF files in the workbench's own line-oriented dialect: commands end at ";"
// (several may share a line, none continues on the next), "DS n" ... "DF"
// symbol definitions, "L n" numeric layers 0 to 127, and boxes, polygons
// (their vertex count first) and wires inside symbols, up to the end command
// "E". Every symbol becomes one flat cell; calls are not expanded.
// Coordinates are taken as picometres unchanged. Every refusal names its
// cause in the user's words, and its line wherever one line is the cause.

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

// Each shape keeps the number of the line that wrote it (1-based; lines past
// the 4,294,967,295th keep that number), so that a refusal can name it. The
// line fits the padding the structures had, so a shape costs no more memory.
struct CifPolygon {
    std::vector<CifPoint> points;
    std::int32_t layer = 0;
    std::uint32_t line = 0;
};

struct CifBox {
    std::int64_t length = 0;  // along x
    std::int64_t width = 0;   // along y
    std::int64_t centerX = 0;
    std::int64_t centerY = 0;
    std::int32_t layer = 0;
    std::uint32_t line = 0;
};

struct CifWire {
    std::vector<CifPoint> points;
    std::int32_t layer = 0;
    std::uint32_t line = 0;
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

// Commands of one kind the reader passed over: how many, and the first.
struct CifPassedOver {
    std::uint64_t count = 0;
    std::uint64_t firstLine = 0;
    std::string firstCommand;  // as written, shortened
};

// What the reader found beyond the shapes.
struct CifReadReport {
    bool opened = false;
    std::string openFailure;  // why the file could not be opened or read (Chinese)
    bool anyCommand = false;  // the file holds at least one command
    bool endSeen = false;     // an end command ("E", or Magic's "End") was read
    std::string openSymbol;   // the symbol still being defined at the end of the file
    // The first line the reader cannot take, in words for the user naming
    // the line, the command as written and the cause; empty when none. A
    // layer command that is not "L" and a number 0 to 127 is refused
    // wherever it stands (a name, a compact "L5", a missing number), so that
    // no layer change is ever missed; a shape inside a symbol is refused
    // when its line does not hold what it needs. Shapes after the refused
    // line are not kept.
    std::string refusal;
    // Passed over, for a file that yields no shape: symbol definitions
    // written without the blank after "DS" ("DS2", "DS#1"), shape commands
    // written without the blank after their letter ("B296"), and shapes
    // outside any symbol definition.
    CifPassedOver compactSymbols;
    CifPassedOver compactShapes;
    CifPassedOver shapesOutside;
};

// Opens without blocking and reads only a regular file (a FIFO or a folder
// is refused, "Cannot open CIF file" going to standard error).
CifReadReport readCifFileChecked(CifDocument& document, const std::filesystem::path& path);
// False only when the file cannot be opened or read.
bool readCifFile(CifDocument& document, const std::filesystem::path& path);

// Converts the file into a committed prepared source; throws
// std::runtime_error with the reason on any failure, leaving nothing behind
// ("CIF preparation cancelled" when the cancel check answered true).
// Geometry is written as the blob GeomFromText would store for the shape's
// text; boxes, valid by construction once the reader took them, skip the
// database's validity check.
std::shared_ptr<PreparedSourceImport> importCifToPreparedSource(const std::string& sourcePathUtf8,
                                                                const std::function<bool()>& cancel);

// Throws when a corner falls outside the display range, so crafted fields
// cannot overflow.
std::vector<CifPoint> cifBoxToRing(const CifBox& box);
std::vector<CifPoint> closeRingCopy(const CifPolygon& polygon);
std::vector<CifPoint> copyRingPoints(const CifWire& wire);
