/*
 * Passes reads and writes of one shape table to the store it owns, and can keep copies of the
 * shapes in a quadtree so that views are answered from memory. loadTable fills the tree,
 * setViewBound fixes the view, and firstShape and nextShape then walk it; whether the tree exists
 * decides if the walk uses the query results or the store's own cursor. The tree holds its shapes
 * as raw payload pointers, so they are freed by hand before a tree goes away. Failures to build
 * the store are caught, which is why the methods test it for null and give a neutral value or an
 * error code. Writes go to the store alone and leave the preloaded copies as they were.
 */
#include "db/TarveloShapes.h"

#include <utility>

#include "db/AreaGeometryRepair.h"
#include "db/CuttingThreadContext.h"
#include "db/ShapeImportMetrics.h"
#include "platform/os/Process.h"
#include "shapes/TvCurves.h"
#include "utils/BaselineProfiler.h"
#include "utils/Logger.h"

namespace {

// Both ways through addPolygon record these two phases, so a ring that needs no union still shows
// up under the union phase.
constexpr const char* kUnionPhase = "import.shape.polygon.union_sql";
constexpr const char* kInsertPhase = "import.shape.polygon.insert_direct";

// Whole milliseconds, cut off rather than rounded: 1,999,999 ns gives 1.
std::int64_t millisecondsSince(std::int64_t startNs) { return (tv::os::monotonicNanoseconds() - startNs) / 1'000'000; }

// A box as the quadtree takes it: lower corner, width and height. Computed in
// doubles, so extreme coordinates cannot overflow.
QuadTreeItem treeBox(std::int64_t minX, std::int64_t minY, std::int64_t maxX, std::int64_t maxY,
                     void* payload = nullptr) {
    // The corners are converted before they are subtracted. The box 10, 20, 110, 70 becomes corner
    // 10, 20 with width 100 and height 50.
    const double x = static_cast<double>(minX);
    const double y = static_cast<double>(minY);
    return {x, y, static_cast<double>(maxX) - x, static_cast<double>(maxY) - y, payload};
}

// The payload stays null: this form serves as a tree's root area or as a query box, not as an item
// to store.
QuadTreeItem treeBox(const ShapeBox& box) { return treeBox(box.minX, box.minY, box.maxX, box.maxY); }

// Every item of the tree, wherever it lies: a node's own items, then those of
// children 0 to 3 (the order of a query that meets them all).
template <typename Visit>
void forEachItem(const QuadTree& node, const Visit& visit) {
    // Walks the nodes themselves instead of querying with a box, since a box query could miss
    // items that lie outside it, and those payloads would then be neither freed nor copied.
    for (const QuadTreeItem& item : node.items()) visit(item);
    for (int i = 0; i < 4; ++i) {
        if (const QuadTree* child = node.child(i)) forEachItem(*child, visit);
    }
}

// The items keep their pointers, now dangling, so the tree must be cleared or destroyed straight
// afterwards without anyone reading a payload.
void freePayloads(const QuadTree& tree) {
    forEachItem(tree, [](const QuadTreeItem& item) { delete static_cast<TvShapeInterface*>(item.payload); });
}

// Inserts a copy of the shape owned by the tree; false for a kind that cannot
// be copied.
bool insertCopy(QuadTree& tree, const TvShapeInterface& shape) {
    // The unique_ptr owns the copy until the insert has returned; if the insert throws, the copy
    // is freed here. Releasing it earlier would leak it in that case.
    std::unique_ptr<TvShapeInterface> copy = cloneShape(shape);
    if (copy == nullptr) return false;
    std::int64_t minX = 0;
    std::int64_t minY = 0;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;
    shape.boundingBox(minX, minY, maxX, maxY);
    tree.insert(treeBox(minX, minY, maxX, maxY, copy.get()));
    copy.release();  // the tree's item holds it now
    return true;
}

// A walk ends with this object and not with a null pointer, so callers compare type() with
// Invalid. It is not a payload of the tree and must not be deleted.
TvShapeInterface* endMarker() { return TvInvalid::instance(); }

// The store insert of one kind. An object whose type id names a kind it does
// not derive from is refused, never sent to the wrong insert.
template <typename Interface, typename Insert>
int insertAs(TvShapeInterface& shape, const Insert& insert) {
    // The cast yields null when the object does not implement the interface that its type id
    // promises, and the result is then TvErrInsert without a call to the store.
    auto* typed = dynamic_cast<Interface*>(&shape);
    return typed != nullptr ? insert(*typed) : TvErrInsert;
}

}  // namespace

// The extra arguments choose the TvDBLib constructor: none, the blob flag or an options object.
// databaseName must already be set, which the constructors' initializer lists see to.
template <typename... Args>
void TarveloShapes::buildStore(const std::string& table, Args&&... args) {
    try {
        store = std::make_unique<TvDBLib>(databaseName, table, std::forward<Args>(args)...);
    } catch (...) {
        // Refused names, a file that cannot be loaded, a cancelled wait for
        // the copy registry: the object exists and says so.
        store.reset();
        // This replaces whatever was thrown, so the caller learns that the store is missing but
        // not why.
        error = TvErrStoreFailed;
    }
}

TarveloShapes::TarveloShapes(const std::string& database, const std::string& tableName,
                             const std::string& databasePath)
    : databaseName(database) {
    buildStore(tableName, TvDBLibOptions{databasePath});
}

TarveloShapes::TarveloShapes(const std::string& database, const std::string& tableName)
    : databaseName(database) {
    buildStore(tableName);
}

TarveloShapes::TarveloShapes(const std::string& database, const std::string& tableName, std::uint8_t shapeLayer)
    : databaseName(database), layer(shapeLayer) {
    // The store is not told the layer; it only marks the keys that idsContainedIn and
    // idsIntersecting return.
    buildStore(tableName);
}

TarveloShapes::TarveloShapes(const std::string& database, const std::string& tableName, bool blobGeometry)
    : databaseName(database) {
    buildStore(tableName, blobGeometry);
}

TarveloShapes::TarveloShapes(const std::string& database, const std::string& tableName,
                             const std::string& databasePath, bool blobGeometry)
    : databaseName(database) {
    buildStore(tableName, TvDBLibOptions{databasePath, blobGeometry});
}

TarveloShapes::TarveloShapes(const std::string& database, const std::string& tableName,
                             const TvDBLibOptions& options)
    : databaseName(database) {
    buildStore(tableName, options);
}

TarveloShapes::TarveloShapes(const TarveloShapes& other)
    : error(other.error), databaseName(other.databaseName), layer(other.layer), viewBound(other.viewBound) {
    // A source without a store gives a copy without one, which carries the source's error and has
    // no tree.
    if (other.store == nullptr) return;
    // Declared outside the try block so that the handler can still reach the shapes already copied
    // if a later step throws; the tree's own destruction would not free them.
    std::unique_ptr<QuadTree> root;
    try {
        // Only the path is handed over. Other options the source was built with, such as the blob
        // flag, are not carried into the new store.
        store = std::make_unique<TvDBLib>(other.store->databaseName, other.store->tableName,
                                          TvDBLibOptions{other.store->databasePath});
        store->setViewBound(viewBound);
        if (other.spatialIndex.root != nullptr) {
            ShapeRect bounds;
            store->bounds(bounds);
            root = std::make_unique<QuadTree>(0, treeBox(bounds));
            // Every shape of the other tree, also those outside the table's
            // present bounds: a copy holds what the original holds.
            forEachItem(*other.spatialIndex.root, [&root](const QuadTreeItem& item) {
                std::unique_ptr<TvShapeInterface> copy =
                    cloneShape(*static_cast<const TvShapeInterface*>(item.payload));
                // A kind that cannot be cloned is left out, as in insertCopy, and the copying goes
                // on with the next item.
                if (copy == nullptr) return;
                QuadTreeItem own = item;
                // The box is taken over but the payload must be replaced, otherwise both trees
                // would own the same shape and free it twice.
                own.payload = copy.get();
                root->insert(own);
                copy.release();
            });
            // Until this move the local root owns the tree; afterwards it is null. The results are
            // not filled, so the copy's firstShape gives the end marker until setViewBound is
            // called on it.
            spatialIndex.root = std::move(root);
        }
    } catch (...) {
        if (root != nullptr) freePayloads(*root);
        store.reset();
        error = TvErrStoreFailed;
    }
}

TarveloShapes::~TarveloShapes() {
    // The tree's items are plain pointers, so without this call the preloaded shapes would leak.
    clearSpatialIndex();
    store.reset();
}

std::unique_ptr<TarveloShapes> TarveloShapes::withError(std::int32_t code) const {
    // With no flag installed, a cancellation raised on this thread cannot
    // stop the construction of the object that reports it.
    struct FlagSwap {
        // The flag is taken off as the struct is built and put back by its destructor, so it
        // returns on every way out, also when the construction below throws.
        SharedCancelFlag previous = setThreadCancelFlag(nullptr);
        ~FlagSwap() { restoreThreadCancelFlag(std::move(previous)); }
    } swap;
    // The source's own table, which its store made or found: the report of a
    // cancel must not wait for the connection, which the drop of the
    // cancelled cut's tables holds meanwhile.
    TvDBLibOptions options{dbPath()};
    // Without a store the table name is empty as well, and the new object is built without this
    // promise.
    options.tableKnown = store != nullptr;
    auto result = std::make_unique<TarveloShapes>(dbName(), tableName(), options);
    // Overwrites the error set by the construction, even a 5: withError(36) reports TvErrCancelled
    // whether or not the new store could be built. Whoever uses the result must test store itself.
    result->error = static_cast<TarveloErr>(code);
    return result;
}

void TarveloShapes::reportProgress(double percent) {
    if (progressCallback != nullptr) progressCallback->percent(percent);
}

void TarveloShapes::clearSpatialIndex() {
    if (spatialIndex.root != nullptr) {
        // The payloads go first, because once the items are cleared nothing leads to them any
        // more.
        freePayloads(*spatialIndex.root);
        spatialIndex.root->clear();
        spatialIndex.root.reset();
    }
    // The results point to the same shapes that were just freed. loadTable builds a new tree
    // without refilling them, so leftovers would be handed out by firstShape.
    spatialIndex.results.clear();
    spatialIndex.cursor = 0;
}

void TarveloShapes::loadTable() {
    const bool profiling = BaselineProfiler::enabled();
    const std::int64_t startNs = tv::os::monotonicNanoseconds();
    clearSpatialIndex();
    // Without eager loading the tree stays null, and this is what sends firstShape and nextShape
    // to the store. The caller still sees 100 percent.
    if (!eagerTableLoadEnabled()) {
        reportProgress(100.0);
        BaselineRecord record;
        record.scope = databaseName;
        record.item = tableName();
        record.count = 0;
        BaselineProfiler::recordIf(profiling, "open.load.table.incremental", millisecondsSince(startNs), record);
        return;
    }

    ShapeBox tableBounds;
    bounds(tableBounds);
    // The tree is made even for an empty table or a missing store; views then come from it and are
    // empty. After any eager load setViewBound must be called before shapes are handed out, as the
    // results start empty.
    spatialIndex.root = std::make_unique<QuadTree>(0, treeBox(tableBounds));
    reportProgress(0.0);
    std::uint64_t loaded = 0;
    std::int64_t rows = 0;
    if (store != nullptr && store->countRows(rows) == TvErrSuccess && rows > 0) {
        // The walk must start at the smallest id even when a view iteration
        // was broken off on this store.
        store->setViewBound(store->viewBound);
        // The store hands out shapes that belong to its page, so each one is cloned before the
        // walk moves on.
        for (TvShapeInterface* shape = store->firstShape(); shape->type() != static_cast<int>(ShapeType::Invalid);
             shape = store->nextShape()) {
            // Shapes that cannot be copied are not counted either, so the progress may end below
            // 100 here; the report after the loop completes it.
            if (!insertCopy(*spatialIndex.root, *shape)) continue;
            ++loaded;
            // Computed in doubles, so small steps survive: the first of 200 rows reports 0.5.
            reportProgress(static_cast<double>(loaded) * 100.0 / static_cast<double>(rows));
        }
    }
    reportProgress(100.0);
    BaselineRecord record;
    record.scope = databaseName;
    record.item = tableName();
    record.count = loaded;
    BaselineProfiler::recordIf(profiling, "open.load.table", millisecondsSince(startNs), record);
}

void TarveloShapes::setViewBound(const ShapeBox& box) {
    const bool profiling = BaselineProfiler::enabled();
    const std::int64_t startNs = profiling ? tv::os::monotonicNanoseconds() : 0;
    // Kept here as well as in the store, so that it outlives a missing store and can be given to a
    // copy of this object.
    viewBound = box;
    if (store != nullptr) store->setViewBound(box);
    spatialIndex.cursor = 0;
    if (spatialIndex.root != nullptr) {
        // The results borrow the tree's payloads and stay valid only as long as the tree does.
        spatialIndex.results = spatialIndex.root->query(treeBox(box));
    } else {
        spatialIndex.results.clear();
    }
    if (profiling) {
        BaselineRecord record;
        record.scope = databaseName;
        record.item = tableName();
        // Stays 0 when nothing is preloaded, because the store's shapes are fetched during the
        // walk and not here.
        record.count = spatialIndex.results.size();
        BaselineProfiler::record("render.view_bound.layer", millisecondsSince(startNs), record);
    }
}

TvShapeInterface* TarveloShapes::firstShape() {
    if (spatialIndex.root == nullptr) return store != nullptr ? store->firstShapeInView() : endMarker();
    spatialIndex.cursor = 0;
    if (spatialIndex.results.empty()) return endMarker();
    // The payload was stored as a TvShapeInterface pointer and must be cast back to exactly that
    // type.
    return static_cast<TvShapeInterface*>(spatialIndex.results.front().payload);
}

TvShapeInterface* TarveloShapes::nextShape() {
    if (spatialIndex.root == nullptr) return store != nullptr ? store->nextShapeInView() : endMarker();
    // Past the end it stays at the end.
    if (spatialIndex.cursor + 1 >= spatialIndex.results.size()) {
        spatialIndex.cursor = spatialIndex.results.size();
        return endMarker();
    }
    ++spatialIndex.cursor;
    return static_cast<TvShapeInterface*>(spatialIndex.results[spatialIndex.cursor].payload);
}

std::int64_t TarveloShapes::count(const ShapeBox& box) { return store != nullptr ? store->countIntersecting(box) : 0; }

// Uses the store's bound, which setViewBound keeps equal to this object's.
std::int64_t TarveloShapes::count() { return store != nullptr ? store->countIntersecting(store->viewBound) : 0; }

std::set<LayerShapeKey> TarveloShapes::idsContainedIn(const ShapeBox& box) {
    std::set<LayerShapeKey> keys;
    if (store == nullptr) return keys;
    // The layer is narrowed to a signed byte, so layer 200 appears as -56 in the keys and sorts
    // before layer 0.
    for (const std::int64_t id : store->idsContainedIn(box)) keys.insert({static_cast<std::int8_t>(layer), id});
    return keys;
}

std::set<LayerShapeKey> TarveloShapes::idsIntersecting(const ShapeBox& box) {
    std::set<LayerShapeKey> keys;
    if (store == nullptr) return keys;
    for (const std::int64_t id : store->idsIntersecting(box)) keys.insert({static_cast<std::int8_t>(layer), id});
    return keys;
}

std::unique_ptr<TvShapeInterface> TarveloShapes::shapeById(const LayerShapeKey& key) {
    return store != nullptr ? store->shapeById(key.id) : nullptr;
}

void TarveloShapes::bounds(ShapeBox& out) {
    if (store != nullptr) {
        store->bounds(out);
        return;
    }
    // Default parameters, not those given to setCutParameters, which are kept in the store alone.
    // The maxima are start plus width and start plus height.
    const CutParameters defaults;
    out = {defaults.MainFieldStartX, defaults.MainFieldStartY, defaults.MainFieldStartX + defaults.MainFieldWidth,
           defaults.MainFieldStartY + defaults.MainFieldHeight};
}

TvDBLibStatistics TarveloShapes::statistics() {
    if (store != nullptr) return store->statistics();
    // Without a store only the database name is filled in.
    TvDBLibStatistics empty;
    empty.databaseName = databaseName;
    return empty;
}

std::string TarveloShapes::dbPath() const { return store != nullptr ? store->databasePath : std::string(); }

std::string TarveloShapes::dbName() const { return store != nullptr ? store->databaseName : databaseName; }

// This object keeps no table name of its own, so it is empty when the store could not be built.
std::string TarveloShapes::tableName() const { return store != nullptr ? store->tableName : std::string(); }

int TarveloShapes::insertShape(TvShapeInterface& shape, std::int64_t& id) {
    // Tested before the store, so a type outside the range counts as success even without one. The
    // id then keeps the value the caller gave it.
    if (shape.type() < 0 || shape.type() > static_cast<int>(ShapeType::Sector)) return TvErrSuccess;
    if (store == nullptr) return TvErrStoreFailed;
    TvDBLib& db = *store;
    switch (static_cast<ShapeType>(shape.type())) {
    case ShapeType::Point:
        return insertAs<TvPointInterface>(shape, [&](auto& s) { return db.insertPoint(s, id); });
    case ShapeType::PolygonLine:
        return insertAs<TvPolygonLineInterface>(shape, [&](auto& s) { return db.insertPolygonLine(s, id); });
    case ShapeType::Polygon:
        return insertAs<TvPolygonInterface>(shape, [&](auto& s) { return db.insertPolygonShape(s, id); });
    case ShapeType::Circle:
        return insertAs<TvCircleInterface>(shape, [&](auto& s) { return db.insertCircle(s, id); });
    case ShapeType::Ellipse:
        return insertAs<TvEllipseInterface>(shape, [&](auto& s) { return db.insertEllipse(s, id); });
    case ShapeType::Ring:
        return insertAs<TvRingInterface>(shape, [&](auto& s) { return db.insertRing(s, id); });
    case ShapeType::RingArc:
        return insertAs<TvRingArcInterface>(shape, [&](auto& s) { return db.insertRingArc(s, id); });
    case ShapeType::Sector:
        return insertAs<TvSectorInterface>(shape, [&](auto& s) { return db.insertSector(s, id); });
    // Listed so that the switch names the marker too; the range test above has already let it go.
    case ShapeType::Invalid: break;
    }
    return TvErrInsert;
}

std::int64_t TarveloShapes::addOne(TvShapeInterface& shape, const char* failure) {
    try {
        std::int64_t id = 0;
        // Any code other than success falls through to the log line, so callers of addOne see one
        // result for refusals, failed inserts and exceptions alike.
        if (insertShape(shape, id) == TvErrSuccess) return id;
    } catch (...) {
        // Reported below like any other failure: writers count on -2.
    }
    Logger::instance().log(LogLevel::ERROR, failure);
    return -2;
}

std::int64_t TarveloShapes::addPoint(const ShapePoint& point, double dose, const std::string& extra) {
    TvPoint shape(point, dose);
    shape.setExtra(extra);
    return addOne(shape, "[TarveloShapes:410] addPoint failed");
}

std::int64_t TarveloShapes::addPolygonLine(const std::vector<ShapePoint>& points, double dose,
                                           const std::string& extra) {
    // Refused before a shape is built, with the same message and result as a failed insert.
    if (points.size() < 2) {
        Logger::instance().log(LogLevel::ERROR, "[TarveloShapes:485] addPolygonLine failed");
        return -2;
    }
    TvPolygonLine shape(points, dose);
    shape.setExtra(extra);
    return addOne(shape, "[TarveloShapes:485] addPolygonLine failed");
}

std::int64_t TarveloShapes::addPolygon(const std::vector<ShapePoint>& points, double dose, const std::string& extra) {
    const bool profiling = BaselineProfiler::enabled();
    // The names label the records only.
    const std::string database = profiling ? dbName() : std::string();
    const std::string table = profiling ? tableName() : std::string();
    // Tells the end of the method whether a start was recorded, so that a failure record is
    // written only for an add that has one.
    bool started = false;
    std::int64_t startNs = 0;
    try {
        // The size test comes first because back and front are undefined on an empty list. A
        // square must be given as A, B, C, D, A; given as A, B, C, D it is refused.
        const bool closedRing = points.size() >= 3 && points.back() == points.front();
        if (closedRing && store != nullptr) {
            started = true;
            startNs = tv::os::monotonicNanoseconds();
            notePolygonAddStart(profiling, database, table, points.size());

            // A ring proven simple is its own valid form, one polygon that
            // needs no union; it goes in as points, never as text.
            if (isSimpleRing(points)) {
                std::int64_t id = -2;
                const std::int64_t insertStartNs = tv::os::monotonicNanoseconds();
                // If this insert fails, the ring is not tried again through the union; control
                // drops to the failure report at the end.
                if (store->insertSimpleRing(points, dose, extra, id) == TvErrSuccess) {
                    const std::int64_t insertMs = millisecondsSince(insertStartNs);
                    // The union is recorded with a time of 0, which keeps the phases the same for
                    // both kinds of ring.
                    notePolygonPhase(profiling, kUnionPhase, database, table, points.size(), 1, 0, 0,
                                     "union_elapsed_ms");
                    notePolygonPhase(profiling, kInsertPhase, database, table, 0, 1, 1, insertMs, "insert_elapsed_ms");
                    notePolygonAddComplete(profiling, database, table, 1, 1, 0, insertMs, millisecondsSince(startNs));
                    return id;
                }
            } else {
                std::vector<std::string> polygons;
                // One ring may come back as several polygons, for example when it crosses itself
                // like a figure eight. They are inserted as separate rows with the same dose and
                // extra text.
                store->UnionPolygonsBySql(points, polygons);  // an empty list is the failure that counts
                // Counted from startNs, so it includes the test for a simple ring.
                const std::int64_t unionMs = millisecondsSince(startNs);
                notePolygonPhase(profiling, kUnionPhase, database, table, points.size(), polygons.size(), 0, unionMs,
                                 "union_elapsed_ms");

                std::int64_t id = -2;
                std::uint64_t inserted = 0;
                std::int64_t insertMs = 0;
                bool failed = polygons.empty();
                for (const std::string& polygon : polygons) {
                    const std::int64_t insertStartNs = tv::os::monotonicNanoseconds();
                    // Each success overwrites id, so the row of the last polygon is the one
                    // returned.
                    const int code = store->insertPolygon(polygon, dose, extra, id);
                    insertMs += millisecondsSince(insertStartNs);
                    // Stops at the first failure and returns -2, although rows for earlier
                    // polygons may have been written. This method does not remove them; a caller
                    // that needs all or nothing begins a transaction first and rolls it back.
                    if (code != TvErrSuccess) {
                        failed = true;
                        break;
                    }
                    ++inserted;
                }
                if (!failed) {
                    notePolygonPhase(profiling, kInsertPhase, database, table, 0, polygons.size(), inserted, insertMs,
                                     "insert_elapsed_ms");
                    notePolygonAddComplete(profiling, database, table, polygons.size(), inserted, unionMs, insertMs,
                                           millisecondsSince(startNs));
                    return id;
                }
            }
        }
    } catch (...) {
        // Reported below like any other failure.
    }
    if (started) notePolygonAddFailed(profiling, database, table, millisecondsSince(startNs));
    Logger::instance().log(LogLevel::ERROR, "[TarveloShapes:587] addPolygon failed");
    return -2;
}

void TarveloShapes::updateDose(const LayerShapeKey& key, double dose) {
    // The preloaded copy of the shape keeps its old dose until loadTable runs again.
    if (store != nullptr) store->updateDose(key.id, dose);
}

bool TarveloShapes::updateDose(const LayerShapeKey& key, double dose, const std::string& extra) {
    return store != nullptr && store->updateDoseAndExtra(key.id, dose, extra);
}

int TarveloShapes::beginTransaction() {
    if (store == nullptr) return TvErrBeginTransaction;
    const int code = store->beginTransaction();
    // Set only on success, so a transaction that another object holds is not ended from here.
    if (code == TvErrSuccess) transactionBegunHere = true;
    return code;
}

int TarveloShapes::commit() {
    if (!transactionBegunHere) return TvErrSuccess;
    // Cleared before the store is asked, whatever the outcome. A failed commit has already rolled
    // back, so a rollback call after it returns 0 and does not reach the store.
    transactionBegunHere = false;
    return store != nullptr ? store->commit() : TvErrSuccess;
}

int TarveloShapes::rollback() {
    if (!transactionBegunHere) return TvErrSuccess;
    // A second rollback, or a commit after this one, is then a harmless 0.
    transactionBegunHere = false;
    return store != nullptr ? store->rollback() : TvErrSuccess;
}

int TarveloShapes::save() { return store != nullptr ? store->trySave() : TvErrStoreFailed; }

int TarveloShapes::beginBulkLoad() { return store != nullptr ? store->beginBulkLoad() : TvErrStoreFailed; }

int TarveloShapes::finishBulkLoad() { return store != nullptr ? store->finishBulkLoad() : TvErrStoreFailed; }

std::shared_ptr<HeldIndexesAside> TarveloShapes::takeHeldIndexesAside(const std::vector<TarveloShapes*>& writers) {
    std::vector<TvDBLib*> stores;
    for (TarveloShapes* writer : writers) {
        // Null writers and writers without a store are passed over. The list only borrows the
        // stores, which stay owned by their writers.
        if (writer != nullptr && writer->store != nullptr) stores.push_back(writer->store.get());
    }
    return TvDBLib::takeHeldIndexesAside(stores);
}

void TarveloShapes::dropTables() {
    if (store != nullptr) store->dropLayerTables();
}

void TarveloShapes::dropTables(const std::string& name) {
    if (store != nullptr) store->dropTablesNamed(name);
}

int TarveloShapes::recoverGeometry() { return store != nullptr ? store->recoverGeometry() : TvErrStoreFailed; }

void TarveloShapes::flushMetrics() {
    if (store != nullptr) store->flushInsertMetrics();
}

void TarveloShapes::setCutParameters(const CutParameters& parameters) {
    // The store gets its own copy of the values, so later changes to the caller's object need
    // another call. Without a store they are dropped.
    if (store != nullptr) store->cutParameters = parameters;
}
