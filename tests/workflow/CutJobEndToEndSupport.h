#pragma once

// Published GDS layouts and the cutting dialog's tasks over them, shared by
// the end-to-end tests of the cut job and of the comparison dialog: the
// import and publication of a file with its index entry and layer extent, the
// tasks the dialog builds for every layer, and a table's polygons read back
// as exact rings.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EbwTestWriter.h"
#include "display_model/DisplayDocument.h"
#include "platform/clipper/Clipper64.h"
#include "sidecar/SidecarReader.h"
#include "workflow/ConversionResult.h"
#include "workflow/CutTask.h"
#include "workspace/DBIndexEntry.h"

class PreparedSourceImport;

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

// A published layout as the cutting dialog is opened over it: its index
// entry, and for a GDS layout the document the panel's supplier reports.
struct DialogSource {
    Published p;
    std::optional<SidecarProjection> projection;
    bool curved = false;  // its shapes' outlines are the cut's own curves
};

// publish() and the supplier's document (use it in a child process).
DialogSource publishGdsSource(const std::filesystem::path& file);
// A prepared import published as the database `name` and entered as the
// single-table entry of its one shape table.
DialogSource publishPrepared(const std::shared_ptr<PreparedSourceImport>& prepared, const std::string& name,
                             bool curved);

// The CIF text between "L 1;" and "DF;" of one cell, one unit a picometre,
// written to file and published as name.
DialogSource publishCif(const std::string& shapes, const std::filesystem::path& file, const std::string& name);
// The EBW model written to file, imported with the curve tolerance 1 pm and
// published as name.
DialogSource publishEbw(const tvtest::EbwTestModel& model, const std::filesystem::path& file, const std::string& name,
                        bool curved);

// What the engineer enters in the cutting dialog.
struct DialogCut {
    // x0, y0, width, height in pm; none: the range the dialog proposes.
    std::optional<std::array<std::int64_t, 4>> range;
    int mainX = 1, mainY = 1;
    // Sub fields per main field counted ("按数量划分多个主场"), or, when
    // not, the single field's sub-field size in pm.
    bool byCount = false;
    std::int64_t subX = 0, subY = 0;
    bool reverse = false;
    double minimumNm = 10;    // the exposure minimum
    double precisionNm = 10;  // the curve precision, 10 nm as the first dialog shows it
};

// The tasks the dialog builds after OK.
std::vector<CutTask> dialogCutTasks(const DialogSource& source, const DialogCut& cut);

// The tasks through the cut job runner, as the panel runs them (threads 0:
// one per hardware thread).
ConversionResult runCutTasks(const std::vector<CutTask>& tasks, const std::string& databaseName,
                             unsigned threads = 2);

// What an EDB export of a cut result holds that has no exposure area.
struct ExportedGraphics {
    bool ok = false;
    std::string error;
    int points = 0;          // Point primitives
    int zeroWidthLines = 0;  // Line primitives of width 0
    std::int64_t lastColumn = -1, lastRow = -1;  // of its sub fields
    std::int64_t subSizeX = 0, subSizeY = 0;     // its header's
    std::int64_t graphics = 0;                   // its header's count
};
ExportedGraphics exportGraphics(const std::string& cutResult, const std::filesystem::path& folder);

}  // namespace cutendtoend
