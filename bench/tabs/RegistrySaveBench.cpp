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
#include "cutting/StandardCutResultWriter.h"
#include "db/PolygonWkb.h"
#include "display/ShapePropertySave.h"
#include "platform/os/Process.h"
#include "tabs/LayoutTabRegistry.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

// n squares of 400 nm on a 1 um grid written by the cut-result writer as "cut".
std::filesystem::path cutResult(std::int64_t n) {
    static BenchFolder folder;
    static std::map<std::int64_t, std::filesystem::path> made;
    if (auto it = made.find(n); it != made.end()) return it->second;
    StandardCutResultRequest write;
    write.targetPath = (folder.path() / ("layer_" + std::to_string(n) + "_cut_result.db")).string();
    write.sourceDatabasePath = (folder.path() / "source.db").string();
    write.tableName = "cut";
    write.cellName = "TOP";
    write.layer = 1;
    write.generation = 1;
    std::int64_t side = 1;
    while (side * side < n) ++side;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t x = (i % side) * 1000, y = (i / side) * 1000;
        const std::string x0 = std::to_string(x), x1 = std::to_string(x + 400);
        const std::string y0 = std::to_string(y), y1 = std::to_string(y + 400);
        std::vector<std::uint8_t> wkb;
        if (!encodePolygonWkb("POLYGON((" + x0 + " " + y0 + ", " + x1 + " " + y0 + ", " + x1 + " " + y1 + ", " + x0 +
                                  " " + y1 + ", " + x0 + " " + y0 + "))",
                              wkb)) {
            throw std::runtime_error("wkb");
        }
        StandardCutResultShapeRecord record;
        record.id = i + 1;
        record.geometry.assign(wkb.begin(), wkb.end());
        record.dose = 1.0;
        write.records.push_back(std::move(record));
    }
    const StandardCutResultWriteResult written = StandardCutResultWriter::write(write);
    if (written.code != 0) throw std::runtime_error(written.message);
    made[n] = write.targetPath;
    return write.targetPath;
}

std::unique_ptr<ShapeDrawDialog> openTab(const std::filesystem::path& path, const QString& name) {
    DBIndexEntry entry;
    entry.sourceKind = "cut_result";
    entry.sourcePath = path.string();
    entry.sourceCellName = "TOP";
    entry.tableName = "cut";
    entry.layer = 1;
    entry.coordinateUnitPm = 1000;
    auto tab = std::make_unique<ShapeDrawDialog>(entry, nullptr, "layer", name, 0, nullptr);
    tab->resize(400, 300);
    tab->show();
    tab->openDisplaySourceNow(nullptr);
    return tab;
}

void BM_DoseChangeOfALayerOpenInTwoTabs(benchmark::State& state) {
    const std::filesystem::path path = cutResult(state.range(0));
    const QString database = QString::fromStdString(path.string());
    auto first = openTab(path, "first");
    auto second = openTab(path, "second");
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
