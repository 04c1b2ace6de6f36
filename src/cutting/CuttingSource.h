#pragma once

// Whether the document a tab shows may be edited or cut: every shape bound to
// a database row, synchronised and, for the sidecar builder, traceable to one
// consistent source occurrence with a dose the source format allows. Both
// builders are pure: they read the document and answer with a status, the
// first failing shape's position in display-id order and, for the sidecar
// builder, one row per accepted shape. Nothing is thrown or logged.
//
// Walk of buildSidecarCuttingSource, stopping at the first failure:
//  1. unsynchronised cells or instances, or an edit state other than clean: 4;
//  2. the scope is resolved and stored in the result;
//  3. per shape in scope: mapping (1), row (2), sync state (3), occurrences
//     present (5), usable kind and consistent occurrences (6), dose (8).
// buildLayerCuttingSource runs 1 and the checks 1, 2, 3 and 8 of step 3 over
// every shape, without scope.

#include <cstdint>

#include "display_model/DisplayDocument.h"
#include "sidecar/ScopedSourceProjection.h"

// The record is shared with the database-side projection of the sidecar.
using CuttingSourceScope = ScopedSourceRequest;
using ScopedCuttingSource = ScopedSourceProjection;

// Status 0: the source may be used.
bool isStatusOk(const ScopedCuttingSource& source);

// An empty top cell becomes the document's; no named cells become the
// document's visible cells in name order.
CuttingSourceScope resolveCuttingScope(const DisplayDocument& document, const CuttingSourceScope& scope);

// scope must be resolved. Every shape is in scope when its top cell is empty.
// One shape: the builders' walks look the names up in a set made once per walk.
bool isShapeInScope(const DisplayShapeId& shape, const DisplayDocument& document, const CuttingSourceScope& scope);

// At least one occurrence; all name the same source cell, ordinal, layer and
// datatype as the shape; instance paths pairwise different and, with a
// binding top cell, each empty or at or below it.
bool hasConsistentSourceOccurrences(const DisplayShapeId& shape);

ScopedCuttingSource buildSidecarCuttingSource(const DisplayDocument& document, const CuttingSourceScope& scope,
                                              bool gdsDoseScale);
// The same walk and answer without the accepted rows (cuttingRows stays
// empty): for callers that only ask whether the document may be cut, such
// as an open checking a million shapes.
ScopedCuttingSource checkSidecarCuttingSource(const DisplayDocument& document, const CuttingSourceScope& scope,
                                              bool gdsDoseScale);

// Only status and failedIndex are meaningful.
ScopedCuttingSource buildLayerCuttingSource(const DisplayDocument& document, bool gdsDoseScale);
