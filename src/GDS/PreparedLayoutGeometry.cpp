/*
 * Decides whether a prepared layout and its sidecar belong to the same build, testing for missing
 * parts before it reads the sidecar.
 */
#include "GDS/PreparedLayoutGeometry.h"

#include "GDS/LayoutBusinessSidecar.h"

bool PreparedLayoutGeometry::isValid() const {
    if (!layout || !sidecar || generation == 0 || rootCellName.empty() || task.taskId.empty()) return false;
    const LayoutBusinessSidecarV2& s = *sidecar;
    if (s.publishState.publishConfirmed || s.generation != generation || s.activeRootName != rootCellName) return false;
    const GdsSourceIdentity sidecarSource{s.sourcePath,     s.sourceFileName,     s.sourceFileSize,
                                          s.userUnitMetres, s.databaseUnitMetres, s.sourceIdentity};
    const GdsTaskIdentity sidecarTask{s.taskId, s.readerIdentity, s.selectedRootName};
    if (!(source == sidecarSource) || !(task == sidecarTask)) return false;
    // The found flag is tested first because topCell defaults to 0, so the index alone would not
    // prove a match.
    const auto root = layout->cell_by_name(rootCellName);
    return root.first && root.second == topCell;
}
