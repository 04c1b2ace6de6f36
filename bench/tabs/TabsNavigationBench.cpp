// Looking up the database rows of every shape of a tab, as shape navigation
// does before it shows a row.

#include <QApplication>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "BenchSupport.h"
#include "BenchWidgetsMain.h"
#include "tabs/ShapeDrawDialog.h"

// The tab's document has no public setter; the tests' probe has the same shape.
struct ShapeDrawDialogProbe {
    static DisplayDocument& document(ShapeDrawDialog& tab) { return tab.document_; }
};

namespace {

void fillDocument(DisplayDocument& document, std::int64_t n) {
    document = DisplayDocument("top");
    document.addCell("top", ShapeSyncState::Synced);
    for (std::int64_t i = 0; i < n; ++i) {
        DisplayShapeId shape;
        shape.displayId = static_cast<std::uint64_t>(i + 1);
        shape.source = "db";
        shape.cellName = "top";
        shape.dbRowId = n - i;  // reverse order, so the sort has work to do
        shape.binding.rowId = n - i;
        shape.binding.tableName = "chip_Layer_1";
        shape.syncState = ShapeSyncState::Synced;
        shape.minX = i * 2000;
        shape.maxX = shape.minX + 1000;
        shape.maxY = 1000;
        document.addShape(shape);
    }
}

void BM_LookupShapeInstancesDb(benchmark::State& state) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tarvelo-bench-navigation";
    std::filesystem::create_directories(dir);
    const std::filesystem::path db = dir / "chip.db";
    std::ofstream(db, std::ios::trunc).close();  // an empty file is an empty SQLite database
    DBIndexEntry entry;
    entry.sourceKind = "db";
    entry.sourcePath = db.string();
    ShapeDrawDialog tab(entry, nullptr, "chip", "chip_Layer_1", 1, nullptr);
    fillDocument(ShapeDrawDialogProbe::document(tab), state.range(0));
    std::vector<ShapeInstanceRow> rows;
    QString message;
    for (auto _ : state) {
        if (!tab.lookupShapeInstances(rows, message)) state.SkipWithError("look-up refused");
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LookupShapeInstancesDb)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    benchSizes(b, {10000, 100000, 1000000});
});

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
