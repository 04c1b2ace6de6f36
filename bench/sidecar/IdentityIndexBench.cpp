// Building the source identity index of a large layout and looking shapes up
// in it: map mode over a sidecar-like document (two occurrences per shape,
// each shape with a four-point outline), cut mode over the single-cell
// document of one table.
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"

namespace {

// shapes local shapes spread over 100 cells, each seen through two array
// elements of TOP.
DisplayDocument mapDocument(std::int64_t shapes) {
    DisplayDocument doc("TOP");
    doc.addCell("TOP", ShapeSyncState::Synced);
    for (int c = 0; c < 100; ++c) doc.addCell("CELL" + std::to_string(c), ShapeSyncState::Synced);
    // Numbering starts at 1. Shape i goes to cell i % 100 with ordinal i / 100, and the pair gives
    // i back, so no two shapes share both. Shape 205 is ordinal 2 of CELL5, with the paths
    // TOP/CELL5[5:0] and TOP/CELL5[5:1]. The lookup benchmark rebuilds its keys with the same
    // arithmetic, so the two must change together.
    for (std::int64_t i = 1; i <= shapes; ++i) {
        const std::string cell = "CELL" + std::to_string(i % 100);
        const std::string base = "TOP/" + cell + "[" + std::to_string(i % 100) + ":";
        DisplayShapeId shape;
        shape.displayId = static_cast<std::uint64_t>(i);
        shape.source = "sidecar";
        shape.cellName = cell;
        shape.layer = 1;
        shape.syncState = ShapeSyncState::Synced;
        // The two occurrences of a shape agree in cell, layer and ordinal. The element number in
        // the path is all that tells them apart.
        for (int element = 0; element < 2; ++element) {
            SourceOccurrence o;
            o.sourceCellName = cell;
            o.instancePath = base + std::to_string(element) + "]";
            o.layer = 1;
            o.sourceShapeOrdinal = i / 100;
            shape.occurrences.push_back(o);
        }
        doc.addShape(shape);
        DisplayShapeGeometry geometry;
        // The display id ties this outline to the shape added just above.
        geometry.displayId = shape.displayId;
        geometry.shapeType = 2;
        geometry.primaryPart.kind = 3;
        geometry.primaryPart.closed = true;
        // Squares of side 2,000,000 on a step of 3,000,000 leave a gap of 1,000,000 between
        // neighbours of one cell. Shapes with the same ordinal in different cells get the same
        // coordinates.
        const std::int64_t x = (i / 100) * 3'000'000;
        // Four corners and the first one repeated, so the outline ends where it starts.
        geometry.primaryPart.outline = {{x, 0}, {x + 2'000'000, 0}, {x + 2'000'000, 2'000'000}, {x, 2'000'000}, {x, 0}};
        doc.setShapeGeometry(geometry);
    }
    return doc;
}

// One occurrence per shape and no geometry. The row number serves as display id, database row id
// and ordinal at once, so a lookup by ordinal row has exactly one shape to find.
DisplayDocument cutDocument(std::int64_t shapes) {
    DisplayDocument doc("L3");
    doc.addCell("L3", ShapeSyncState::Synced);
    for (std::int64_t row = 1; row <= shapes; ++row) {
        DisplayShapeId shape;
        shape.displayId = static_cast<std::uint64_t>(row);
        shape.source = "db";
        shape.layer = 3;
        shape.cellName = "L3";
        shape.instancePath = "L3";
        shape.dbRowId = row;
        // Filled by position: the row number stands twice, and the layer and names repeat those of
        // the shape, so a change to the order of the binding's members has to be followed here.
        shape.binding = {3, row, row, 3, 0, "L3", "", "L3", "chip_Layer_3", "L3"};
        shape.syncState = ShapeSyncState::Synced;
        SourceOccurrence o;
        o.sourceCellName = "L3";
        o.instancePath = "L3";
        o.layer = 3;
        o.sourceShapeOrdinal = row;
        shape.occurrences.push_back(o);
        doc.addShape(shape);
    }
    return doc;
}

void BM_MapModeBuild(benchmark::State& state) {
    const DisplayDocument doc = mapDocument(state.range(0));
    for (auto _ : state) {
        // The index lives inside the loop body, so each iteration times its destruction along with
        // its construction. The document is built once, outside.
        const KLayoutSourceIdentityIndex index(doc);
        if (!index.isValid()) state.SkipWithError("index not valid");
        benchmark::DoNotOptimize(index.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapModeBuild)->Apply([](auto* b) { benchSizes(b, {10'000, 1'000'000}); })->Unit(benchmark::kMillisecond);

void BM_MapModeLookup(benchmark::State& state) {
    const std::int64_t shapes = state.range(0);
    // The document is a temporary that is gone once the index is constructed, so the lookups below
    // have to be answered from what the index itself holds.
    const KLayoutSourceIdentityIndex index(mapDocument(shapes));
    // The fixed seed gives the same sequence of shapes in every run, which keeps runs comparable.
    std::mt19937_64 random(3);
    std::int64_t unique = 0;
    for (auto _ : state) {
        // The remainder is 0 to shapes - 1, and adding 1 moves it onto the ids 1 to shapes that
        // mapDocument hands out.
        const auto i = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(shapes)) + 1;
        const std::string cell = "CELL" + std::to_string(i % 100);
        // Asks for the second array element: i = 205 gives CELL5, TOP/CELL5[5:1] and ordinal 2.
        // The strings are put together inside the timed loop, so their cost is part of each
        // lookup.
        const SourceIdentityKey key{cell, "TOP/" + cell + "[" + std::to_string(i % 100) + ":1]", 1, 0, i / 100};
        unique += index.lookup(key).status == SourceIdentityStatus::Unique ? 1 : 0;
    }
    // Every key was built from an existing shape, so each lookup has to come back Unique. A single
    // miss or ambiguity makes the counts differ and marks the run as failed.
    if (unique != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("lookup missed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapModeLookup)->Apply([](auto* b) { benchSizes(b, {10'000, 1'000'000}); });

void BM_CutModeBuild(benchmark::State& state) {
    const DisplayDocument doc = cutDocument(state.range(0));
    for (auto _ : state) {
        // The braces name the one table the index is built for. Their values match the cell,
        // table, source and layer that cutDocument writes into its shapes.
        const KLayoutSourceIdentityIndex index(doc, {"L3", "chip_Layer_3", "db", 3});
        if (!index.isValid()) state.SkipWithError("index not valid");
        benchmark::DoNotOptimize(index.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CutModeBuild)->Apply([](auto* b) { benchSizes(b, {10'000, 1'000'000}); })->Unit(benchmark::kMillisecond);

void BM_CutModeLookup(benchmark::State& state) {
    const std::int64_t shapes = state.range(0);
    const KLayoutSourceIdentityIndex index(cutDocument(shapes), {"L3", "chip_Layer_3", "db", 3});
    std::mt19937_64 random(4);
    std::int64_t unique = 0;
    for (auto _ : state) {
        const auto row = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(shapes)) + 1;
        // The ordinal is the only part of the key that varies, so there is no string assembly from
        // numbers here as there is in the map mode lookup.
        unique += index.lookup({"L3", "L3", 3, 0, row}).status == SourceIdentityStatus::Unique ? 1 : 0;
    }
    if (unique != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("lookup missed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CutModeLookup)->Apply([](auto* b) { benchSizes(b, {10'000, 1'000'000}); });

}  // namespace

BENCHMARK_MAIN();
