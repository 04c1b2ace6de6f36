// A CIF file through the whole prepared import: reading, writing the rows,
// validation with indexing and the commit, the preview of the largest cell
// and the publication. Inputs: boxes in one symbol, and the same number
// spread over 25 to 1,000 symbols of 8 layers each (1e4 to 1e6 boxes).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "BenchSupport.h"
#include "display_model/DisplayDocument.h"
#include "import/CifImport.h"
#include "import/PreparedSourceImport.h"
#include "platform/os/Process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Written as they are generated; boxes never overlap inside a table.
fs::path generatedCif(std::int64_t boxes, int symbols, int layers) {
    static BenchFolder folder;
    static std::map<std::string, fs::path> made;
    const std::string name = "boxes-" + std::to_string(boxes) + "-" + std::to_string(symbols) + ".cif";
    if (auto it = made.find(name); it != made.end()) return it->second;
    const fs::path path = folder.path() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::int64_t perSymbol = boxes / symbols;
    for (int s = 1; s <= symbols; ++s) {
        out << "DS " << s << " 1 1;\n";
        for (std::int64_t i = 0; i < perSymbol; ++i) {
            if (i % (perSymbol / layers) == 0) out << "L " << (i / (perSymbol / layers)) % layers << ";\n";
            out << "B 1000 2000 " << (i % 1000) * 3000 << ' ' << (i / 1000) * 3000 << ";\n";
        }
        out << "DF;\n";
    }
    out << "E\n";
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
    made[name] = path;
    return path;
}

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

void importFile(benchmark::State& state, int symbols, int layers) {
    const std::int64_t boxes = state.range(0);
    const fs::path input = generatedCif(boxes, symbols, layers);
    BenchFolder out;
    double read = 0, rows = 0, validate = 0, preview = 0, publish = 0;
    std::uint64_t peak = 0;
    int run = 0;
    const FallbackSnapshot fallbacks = fallbackSnapshot();
    for (auto _ : state) {
        resetPeakMemory();
        const std::uint64_t before = tv::os::memoryCounters().peakWorkingSetBytes;
        // The cancel check marks the stages: its first call comes before the
        // read, one before every shape, then one before every validation.
        std::int64_t calls = 0;
        Clock::time_point start = Clock::now(), firstShape, firstValidation;
        const auto marks = [&] {
            ++calls;
            if (calls == 2) firstShape = Clock::now();
            if (calls == boxes + 2) firstValidation = Clock::now();
            return false;
        };
        const auto source = importCifToPreparedSource(input.string(), marks);
        const Clock::time_point committed = Clock::now();
        std::string largest;
        std::int64_t largestCount = -1;
        std::map<std::string, std::int64_t> perCell;
        for (const PreparedCatalogRow& row : source->readCatalog()) perCell[row.cellName] += row.shapeCount;
        for (const auto& [cell, count] : perCell) {
            if (count > largestCount) largest = cell, largestCount = count;
        }
        const Clock::time_point previewStart = Clock::now();
        const DisplayDocument document = source->buildPreview(largest, {});
        benchmark::DoNotOptimize(document.shapeCount());
        const Clock::time_point published = Clock::now();
        std::string error;
        if (!source->publish((out.path() / ("run" + std::to_string(++run) + ".db")).string(), {}, {}, error,
                             nullptr)) {
            state.SkipWithError(error.c_str());
            break;
        }
        const Clock::time_point end = Clock::now();
        read += seconds(start, firstShape);
        rows += seconds(firstShape, firstValidation);
        validate += seconds(firstValidation, committed);
        preview += seconds(previewStart, published);
        publish += seconds(published, end);
        const std::uint64_t after = tv::os::memoryCounters().peakWorkingSetBytes;
        peak = std::max<std::uint64_t>(peak, after > before ? after - before : 0);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["read_s"] = read / n;
    state.counters["rows_s"] = rows / n;
    state.counters["rows_per_s"] = boxes / (rows / n);
    state.counters["validate_index_commit_s"] = validate / n;
    state.counters["preview_largest_s"] = preview / n;
    state.counters["publish_s"] = publish / n;
    state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
    setFallbackCounters(state, fallbacks, "import_");
}

void BM_CifOneSymbol(benchmark::State& state) { importFile(state, 1, 1); }
BENCHMARK(BM_CifOneSymbol)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply([](auto* b) {
    benchSizes(b, {10000, 100000, 1000000});
});

// Arguments: boxes, symbols. Each table is validated and indexed on its own,
// so the table count, not the box count, sets the time here.
void BM_CifSymbolsEightLayers(benchmark::State& state) { importFile(state, static_cast<int>(state.range(1)), 8); }
BENCHMARK(BM_CifSymbolsEightLayers)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply([](auto* b) {
    b->Args({8000, 25});
    if (benchSmokeRun()) return;
    b->Args({100000, 100});
    b->Args({1000000, 1000});
});

}  // namespace

BENCHMARK_MAIN();
