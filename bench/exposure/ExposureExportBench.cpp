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
#include "cutting/StandardCutResultWriter.h"
#include "exposure/ExposureDatabaseWriter.h"
#include "platform/os/Process.h"
#include "tests/cutting/ExposureTestSupport.h"

namespace {

constexpr std::int64_t kSubfields = 1000;  // 100 columns x 10 rows of 1000 pm

void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A right triangle for odd i (an XTrapezoid), a rectangle otherwise.
std::string shapeWkb(std::int64_t i, double x, double y) {
    std::vector<std::pair<double, double>> points = {{x, y}, {x + 40, y}, {x + 40, y + 30}};
    if (i % 2 == 0) points.push_back({x, y + 30});
    points.push_back({x, y});
    return exposuretest::polygonWkb(points);
}

const std::filesystem::path& cutResult(std::int64_t graphics) {
    static BenchFolder folder;
    static std::map<std::int64_t, std::filesystem::path> made;
    if (auto it = made.find(graphics); it != made.end()) return it->second;
    const std::filesystem::path path = folder.path() / ("cut-" + std::to_string(graphics) + ".db");
    StandardCutResultRequest request;
    request.targetPath = path.string();
    request.sourceDatabasePath = "/bench/source.db";
    request.tableName = "cut";
    request.cellName = "TOP";
    request.layer = 1;
    request.generation = 1;
    request.exportGrid = CutExportGrid{100000, 10000, 0, 0, 0, 0, 100000, 10000, 1000, 1000, 100, 10, 20, 16};
    request.hasExportGrid = true;
    for (std::int64_t i = 0; i < graphics; ++i) {
        StandardCutResultShapeRecord record;
        record.id = i + 1;
        const std::int64_t sub = i % kSubfields;
        const std::int64_t slot = (i / kSubfields) % 400;
        record.xNum = sub % 100;
        record.yNum = sub / 100;
        record.geometry = shapeWkb(i, double(record.xNum * 1000 + (slot % 20) * 50),
                                   double(record.yNum * 1000 + (slot / 20) * 50));
        record.dose = 1.0 + double(i % 5);
        request.records.push_back(std::move(record));
    }
    const StandardCutResultWriteResult written = StandardCutResultWriter::write(request);
    if (written.code != 0) throw std::runtime_error(written.message);
    return made[graphics] = path;
}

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
