/*
 * Takes a real layout through publishing, cutting and exporting, and keeps what each step produced
 * in one struct for the test to compare. A layout that isn't published or a cut that fails ends
 * the run early, leaving the later fields at their defaults. The fragments' vertices are regrouped
 * per sub field as the expected result.
 */
#include "RealFileExport.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace edbtest {

RealCutExport cutAndExportRealFile(tvtest::RealGdsWorkspace& workspace, const RealCutCase& cutCase,
                                   const std::filesystem::path& folder) {
    RealCutExport made;
    made.gds = workspace.publish(cutCase.file);
    if (!made.gds) return made;
    const auto& [layer, table] = *made.gds->layers.begin();
    const CutParameters p =
        tvtest::workAreaOver(tvtest::layerExtent(*made.gds, layer), layer, cutCase.from, cutCase.to, cutCase.across, false);
    made.cut = tvtest::cutPublishedLayer(*made.gds, layer, p, "cut");
    if (made.cut.code != 0) {
        ADD_FAILURE() << cutCase.file << ": the cut of " << table << " failed with " << made.cut.code;
        return made;
    }
    made.fragments = tvtest::readExactRows(made.cut.resultPath, "cut", true);
    // Read before the export runs, so the test can compare the file's bytes afterwards.
    made.cutBytes = tvtest::readFile(made.cut.resultPath);
    ExposureExportRequest request;
    request.cutResultPath = made.cut.resultPath;
    request.exportFolder = folder.string();
    request.previewEdge = 64;
    made.exported = runExposureExport(request);
    EXPECT_TRUE(made.exported.success) << cutCase.file << ": " << made.exported.error;
    return made;
}

GraphicsBySubField fragmentVertexSets(const std::vector<tvtest::ExactRow>& fragments) {
    GraphicsBySubField sets;
    for (const tvtest::ExactRow& fragment : fragments) {
        VertexSet vertices;
        for (const Path64& path : fragment.rings) {
            for (const Point64& p : path) vertices.insert({p.x, p.y});
        }
        // Row comes before column, as in SubFieldKey. The multiset keeps fragments with equal
        // vertices as separate entries.
        sets[{fragment.yNum, fragment.xNum}].insert(vertices);
    }
    return sets;
}

}  // namespace edbtest
