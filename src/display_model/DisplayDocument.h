#pragma once

// The in-memory layout document every display path builds and every panel
// reads. It is a value: built on one worker thread, handed over by copy or
// move (or as the Qt metatype "DisplayDocument"), then changed on one thread
// only. It has no lock. Copies share their content until one of them changes
// (copy on write): a copy costs no more than a pointer, so a large document
// may be copied for a worker while the original stays in use on its thread,
// and content shared by two documents is never changed. The shapes' geometry
// is shared apart from the rest: storing a geometry copies, at most, the
// geometries, never the shapes, cells and index. A reference from a const
// accessor stays valid until this document next changes.
//
// Invariants every operation keeps and restore() checks in full:
//  1. every cell key is a normalised, non-empty name equal to the cell's name;
//  2. every shape key is its non-zero displayId, its cellName names a cell and
//     exactly that cell lists the id in shapeIds;
//  3. every instance key is its non-zero id, parent and target are cells and
//     exactly the parent lists the id in instanceIds;
//  4. every geometry key is the id of a shape;
//  5. nextInstanceId is above every instance id added since construction or
//     restore;
//  6. the spatial grid and the large-shape list hold every shape with a
//     non-empty box, as of the box it had when it was indexed.
//
// A refused request answers false or an empty optional and changes nothing:
// every check runs before the first change.

#include <QMetaType>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "display_model/DisplayRecords.h"

struct CellHierarchyStatistics {
    std::int32_t depth = 0;
    std::uint64_t instanceCount = 0;
    std::uint64_t shapeCount = 0;

    friend bool operator==(const CellHierarchyStatistics&, const CellHierarchyStatistics&) = default;
};

class DisplayDocument {
public:
    // Edge of a spatial-grid bucket on both axes.
    static constexpr std::int64_t kBucketSizePm = 10'000'000;
    // A shape covering more buckets than this goes to the large-shape list, so
    // no single shape can take more than this many grid entries.
    static constexpr std::uint64_t kMaxGridBucketsPerShape = 4096;

    using BucketKey = std::pair<std::int64_t, std::int64_t>;

    // Named "top" (the empty name).
    DisplayDocument();
    // Top and active cell are the normalised name; no cell is created.
    explicit DisplayDocument(const std::string& name);

    DisplayDocument(const DisplayDocument&) = default;
    DisplayDocument& operator=(const DisplayDocument&) = default;
    // The source is left empty (texts, containers) and usable.
    DisplayDocument(DisplayDocument&& other) noexcept;
    DisplayDocument& operator=(DisplayDocument&& other) noexcept;
    ~DisplayDocument() = default;

    // Building.
    bool addCell(const DisplayCell& cell);
    bool addCell(const std::string& name, ShapeSyncState state);
    bool addInstance(const DisplayInstance& instance);
    bool addShape(const DisplayShapeId& shape);
    // For builders that add many shapes: the shape stays out of the spatial
    // index until rebuildSpatialIndex() enters all shapes at once. Added in
    // ascending display-id order and then rebuilt, the index is the one
    // addShape would have built, made by one sort instead of a grid search
    // per shape (which misses the cache on every level of a large grid).
    bool addShapeUnindexed(const DisplayShapeId& shape);
    bool setShapeGeometry(const DisplayShapeGeometry& geometry);
    // For a builder that fills in what its shapes carry after adding them (a
    // reader that meets a shape's source occurrences after the shape): the
    // shape's record to change in place, null when no shape has the id. Its
    // id, cell and box must stay as they are: they key the cells' lists and
    // the spatial index. The record stays this document's until the
    // document next changes. The shape added last is found at once.
    DisplayShapeId* shapeForBuilding(std::uint64_t displayId);
    // The same two, taking the record over instead of copying it: a loader
    // hands over a million rows it no longer needs.
    bool addShapeUnindexed(DisplayShapeId&& shape);
    bool setShapeGeometry(DisplayShapeGeometry&& geometry);

    // Queries; each returns copies.
    std::optional<DisplayCell> findCell(const std::string& name) const;
    std::optional<DisplayInstance> findInstance(std::uint64_t id) const;
    std::optional<DisplayShapeId> findShape(std::uint64_t displayId) const;
    std::optional<DisplayShapeGeometry> findShapeGeometry(std::uint64_t displayId) const;
    std::vector<DisplayCell> cells() const;
    std::vector<DisplayShapeId> shapes() const;
    std::uint64_t shapeCount() const { return d_->shapes_.size(); }
    // Shapes that have a geometry (each geometry belongs to a shape).
    std::uint64_t geometryCount() const { return g_->size(); }
    DocumentEditState editState() const { return d_->editState_; }
    bool setEditState(DocumentEditState state);
    bool isCellVisible(const std::string& name) const;
    bool hasUnsyncedItems() const;
    bool isCellPersisted(const std::string& name) const;
    std::uint64_t topCellCount() const;
    bool hasSeveralTopCells() const;
    // The explicit list when one is held and not empty, else the cells no
    // instance targets, in name order.
    std::vector<std::string> topCells() const;
    // Whether an operation of capability code 0..9 is allowed on the shape;
    // the document's content is not consulted.
    static bool matchesKind(const DisplayShapeId& shape, int code);

    // Plain field reads.
    const std::string& topCellName() const { return d_->topCellName_; }
    const std::string& activeCellName() const { return d_->activeCellName_; }
    bool hasTopCellList() const { return d_->hasTopCellList_; }
    // The explicit top-cell list as stored (names not normalised).
    const std::vector<std::string>& topCellList() const { return d_->topCells_; }
    std::uint64_t nextInstanceId() const { return d_->nextInstanceId_; }
    // Read-only iteration over the shapes in ascending display-id order.
    const std::map<std::uint64_t, DisplayShapeId>& shapeMap() const { return d_->shapes_; }
    // The cells by normalised name and the instances by id, read-only, for
    // walks that must not copy a cell or an instance per step.
    const std::map<std::string, DisplayCell>& cellMap() const { return d_->cells_; }
    const std::map<std::uint64_t, DisplayInstance>& instanceMap() const { return d_->instances_; }
    // The geometries by display id, read-only, for walks over large documents
    // that must not copy a geometry per shape.
    const std::map<std::uint64_t, DisplayShapeGeometry>& geometryMap() const { return *g_; }
    // The same geometries as shared content: what holds it keeps these very
    // geometries (a later change to this document's geometries copies them).
    std::shared_ptr<const std::map<std::uint64_t, DisplayShapeGeometry>> sharedGeometryMap() const { return g_; }

    // Flags and states.
    bool setCellVisible(const std::string& name, bool visible);
    bool setCellLocked(const std::string& name, bool locked);
    bool setInstanceFlag(std::uint64_t id, bool locked);
    bool setShapeSyncState(std::uint64_t displayId, ShapeSyncState state);
    bool bindShapeRow(std::uint64_t displayId, std::int64_t rowId);
    // Each (displayId, dose) in turn; false, with nothing changed, when an id
    // names no shape. The geometries stay shared with the copies, and the
    // shapes stamp stays: a dose names no shape (see shapesStamp). Changed
    // in place when no copy shares the content, so that a dose saved on a
    // layout of millions of shapes copies none of them.
    // previous (may be null) gets each shape's dose before, in the same order.
    bool setShapeDoses(const std::vector<std::pair<std::uint64_t, double>>& doses,
                       std::vector<std::pair<std::uint64_t, double>>* previous = nullptr);
    // Whether a change now would be made in place: no copy shares the shapes.
    bool ownsShapes() const { return d_.use_count() == 1; }
    // How many documents share the shapes, this one included: a hint on
    // another thread than the owner's, where copies come and go meanwhile.
    long shapesShares() const { return d_.use_count(); }
    // Whether the two documents share their shapes (one is a copy of the
    // other, and neither changed more than its geometries since).
    bool sharesShapesWith(const DisplayDocument& other) const { return d_ == other.d_; }

    // Instances and cells.
    bool createInstance(const std::string& parent, const std::string& target, const InstanceTransform& transform,
                        ShapeSyncState state, std::uint64_t& id);
    bool setInstanceTransform(std::uint64_t id, const InstanceTransform& transform);
    bool moveInstance(std::uint64_t id, const std::string& newParent);
    bool removeInstance(std::uint64_t id);
    bool removeCell(const std::string& name);
    bool renameCell(const std::string& oldName, const std::string& newName);
    bool selectTopCell(const std::string& name);
    bool setActiveCell(const std::string& name);

    // Counts of the expanded tree below a cell. pathSet holds the cells on the
    // current path (passed by value), so a cell reached along two paths counts
    // twice and a cycle is cut where it would close.
    CellHierarchyStatistics hierarchyStatistics(const std::string& cellName, std::set<std::string> pathSet) const;
    // Picks the candidate of greatest depth, then most instances, then most
    // shapes (earlier candidate on ties) as top and active cell.
    bool chooseTopCell(const std::vector<std::string>& candidates);

    // Spatial index.
    static std::int64_t bucketOf(std::int64_t v);
    void indexShapeBounds(const DisplayShapeId& shape);
    void rebuildSpatialIndex();
    // Shapes whose box holds the point (edges included), in display-id order.
    std::vector<DisplayShapeId> shapesNearPoint(std::int64_t x, std::int64_t y) const;
    const std::map<BucketKey, std::vector<std::uint64_t>>& spatialGrid() const { return d_->spatialGrid_; }
    const std::vector<std::uint64_t>& largeShapes() const { return d_->largeShapes_; }

    // Snapshots. restore() validates the whole snapshot before it touches the
    // document; false leaves the document exactly as it was.
    DisplayDocumentSnapshot snapshot() const;
    bool restore(const DisplayDocumentSnapshot& snapshot);

    // Equal stamps mean equal content: a copy keeps its original's stamp, and
    // every change (or a restore) gives a stamp no document had before. For
    // caches of what is derived from a document.
    std::uint64_t contentStamp() const { return stamp_; }
    // The same for everything but the geometries, the doses and the Cells'
    // visible and locked flags: a geometry stored for a selected shape, a
    // dose saved, or a Cell shown or hidden, leaves it as it was, so what is
    // derived from the shapes' identities alone (their source keys) need not
    // be made again for a click, a find or a save.
    std::uint64_t shapesStamp() const { return shapesStamp_; }

private:
    // The content, shared by copies until one of them changes.
    struct Data {
        std::string topCellName_;
        std::string activeCellName_;
        DocumentEditState editState_ = DocumentEditState::None;
        bool hasTopCellList_ = false;
        std::vector<std::string> topCells_;
        std::map<std::string, DisplayCell> cells_;
        std::map<std::uint64_t, DisplayShapeId> shapes_;
        std::map<std::uint64_t, DisplayInstance> instances_;
        std::map<BucketKey, std::vector<std::uint64_t>> spatialGrid_;
        std::vector<std::uint64_t> largeShapes_;
        std::uint64_t nextInstanceId_ = 1;
    };
    using GeometryMap = std::map<std::uint64_t, DisplayShapeGeometry>;
    std::shared_ptr<Data> d_;
    // The geometries by display id, shared by copies until one of them
    // changes its geometry (never null).
    std::shared_ptr<GeometryMap> g_;
    std::uint64_t stamp_ = 0;
    std::uint64_t shapesStamp_ = 0;

    // Before every change: the content becomes this document's own (copied
    // when a copy still shares it) and gets a new stamp.
    void detach();
    // The same for a change of the geometries alone: only they are copied.
    void detachGeometries();
    // The same as detach for a change of what no shape is named by (its
    // dose): the shapes stamp stays.
    void detachValues();
    void clearForMove() noexcept;
    bool setCellFlag(const std::string& name, bool DisplayCell::*flag, bool value);
    DisplayShapeId* insertShape(DisplayShapeId shape);
    std::vector<std::string> derivedTopCells() const;
    void markCellDirty(const std::string& name);
};

Q_DECLARE_METATYPE(DisplayDocument)
