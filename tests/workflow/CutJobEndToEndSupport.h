#pragma once

// Published GDS layouts and the cutting dialog's tasks over them, shared by
// the end-to-end tests of the cut job and of the comparison dialog: the
// import and publication of a file with its index entry and layer extent, the
// tasks the dialog builds for every layer, and a table's polygons read back
// as exact rings.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "display_model/DisplayDocument.h"
#include "platform/clipper/Clipper64.h"
#include "workflow/CutTask.h"
#include "workspace/DBIndexEntry.h"

namespace cutendtoend {

struct Polygons {
    Paths64 rings;
    bool rectilinear = true;
};

// Every polygon of the table's geometry column.
Polygons readPolygons(const std::filesystem::path& file, const std::string& table);

struct Published {
    DBIndexEntry entry;
    std::vector<std::int32_t> layers;
    // The layers' common extent, the dialog's range reset.
    std::int64_t minX = 0, minY = 0, maxX = 0, maxY = 0;
};

// Imports and publishes file into the data root in force; the index entry
// comes from DBIndexStore::instance (use it in a child process).
Published publish(const std::filesystem::path& file);
// The published GDS database named `name` in the index (DBIndexStore::instance),
// its layers and their extent.
Published describePublished(const std::string& name);

// The cutting dialog over the entry, driven as the engineer does: every
// layer (all are ticked), the part [0, part) of the layers' extent from its
// lower left corner as range, 4 x 4 sub fields per main field, reverse tone
// through the advanced dialog when asked, the exposure minimum size in nm
// when one is given (else the dialog's own), OK; then the tasks it builds
// against the supplier of the loaded document.
std::vector<CutTask> dialogTasks(const Published& p, const DisplayDocument& document, int grid, bool reverse,
                                 double part = 1.0, double smallShapeNm = 0.0);

// The runner over every task, on a thread of its own as the panel's job
// (threads 0: one per hardware thread); the job must end as a whole cut.
void runCut(const Published& p, const std::vector<CutTask>& tasks, unsigned threads = 0);

}  // namespace cutendtoend
