#pragma once

// What a GDS preview tab is described by before anything is published: the
// summary of a prepared native layout (its cells, placements and layers) and
// the workspace-index entry made from that summary or from a preview
// document. All of it runs on the caller's thread and keeps no state.

#include <QString>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "display_model/DisplayDocument.h"
#include "workspace/DBIndexEntry.h"

class LayoutBusinessSidecarV2;
namespace db {
class Layout;
}

// One cell of the sidecar: its id, name and top-cell flag as the sidecar has
// them.
struct NativeLayoutCell {
    std::int64_t cellId = 0;
    std::string name;
    bool flag = false;
    bool present = true;

    friend bool operator==(const NativeLayoutCell&, const NativeLayoutCell&) = default;
};

// One placement between two sidecar cells; ordinal is its position among all
// placements of the parent, counting those whose child is not a sidecar cell.
struct NativeLayoutEdge {
    std::int64_t parentCellId = 0;
    std::int64_t childCellId = 0;
    std::int64_t ordinal = 0;

    friend bool operator==(const NativeLayoutEdge&, const NativeLayoutEdge&) = default;
};

struct NativeLayoutSummary {
    QString sourcePath;
    QString taskId;
    std::int64_t generation = 0;
    std::string rootCellName;
    // The sidecar's publish state, copied unchanged (SidecarPublishState).
    std::string publishTaskId;
    std::vector<std::string> stagedDatabasePaths;
    bool publishConfirmed = false;
    std::vector<NativeLayoutCell> cells;
    std::vector<NativeLayoutEdge> instances;
    std::vector<std::pair<std::int32_t, std::int32_t>> layers;  // (layer, datatype), ascending, distinct
    std::int64_t minX = 1;
    std::int64_t minY = 1;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;
    bool hasBounds = false;  // minX < maxX and minY < maxY

    friend bool operator==(const NativeLayoutSummary&, const NativeLayoutSummary&) = default;
};

NativeLayoutSummary summarizeNativeLayout(const QString& sourcePath, const QString& taskId, std::int64_t generation,
                                          const LayoutBusinessSidecarV2& sidecar, const db::Layout& layout,
                                          std::int64_t minX, std::int64_t minY, std::int64_t maxX, std::int64_t maxY);

// The file's complete base name as UTF-8; "gds_preview" when that is empty.
std::string gdsPreviewBaseName(const QString& path);

// An entry of kind "gds" for the preview: one layer description per
// (layer, datatype) pair, tables named baseName + "_Layer_" + layer.
DBIndexEntry makeGdsPreviewIndexEntry(const NativeLayoutSummary& summary);
// The same from a preview document: one layer per distinct shape layer, and
// the top cell's bounds (DocumentBounds.h).
DBIndexEntry makeGdsDocumentIndexEntry(const QString& path, const DisplayDocument& document);
