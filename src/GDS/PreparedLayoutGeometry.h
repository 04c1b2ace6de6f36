#pragma once

// What the native build hands over: a detached layout of the whole library,
// every polygon carrying its "tv.localShapeId", with the business sidecar of
// the selected root's hierarchy. One owner; moved out of the reader.

#include <cstdint>
#include <memory>
#include <string>

#include "GDS/NativeLayoutResult.h"
#include "platform/klayout/Layout.h"

class LayoutBusinessSidecarV2;

// Name of the shape property holding a shape's local shape id.
constexpr const char* kLocalShapeIdProperty = "tv.localShapeId";

struct PreparedLayoutGeometry {
    std::unique_ptr<db::Layout> layout;  // no undo manager; database unit of the file, in micrometres
    db::cell_index_type topCell = 0;     // the selected root
    std::shared_ptr<const LayoutBusinessSidecarV2> sidecar;
    GdsSourceIdentity source;
    GdsTaskIdentity task;
    std::uint64_t generation = 0;
    std::string rootCellName;

    // Layout and sidecar present, the copies of generation, root, source and
    // task equal the sidecar's, the sidecar not yet bound, and the root cell
    // is the top cell.
    bool isValid() const;
};

struct NativeDbu {
    int status = 1;  // 0 ok, 1 a unit not finite and positive
    double dbuMicrons = 0.0;
};

// The layout's database unit: the file's database unit in micrometres.
NativeDbu nativeDbuFromUnits(double userUnitMetres, double databaseUnitMetres);
