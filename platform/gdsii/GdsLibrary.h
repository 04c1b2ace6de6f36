#pragma once

// The in-memory model of one GDSII library, as the stream reader builds it.
//
// Coordinates are doubles in the library's `unit` (micrometres when read with
// a unit of 1e-6 m). Every point, origin, width and extension the reader
// stores is the file's integer times coordinateFactor(), so toDatabaseUnits()
// gives that integer back exactly (point arrays keep the integers themselves,
// GdsPointArray.h); a lattice step is the file's whole endpoint delta divided
// by the count, so columns * step comes back exactly the same way. Cells,
// polygons, references, paths and labels are held through unique pointers:
// their addresses stay fixed for the library's life (identity
// indexes key on them), a slot may be null, and moving a library keeps every
// pointer into it valid. A library is not copyable.
//
// Elements are kept small, since a large layout holds millions of them: data
// that most elements lack (properties, explicit offsets) sits in CompactArrays
// of one pointer, a reference's repetition is held out of line, a
// repetition's spacing shares its place with v1, and the references of one
// name share one copy of it. Elements and point arrays the reader makes live
// in its element arena (GdsArena.h); any of them may still be released, moved
// or replaced on its own, from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gdsii/GdsArena.h"
#include "platform/gdsii/GdsCompactArray.h"
#include "platform/gdsii/GdsPointArray.h"

namespace tv::gdsii {

// A value that elements given the same copy share, read-only: the reader
// gives equal values one copy, so that a million elements do not each hold
// the same bytes. Reads as T{} when empty. Copies share; releasing the last
// copy, from any thread, frees the value.
template <typename T>
class SharedValue {
public:
    SharedValue() noexcept = default;
    explicit SharedValue(T value) : shared_(new Shared{{1}, std::move(value)}) {}
    SharedValue(const SharedValue& other) noexcept : shared_(other.shared_) {
        if (shared_ != nullptr) shared_->users.fetch_add(1, std::memory_order_relaxed);
    }
    SharedValue(SharedValue&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}
    SharedValue& operator=(SharedValue other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~SharedValue() {
        if (shared_ != nullptr && shared_->users.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared_;
    }

    const T& operator*() const noexcept { return shared_ != nullptr ? shared_->value : empty(); }
    const T* operator->() const noexcept { return &**this; }

private:
    struct Shared {
        std::atomic<std::size_t> users;
        T value;
    };
    static const T& empty() noexcept {
        static const T kEmpty{};
        return kEmpty;
    }

    Shared* shared_ = nullptr;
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
    PointArray point_array;
    Tag tag = 0;
    Properties properties;

    // Makes this polygon an independent copy of other (points, tag, properties).
    void copy_from(const Polygon& other);
    // Smallest box holding every point; all zero for a polygon without points.
    BoundingBox bounding_box() const;

    static void* operator new(std::size_t bytes) { return allocateElementBlock(bytes); }
    static void operator delete(void* block) noexcept { releaseElementBlock(block); }
};
static_assert(sizeof(Polygon) <= 64, "a rectangle fits one cache line, its points included");

// PATH elements, kept as their spine. The reader never widens them into
// polygons; tolerance is the curve tolerance the library was read with.
struct PathStyle {
    double width = 0.0;  // negative: absolute width, not scaled by placements
    std::int16_t path_type = 0;
    double begin_extension = 0.0;  // path type 4 only
    double end_extension = 0.0;
    double tolerance = 0.0;

    friend bool operator==(const PathStyle&, const PathStyle&) = default;
};

struct Path {
    PointArray point_array;
    SharedValue<PathStyle> style;  // width, ends, tolerance: the paths of one read that agree share one
    Tag tag = 0;  // layer, datatype
    Properties properties;

    static void* operator new(std::size_t bytes) { return allocateElementBlock(bytes); }
    static void operator delete(void* block) noexcept { releaseElementBlock(block); }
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

    static void* operator new(std::size_t bytes) { return allocateElementBlock(bytes); }
    static void operator delete(void* block) noexcept { releaseElementBlock(block); }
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

    static void* operator new(std::size_t bytes) { return allocateElementBlock(bytes); }
    static void operator delete(void* block) noexcept { releaseElementBlock(block); }
};

struct RawCell;

// A reference's repetition, held out of line: most references have none. It
// reads as a repetition of type None until edit() makes one. Copies are deep.
// The raw cell a reference may point at, which GDSII never sets, is kept here
// too (Reference::rawcell()).
class RepetitionSlot {
public:
    RepetitionSlot() noexcept = default;
    RepetitionSlot(const RepetitionSlot& other);
    RepetitionSlot(RepetitionSlot&&) noexcept = default;
    RepetitionSlot& operator=(const RepetitionSlot& other);
    RepetitionSlot& operator=(RepetitionSlot&&) noexcept = default;
    ~RepetitionSlot() = default;

    const Repetition& operator*() const noexcept { return parts_ ? parts_->repetition : none(); }
    const Repetition* operator->() const noexcept { return &**this; }
    // The repetition to change, made on first use.
    Repetition& edit() { return parts().repetition; }

    RawCell* rawcell() const noexcept { return parts_ ? parts_->rawcell : nullptr; }
    void set_rawcell(RawCell* target) {
        if (target != nullptr || parts_) parts().rawcell = target;
    }

private:
    struct Parts {
        Repetition repetition;
        RawCell* rawcell = nullptr;

        static void* operator new(std::size_t bytes) { return allocateElementBlock(bytes); }
        static void operator delete(void* block) noexcept { releaseElementBlock(block); }
    };
    static const Repetition& none() noexcept;
    Parts& parts();

    std::unique_ptr<Parts> parts_;
};

// A reference's SNAME text. References given the same ReferenceName share one
// copy of the text (the reader gives all references of a name the same one);
// assigning a text makes a copy of its own.
class ReferenceName {
public:
    ReferenceName() noexcept = default;
    explicit ReferenceName(std::string_view text) : text_(std::string(text)) {}
    ReferenceName& operator=(std::string_view text) {
        text_ = SharedValue<std::string>(std::string(text));
        return *this;
    }

    const std::string& str() const noexcept { return *text_; }
    operator const std::string&() const noexcept { return str(); }
    bool empty() const noexcept { return str().empty(); }
    std::size_t size() const noexcept { return str().size(); }
    const char* c_str() const noexcept { return str().c_str(); }

    friend bool operator==(const ReferenceName& a, const ReferenceName& b) noexcept { return a.str() == b.str(); }
    friend bool operator==(const ReferenceName& a, std::string_view b) noexcept { return std::string_view(a.str()) == b; }

private:
    SharedValue<std::string> text_;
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
    ReferenceName name;  // the SNAME text, kept also when resolved
    Vec2 origin;
    double rotation = 0.0;  // radians, counter-clockwise
    double magnification = 1.0;
    RepetitionSlot repetition;
    Properties properties;

    // The raw cell of a reference of type RawCell (GDSII never makes one).
    RawCell* rawcell() const noexcept { return repetition.rawcell(); }
    void set_rawcell(RawCell* target) { repetition.set_rawcell(target); }

    static void* operator new(std::size_t bytes) { return allocateElementBlock(bytes); }
    static void operator delete(void* block) noexcept { releaseElementBlock(block); }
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
