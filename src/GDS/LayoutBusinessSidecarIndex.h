#pragma once

// The reader's source identity index over its business sidecar, apart from
// the sidecar's own header: only the reader and its tests read it, and what
// it needs of the reader is more than most readers of a sidecar parse.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "GDS/GDSReader.h"
#include "GDS/GdsShapeSourceKey.h"
#include "GDS/SidecarShapeKey.h"

class LayoutBusinessSidecarV2;

// Source keys of a sidecar's local shapes to their ids, proven to name only
// parsed polygons. Immutable once installed in the reader.
//
// The keys and ids stay in the sidecar. A sidecar that lists its shapes cell
// by cell, each cell's at ordinals 0, 1, 2, ... in order and no cell name in
// two places (as a native build makes it), is indexed by its cells: a key's
// cell and ordinal give the one position that can hold it. Any other is
// indexed through an open-addressing table of positions in its local shapes
// (4 bytes a slot, at least half the slots free), not a second copy of every
// key.
struct GDSReader::SidecarIdentityIndex {
    struct CellRun {
        std::uint32_t begin = 0;  // position in sidecar->localShapes of the cell's ordinal 0
        std::uint32_t count = 0;
    };
    std::vector<CellRun> cellRuns;            // empty: the table indexes the keys
    std::vector<std::uint32_t> cellRunTable;  // position + 1 in cellRuns by cell name; 0 is free
    std::vector<std::uint32_t> table;         // position + 1 in sidecar->localShapes; 0 is free
    std::shared_ptr<const LayoutBusinessSidecarV2> shapes;  // the sidecar the positions refer to
    const LayoutBusinessSidecarV2* sidecar = nullptr;
    std::uint64_t generation = 0;

    // The slot of the key: where it is held, or the free slot it would take.
    std::size_t slotOf(const GdsShapeSourceKey& key) const;
    std::size_t slotOf(const SidecarShapeKey& key) const;
    // The slot in cellRunTable of the cell name: where its run is held, or
    // the free slot it would take.
    std::size_t cellRunSlot(std::uint64_t nameHash, std::string_view name) const;

    // Whether the index was built from this very sidecar at its generation.
    bool builtFrom(const LayoutBusinessSidecarV2* current) const;
    // The local shape id of the key; 0 when absent or when `current` (the
    // reader's native sidecar) is not the sidecar the index was built from.
    std::uint64_t idOf(const GdsShapeSourceKey& key, const LayoutBusinessSidecarV2* current) const;
    std::uint64_t idOf(const SidecarShapeKey& key, const LayoutBusinessSidecarV2* current) const;
};
