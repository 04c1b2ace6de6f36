/*
 * Both functions work on a copy and return it, leaving the given document as it was;
 * applyIngestBindings starts from copyDocumentWithSyncState.
 */
#include "display/DocumentSyncCopies.h"

DisplayDocument copyDocumentWithSyncState(const DisplayDocument& document, ShapeSyncState state) {
    DisplayDocument copy = document;
    for (const auto& [id, shape] : document.shapeMap()) copy.setShapeSyncState(id, state);
    return copy;
}

DisplayDocument applyIngestBindings(const DisplayDocument& document,
                                    const std::vector<IngestDisplayRowBinding>& bindings) {
    // Unbinding all shapes first means that a shape no binding names cannot keep an old row.
    DisplayDocument copy = copyDocumentWithSyncState(document, ShapeSyncState::PersistFailed);
    for (const IngestDisplayRowBinding& binding : bindings) {
        if (binding.dbRowId < 0) continue;
        copy.bindShapeRow(binding.displayId, binding.dbRowId);
    }
    return copy;
}
