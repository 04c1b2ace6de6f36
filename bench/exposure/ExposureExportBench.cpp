// The exposure export of a cut result with 1e4 or 1e5 graphics spread over
// 1000 sub fields, previews of edge 512 or 4096: graphics per second, the
// share of the run spent writing PNG files (the same number of previews of
// the same edge saved on their own) and the peak memory of the run.

#include <malloc.h>

#include <QImage>
#include <QPainter>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "exposure/ExportBenchInput.h"
#include "cutting/StandardCutResultWriter.h"
#include "exposure/ExposureDatabaseWriter.h"
#include "platform/os/Process.h"
#include "tests/cutting/ExposureTestSupport.h"

namespace {

void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

using exportbench::cutResult;
using exportbench::kSubfields;

// Distinct new files, as the export writes them: rewriting one file would
// cost a flush per save on file systems that sync replaced contents.
double pngSeconds(int edge, const std::filesystem::path& parent) {
    const std::filesystem::path folder = parent / ("png-" + std::to_string(edge));
    std::filesystem::create_directories(folder);
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < kSubfields; ++i) {
        QImage image(edge, edge, QImage::Format_RGB32);
        image.fill(Qt::white);
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing, true);
            painter.setBrush(Qt::black);
            painter.drawRect(QRectF(edge * 0.1, edge * 0.1, edge * 0.3, edge * 0.2));
        }
        image.save(QString::fromStdString((folder / ("p" + std::to_string(i) + ".png")).string()), "PNG");
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::filesystem::remove_all(folder);
    return seconds;
}

void BM_ExposureExport(benchmark::State& state) {
    const std::int64_t graphics = state.range(0);
    const int edge = static_cast<int>(state.range(1));
    const std::filesystem::path& cut = cutResult(graphics);
    static BenchFolder out;
    std::uint64_t peakBytes = 0;
    double seconds = 0;
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ExposureExportRequest request;
        request.cutResultPath = cut.string();
        request.exportFolder = (out.path() / ("export-" + std::to_string(graphics) + "-" + std::to_string(edge) + "-" +
                                              std::to_string(run++)))
                                   .string();
        request.previewEdge = edge;
        request.cancelCheck = [] { return false; };
        ::malloc_trim(0);
        resetPeakMemory();
        const std::uint64_t before = tv::os::memoryCounters().peakWorkingSetBytes;
        const auto start = std::chrono::steady_clock::now();
        state.ResumeTiming();
        const ExposureExportResult result = runExposureExport(request);
        state.PauseTiming();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!result.success) {
            state.SkipWithError(result.error.c_str());
            break;
        }
        const std::uint64_t peak = tv::os::memoryCounters().peakWorkingSetBytes;
        peakBytes = std::max(peakBytes, peak > before ? peak - before : 0);
        std::filesystem::remove_all(request.exportFolder);
        state.ResumeTiming();
    }
    // After the timed loop, so it does not count as the export's time.
    const double png = pngSeconds(edge, out.path()) * static_cast<double>(state.iterations());
    state.SetLabel("1000 sub fields");
    state.counters["graphics_per_s"] =
        benchmark::Counter(static_cast<double>(graphics * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["png_share"] = seconds > 0 ? png / seconds : 0.0;
    state.counters["run_peak_MB"] = static_cast<double>(peakBytes) / 1e6;
}
BENCHMARK(BM_ExposureExport)
    ->Apply([](benchmark::internal::Benchmark* b) {
        // Edge 64 only keeps the smoke run short: PNG writing dominates.
        for (std::int64_t edge : {64, 512, 4096}) {
            for (std::int64_t graphics : {10000, 100000}) {
                b->Args({graphics, edge});
                if (benchSmokeRun()) break;
            }
            if (benchSmokeRun()) break;
        }
        if (benchSmokeRun()) b->Iterations(1);
    })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
