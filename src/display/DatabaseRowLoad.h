#pragma once

// Reads every row of one shape table through a GeometryStore, a page at a
// time in row-id order, and hands each row on as a RenderShapeRecord: to the
// request's consumer when there is one, else into a RenderShapeIndex.
//
// A load:
//  1. takes the table's bound and row count (databaseBound), widening a
//     bound of zero width or height by one unit;
//  2. runs ensureBboxIndex once;
//  3. reads pages of pageSize rows, each after the last row id of the one
//     before, replacing cell, layer and datatype by the row's GDSShapeSources
//     row where the database has that table;
//  4. ends Ok exactly when the pages add up to the row count; a page that
//     overshoots it, comes up short before it, or does not advance is
//     StepFailed. Pages are separate statements, not one snapshot: a table
//     that changes during a load fails it.
// The cancel callback is polled before the bound, around ensureBboxIndex, at
// the start of every page, before every record handed to a consumer and after
// every page; a cancelled load keeps status Ok with cancelled set.

#include <cstdint>
#include <functional>
#include <string>

#include "display/GeometryStore.h"
#include "display_model/RenderShapeIndex.h"

struct GeometryStoreDocumentLoadProgress {
    std::int64_t pageRows = 0;    // rows accepted in the page just read
    std::int64_t loadedRows = 0;  // rows accepted so far
    std::int64_t lastRowId = 0;
    std::int64_t expectedRows = 0;
};

struct DatabaseRowLoadRequest {
    std::uint8_t layer = 0;           // layer byte of every record and its binding
    std::int32_t layerNumber = 0;     // until a GDS source replaces it
    std::int32_t datatype = 0;        // until a GDS source replaces it
    std::string cellName = "top";     // until a GDS source replaces it; also the item of the baseline records
    std::int32_t defaultShapeType = 2;  // for rows whose stored type reads as Invalid
    std::function<bool()> shouldCancel;
    // Sees each record once, by reference; false refuses the row and ends
    // the load with InvalidPage.
    std::function<bool(const RenderShapeRecord&)> consumer;
    // The same, taking the record over (its texts and points move instead of
    // being copied once more per row); when set, consumer is not called.
    std::function<bool(RenderShapeRecord&&)> takingConsumer;
    // After each page that accepted at least one row.
    std::function<void(const GeometryStoreDocumentLoadProgress&)> progress;
};

struct DatabaseRowLoadResult {
    GeometryStoreStatus status = GeometryStoreStatus::Ok;
    std::int64_t rowsRead = 0;      // rows of the last page read
    std::int64_t rowsAccepted = 0;  // of the pages that ended Ok
    std::int64_t lastRowId = 0;
    std::int64_t expectedRows = -1;  // -1: no row count
    bool cancelled = false;
};

// The whole table. The index is touched only when the request has neither
// consumer; a row already in it under the same key is skipped.
DatabaseRowLoadResult loadDatabaseRows(GeometryStore& store, RenderShapeIndex& index, std::int64_t pageSize,
                                       const DatabaseRowLoadRequest& request);
// The page loop over a bound; expectedRows -1 ends at the first short page.
DatabaseRowLoadResult loadRowsAfterRowid(GeometryStore& store, RenderShapeIndex& index,
                                         const GeometryStoreBound& bound, std::int64_t pageSize,
                                         std::int64_t expectedRows, const DatabaseRowLoadRequest& request);
// Up to limit rows with ids above afterRowId.
DatabaseRowLoadResult loadRowsPage(GeometryStore& store, RenderShapeIndex& index, const GeometryStoreBound& bound,
                                   std::int64_t afterRowId, std::int64_t limit, const DatabaseRowLoadRequest& request);

RenderShapeRecord convertSummaryToRenderRecord(const ShapeSummary& summary, const DatabaseRowLoadRequest& request);
RenderShapeRecord convertSummaryToRenderRecord(ShapeSummary&& summary, const DatabaseRowLoadRequest& request);

inline bool isLoadComplete(const DatabaseRowLoadResult& result) {
    return result.status == GeometryStoreStatus::Ok && !result.cancelled;
}

// One baseline record (scope "document_loader", item the request's cell)
// when enabled was noted at the start; startNs on the store's clock.
void recordLoaderMetric(bool enabled, const std::string& stage, const DatabaseRowLoadRequest& request,
                        std::int64_t rows, std::int64_t startNs);
