// A dose change on every row of one cut-result layer while its database is
// open in two tabs: the registry's save with its transaction, the exposure
// check and the rebuild of both tabs' documents. The rows are read again
// outside the timed part, since every save changes their digests.

#include <QString>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "BenchWidgetsMain.h"
#include "CutResultBenchSupport.h"
#include "display/ShapePropertySave.h"
#include "platform/os/Process.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

void BM_DoseChangeOfALayerOpenInTwoTabs(benchmark::State& state) {
    const std::filesystem::path path = benchCutResult(state.range(0));
    const QString database = QString::fromStdString(path.string());
    auto first = benchCutResultTab(path, "first");
    auto second = benchCutResultTab(path, "second");
    if (first->displayDocument().shapeCount() != static_cast<std::size_t>(state.range(0))) {
        state.SkipWithError("the tab did not load every row");
        return;
    }
    LayoutTabRegistry registry;
    registry.registerTab(first.get());
    registry.registerTab(second.get());
    double dose = 1.0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<ShapeProperties> rows;
        QString message;
        if (!readBatchShapeProperties(database, {"cut"}, rows, message)) {
            state.SkipWithError(message.toStdString().c_str());
            return;
        }
        dose = dose == 1.0 ? 2.0 : 1.0;
        std::vector<ShapePropertyEdit> edits(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            edits[i].baseline = std::move(rows[i]);
            edits[i].dose = dose;
        }
        state.ResumeTiming();
        if (!registry.saveShapeProperties(database, edits, &message)) {
            state.SkipWithError(message.toStdString().c_str());
            return;
        }
    }
    state.counters["rows"] = static_cast<double>(state.range(0));
    state.counters["peak_MB"] = static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6;
}
BENCHMARK(BM_DoseChangeOfALayerOpenInTwoTabs)->Unit(benchmark::kMillisecond)->Apply([](auto* b) {
    benchSizes(b, {1000, 100000});
});

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
