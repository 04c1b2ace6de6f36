#pragma once

// Copies of a display document with every shape put into one persistence
// state, or bound to the rows an ingest wrote.

#include <vector>

#include "GDS/IngestDisplayRowBinding.h"
#include "display_model/DisplayDocument.h"

// Every shape, in display-id order, set to state (PreviewOnly and
// PersistFailed drop the row ids).
DisplayDocument copyDocumentWithSyncState(const DisplayDocument& document, ShapeSyncState state);

// Every shape PersistFailed without a row, then each binding in order binds
// its shape (Synced); bindings of unknown display ids or negative rows are
// ignored.
DisplayDocument applyIngestBindings(const DisplayDocument& document,
                                    const std::vector<IngestDisplayRowBinding>& bindings);
