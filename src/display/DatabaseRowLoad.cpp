/*
 * Loads the shapes of a geometry store page by page, in row id order, and hands each one as a
 * render record to the request's consumer or, without one, to the render index. loadDatabaseRows
 * finds the extent and row count, makes sure the box index exists and starts the page loop;
 * loadRowsAfterRowid repeats loadRowsPage, passing the last row id of one page as the start of the
 * next. Cancellation is polled between these steps and reported through its own flag, apart from
 * the status.
 */
#include "display/DatabaseRowLoad.h"

#include <limits>
#include <utility>
#include <vector>

#include "display/GeometryStoreSql.h"
#include "utils/BaselineProfiler.h"

namespace {

// A request without a shouldCancel callback can never be cancelled.
bool cancelRequested(const DatabaseRowLoadRequest& request) { return request.shouldCancel && request.shouldCancel(); }

// Widens a zero extent by one unit, upwards unless max is the largest value.
bool widenAxis(std::int64_t& min, std::int64_t& max) {
    // An inverted extent is not repaired: the caller turns false into InvalidBound.
    if (max < min) return false;
    if (max > min) return true;
    if (max != std::numeric_limits<std::int64_t>::max()) {
        ++max;
        return true;
    }
    if (min == std::numeric_limits<std::int64_t>::min()) return false;
    --min;
    return true;
}

// A source read that fails for a reason other than a missing table must not
// pass for a database without sources: its rows would carry identities the
// database does not hold.
bool sourceReadFailed(GeometryStoreStatus status) {
    return status == GeometryStoreStatus::PrepareFailed || status == GeometryStoreStatus::BindFailed ||
           status == GeometryStoreStatus::StepFailed;
}

// The page drops its sources after the page, so their texts move.
void applySource(GeometryStoreShapeSourceRow&& source, RenderShapeRecord& record) {
    // An empty name or a negative number means the source does not say, so the value taken from
    // the request stays. The cell name is copied before the move, which would otherwise leave
    // nothing to copy.
    if (!source.sourceCellName.empty()) {
        record.cellName = source.sourceCellName;
        record.binding.sourceCellName = std::move(source.sourceCellName);
    }
    if (source.sourceLayer >= 0) {
        record.layerNumber = source.sourceLayer;
        record.binding.sourceLayer = source.sourceLayer;
    }
    if (source.sourceDataType >= 0) {
        record.datatype = source.sourceDataType;
        record.binding.sourceDataType = source.sourceDataType;
    }
    // Unlike the fields above, these three are taken over even when empty, so an empty topCellName
    // replaces the request's cell name.
    record.binding.topCellName = std::move(source.topCellName);
    record.binding.tableName = std::move(source.tableName);
    record.binding.instancePath = std::move(source.instancePath);
}

}  // namespace

void recordLoaderMetric(bool enabled, const std::string& stage, const DatabaseRowLoadRequest& request,
                        std::int64_t rows, std::int64_t startNs) {
    if (!enabled) return;
    BaselineRecord record;
    record.scope = "document_loader";
    record.item = request.cellName;
    record.count = static_cast<std::uint64_t>(rows < 0 ? 0 : rows);
    // Nanoseconds become whole milliseconds, rounded down: 2,500,000 ns is recorded as 2.
    BaselineProfiler::record(stage, (geometry_store::storageClockNs() - startNs) / 1'000'000, record);
}

RenderShapeRecord convertSummaryToRenderRecord(const ShapeSummary& summary, const DatabaseRowLoadRequest& request) {
    RenderShapeRecord record;
    record.layer = request.layer;
    record.id = summary.id;
    // A shape whose stored type is Invalid is drawn as the request's default type.
    record.type = summary.type == ShapeType::Invalid ? request.defaultShapeType : static_cast<std::int32_t>(summary.type);
    record.minX = summary.bbox.minX;
    record.minY = summary.bbox.minY;
    record.maxX = summary.bbox.maxX;
    record.maxY = summary.bbox.maxY;
    record.cellName = request.cellName;
    record.primaryPart = summary.primaryPart;
    record.parts = summary.parts;
    record.layerNumber = request.layerNumber;
    record.datatype = request.datatype;
    record.dose = summary.dose;
    record.extra = summary.extra;
    record.orgID = summary.orgID;
    record.groupID = summary.groupID;
    record.binding.layer = request.layer;
    record.binding.shapeId = summary.id;
    record.binding.rowId = summary.id;
    // Layer, datatype and cell names start with the request's values; applySource overwrites them
    // when the store holds a source for the row.
    record.binding.sourceLayer = request.layerNumber;
    record.binding.sourceDataType = request.datatype;
    record.binding.sourceCellName = request.cellName;
    record.binding.topCellName = request.cellName;
    return record;
}

// The page's summaries are dropped after the page: their geometry and
// extra text move into the records instead of being copied once per row.
RenderShapeRecord convertSummaryToRenderRecord(ShapeSummary&& summary, const DatabaseRowLoadRequest& request) {
    // The heavy members are taken out first, so the copying overload below copies only empty ones.
    // They are cleared explicitly because a moved-from string or vector may still hold something.
    std::vector<DisplayGeometryPart> parts = std::move(summary.parts);
    DisplayGeometryPart primaryPart = std::move(summary.primaryPart);
    std::string extra = std::move(summary.extra);
    summary.parts.clear();
    summary.primaryPart = DisplayGeometryPart{};
    summary.extra.clear();
    // A named rvalue reference is an lvalue, so this call picks the const overload and does not
    // recurse.
    RenderShapeRecord record = convertSummaryToRenderRecord(summary, request);
    record.parts = std::move(parts);
    record.primaryPart = std::move(primaryPart);
    record.extra = std::move(extra);
    return record;
}

// Reads one page and delivers its rows in order. lastRowId moves on only after a row was delivered
// or found in the index already, so on a stop inside the page it names the last row dealt with.
DatabaseRowLoadResult loadRowsPage(GeometryStore& store, RenderShapeIndex& index, const GeometryStoreBound& bound,
                                   std::int64_t afterRowId, std::int64_t limit, const DatabaseRowLoadRequest& request) {
    DatabaseRowLoadResult page;
    page.lastRowId = afterRowId;
    if (cancelRequested(request)) {
        page.cancelled = true;
        return page;
    }
    // Both axes need a positive extent; loadDatabaseRows widens a flat one before it gets here.
    if (!(bound.minX < bound.maxX && bound.minY < bound.maxY)) {
        page.status = GeometryStoreStatus::InvalidBound;
        return page;
    }
    if (limit <= 0) {
        page.status = GeometryStoreStatus::InvalidPage;
        return page;
    }
    const bool profilerOn = BaselineProfiler::enabled();
    const std::int64_t start = geometry_store::storageClockNs();

    std::vector<ShapeSummary> summaries;
    const GeometryStoreResult read = store.boundAfterRowid(bound, afterRowId, limit, summaries);
    if (!read.ok()) {
        page.status = read.status;
        return page;
    }
    std::vector<std::int64_t> ids;
    ids.reserve(summaries.size());
    for (const ShapeSummary& summary : summaries) ids.push_back(summary.id);
    std::vector<GeometryStoreShapeSourceRow> sources;
    const GeometryStoreResult sourceRead = store.loadShapeSources(ids, sources);
    // Set before the source check, so a page that fails there still reports how many rows it read.
    page.rowsRead = static_cast<std::int64_t>(summaries.size());
    if (sourceReadFailed(sourceRead.status)) {
        page.status = sourceRead.status;
        return page;
    }
    // Sources are matched to summaries by position, which only works when both lists have the same
    // length. Otherwise the rows keep the request's values.
    const bool withSources = sourceRead.ok() && sources.size() == summaries.size();

    for (std::size_t i = 0; i < summaries.size(); ++i) {
        RenderShapeRecord record = convertSummaryToRenderRecord(std::move(summaries[i]), request);
        if (withSources && sources[i].found) applySource(std::move(sources[i]), record);
        // The id is kept aside because the taking consumer may empty the record.
        const std::int64_t id = record.id;
        if (request.consumer || request.takingConsumer) {
            // Polled per row only when a consumer is set; rows going to the index are not
            // interrupted within a page.
            if (cancelRequested(request)) {
                page.cancelled = true;
                return page;
            }
            // When both consumers are set, only the taking one is called.
            const bool accepted =
                request.takingConsumer ? request.takingConsumer(std::move(record)) : request.consumer(record);
            // A consumer that refuses a row ends the load with InvalidPage, and that row is not
            // counted.
            if (!accepted) {
                page.status = GeometryStoreStatus::InvalidPage;
                return page;
            }
            ++page.rowsAccepted;
        } else {
            RenderShapeRecord existing;
            // A shape the index already holds is left as it is and not counted as accepted, though
            // lastRowId still passes it.
            if (!index.find({record.binding.layer, record.binding.shapeId}, existing)) {
                index.add(record);
                ++page.rowsAccepted;
            }
        }
        page.lastRowId = id;
    }
    recordLoaderMetric(profilerOn, "storage.load.bound_after_rowid", request, page.rowsAccepted, start);
    return page;
}

DatabaseRowLoadResult loadRowsAfterRowid(GeometryStore& store, RenderShapeIndex& index,
                                         const GeometryStoreBound& bound, std::int64_t pageSize,
                                         std::int64_t expectedRows, const DatabaseRowLoadRequest& request) {
    DatabaseRowLoadResult result;
    // Starts at the smallest value so that negative row ids are not skipped.
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    std::int64_t totalRead = 0;
    for (;;) {
        const DatabaseRowLoadResult page = loadRowsPage(store, index, bound, after, pageSize, request);
        result.status = page.status;
        // This is the count of the latest page, not a sum; totalRead carries the sum.
        result.rowsRead = page.rowsRead;
        result.cancelled = page.cancelled;
        // A page that stops early is left out of the totals and lastRowId goes back to the page's
        // start, although a consumer may already have received some of its rows.
        if (page.status != GeometryStoreStatus::Ok || page.cancelled) {
            result.lastRowId = after;
            return result;
        }
        result.rowsAccepted += page.rowsAccepted;
        result.lastRowId = page.lastRowId;
        if (request.progress && page.rowsAccepted > 0) {
            request.progress({page.rowsAccepted, result.rowsAccepted, result.lastRowId, expectedRows});
        }
        if (cancelRequested(request)) {
            result.cancelled = true;
            return result;
        }
        totalRead += page.rowsRead;
        const bool shortPage = page.rowsRead < pageSize;
        // With a known count the sum decides. For 2500 rows and pages of 1000, the third page
        // brings 500 and the load ends; had it brought 400, the short page at 2400 would mean rows
        // are missing, hence StepFailed. A count of 2000 ends after two pages without an empty
        // third read.
        if (expectedRows >= 0) {
            if (totalRead == expectedRows) return result;
            if (totalRead > expectedRows || shortPage) {
                result.status = GeometryStoreStatus::StepFailed;
                return result;
            }
        } else if (shortPage) {
            return result;
        }
        // A full page that did not move past its start would be read again forever.
        if (page.lastRowId <= after) {
            result.status = GeometryStoreStatus::StepFailed;
            result.lastRowId = after;
            return result;
        }
        after = page.lastRowId;
    }
}

DatabaseRowLoadResult loadDatabaseRows(GeometryStore& store, RenderShapeIndex& index, std::int64_t pageSize,
                                       const DatabaseRowLoadRequest& request) {
    DatabaseRowLoadResult result;
    if (cancelRequested(request)) {
        result.cancelled = true;
        return result;
    }
    if (pageSize <= 0) {
        result.status = GeometryStoreStatus::InvalidPage;
        return result;
    }
    const bool profilerOn = BaselineProfiler::enabled();
    const std::int64_t start = geometry_store::storageClockNs();

    GeometryStoreBound bound;
    // Lets a cancel interrupt the extent query itself. The check is removed right after it, before
    // any return, so later reads run without it.
    if (request.shouldCancel) store.setInterruptCheck(request.shouldCancel);
    const GeometryStoreResult extent = store.databaseBound(bound);
    store.setInterruptCheck({});
    // An interrupted query also comes back as a failure, so cancellation is looked at before the
    // status is passed on.
    if (!extent.ok() && cancelRequested(request)) {
        result.cancelled = true;
        return result;
    }
    if (!extent.ok()) {
        result.status = extent.status;
        return result;
    }
    // A store whose shapes all lie on one line has no extent across it, which loadRowsPage would
    // refuse: x from 5 to 5 becomes 5 to 6.
    if (!widenAxis(bound.minX, bound.maxX) || !widenAxis(bound.minY, bound.maxY)) {
        result.status = GeometryStoreStatus::InvalidBound;
        return result;
    }
    if (cancelRequested(request)) {
        result.cancelled = true;
        return result;
    }
    const GeometryStoreResult indexed = store.ensureBboxIndex();
    if (!indexed.ok()) {
        result.status = indexed.status;
        return result;
    }
    if (cancelRequested(request)) {
        result.cancelled = true;
        return result;
    }
    // The whole result is replaced here, so expectedRows has to be set afterwards.
    result = loadRowsAfterRowid(store, index, bound, pageSize, extent.count, request);
    result.expectedRows = extent.count;
    if (isLoadComplete(result)) recordLoaderMetric(profilerOn, "storage.load.database", request, result.rowsAccepted, start);
    return result;
}
