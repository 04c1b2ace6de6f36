// A tab taking documents from outside: applySavedShapeProperties for one
// dose on large documents (snapshot, restore, rebind without reinstalling),
// and bindDocument with 10,000 selected shapes kept through a top-cell
// rename (the layout reinstalled, the keys looked up again).

#include <QApplication>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "BenchWidgetsMain.h"
#include "SquaresDocument.h"
#include "display/ShapePropertySave.h"
#include "tabs/ShapeDrawDialog.h"

namespace {

// Squares 1..n in one row (SquaresDocument.h).
DisplayDocument squares(const std::string& top, std::int64_t n) {
    std::vector<std::uint64_t> ids(static_cast<std::size_t>(n));
    // Index 0 holds id 1 and index n - 1 holds id n, so ids are never 0 and the benchmarks can
    // count from 1.
    for (std::int64_t i = 0; i < n; ++i) ids[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(i + 1);
    return tabtest::squaresDocumentOf(top, ids, 1.0);
}

// The reason for a refusal is dropped here. Callers test the returned pointer and report a plain
// install failure.
std::unique_ptr<ShapeDrawDialog> installedTab(const DisplayDocument& document) {
    QString reason;
    return tabtest::installedTabOf(document, reason);
}

void BM_ApplySavedDose(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    auto tab = installedTab(squares("TOP", n));
    if (!tab) {
        state.SkipWithError("install failed");
        return;
    }
    ShapePropertyEdit edit;
    edit.baseline.tableName = "chip_Layer_1";
    // A row from the middle of the table: row 500 of 1,000. Only the table name and row id of the
    // baseline are filled in, which identify the shape to change.
    edit.baseline.rowId = n / 2;
    double dose = 1.0;
    for (auto _ : state) {
        // The dose grows with each iteration, 1.5, 2.0, 2.5 and so on, so it always differs from
        // the one applied before. Repeating a value would time an edit that changes nothing.
        edit.dose = (dose += 0.5);
        QString message;
        if (!tab->applySavedShapeProperties(nullptr, {edit}, message)) {
            state.SkipWithError(message.toStdString().c_str());
            break;
        }
    }
    // Items are the shapes of the document, n per applied edit, which shows how the cost of one
    // dose grows with the document.
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ApplySavedDose)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply([](auto* b) {
    benchSizes(b, {1000, 100000, 1000000});
});

// 10,000 of the document's shapes selected (all when it has fewer), the top
// cell renamed back and forth.
void BM_BindRenamedKeepingSelection(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    // Both documents hold the same squares under the same ids and differ in the top cell name
    // alone, so each selected shape has a counterpart after the rename.
    const DisplayDocument a = squares("OLD", n);
    const DisplayDocument b = squares("NEW", n);
    auto tab = installedTab(a);
    if (!tab) {
        state.SkipWithError("install failed");
        return;
    }
    std::vector<std::uint64_t> ids;
    // Takes ids from 1 upward until 10,000 are collected or the document ends: all 1,000 of the
    // small document, the first 10,000 of the 100,000.
    for (std::int64_t i = 1; i <= n && static_cast<std::int64_t>(ids.size()) < 10000; ++i) {
        ids.push_back(static_cast<std::uint64_t>(i));
    }
    if (!tab->selectDisplayIds(ids, false)) {
        state.SkipWithError("selection refused");
        return;
    }
    // The tab starts on a, so the first bind must go to b. Flipping after each successful bind
    // makes every iteration a real rename, never a bind to the document already shown.
    bool toNew = true;
    for (auto _ : state) {
        QString reason;
        if (!tab->bindDocument(toNew ? b : a, &reason, nullptr)) {
            state.SkipWithError(reason.toStdString().c_str());
            break;
        }
        toNew = !toNew;
        // Reading the selection back copies out up to 10,000 shapes, so it is kept outside the
        // timing.
        state.PauseTiming();
        const std::size_t kept = tab->selectedShapesSnapshot().size();
        state.ResumeTiming();
        // A bind that succeeds but loses part of the selection would do less work than the
        // benchmark means to measure, so it ends the run with an error.
        if (kept != ids.size()) {
            state.SkipWithError("selection not kept");
            break;
        }
    }
    state.counters["selected"] = static_cast<double>(ids.size());
}
BENCHMARK(BM_BindRenamedKeepingSelection)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply([](auto* b) {
    benchSizes(b, {1000, 100000});
});

}  // namespace

// BENCHMARK_MAIN is not used because the tabs are widgets, and Qt needs a QApplication before the
// first widget is created.
int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
