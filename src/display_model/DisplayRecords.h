#pragma once

// The records a display document is made of. All of them are plain values:
// they own their texts and vectors and hold no pointers into each other.
// Coordinates and lengths are picometres; texts are UTF-8 compared byte-wise.
// The texts a shape and its occurrences repeat (cells, paths, tables, the
// source kind) are shared texts: a layout of millions of occurrences names a
// few thousand cells and paths, each held once by the readers that intern
// them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "shapes/ShapePoint.h"
#include "utils/SharedText.h"

// Persistence state of a cell, an instance or a shape. Synced and Dirty
// count as persisted.
enum class ShapeSyncState : std::int32_t {
    PreviewOnly = 0,
    Persisting = 1,
    Synced = 2,
    PersistFailed = 3,
    Dirty = 4,
    Conflict = 5,
};

inline bool isPersistedState(ShapeSyncState state) {
    return state == ShapeSyncState::Synced || state == ShapeSyncState::Dirty;
}

// Edit state of a whole document; a tab refuses to start a persistent edit in
// Conflict.
enum class DocumentEditState : std::int32_t {
    None = 0,
    Editing = 1,
    Modified = 2,
    Conflict = 3,
};

// The empty name stands for the default top cell; every other name is kept
// byte for byte (no trimming, no case folding).
std::string normalizeCellName(const std::string& name);

// One drawable piece of a shape. kind: 0 empty, 1 point, 2 line, 3 polygon.
struct DisplayGeometryPart {
    std::int32_t kind = 0;
    std::vector<ShapePoint> outline;             // the point, the line's vertices or the outer ring
    std::vector<std::vector<ShapePoint>> holes;  // polygons only
    bool closed = false;
    std::int64_t lineWidth = 0;  // width of a line part, 0 otherwise

    friend bool operator==(const DisplayGeometryPart&, const DisplayGeometryPart&) = default;
};

// Where a shape is stored. It is also the key of a render record: a binding
// is valid when layer is below 128 and shapeId is not negative.
struct ShapeRowBinding {
    std::uint8_t layer = 255;
    std::int64_t shapeId = -1;
    std::int64_t rowId = -1;
    std::int32_t sourceLayer = -1;
    std::int32_t sourceDataType = -1;
    SharedText sourceCellName;
    std::string shapeRef;  // the sidecar's klayoutShapeRef; empty for other sources
    SharedText topCellName;
    SharedText tableName;
    SharedText instancePath;

    bool isValid() const { return layer < 128 && shapeId >= 0; }

    friend bool operator==(const ShapeRowBinding&, const ShapeRowBinding&) = default;
};

struct SourceOccurrence {
    std::int64_t sourceShapeOrdinal = 0;  // position in the source cell; the row id for graph-table shapes
    SharedText sourceCellName;
    SharedText instancePath;
    std::int32_t layer = 0;
    std::int32_t datatype = 0;

    friend bool operator==(const SourceOccurrence&, const SourceOccurrence&) = default;
};

// The occurrences of a shape, shared by the copies of the shape until one
// of them changes its own (copy on write). A layout places a few thousand
// shapes millions of times: a document whose shapes are copied to be
// changed (a dose saved while another holder still shares them) copies
// their records, never their occurrences. Reads as a contiguous sequence
// (size, [], front, iteration, a span); every change goes through the calls
// below, which first make the list this shape's own. One allocation holds
// the count and the items, as a std::vector's would. Copies may be made and
// dropped on any threads at once; a change is made on the thread that owns
// the shape.
class SourceOccurrences {
public:
    using value_type = SourceOccurrence;
    using const_iterator = const SourceOccurrence*;
    using iterator = const_iterator;

    SourceOccurrences() noexcept = default;
    SourceOccurrences(std::initializer_list<SourceOccurrence> items);
    explicit SourceOccurrences(std::span<const SourceOccurrence> items);
    SourceOccurrences(const SourceOccurrences& other) noexcept;
    SourceOccurrences(SourceOccurrences&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    SourceOccurrences& operator=(const SourceOccurrences& other) noexcept;
    SourceOccurrences& operator=(SourceOccurrences&& other) noexcept;
    SourceOccurrences& operator=(std::initializer_list<SourceOccurrence> items);
    SourceOccurrences& operator=(std::span<const SourceOccurrence> items) { return *this = SourceOccurrences(items); }
    ~SourceOccurrences() { release(block_); }

    std::size_t size() const noexcept { return block_ != nullptr ? block_->size : 0; }
    bool empty() const noexcept { return size() == 0; }
    const SourceOccurrence* data() const noexcept { return block_ != nullptr ? block_->items() : nullptr; }
    const SourceOccurrence* begin() const noexcept { return data(); }
    const SourceOccurrence* end() const noexcept { return data() + size(); }
    const SourceOccurrence& operator[](std::size_t at) const noexcept { return data()[at]; }
    const SourceOccurrence& front() const noexcept { return data()[0]; }
    const SourceOccurrence& back() const noexcept { return data()[size() - 1]; }
    std::span<const SourceOccurrence> items() const noexcept { return {data(), size()}; }
    std::vector<SourceOccurrence> toVector() const { return {begin(), end()}; }
    // Whether the two share one list (copies of which neither changed).
    bool sharesWith(const SourceOccurrences& other) const noexcept {
        return block_ != nullptr && block_ == other.block_;
    }

    // Changes.
    void reserve(std::size_t capacity);
    void push_back(const SourceOccurrence& item);
    void push_back(SourceOccurrence&& item);
    void clear() noexcept;
    // The items to change in place (sort, rewrite).
    std::span<SourceOccurrence> edit();

    friend bool operator==(const SourceOccurrences& a, const SourceOccurrences& b) noexcept;
    friend bool operator==(const SourceOccurrences& a, const std::vector<SourceOccurrence>& b) noexcept;

private:
    struct Block {
        std::atomic<std::size_t> references{1};
        std::size_t size = 0;
        std::size_t capacity = 0;
        SourceOccurrence* items() noexcept { return reinterpret_cast<SourceOccurrence*>(this + 1); }
        const SourceOccurrence* items() const noexcept {
            return reinterpret_cast<const SourceOccurrence*>(this + 1);
        }
    };
    static_assert(sizeof(Block) % alignof(SourceOccurrence) == 0);
    static void release(Block* block) noexcept;
    // Makes the list this one's own, with room for capacity items at least.
    void own(std::size_t capacity);
    Block* block_ = nullptr;
};

// Identity and attributes of one displayed shape. The default box (1, 1, 0, 0)
// is empty: an empty box never enters the spatial grid and never matches a
// point.
struct DisplayShapeId {
    std::uint64_t displayId = 0;
    SharedText source;  // "db", "cut_result", "sidecar", "gds" or "edb"
    std::int32_t layer = 0;
    std::int32_t datatype = 0;
    std::int32_t canvasDatatype = 0;
    // Here rather than beside the box and the dose: with the three numbers
    // above it fills a word that would be padding (a million shapes are a
    // layout's document).
    ShapeSyncState syncState = ShapeSyncState::PreviewOnly;
    SharedText cellName;
    SharedText instancePath;
    std::int64_t dbRowId = -1;
    ShapeRowBinding binding;
    std::int64_t minX = 1;
    std::int64_t minY = 1;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;
    double dose = 0.0;
    SharedText extra;
    std::int64_t orgID = -1;
    std::int64_t groupID = -1;
    SourceOccurrences occurrences;

    bool hasEmptyBox() const { return maxX < minX || maxY < minY; }

    friend bool operator==(const DisplayShapeId&, const DisplayShapeId&) = default;
};

struct DisplayShapeGeometry {
    std::uint64_t displayId = 0;
    std::int32_t shapeType = 8;  // ShapeType id; 8 Invalid until a builder sets it
    std::string wkt;             // the text the geometry was parsed from, when it was
    DisplayGeometryPart primaryPart;
    std::vector<DisplayGeometryPart> parts;
    std::int64_t pointCount = 0;
    std::int64_t triangleEstimate = 0;
    std::int32_t sizeClass = 0;

    // Recomputes the three statistics from parts (primaryPart is not counted).
    void updatePointStatistics();

    friend bool operator==(const DisplayShapeGeometry&, const DisplayShapeGeometry&) = default;
};

struct DisplayCell {
    std::string name;
    bool visible = true;
    bool locked = false;
    std::vector<std::uint64_t> shapeIds;     // own shapes, in insertion order
    std::vector<std::uint64_t> instanceIds;  // children placed in this cell, in insertion order
    ShapeSyncState syncState = ShapeSyncState::PreviewOnly;

    friend bool operator==(const DisplayCell&, const DisplayCell&) = default;
};

// The linear part and the displacement of a placement, taken and replaced as
// one unit: a point (x, y) of the target maps to
// (m11*x + m12*y + dxPm, m21*x + m22*y + dyPm) in the parent.
struct InstanceTransform {
    double m11 = 1.0;
    double m12 = 0.0;
    double m21 = 0.0;
    double m22 = 1.0;
    double dxPm = 0.0;
    double dyPm = 0.0;

    friend bool operator==(const InstanceTransform&, const InstanceTransform&) = default;
};

struct DisplayInstance {
    std::uint64_t id = 0;
    std::string parentCellName;
    std::string targetCellName;
    double m11 = 1.0;
    double m12 = 0.0;
    double m21 = 0.0;
    double m22 = 1.0;
    double dxPm = 0.0;  // builders store whole picometres
    double dyPm = 0.0;
    std::int64_t arrayColumns = 1;
    std::int64_t arrayRows = 1;
    std::int64_t arrayDxPm = 0;
    std::int64_t arrayDyPm = 0;
    bool visible = true;  // an invisible placement contributes no bounds
    bool locked = false;
    ShapeSyncState syncState = ShapeSyncState::PreviewOnly;

    InstanceTransform transform() const { return {m11, m12, m21, m22, dxPm, dyPm}; }
    void setTransform(const InstanceTransform& t) {
        m11 = t.m11;
        m12 = t.m12;
        m21 = t.m21;
        m22 = t.m22;
        dxPm = t.dxPm;
        dyPm = t.dyPm;
    }

    friend bool operator==(const DisplayInstance&, const DisplayInstance&) = default;
};

// Flat value copy of a document, the currency of undo, redo and edit staging.
// The spatial index is not part of it; restore rebuilds it.
struct DisplayDocumentSnapshot {
    std::string topCellName;
    std::string activeCellName;
    DocumentEditState editState = DocumentEditState::None;
    bool hasTopCellList = false;
    std::vector<std::string> topCells;
    std::vector<DisplayCell> cells;                // name order
    std::vector<DisplayShapeId> shapes;            // display-id order
    std::vector<DisplayShapeGeometry> geometries;  // display-id order
    std::vector<DisplayInstance> instances;        // id order
    std::uint64_t nextInstanceId = 1;

    friend bool operator==(const DisplayDocumentSnapshot&, const DisplayDocumentSnapshot&) = default;
};
