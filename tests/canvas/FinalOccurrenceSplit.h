#pragma once

// A sidecar projection holds one display shape per source shape with all its
// occurrences; a tab that hides single final occurrences shows one display
// shape per occurrence. This splits the snapshot that way: the first
// occurrence keeps the shape's display id, the others get fresh ids (after
// the largest) with a copy of the shape's geometry.

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "display_model/DisplayDocument.h"

namespace finaltest {

inline void splitPerFinalOccurrence(DisplayDocumentSnapshot& snap) {
    std::uint64_t next = 1;
    for (const DisplayShapeId& shape : snap.shapes) next = std::max(next, shape.displayId + 1);
    std::unordered_map<std::uint64_t, std::size_t> geometryOf;
    for (std::size_t i = 0; i < snap.geometries.size(); ++i) geometryOf[snap.geometries[i].displayId] = i;
    std::unordered_map<std::string, std::size_t> cellOf;
    for (std::size_t i = 0; i < snap.cells.size(); ++i) cellOf[snap.cells[i].name] = i;
    std::vector<DisplayShapeId> split;
    std::vector<DisplayShapeGeometry> splitGeometry;
    for (DisplayShapeId& shape : snap.shapes) {
        if (shape.occurrences.empty()) continue;
        const auto geometry = geometryOf.find(shape.displayId);
        // The occurrences leave the shape first, so no copy below carries them.
        std::vector<SourceOccurrence> occurrences = shape.occurrences.toVector();
        shape.occurrences.clear();
        shape.occurrences = {occurrences.front()};
        shape.instancePath = occurrences.front().instancePath;
        for (std::size_t i = occurrences.size(); i-- > 1;) {
            DisplayShapeId one = shape;
            one.displayId = next++;
            one.occurrences = {occurrences[i]};
            one.instancePath = occurrences[i].instancePath;
            if (const auto cell = cellOf.find(one.cellName); cell != cellOf.end()) {
                snap.cells[cell->second].shapeIds.push_back(one.displayId);
            }
            if (geometry != geometryOf.end()) {
                DisplayShapeGeometry g = snap.geometries[geometry->second];
                g.displayId = one.displayId;
                splitGeometry.push_back(std::move(g));
            }
            split.push_back(std::move(one));
        }
    }
    snap.shapes.insert(snap.shapes.end(), split.begin(), split.end());
    snap.geometries.insert(snap.geometries.end(), splitGeometry.begin(), splitGeometry.end());
}

}  // namespace finaltest
