// The flattening walk: from the root of each publish group, every occurrence
// of every reachable cell. Polygon points are transformed on the worker pool;
// rows are written here, on one thread, in post-order (a cell's reference
// subtrees first, then its own polygons), so row ids follow the walk.

#include <chrono>
#include <cmath>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "GDS/GDSReader.h"
#include "GDS/GdsHierarchy.h"
#include "GDS/GdsLibraryHelpers.h"
#include "GDS/SourceOccurrences.h"
#include "db/TarveloShapes.h"
#include "platform/os/Process.h"
#include "utils/BaselineProfiler.h"
#include "utils/DataPaths.h"
#include "utils/Logger.h"

using tv::gdsii::Cell;
using tv::gdsii::Polygon;
using tv::gdsii::Reference;
using tv::gdsii::Vec2;

namespace {

// The walk's share of the progress bar. traverseGroups divides it evenly among the publish groups,
// so four groups get a quarter of it each, however much each one holds.
constexpr double kTraversalPercent = GDSReader::kWalkEndPercent;
// A wait record is due after two seconds or after kRecordEveryItems finished items, whichever
// comes first, so neither slow nor fast cells flood the profile.
constexpr std::int64_t kRecordIntervalNs = 2'000'000'000;
constexpr std::uint64_t kRecordEveryItems = 1000;
// Below this many points a cell's polygons are transformed on the walking
// thread; above it they go to the pool in batches of about this many points.
constexpr std::size_t kPooledPointCount = 4096;
constexpr std::size_t kBatchPointCount = 4096;

std::int64_t nowNs() { return tv::os::monotonicNanoseconds(); }
// Whole milliseconds, rounded down: 1,999,999 ns gives 1.
std::int64_t msSince(std::int64_t startNs) { return (nowNs() - startNs) / 1'000'000; }

// The counts are unsigned, so a plain subtraction would wrap once done passes total. With total 5
// and done 7 this gives 0.
std::uint64_t pendingOf(std::uint64_t total, std::uint64_t done) { return total > done ? total - done : 0; }

// The fields of the per-cell start and wait records.
struct CellCounts {
    // Borrowed from the cell, not owned. The cell has to outlive the counts, which holds because
    // they live only inside one traverseCell call.
    const std::string* name;
    std::uint64_t polygons;
    std::uint64_t references;
    // Reference occurrences rather than references: an array counts once for each of its
    // placements.
    std::uint64_t expanded;
    std::uint64_t total;
    // Goes up by one for a finished child occurrence, for a reference without a cell, and for a
    // polygon that passed through the write step.
    std::uint64_t done;
};

// Mixes two scopes: the visited and processed counts are running totals of the whole reader, while
// the task counts belong to this one occurrence. The caller chooses count, which is 0 at the start
// and the finished items in wait records.
BaselineRecord cellRecord(const GDSReader& reader, const CellCounts& c, std::uint64_t count) {
    BaselineRecord record;
    record.scope = "gds";
    record.item = *c.name;
    record.count = count;
    record.fields.emplace_back("cell_name", quoteLogValue(*c.name));
    record.addField("visited_cell_count", static_cast<std::uint64_t>(reader.visitedCellCount.load()));
    record.addField("processed_shape_count", static_cast<std::uint64_t>(reader.shapeSeenCount.load()));
    record.addField("polygon_task_count", c.polygons);
    record.addField("raw_reference_count", c.references);
    record.addField("reference_task_count", c.expanded);
    record.addField("expanded_reference_occurrence_count", c.expanded);
    record.addField("total_task_count", c.total);
    record.addField("completed_task_count", c.done);
    record.addField("pending_task_count", pendingOf(c.total, c.done));
    record.fields.emplace_back("table_write_mode", "serialized");
    record.fields.emplace_back("polygon_task_mode", "transform_parallel_write_serial");
    record.fields.emplace_back("reference_task_mode", "inline_recursive");
    return record;
}

// The polygon occurrences below a cell, its own included, as the walk meets
// them (a cell already on the path adds nothing); saturating. The walk's row
// list is sized by it once instead of growing by copies of itself.
std::uint64_t polygonOccurrences(const Cell* cell, std::map<const Cell*, std::uint64_t>& known,
                                 std::set<const Cell*>& path) {
    // The path is tested before the memo, so a reference back to a cell still being counted ends
    // the recursion with 0 instead of looping.
    if (cell == nullptr || path.count(cell) != 0) return 0;
    // The memo lets each cell's reference list be scanned once however many parents place it, so
    // the cost does not grow with the number of occurrences.
    if (const auto found = known.find(cell); found != known.end()) return found->second;
    path.insert(cell);
    std::uint64_t total = cell->polygon_array.size();
    for (const auto& reference : cell->reference_array) {
        if (reference == nullptr || reference->type != tv::gdsii::ReferenceType::Cell || reference->cell == nullptr)
            continue;
        // A cell with 3 polygons of its own and a reference of 200 occurrences to a child holding
        // 4 comes to 3 + 200 * 4 = 803. The sum saturates because a wrapped one could come out
        // small and pass the budget test before the reserve.
        total = saturatingAdd(total, saturatingProduct(referenceOccurrenceCount(reference.get()),
                                                       polygonOccurrences(reference->cell, known, path)));
    }
    // The path holds only the current chain of parents. If the cell stayed in it, a second sibling
    // placing the same cell would get 0 from the path test.
    path.erase(cell);
    known.emplace(cell, total);
    return total;
}

// The units of the walk's progress below a cell: one per polygon occurrence
// it writes and one per reference it finds no cell for, as the walk meets
// them (a cell already on the path adds nothing); saturating. Counting the
// cell's own items instead would give a placement of a million shapes the
// weight of one polygon: the bar would stand still for most of the walk.
std::uint64_t walkUnits(const Cell* cell, std::map<const Cell*, std::uint64_t>& known, std::set<const Cell*>& path) {
    // The recursion of polygonOccurrences with one more kind of unit. What it counts has to match
    // the places where traverseCell calls reportWalkUnit, or the bar would run ahead or fall
    // short.
    if (cell == nullptr || path.count(cell) != 0) return 0;
    if (const auto found = known.find(cell); found != known.end()) return found->second;
    path.insert(cell);
    std::uint64_t total = cell->polygon_array.size();
    for (const auto& reference : cell->reference_array) {
        if (reference == nullptr || reference->type != tv::gdsii::ReferenceType::Cell || reference->cell == nullptr) {
            // One unit however many placements the reference asks for, because the walk reports it
            // once and moves on. With 3 polygons, one such reference and 10 placements of a
            // 4-polygon child, the total is 3 + 1 + 40 = 44.
            total = saturatingAdd(total, 1);
            continue;
        }
        total = saturatingAdd(total, saturatingProduct(referenceOccurrenceCount(reference.get()),
                                                       walkUnits(reference->cell, known, path)));
    }
    path.erase(cell);
    known.emplace(cell, total);
    return total;
}

}  // namespace

// The order is fixed: mirror across the x axis, scale, rotate by radians, then move. For (2, 1)
// with reflection, magnification 3, a quarter turn and origin (10, 0), the steps give (2, -1), (6,
// -3), (3, 6) and (13, 6). traverseCell's composition of parent and child relies on this order.
Vec2 GdsOccurrenceTransform::apply(const Vec2& point) const {
    double x = point.x;
    double y = xReflection ? -point.y : point.y;
    x *= magnification;
    y *= magnification;
    if (rotation != 0.0) {
        const double c = std::cos(rotation);
        const double s = std::sin(rotation);
        // Kept apart from x because the next line still needs the unrotated x.
        const double rx = x * c - y * s;
        y = x * s + y * c;
        x = rx;
    }
    return {x + origin.x, y + origin.y};
}

// Finds the id by two routes, the polygon object and its source key, and accepts it only when both
// agree. 0 means no usable id, also for a null polygon or when there is no index.
std::uint64_t GDSReader::lookupDisplayId(const std::string& sourceCellName, std::uint64_t ordinal,
                                         const Polygon* polygon) const {
    // The local copy of the shared pointer keeps the index alive for both lookups.
    const std::shared_ptr<const DisplayIdentityIndex> index = displayIdentityIndex;
    if (index == nullptr || polygon == nullptr) return 0;
    // Looks up the pointer itself, so the caller has to pass the library's polygon and not a copy
    // of it.
    const std::uint64_t byObject = index->idOf(polygon);
    GdsShapeSourceKey key;
    key.sourceCellName = sourceCellName;
    key.sourceShapeOrdinal = ordinal;
    key.layer = static_cast<std::int32_t>(tv::gdsii::tagLayer(polygon->tag));
    key.datatype = static_cast<std::int32_t>(tv::gdsii::tagDatatype(polygon->tag));
    const std::uint64_t byKey = index->idOf(key);
    // Ids 7 and 7 give 7; ids 7 and 9, or a miss on either side, give 0.
    return byObject != 0 && byObject == byKey ? byObject : 0;
}

// Runs on a pool thread or on the walking thread. It changes only the task it is given and moves
// the contents out, so a task can be run once.
GDSReader::GdsPolygonSaveRequest GDSReader::runPolygonTask(GdsPolygonTask& task) {
    GdsPolygonSaveRequest request;
    // After a cancel the request goes back with a null polygon, which the write step takes as
    // nothing to save while still counting the item.
    if (task.reader->isCancelled()) return request;
    const std::int64_t start = nowNs();
    auto& points = task.polygon->point_array;
    // Overwrites the points in place. The task owns a copy, so the library's polygon keeps its
    // local coordinates for the next occurrence.
    for (std::size_t i = 0; i < points.size(); ++i) points.set(i, task.transform.apply(points[i]));
    request.transformElapsedMs = msSince(start);
    // Reads the tags through task.polygon, so it has to come before the polygon is moved into the
    // request.
    request.layerKey = {task.tableBase, static_cast<std::int32_t>(tv::gdsii::tagLayer(task.polygon->tag)),
                        static_cast<std::int32_t>(tv::gdsii::tagDatatype(task.polygon->tag))};
    request.polygon = std::move(task.polygon);
    request.topCellName = std::move(task.topCellName);
    request.sourceCellName = std::move(task.sourceCellName);
    request.instancePath = std::move(task.instancePath);
    request.sourceShapeOrdinal = task.sourceShapeOrdinal;
    request.displayId = task.displayId;
    return request;
}

// Takes the groups one after another: find the root cell, check the occurrence count against the
// budget, reserve the row list, set up the progress range, then walk. The summary records at the
// end are also written when the loop stops early.
void GDSReader::traverseGroups() {
    if (publishGroups.empty()) buildPublishGroups();
    if (publishGroups.empty()) return;

    const bool profiling = BaselineProfiler::enabled();
    const std::int64_t start = nowNs();
    const GdsOccurrenceTransform identity;
    std::map<std::string, const Cell*> byName;
    for (const auto& cell : library.cell_array) {
        // The map points into the library and owns nothing. If two cells share a name, the later
        // one in the array is used.
        if (cell != nullptr && !cell->name.empty()) byName[cell->name] = cell.get();
    }
    const std::size_t n = publishGroups.size();
    const double share = kTraversalPercent / static_cast<double>(n);
    const std::string stem = pathStem(sourcePath);

    const auto dispatchRecord = [&](std::uint64_t done) {
        BaselineRecord record;
        record.scope = "gds";
        record.item = stem;
        record.count = done;
        record.fields.emplace_back("cell_dispatch_mode", "sequential");
        record.addField("cell_count", static_cast<std::uint64_t>(n));
        record.addField("completed_cell_count", done);
        record.addField("pending_cell_count", pendingOf(n, done));
        BaselineProfiler::recordIf(profiling, "import.gds.traverse.dispatch", done == 0 ? 0 : msSince(start), record);
    };

    reportProgress(0.0);
    dispatchRecord(0);
    logStage("import.gds.traverse.dispatch", 0.0,
             {{"top_cell_count", std::to_string(n)}, {"completed_cell_count", "0"}, {"pending_cell_count", std::to_string(n)}});
    for (std::size_t i = 0; i < n; ++i) {
        if (isCancelled()) break;
        GdsPublishGroup& group = publishGroups[i];
        beginPublishGroup(group);
        {
            std::lock_guard<std::mutex> lock(traversalMutex);
            // Emptied for each group, so a cell reached from two groups adds to visitedCellCount
            // in both.
            activeVisitedCells->clear();
        }
        const auto root = byName.find(group.topCellName);
        if (root == byName.end()) continue;
        // One row and one source record per occurrence: a few hundred bytes
        // of AREFs can ask for more than memory holds, so count first.
        std::uint64_t occurrences = 0;
        // A false result ends the loop over all groups, not just this one.
        if (!countSourceOccurrences(library, {group.topCellName}, [this] { return isCancelled(); }, occurrences)) break;
        // An oversized group is skipped before any of its rows exist, and the loop goes on with
        // the next group.
        if (occurrences > occurrenceBudget()) {
            const std::string message = occurrenceOverflowMessage(occurrences, occurrenceBudget());
            // The exchange lets only the first failure set lastError; later oversized groups are
            // logged but do not replace it.
            if (!failed.exchange(true)) lastError = message;
            TV_LOG(LogLevel::ERROR, message);
            continue;
        }
        {
            std::map<const Cell*, std::uint64_t> known;
            std::set<const Cell*> path;
            // Counted before the lock is taken, so the mutex is held only for the reserve.
            const std::uint64_t rows = polygonOccurrences(root->second, known, path);
            std::lock_guard<std::mutex> lock(shapeSourceRowsMutex);
            if (rows <= occurrenceBudget()) shapeSourceRows.reserve(shapeSourceRows.size() + rows);
        }
        {
            std::map<const Cell*, std::uint64_t> known;
            std::set<const Cell*> path;
            walkUnitsTotal = walkUnits(root->second, known, path);
            walkUnitsDone = 0;
            // Derived from the group's index and not from the last reported value, so a skipped
            // group does not shift the ranges of those after it.
            walkProgressBase = static_cast<double>(i) * share;
            walkProgressSpan = share;
        }
        // The walk starts with the identity transform, the top cell's name as the instance path
        // and no ancestors.
        traverseCell(root->second, identity, group.topCellName, group.tableBase, group.topCellName, {});
        const double end = static_cast<double>(i + 1) * share;
        reportProgress(end);
        dispatchRecord(i + 1);
        logStage("import.gds.traverse.dispatch", end,
                 {{"top_cell_name", quoteLogValue(group.topCellName)},
                  {"top_cell_count", std::to_string(n)},
                  {"completed_cell_count", std::to_string(i + 1)},
                  {"pending_cell_count", std::to_string(n - i - 1)}});
    }
    // Groups skipped above report no progress of their own; this brings the bar to the walk's end
    // for them too.
    if (!isCancelled()) reportProgress(kTraversalPercent);
    {
        std::lock_guard<std::mutex> lock(traversalMutex);
        // Points back to the reader's own set, under the same mutex traverseCell holds when it
        // inserts.
        activeVisitedCells = &visitedCellSet;
    }

    std::size_t writers = 0;
    {
        std::lock_guard<std::mutex> lock(layerWritersMutex);
        writers = layerWriters.size();
    }
    const std::uint64_t cells = library.cell_array.size();
    const std::uint64_t visited = static_cast<std::uint64_t>(visitedCellCount.load());
    // Counts polygons when they are copied for the walk, not when their rows are saved.
    const std::uint64_t shapes = static_cast<std::uint64_t>(shapeSeenCount.load());
    const std::uint64_t raw = libraryRawReferenceCount(library);
    const std::uint64_t expanded = libraryExpandedReferenceOccurrenceCount(library);
    BaselineRecord cellsRecord;
    cellsRecord.scope = "gds";
    cellsRecord.item = stem;
    cellsRecord.count = visited;
    cellsRecord.addField("cell_count", cells);
    cellsRecord.addField("top_cell_count", static_cast<std::uint64_t>(n));
    cellsRecord.addField("visited_cell_count", visited);
    cellsRecord.addField("shape_count", shapes);
    cellsRecord.addField("raw_reference_count", raw);
    cellsRecord.addField("expanded_reference_occurrence_count", expanded);
    cellsRecord.addField("flattened_shape_count", shapes);
    cellsRecord.addField("layer_count", static_cast<std::uint64_t>(writers));
    cellsRecord.addField("table_count", static_cast<std::uint64_t>(writers));
    BaselineProfiler::recordIf(profiling, "import.gds.traverse.cells", msSince(start), cellsRecord);
    logStage("import.gds.traverse.cells", kTraversalPercent,
             {{"cell_count", std::to_string(cells)},
              {"top_cell_count", std::to_string(n)},
              {"visited_cell_count", std::to_string(visited)},
              {"raw_reference_count", std::to_string(raw)},
              {"expanded_reference_occurrence_count", std::to_string(expanded)},
              {"flattened_shape_count", std::to_string(shapes)}});
    BaselineRecord layersRecord;
    layersRecord.scope = "gds";
    layersRecord.item = "layer_map";
    layersRecord.count = shapes;
    layersRecord.addField("cell_count", cells);
    layersRecord.addField("top_cell_count", static_cast<std::uint64_t>(n));
    layersRecord.addField("layer_count", static_cast<std::uint64_t>(writers));
    layersRecord.addField("table_count", static_cast<std::uint64_t>(writers));
    // The elapsed value is the reader's layerWriterMs, not the time since the walk began.
    BaselineProfiler::recordIf(profiling, "import.gds.collect.layers", layerWriterMs.load(), layersRecord);
}

// Maps the finished units into the current group's range: with base 20, span 10 and 30 of 40 units
// done it reports 27.5. A total of zero counts as finished, and the cap keeps the value inside the
// range. The counter has no lock, so it belongs to the walking thread.
void GDSReader::reportWalkUnit() {
    ++walkUnitsDone;
    const double done = walkUnitsTotal == 0 ? 1.0
                                            : std::min(1.0, static_cast<double>(walkUnitsDone) /
                                                                static_cast<double>(walkUnitsTotal));
    reportProgress(walkProgressBase + done * walkProgressSpan);
}

// Handles one occurrence of one cell: copy its polygons, send large sets to the pool, walk the
// references, then write its own rows. The ancestor set is passed by value, so each branch sees
// only its own chain of parents.
void GDSReader::traverseCell(const Cell* cell, const GdsOccurrenceTransform& transform, const std::string& topCellName,
                             const std::string& tableBase, const std::string& instancePath,
                             std::set<const Cell*> ancestors) {
    // A cell that is already its own ancestor is not entered again, which ends cyclic references
    // and matches what the two counting functions assume.
    if (isCancelled() || cell == nullptr || ancestors.count(cell) != 0) return;
    ancestors.insert(cell);
    {
        std::lock_guard<std::mutex> lock(traversalMutex);
        if (activeVisitedCells->insert(cell).second) ++visitedCellCount;
    }

    const bool profiling = BaselineProfiler::enabled();
    const std::string& name = cell->name;
    CellCounts counts{&name, cell->polygon_array.size(), cell->reference_array.size(),
                      expandedReferenceOccurrenceCount(cell), 0, 0};
    counts.total = saturatingAdd(counts.polygons, counts.expanded);
    // The records are built only when they are written: a cell occurrence
    // of a large array would otherwise pay for three unused records.
    if (profiling) BaselineProfiler::record("import.gds.traverse.cell.start", 0, cellRecord(*this, counts, 0));
    // An empty cell has been counted as visited by now, but needs no names, tasks or wait records.
    if (counts.total == 0) return;

    // Every polygon of the cell is copied before the references are walked.
    // A cell with many points hands them to the pool in a few batches, so the
    // pool transforms them while the subtrees are written; a small cell's
    // points are transformed here when they are written, since handing a few
    // points to another thread costs more than transforming them.
    // The names every row of this occurrence carries, shared by its rows.
    SharedText cellText;
    // Cell names repeat over many occurrences, so both are interned, under the mutex that also
    // guards the row list.
    SharedText topText;
    {
        std::lock_guard<std::mutex> lock(shapeSourceRowsMutex);
        cellText = internText(name);
        topText = internText(topCellName);
    }
    // The path belongs to this occurrence, so it is not interned; the tasks below share this one
    // text.
    const SharedText pathText(instancePath);
    std::vector<GdsPolygonTask> tasks;
    tasks.reserve(cell->polygon_array.size());
    std::size_t points = 0;
    for (std::size_t k = 0; k < cell->polygon_array.size(); ++k) {
        if (isCancelled()) break;
        const Polygon* polygon = cell->polygon_array[k].get();
        // Has to come before the copy, because the index knows the library's object. A null
        // polygon also yields 0 here, so the dereference below is never reached with one.
        const std::uint64_t id = lookupDisplayId(name, k, polygon);
        if (id == 0) {
            failed.exchange(true);
            TV_LOG(LogLevel::ERROR, "GDS display identity is missing");
            break;
        }
        GdsPolygonTask& task = tasks.emplace_back();
        task.polygon = std::make_unique<Polygon>();
        task.polygon->copy_from(*polygon);
        ++shapeSeenCount;
        task.transform = transform;
        task.sourceCellName = cellText;
        task.topCellName = topText;
        task.tableBase = tableBase;
        task.instancePath = pathText;
        task.sourceShapeOrdinal = k;
        task.displayId = id;
        task.reader = this;
        points += polygon->point_array.size();
    }
    using Batch = std::vector<GdsPolygonSaveRequest>;
    std::vector<std::future<Batch>> batches;
    // With no worker threads the tasks stay in the list, and the last loop transforms them on this
    // thread whatever their size.
    if (points >= kPooledPointCount && workerPool.threadCount() != 0) {
        std::size_t next = 0;
        while (next < tasks.size()) {
            std::size_t end = next;
            // Stops after the polygon that reaches the limit: sizes 3000, 2000 and 500 make one
            // batch of 5000 points and one of 500. The sum starts at 0, so each batch takes at
            // least one polygon and the outer loop advances.
            for (std::size_t batchPoints = 0; end < tasks.size() && batchPoints < kBatchPointCount; ++end) {
                batchPoints += tasks[end].polygon->point_array.size();
            }
            std::vector<GdsPolygonTask> batch(std::make_move_iterator(tasks.begin() + static_cast<std::ptrdiff_t>(next)),
                                              std::make_move_iterator(tasks.begin() + static_cast<std::ptrdiff_t>(end)));
            next = end;
            // The lambda owns its tasks and is mutable because runPolygonTask moves out of them.
            // Requests keep the order of the tasks, which the row order depends on.
            batches.push_back(workerPool.submit([batch = std::move(batch)]() mutable {
                Batch requests;
                requests.reserve(batch.size());
                for (GdsPolygonTask& task : batch) requests.push_back(runPolygonTask(task));
                return requests;
            }));
        }
        // Drops the moved-from tasks, so the last loop of the function finds none and no polygon
        // is handled twice.
        tasks.clear();
    }

    const GdsPolygonWriteStats noStats;
    for (std::size_t j = 0; j < cell->reference_array.size(); ++j) {
        if (isCancelled()) break;
        const Reference* reference = cell->reference_array[j].get();
        if (reference == nullptr || reference->type != tv::gdsii::ReferenceType::Cell || reference->cell == nullptr) {
            recordShapeProgress("reference", "missing_cell_reference", referenceTargetName(reference), 0, noStats);
            ++counts.done;
            reportWalkUnit();
            continue;
        }
        const std::string target = referenceTargetName(reference);
        GdsOccurrenceTransform child;
        // The child transform is built so that applying it equals applying the reference first and
        // the parent second; magnifications simply multiply.
        child.magnification = reference->magnification * transform.magnification;
        // Two reflections cancel, so the child is mirrored only when exactly one of the two is.
        child.xReflection = reference->x_reflection != transform.xReflection;
        // A mirrored parent reverses the sense of the reference's turn: a parent at 90 degrees and
        // a reference at 30 give 60 when the parent is mirrored and 120 when it is not.
        child.rotation = transform.xReflection ? transform.rotation - reference->rotation
                                               : transform.rotation + reference->rotation;
        // Occurrences are visited one by one: an array of millions never
        // becomes a list in memory.
        forEachReferenceOccurrence(reference, {}, [&](const ReferenceOccurrence& o) {
            if (isCancelled()) return false;
            // The placement point lies in the parent's coordinates, so it goes through the whole
            // parent transform. Only the origin differs between occurrences; the other child
            // fields are reused.
            child.origin = transform.apply({reference->origin.x + o.offsetX, reference->origin.y + o.offsetY});
            recordShapeProgress("reference", "cell_reference", target, 0, noStats);
            // Returns after the whole subtree has been written, which puts its rows ahead of this
            // cell's own. The ancestors passed on already include this cell.
            traverseCell(reference->cell, child, topCellName, tableBase, childInstancePath(instancePath, target, j, o),
                         ancestors);
            ++counts.done;
            return true;
        });
    }

    // Taken after the references are done, so the wait records time only this cell's own polygons.
    const std::int64_t waitStart = nowNs();
    const auto waitRecord = [&] {
        if (!profiling) return;
        BaselineProfiler::record("import.gds.traverse.cell.wait", msSince(waitStart),
                                 cellRecord(*this, counts, counts.done));
    };
    waitRecord();
    std::uint64_t doneAtRecord = counts.done;
    std::int64_t recordAtNs = nowNs();
    const auto write = [&](GdsPolygonSaveRequest request) {
        // A cancelled walk writes nothing more: savePolygon would refuse the
        // row, and a layer table the row would open first costs SpatiaLite's
        // whole table set-up, the longest step after a cancel.
        if (request.polygon != nullptr && !isCancelled()) {
            TarveloShapes* writer =
                layerTableWriter(request.layerKey.tableBase, request.layerKey.layer, request.layerKey.datatype);
            GdsPolygonWriteStats stats;
            if (savePolygon(writer, *request.polygon, request.layerKey, request.topCellName, request.sourceCellName,
                            request.instancePath, request.sourceShapeOrdinal, request.displayId, stats)) {
                recordShapeProgress("boundary", stats.polygonType, request.sourceCellName.str(),
                                    request.transformElapsedMs, stats);
            }
            // The points are no longer needed once the save has been tried, so they are freed
            // before progress is reported.
            request.polygon.reset();
        }
        // Counted even when nothing was saved, so a skipped polygon still uses up the unit planned
        // for it.
        ++counts.done;
        reportWalkUnit();
        if (profiling) {
            const std::int64_t now = nowNs();
            // In a cell without references doneAtRecord starts at 0, so the first polygon writes a
            // record and sets it to 1; the next is due at 1001 items or after two seconds.
            if (doneAtRecord == 0 || counts.done - doneAtRecord >= kRecordEveryItems ||
                now - recordAtNs >= kRecordIntervalNs) {
                waitRecord();
                doneAtRecord = counts.done;
                recordAtNs = now;
            }
        }
    };
    // Batches are drained in the order they were submitted, whichever finishes first, so rows keep
    // the polygon order. The loop also waits after a cancel, since the tasks hold a pointer to
    // this reader.
    for (std::future<Batch>& future : batches) {
        // The timed wait lets a long transform still leave a profile record about every two
        // seconds.
        while (future.wait_for(std::chrono::milliseconds(2000)) != std::future_status::ready) {
            waitRecord();
            doneAtRecord = counts.done;
            recordAtNs = nowNs();
        }
        // get() rethrows here, on the walking thread, an exception thrown inside the batch.
        for (GdsPolygonSaveRequest& request : future.get()) write(std::move(request));
    }
    // The path without the pool: each polygon is transformed and written before the next one is
    // touched.
    for (GdsPolygonTask& task : tasks) write(runPolygonTask(task));
    waitRecord();
}
