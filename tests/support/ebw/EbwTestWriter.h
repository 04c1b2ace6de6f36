#pragma once

// EBW pattern files for tests, written as text so that a test controls every
// byte the reader sees: member order, the spelling of each number (7.0, -0,
// 1e400), repeated keys, items that are not objects. Lengths are nanometres,
// as the file holds them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tvtest {

// Shortest text that reads back as the same double ("7", "0.5", "1e+20").
std::string ebwNumber(double value);
// A JSON string: quotes, backslashes and control characters escaped, every
// other byte (UTF-8 included, apostrophes included) written as it is.
std::string ebwString(const std::string& utf8);

// How the writer orders the members of every object it writes.
enum class EbwMemberOrder {
    AsBuilt,   // in the order the members were set
    Reversed,  // last member first
    Rotated,   // the n-th object written starts at its (n mod size)-th member
};

// One JSON object, member by member; values are JSON text written unchanged.
class EbwTestObject {
public:
    // Replaces the value of the first member named key, or appends one.
    EbwTestObject& set(const std::string& key, const std::string& json);
    EbwTestObject& number(const std::string& key, double value) { return set(key, ebwNumber(value)); }
    EbwTestObject& text(const std::string& key, const std::string& utf8) { return set(key, ebwString(utf8)); }
    EbwTestObject& boolean(const std::string& key, bool value) { return set(key, value ? "true" : "false"); }
    // Appends even when the key is already there (a duplicate key).
    EbwTestObject& append(const std::string& key, const std::string& json);
    EbwTestObject& erase(const std::string& key);
    // The JSON text of the first member named key, or nullptr.
    const std::string* find(const std::string& key) const;

    std::string write(EbwMemberOrder order = EbwMemberOrder::AsBuilt, std::size_t rotation = 0) const;

    std::vector<std::pair<std::string, std::string>> members;
};

struct EbwTestPoint {
    double x = 0.0;
    double y = 0.0;
};
// "x,y x,y ...".
std::string ebwPointArrayText(const std::vector<EbwTestPoint>& points);

// Entities with every member their type needs and "Dose" 1; a test changes
// or removes members afterwards.
EbwTestObject ebwPoint(std::uint64_t handle, int layer, double x, double y);
EbwTestObject ebwLine(std::uint64_t handle, int layer, EbwTestPoint start, EbwTestPoint end, double lineWidth = 0.0,
                      int lineType = 0);
// Neither "Fill" nor "IsFill": filled.
EbwTestObject ebwRectangle(std::uint64_t handle, int layer, EbwTestPoint center, double width, double height,
                           double angle = 0.0, double lineWidth = 0.0, int lineType = 0);
EbwTestObject ebwPolyline(std::uint64_t handle, int layer, const std::vector<EbwTestPoint>& points,
                          double lineWidth = 0.0, int lineType = 0);
EbwTestObject ebwPolygon(std::uint64_t handle, int layer, const std::vector<EbwTestPoint>& points);
EbwTestObject ebwEllipse(std::uint64_t handle, int layer, EbwTestPoint center, double radius1, double radius2,
                         double angle = 0.0);
EbwTestObject ebwCircle(std::uint64_t handle, int layer, EbwTestPoint center, double radius);
EbwTestObject ebwRing(std::uint64_t handle, int layer, EbwTestPoint center, double insideRadius, double outsideRadius);
EbwTestObject ebwSector(std::uint64_t handle, int layer, EbwTestPoint center, double radius, double startAngle,
                        double endAngle);
EbwTestObject ebwRingArc(std::uint64_t handle, int layer, EbwTestPoint center, double insideRadius,
                         double outsideRadius, double startAngle, double endAngle);

// The placement of a cell reference: one element by default.
struct EbwTestPlacement {
    EbwTestPoint at;
    double angle = 0.0;
    double scale = 1.0;
    bool mirror = false;  // written as "IsMirror" only when true
    int columns = 1;
    int rows = 1;
    EbwTestPoint columnDirection{1.0, 0.0};
    EbwTestPoint rowDirection{0.0, 1.0};
    double columnPitch = 0.0;  // "IntervalX", nm
    double rowPitch = 0.0;     // "IntervalY", nm
};
EbwTestObject ebwReference(std::uint64_t handle, int layer, std::uint64_t cellHandle,
                           const EbwTestPlacement& placement = {});

struct EbwTestCell {
    EbwTestObject fields;  // "EntityType" 13, "Handle", "CellName" and whatever a test adds
    std::vector<EbwTestObject> entities;
    // Raw JSON items written into "EntityList" after the entities.
    std::vector<std::string> extraEntityItems;
    // Replaces the whole "EntityList" value; "" leaves the member out.
    std::optional<std::string> entityListOverride;
};

class EbwTestModel {
public:
    EbwTestModel& layer(int id);
    // Appends a cell; the reference stays valid until the next cell is added.
    EbwTestCell& cell(std::uint64_t handle, const std::string& name);
    EbwTestCell& cellAt(std::size_t index) { return cells[index]; }

    // The whole file.
    std::string text() const;
    void writeFile(const std::filesystem::path& path) const;

    std::vector<EbwTestObject> layers;  // the "LayerList" objects
    std::vector<EbwTestCell> cells;
    // Raw top-level members written after "LayerList" and "CellList".
    std::vector<std::pair<std::string, std::string>> extraMembers;
    // Raw JSON items written into "CellList" after the cells.
    std::vector<std::string> extraCellItems;
    bool writeLayerList = true;
    bool writeCellList = true;
    EbwMemberOrder order = EbwMemberOrder::AsBuilt;
    // Rows one occurrence of the entity with this handle writes (1 when absent),
    // for expectedEbwTables.
    std::map<std::uint64_t, std::uint64_t> rowsPerOccurrence;
};

// A model with one of each of the eleven entity types, spread over two cells
// under a top cell that places one of them through an array: names with
// non-ASCII characters and an apostrophe, extra top-level members.
EbwTestModel ebwSampleModel();

// One shape table an import of the model writes, in the order the depth-first
// expansion of the top cells first reaches it. Handles and counts are read
// back from the members' JSON text; the cell name is the "CellName" text
// between its quotes, so top cells whose names need escapes are not for it.
struct EbwExpectedTable {
    std::string tableName;  // EBW_<top cell handle>_Layer_<layer>
    std::string cellName;   // the top cell's name
    int layer = 0;
    std::uint64_t entityCount = 0;  // occurrences
    std::uint64_t rowCount = 0;
};
std::vector<EbwExpectedTable> expectedEbwTables(const EbwTestModel& model);

// Raw pieces.
std::string ebwWithByteOrderMark(const std::string& text);
// levels nested empty arrays: "[[...]]".
std::string ebwNestedArrays(int levels);

// Large generated files, written as they go: `entities` rectangles (or
// polygons of pointsPerPolygon points) on 16 layers, in cells "C0", "C1", ...
// of at most 1,000 entities, each placed once by the last cell "TOP".
enum class EbwGeneratedShape { Rectangle, Polygon };
void writeGeneratedEbw(std::ostream& out, EbwGeneratedShape shape, std::int64_t entities, int pointsPerPolygon = 100);

}  // namespace tvtest
