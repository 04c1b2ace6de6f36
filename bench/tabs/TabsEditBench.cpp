// The edit workflow's costs that grow with the document: the edit buttons of a
// persistent tab with a selection (targets, host re-check, and a scratch
// session whose begin indexes the whole document), and the canonical bytes
// of a large ring.

#include <QApplication>
#include <QPushButton>

#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "BenchWidgetsMain.h"
#include "GdsTestWriter.h"
#include "canvas/KLayoutGdsLoad.h"
#include "tabs/ShapeDrawDialog.h"

// The tab's document and layout id have no public setters; the tests' probe
// has the same shape.
struct ShapeDrawDialogEditProbe {
    static DisplayDocument& document(ShapeDrawDialog& tab) { return tab.document_; }
    static std::int64_t& layoutId(ShapeDrawDialog& tab) { return tab.layoutId_; }
    static QString& sourceSignature(ShapeDrawDialog& tab) { return tab.sourceSignature_; }
};

namespace {

// n squares of sidecar shapes, each with its own source occurrence.
void fillSidecarDocument(DisplayDocument& document, std::int64_t n) {
    document = DisplayDocument("TOP");
    document.addCell("TOP", ShapeSyncState::Synced);
    for (std::int64_t i = 0; i < n; ++i) {
        DisplayShapeId shape;
        shape.displayId = static_cast<std::uint64_t>(i + 1);
        shape.source = "sidecar";
        shape.layer = 1;
        shape.cellName = "TOP";
        shape.instancePath = "TOP";
        shape.dbRowId = i + 1;
        shape.binding.layer = 1;
        shape.binding.shapeId = i + 1;
        shape.binding.rowId = i + 1;
        shape.binding.tableName = "Orig_Layer_1";
        shape.syncState = ShapeSyncState::Synced;
        shape.occurrences.push_back({i, "TOP", "TOP", 1, 0});
        const std::int64_t x = (i % 1000) * 2000;
        const std::int64_t y = (i / 1000) * 2000;
        shape.minX = x;
        shape.minY = y;
        shape.maxX = x + 1000;
        shape.maxY = y + 1000;
        document.addShape(shape);
        DisplayShapeGeometry geometry;
        geometry.displayId = shape.displayId;
        geometry.shapeType = 2;
        geometry.primaryPart.kind = 3;
        geometry.primaryPart.closed = true;
        geometry.primaryPart.outline = {{x, y}, {x + 1000, y}, {x + 1000, y + 1000}, {x, y + 1000}};
        geometry.parts = {geometry.primaryPart};
        document.setShapeGeometry(geometry);
    }
}

void BM_UpdateEditButtons(benchmark::State& state) {
    const std::int64_t shapes = benchSmokeRun() ? 1000 : 1000000;
    const std::int64_t selected = std::min(state.range(0), shapes);
    const std::filesystem::path file = benchInputFile("tabs-edit-square.gds", [] {
        return tvtest::GdsTestWriter()
            .beginStructure("TOP")
            .boundary(1, 0, {{0, 0}, {1, 0}, {1, 1}, {0, 1}})
            .endStructure()
            .finish();
    });
    DBIndexEntry entry;
    entry.sourceKind = "gds";
    entry.sourcePath = file.string();
    ShapeDrawDialog tab(entry, nullptr, "chip", "TOP", 0, nullptr);
    KLayoutPersistentCanvasHost* host = tab.persistentCanvasHost();
    host->setDocumentActive(true);
    KLayoutGdsLoadRequest load;
    load.path = file.string();
    load.topCellName = "TOP";
    const KLayoutGdsLoadResult loaded = host->loadGdsFile(load);
    if (!loaded.ok) {
        const std::string message = loaded.message.toStdString();
        state.SkipWithError(message.c_str());
        return;
    }
    DisplayDocument& document = ShapeDrawDialogEditProbe::document(tab);
    fillSidecarDocument(document, shapes);
    host->bindDocument(&document, nullptr, false);
    tab.viewState().bindSourceAndClearSelection(&document);
    ShapeDrawDialogEditProbe::layoutId(tab) = 1;
    ShapeDrawDialogEditProbe::sourceSignature(tab) = QStringLiteral("bench request");
    std::vector<std::uint64_t> ids;
    for (std::int64_t i = 0; i < selected; ++i) ids.push_back(static_cast<std::uint64_t>(i * (shapes / selected) + 1));
    if (!tab.viewState().selectByDisplayIds(ids, false)) {
        state.SkipWithError("selection refused");
        return;
    }
    tab.updateEditButtons();
    // The measured path reaches the scratch session, whose begin indexes the
    // whole document before it looks at a target. Offscreen no frame is
    // proven on screen, so the targets lack a viewport signature and the
    // session refuses them after that index: the same work as an admission.
    QPushButton* edit = tab.findChild<QPushButton*>("editModeButton");
    if (edit == nullptr ||
        (!edit->isEnabled() && edit->toolTip() != QStringLiteral("persistent edit selection identity is not admissible"))) {
        const std::string reason = edit != nullptr ? edit->toolTip().toStdString() : "no edit button";
        state.SkipWithError(reason.c_str());
        return;
    }
    for (auto _ : state) tab.updateEditButtons();
    state.counters["documentShapes"] = static_cast<double>(shapes);
    state.SetItemsProcessed(state.iterations() * selected);
}
BENCHMARK(BM_UpdateEditButtons)->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {1, 1000, 10000}); })
    ->Unit(benchmark::kMillisecond);

void BM_CanonicalGeometryBytesOfALargeRing(benchmark::State& state) {
    DisplayShapeGeometry geometry;
    geometry.primaryPart.kind = 3;
    const std::int64_t n = 8190;
    // A convex ring starting in the middle, so the rotation has work to do.
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t k = (i + n / 2) % n;
        geometry.primaryPart.outline.push_back({k, k * k});
    }
    for (auto _ : state) benchmark::DoNotOptimize(canonicalGeometryBytes(geometry));
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CanonicalGeometryBytesOfALargeRing);

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
