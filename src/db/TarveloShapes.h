#pragma once

// The table object through which the rest of the workbench works on one shape
// table: it owns the table's store, can preload every shape of the table into
// an in-memory quadtree, keeps a view bound and hands out the shapes of that
// bound, writes points, polylines and areas, and carries a TarveloErr.
//
// 1. Construction never throws: a store that cannot be built leaves store
//    null and error 5; callers that can meet this read error first.
// 2. Views come from the preloaded quadtree after an eager loadTable, else
//    (TARVELO_INCREMENTAL_OPEN, or never loaded) from the store's view cursor
//    page by page. Either way exactly the shapes of the bound, ending with the
//    TvInvalid marker.
// 3. Handed-out shapes belong to this object: to the index until the next
//    load, clear or destruction; to the store's page until its next fetch.
// 4. A transaction is committed or rolled back only by the object that began
//    it; destroying the object does neither.
// No lock of its own: the owner calls it from one thread at a time.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cutgeometry/CutParameters.h"
#include "db/ProgressCallback.h"
#include "db/TarveloErr.h"
#include "db/TvDBLib.h"
#include "shapes/ShapePoint.h"
#include "shapes/TvShape.h"
#include "utils/QuadTree.h"

// One shape among several tables. Ordered by the layer as a signed 8-bit value
// (layers 128 to 255 before layer 0), then by id.
struct LayerShapeKey {
    std::int8_t layer = 0;
    std::int64_t id = 0;

    friend bool operator==(const LayerShapeKey&, const LayerShapeKey&) = default;
    friend bool operator<(const LayerShapeKey& a, const LayerShapeKey& b) {
        return a.layer != b.layer ? a.layer < b.layer : a.id < b.id;
    }
};

// The preloaded shapes of one table object and its current view. Every item's
// payload is a TvShapeInterface the index owns (a cloneShape copy).
struct TableSpatialIndex {
    std::unique_ptr<QuadTree> root;   // null: nothing preloaded
    std::vector<QuadTreeItem> results;  // the last view query, in query order
    std::size_t cursor = 0;           // position in results of the shape handed out last
};

class TarveloShapes {
public:
    // An empty path selects "<database name>.db" in the "db" folder of the
    // data root.
    TarveloShapes(const std::string& databaseName, const std::string& tableName, const std::string& databasePath);
    // A path given as a literal would otherwise pick the blob constructor.
    TarveloShapes(const std::string& database, const std::string& tableName, const char* databasePath)
        : TarveloShapes(database, tableName, std::string(databasePath != nullptr ? databasePath : "")) {}
    TarveloShapes(const std::string& databaseName, const std::string& tableName);
    // Pass the layer as std::uint8_t: a plain integer is ambiguous with the
    // blob flag and does not compile.
    TarveloShapes(const std::string& databaseName, const std::string& tableName, std::uint8_t layer);
    // blobGeometry: a table made here gets the blob form, registered later by
    // recoverGeometry (bulk writers).
    TarveloShapes(const std::string& databaseName, const std::string& tableName, bool blobGeometry);
    // The blob choice on a file given by path (an empty path as above), for
    // writers whose files live outside the "db" folder under any name.
    TarveloShapes(const std::string& databaseName, const std::string& tableName, const std::string& databasePath,
                  bool blobGeometry);
    // Every store option, the direct hold of a private file among them.
    TarveloShapes(const std::string& databaseName, const std::string& tableName, const TvDBLibOptions& options);
    // Its own store on the same shared copy, its own copies of the preloaded
    // shapes, the view bound, layer and error; no progress callback, no
    // transaction, an empty view result.
    TarveloShapes(const TarveloShapes& other);
    TarveloShapes& operator=(const TarveloShapes&) = delete;
    virtual ~TarveloShapes();

    // A new object on the same file and table with error set to code (a
    // TarveloErr value), built even when the calling thread's cancellation is
    // raised.
    std::unique_ptr<TarveloShapes> withError(std::int32_t code) const;

    // Reading.
    void loadTable();
    // Frees every preloaded shape, wherever it lies, and the tree.
    void clearSpatialIndex();
    void setViewBound(const ShapeBox& box);
    TvShapeInterface* firstShape();
    TvShapeInterface* nextShape();
    // Rows whose geometry meets the box (the store's view bound); 0 when the
    // query fails.
    std::int64_t count(const ShapeBox& box);
    std::int64_t count();
    std::set<LayerShapeKey> idsContainedIn(const ShapeBox& box);
    std::set<LayerShapeKey> idsIntersecting(const ShapeBox& box);
    // The row of the key's id (the key's layer is not used); owned by the caller.
    std::unique_ptr<TvShapeInterface> shapeById(const LayerShapeKey& key);
    // The table's bounds; the default work area without a store.
    void bounds(ShapeBox& out);
    TvDBLibStatistics statistics();
    std::string dbPath() const;
    std::string dbName() const;
    std::string tableName() const;

    // Writing. insertShape: the store's insert for the shape's kind; 0 and
    // nothing written for the end marker.
    int insertShape(TvShapeInterface& shape, std::int64_t& id);
    // Row id, or -2 on any failure (logged with a fixed message).
    std::int64_t addPoint(const ShapePoint& point, double dose, const std::string& extra);
    std::int64_t addPolygonLine(const std::vector<ShapePoint>& points, double dose, const std::string& extra);
    // points: a closed ring. The row id of the last polygon of its valid form.
    std::int64_t addPolygon(const std::vector<ShapePoint>& points, double dose, const std::string& extra);
    void updateDose(const LayerShapeKey& key, double dose);
    // False when the row did not change or the save after it failed.
    bool updateDose(const LayerShapeKey& key, double dose, const std::string& extra);
    int beginTransaction();
    // 0 when this object has no transaction open or the commit succeeded; the
    // store's failure code otherwise (the transaction is then rolled back).
    int commit();
    // 0 when this object has no transaction open or the rollback succeeded;
    // the store's failure code otherwise.
    int rollback();
    // 0, or the code of the failed save (36 when cancelled, the SQLite code of
    // a file that could not be opened or written, 5 without a store).
    int save();
    void dropTables();
    void dropTables(const std::string& name);
    int recoverGeometry();
    // The store's bulk loading (TvDBLib::beginBulkLoad, finishBulkLoad); 5
    // without a store.
    int beginBulkLoad();
    int finishBulkLoad();
    // TvDBLib::takeHeldIndexesAside for the writers' stores.
    static std::shared_ptr<HeldIndexesAside> takeHeldIndexesAside(const std::vector<TarveloShapes*>& writers);
    void flushMetrics();
    void setCutParameters(const CutParameters& parameters);
    void setProgressCallback(ProgressCallbackPercents* callback) { progressCallback = callback; }

    // Members, in declaration order.
    ProgressCallbackPercents* progressCallback = nullptr;  // borrowed; receives loadTable's percentages
    TarveloErr error = TvErrSuccess;
    std::string databaseName;
    bool transactionBegunHere = false;
    TableSpatialIndex spatialIndex;
    std::uint8_t layer = TvShapeInterface::kNoLayer;  // set by the layer constructor only
    ShapeBox viewBound;
    std::unique_ptr<TvDBLib> store;  // null when building it failed

private:
    // Builds the store, turning any failure into error 5.
    template <typename... Args>
    void buildStore(const std::string& table, Args&&... args);
    void reportProgress(double percent);
    std::int64_t addOne(TvShapeInterface& shape, const char* failure);
};
