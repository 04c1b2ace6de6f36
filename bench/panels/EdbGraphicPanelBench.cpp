// The EDB graphic panel taking a selection of 1e3, 1e4 or 1e5 graphics of an
// EDB tab: the list filled and the first graphic shown (setSelection), its
// time and the peak memory the call adds.

#include <malloc.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "BenchSupport.h"
#include "BenchWidgetsMain.h"
#include "panels/EdbGraphicPropertiesPanel.h"
#include "platform/os/Process.h"
#include "tests/panels/EdbPanelsTestSupport.h"

namespace {

constexpr std::int64_t kSub = 2000000;  // 10 x 10 sub fields of 2e6 pm
constexpr std::int64_t kSide = 10;

// A tab of an EDB of n rectangles spread over the sub fields, all selected.
ShapeDrawDialog* selectedTab(std::int64_t n) {
    static BenchFolder folder;
    // Kept until the process ends: a tab must not outlive the application
    // object in a static destructor.
    static auto* made = new std::map<std::int64_t, std::unique_ptr<ShapeDrawDialog>>;
    auto& slot = (*made)[n];
    if (slot) return slot.get();
    edbpanelstest::EdbFileSpec spec;
    spec.subSize = kSub;
    spec.rows = kSide;
    spec.cols = kSide;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t sub = i % (kSide * kSide);
        const std::int64_t k = (i / (kSide * kSide)) * 1500 % (kSub - 2000);
        spec.graphics.push_back(edbpanelstest::rectangle(sub / kSide, sub % kSide, k, k, 1000, 1000));
    }
    const std::filesystem::path path = folder.path() / ("g" + std::to_string(n) + ".edb");
    edbpanelstest::writeEdbFile(path, spec);
    slot = edbpanelstest::openEdbTab(path);
    if (!slot) return nullptr;
    std::vector<std::uint64_t> ids;
    for (std::int64_t id = 1; id <= n; ++id) ids.push_back(static_cast<std::uint64_t>(id));
    if (!slot->viewState().selectByDisplayIds(ids, false)) slot.reset();
    return slot.get();
}

void BM_EdbGraphicPanelSetSelection(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    ShapeDrawDialog* tab = selectedTab(n);
    if (tab == nullptr) {
        state.SkipWithError("the EDB tab did not open");
        return;
    }
    EdbGraphicPropertiesPanel panel;
    panel.resize(360, 900);
    panel.show();
    double seconds = 0;
    std::uint64_t peakBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        panel.setSelection(nullptr);
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::uint64_t before = tv::os::memoryCounters().peakWorkingSetBytes;
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        panel.setSelection(tab);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        const std::uint64_t peak = tv::os::memoryCounters().peakWorkingSetBytes;
        peakBytes = std::max(peakBytes, peak > before ? peak - before : 0);
        state.ResumeTiming();
    }
    state.counters["selection_ms"] = seconds * 1000.0 / static_cast<double>(state.iterations());
    state.counters["call_peak_MB"] = static_cast<double>(peakBytes) / 1e6;
    state.counters["process_peak_MB"] =
        static_cast<double>(tv::os::memoryCounters().peakWorkingSetBytes) / 1e6;
}
BENCHMARK(BM_EdbGraphicPanelSetSelection)
    ->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {1000, 10000, 100000}); })
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
