#pragma once

// The in-memory model of one GDSII library, as the stream reader builds it.
//
// Coordinates are doubles in the library's `unit` (micrometres when read with
// a unit of 1e-6 m). Every point, origin, width and extension the reader
// stores is the file's integer times coordinateFactor(), so toDatabaseUnits()
// gives that integer back exactly; a lattice step is the file's whole endpoint
// delta divided by the count, so columns * step comes back exactly the same way. Cells, polygons, references, paths and labels are held through
// unique pointers: their addresses stay fixed for the library's life (identity
// indexes key on them), a slot may be null, and moving a library keeps every
// pointer into it valid. A library is not copyable.
//
// Elements are kept small, since a large layout holds millions of them: data
// that most elements lack (properties, explicit offsets) sits in CompactArrays
// of one pointer, and a repetition's spacing shares its place with v1.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gdsii/GdsCompactArray.h"

namespace tv::gdsii {

struct Vec2 {
    double x = 0.0;
    double y = 0.0;

    friend bool operator==(const Vec2&, const Vec2&) = default;
};

// Layer in the low 32 bits, datatype (or text type, box type) in the high 32.
using Tag = std::uint64_t;

constexpr Tag makeTag(std::uint32_t layer, std::uint32_t datatype) {
    return (static_cast<Tag>(datatype) << 32) | layer;
}
constexpr std::uint32_t tagLayer(Tag tag) { return static_cast<std::uint32_t>(tag & 0xFFFFFFFFu); }
constexpr std::uint32_t tagDatatype(Tag tag) { return static_cast<std::uint32_t>(tag >> 32); }

// One PROPATTR/PROPVALUE pair of an element. The value keeps every byte of the
// record, including the NUL that pads an odd-length text to an even length.
struct GdsProperty {
    std::uint16_t attribute = 0;
    std::string value;
};
using Properties = CompactArray<GdsProperty>;

// The value of the first property with this attribute number, or null.
const std::string* getGdsProperty(const Properties& properties, std::uint16_t attribute);

struct BoundingBox {
    Vec2 min;
    Vec2 max;
};

// BOUNDARY and BOX elements. The closing point the file repeats is not kept.
struct Polygon {
    std::vector<Vec2> point_array;
    Tag tag = 0;
    Properties properties;

    // Makes this polygon an independent copy of other (points, tag, properties).
    void copy_from(const Polygon& other);
    // Smallest box holding every point; all zero for a polygon without points.
    BoundingBox bounding_box() const;
};

// PATH elements, kept as their spine. The reader never widens them into
// polygons; tolerance is the curve tolerance the library was read with.
struct Path {
    std::vector<Vec2> point_array;
    double width = 0.0;  // negative: absolute width, not scaled by placements
    std::int16_t path_type = 0;
    double begin_extension = 0.0;  // path type 4 only
    double end_extension = 0.0;
    double tolerance = 0.0;
    Tag tag = 0;  // layer, datatype
    Properties properties;
};

// TEXT elements.
struct Label {
    std::string text;
    Vec2 origin;
    std::uint16_t presentation = 0;  // PRESENTATION bits as stored: font, vertical, horizontal
    bool x_reflection = false;
    bool absolute_magnification = false;
    bool absolute_rotation = false;
    double rotation = 0.0;           // radians, counter-clockwise
    double magnification = 1.0;
    Tag tag = 0;  // layer, text type
    Properties properties;
};

enum class RepetitionType : std::uint8_t { None, Rectangular, Regular, Explicit, ExplicitX, ExplicitY };

// Where the copies of a reference go, as offsets from its origin in the
// parent's coordinates. An AREF whose column vector is (x, 0) and row vector
// (0, y) becomes Rectangular with spacing (x, y); any other lattice, including
// one turned by 90 degrees, becomes Regular with v1 the column vector and v2
// the row vector. The explicit kinds are never produced from GDSII.
// spacing and v1 are one place: a repetition has only the one its type uses.
struct Repetition {
    Repetition() : spacing() {}

    RepetitionType type = RepetitionType::None;
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
    union {
        Vec2 spacing;             // Rectangular
        Vec2 v1;                  // Regular: step from one column to the next
    };
    Vec2 v2;                      // Regular: step from one row to the next
    CompactArray<Vec2> offsets;   // Explicit
    CompactArray<double> coords;  // ExplicitX, ExplicitY
};

struct Cell;

// A cell kept as the unparsed bytes of its structure. GDSII reading never makes
// one; the list exists so that callers can insist it is empty.
struct RawCell {
    std::string name;
    std::string bytes;
};

enum class ReferenceType : std::uint8_t { Cell, RawCell, Name };

// SREF and AREF elements. A reference whose structure is in the library has
// type Cell and points at it; one whose structure is not stays type Name.
struct Reference {
    ReferenceType type = ReferenceType::Name;
    bool x_reflection = false;  // about the x axis, before magnification and rotation
    bool absolute_magnification = false;
    bool absolute_rotation = false;
    Cell* cell = nullptr;
    RawCell* rawcell = nullptr;
    std::string name;  // the SNAME text, kept also when resolved
    Vec2 origin;
    double rotation = 0.0;  // radians, counter-clockwise
    double magnification = 1.0;
    Repetition repetition;
    Properties properties;
};

struct Cell {
    std::string name;
    std::vector<std::unique_ptr<Polygon>> polygon_array;
    std::vector<std::unique_ptr<Reference>> reference_array;
    std::vector<std::unique_ptr<Path>> path_array;
    std::vector<std::unique_ptr<Label>> label_array;
    Properties properties;  // empty from GDSII
};

struct Library {
    std::string name;                  // LIBNAME
    double unit = 1e-6;                // metres per coordinate unit of the model
    double precision = 1e-9;           // database unit in metres (UNITS, second value)
    double dbu_in_user_units = 1e-3;   // database unit in the file's user units (UNITS, first value)
    std::vector<std::unique_ptr<Cell>> cell_array;        // file order
    std::vector<std::unique_ptr<RawCell>> rawcell_array;  // empty from GDSII
    Properties properties;                                // empty from GDSII

    Library() = default;
    Library(Library&&) noexcept = default;
    Library& operator=(Library&&) noexcept = default;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Model units per database unit: precision / unit.
    double coordinateFactor() const { return precision / unit; }

    // The integer number of database units a model coordinate stands for.
    // Exact for every value the reader stored; empty when value is not finite,
    // out of range, or not a whole number of database units.
    std::optional<std::int64_t> toDatabaseUnits(double value) const;
};

}  // namespace tv::gdsii
