/*
 * Fills display-model shapes and placements from positional arguments, so that a test spells out
 * just the values it is about.
 */
#pragma once

// Small builders shared by the display-document tests.

#include <cstdint>
#include <string>

#include "display_model/DisplayDocument.h"

namespace tvtest {

inline DisplayShapeId boxShape(std::uint64_t id, const std::string& cell, std::int64_t minX, std::int64_t minY,
                               std::int64_t maxX, std::int64_t maxY,
                               ShapeSyncState state = ShapeSyncState::Synced) {
    DisplayShapeId shape;
    shape.displayId = id;
    shape.source = "db";
    shape.cellName = cell;
    // The corners are stored as passed, with no check that min lies below max.
    shape.minX = minX;
    shape.minY = minY;
    shape.maxX = maxX;
    shape.maxY = maxY;
    shape.syncState = state;
    return shape;
}

// Counts as synced unless the caller passes another state, so a test of unsynced data must name
// it.
inline DisplayInstance placement(std::uint64_t id, const std::string& parent, const std::string& target,
                                 ShapeSyncState state = ShapeSyncState::Synced) {
    DisplayInstance instance;
    instance.id = id;
    instance.parentCellName = parent;
    instance.targetCellName = target;
    instance.syncState = state;
    return instance;
}

}  // namespace tvtest
