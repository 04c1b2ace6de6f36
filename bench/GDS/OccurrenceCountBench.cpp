// The occurrence count a native build checks against its budget before it
// expands anything: on the 266-byte file of one 32767 x 32767 AREF (over a
// billion occurrences) and on real files (t166_au and two array
// hierarchies), every top cell counted as a root. The counter "occurrences" is the
// count itself.
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "GDS/GdsHierarchy.h"
#include "GDS/SourceOccurrences.h"
#include "GdsTestWriter.h"
#include "platform/gdsii/GdsReader.h"

namespace {

tv::gdsii::Library readStream(const std::string& bytes) {
    tv::gdsii::GdsReadStatus status;
    return tv::gdsii::readGdsBytes(bytes, 1e-6, 1e-3, status);
}

void count(benchmark::State& state, const tv::gdsii::Library& library) {
    const std::vector<std::string> tops = topCellNames(library);
    if (tops.empty()) {
        state.SkipWithError("no top cell");
        return;
    }
    std::uint64_t occurrences = 0;
    for (auto _ : state) {
        countSourceOccurrences(library, tops, {}, occurrences);
        benchmark::DoNotOptimize(occurrences);
    }
    state.counters["occurrences"] = static_cast<double>(occurrences);
    state.counters["tops"] = static_cast<double>(tops.size());
}

void BM_CountOneHugeAref(benchmark::State& state) {
    tvtest::GdsTestWriter writer;
    writer.beginStructure("CHILD").boundary(1, 0, {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}).endStructure();
    writer.beginStructure("TOP").aref("CHILD", 32767, 32767, {0, 0}, {32767 * 2000, 0}, {0, 32767 * 2000}).endStructure();
    const tv::gdsii::Library library = readStream(writer.finish());
    count(state, library);
}
BENCHMARK(BM_CountOneHugeAref)->Unit(benchmark::kMicrosecond);

void countRealFile(benchmark::State& state, const char* name) {
    const std::filesystem::path path = realGdsFolder() / name;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        state.SkipWithError("real test data not found");
        return;
    }
    tv::gdsii::GdsReadStatus status;
    const tv::gdsii::Library library = tv::gdsii::readGds(path, 1e-6, 1e-3, status);
    count(state, library);
}
// t166_au is one flat cell of 70,000 shapes; S540_S565 and the SRAM macro
// are the deepest array hierarchies of the set.
BENCHMARK_CAPTURE(countRealFile, t166_au, "t166_au.gds")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(countRealFile, S540_S565, "S540_S565.gds")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(countRealFile, RM_IHPSG13_1P_1024x64, "RM_IHPSG13_1P_1024x64_c2_bm_bist.gds")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
