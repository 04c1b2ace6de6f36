#pragma once

// One unit of work of a cut request: the cutting dialog turns its accepted
// block into a list of these (one per layer, or per layer and main field of a
// grid), and the cut job runner executes them. Held by value in a vector;
// copying a task copies every field, the scope's list deeply.

#include <cstdint>
#include <string>

#include "Converter/TarveloConverter.h"
#include "cutgeometry/CutParameters.h"

struct CutTask {
    std::string sourceTable;  // shape table to cut
    std::string targetTable;  // name of the new cut-result table
    CutParameters parameters;
    bool scopePresent = false;  // the standard-source check bound the task
    CutSourceScope scope;       // valid when scopePresent
    std::int32_t mainRow = 0;   // Y index of the main field in a grid cut, from 0
    std::int32_t mainCol = 0;   // X index of the main field in a grid cut, from 0
    std::int64_t chipSizeX = 0;  // pm, width of the whole cut area
    std::int64_t chipSizeY = 0;  // pm, height of the whole cut area
    std::string layerSetName;    // the index entry's layer set
    std::string databaseName;    // the index entry's database stem
    // Resolved source database file; empty unless the standard-source check
    // bound the task.
    std::string databasePath;
};
