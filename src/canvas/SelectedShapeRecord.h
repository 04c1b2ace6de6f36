#pragma once

// One selected shape of a layout tab, resolved from the tab's document.
// A default record is "not found" with a default shape and both flags off.

#include "display_model/DisplayRecords.h"

struct SelectedShapeRecord {
    // The shape was resolved and its cell is visible.
    bool found = false;
    // A full copy, so a snapshot never points into a document that changes.
    DisplayShapeId shape;
    // The shape has a database row and is Synced or Dirty.
    bool propertyWriteBack = false;
    // The document has nothing unsynced and the shape is Synced and not a cut result.
    bool persistedSynced = false;
};
