#pragma once

// A layer of a real GDSII file, published by the GDS import, cut with the
// converter and exported; and the exact vertex sets the export must give
// back, per sub field, for the cut's fragments.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "RealGdsCut.h"
#include "RealGdsWorkspace.h"
#include "exposure/ExposureDatabaseWriter.h"

namespace edbtest {

struct RealCutExport {
    std::optional<tvtest::PublishedRealGds> gds;
    tvtest::RealGdsCutResult cut;
    std::vector<tvtest::ExactRow> fragments;
    std::string cutBytes;  // the cut-result file before the export
    ExposureExportResult exported;
};

using tvtest::RealCutCase;

// Publishes, cuts (normal tone, table "cut") and exports into folder; fails
// the calling test when a step does not succeed (check exported.success).
RealCutExport cutAndExportRealFile(tvtest::RealGdsWorkspace& workspace, const RealCutCase& cutCase,
                                   const std::filesystem::path& folder);

using VertexSet = std::set<std::pair<std::int64_t, std::int64_t>>;  // absolute pm
using SubFieldKey = std::pair<std::int64_t, std::int64_t>;          // (row, column) = (yNum, xNum)
using GraphicsBySubField = std::map<SubFieldKey, std::multiset<VertexSet>>;

// Every fragment's distinct vertices, filed under its sub field.
GraphicsBySubField fragmentVertexSets(const std::vector<tvtest::ExactRow>& fragments);

}  // namespace edbtest
