#pragma once

// A layer of a published real GDSII file cut with the converter the way the
// cut job runs it (the four setters, a scope naming the imported database and
// its root, the source on its shared in-memory copy), and the cut read back
// from the published cut-result file as exact geometry.

#include <cstdint>
#include <string>
#include <vector>

#include "RealGdsWorkspace.h"
#include "cutgeometry/CutParameters.h"
#include "platform/clipper/Clipper64.h"

namespace tvtest {

struct RealGdsCutResult {
    int code = -1;           // the converter's result code
    std::string resultPath;  // db/<database>_<table>_cut_result.db
    std::string table;       // the cut's table in that file
    CutParameters parameters;
};

// The extent of a source table (SpatiaLite's envelope, whole pm).
struct LayerExtent {
    std::int64_t minX = 0;
    std::int64_t minY = 0;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;
};
LayerExtent layerExtent(const PublishedRealGds& gds, std::int32_t layer);

// Which real file to cut and where: the work area over [from, to) of its
// first layer's extent, across x across sub fields (workAreaOver).
struct RealCutCase {
    const char* file;
    double from;
    double to;
    int across;
};

// A work area over the part [from, to) (fractions of the extent, per axis) of
// the layer, split into across x across sub fields; its size is a whole
// number of sub fields, and the layer's number is set.
CutParameters workAreaOver(const LayerExtent& extent, std::int32_t layer, double from, double to, int across,
                           bool reverseTone);

// The range the cutting dialog proposes around a layer: its extent and one
// picometre beyond, that picometre unexposed, in the dialog's first
// sub-field size, 100 um.
CutParameters proposedRange(const LayerExtent& extent, std::int32_t layer, bool reverseTone);

RealGdsCutResult cutPublishedLayer(const PublishedRealGds& gds, std::int32_t layer, const CutParameters& parameters,
                                   const std::string& name);

// One row of a table with id and geometry, its geometry as exact rings.
struct ExactRow {
    std::int64_t id = 0;
    std::string type;
    std::int64_t orgID = 0;  // cut results only
    std::int64_t xNum = 0;   // cut results only
    std::int64_t yNum = 0;
    std::string wkt;
    Paths64 rings;  // polygons: every ring, closed; lines and points: the one path
};

// Every row of table in the file in id order; cut results also give orgID,
// xNum and yNum.
std::vector<ExactRow> readExactRows(const std::string& path, const std::string& table, bool cutResult);

}  // namespace tvtest
