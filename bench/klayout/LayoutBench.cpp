// Throughput of the layout database: building and indexing shapes, region
// queries, walking a flattened hierarchy, allocating property ids.

#include <cmath>
#include <cstdint>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "platform/klayout/InputStream.h"
#include "platform/klayout/Layout.h"
#include "platform/klayout/Reader.h"
#include "platform/klayout/RecursiveShapeIterator.h"

namespace {

// n boxes on a square grid of pitch 100 in one cell; args: n.
void BM_InsertUpdateAndQuery(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    // Rounded up so that the grid has room for all n boxes: 1000 gives a side of 32, with 8 boxes
    // in the last row.
    const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
    for (auto _ : state) {
        // The layout is made and destroyed within the iteration, so both are timed along with the
        // inserts and the queries.
        db::Layout layout;
        const db::cell_index_type top = layout.add_cell("TOP");
        const unsigned layer = layout.insert_layer(db::LayerProperties(1, 0));
        db::Shapes& shapes = layout.cell(top).shapes(layer);
        for (std::int64_t i = 0; i < n; ++i) {
            // Box i stands in column i % side and row i / side: with a side of 32, box 33 starts
            // at (100, 100). Boxes are 50 wide, which leaves gaps of 50.
            const int x = static_cast<int>(i % side) * 100, y = static_cast<int>(i / side) * 100;
            shapes.insert(db::Box(x, y, x + 50, y + 50));
        }
        // Runs once, after the last insert and before the first query, so the queries work on the
        // finished grid.
        layout.update();
        std::size_t hits = 0;
        for (int q = 0; q < 1000; ++q) {
            // The multipliers scatter the windows over the grid, yet repeat them exactly in every
            // iteration. With a side of 32, q = 1 gives (1519, 2329), whose window meets 3 columns
            // and 3 rows, 9 boxes. The largest product, 999 * 104729, still fits an int.
            const int x = (q * 7919) % (side * 100), y = (q * 104729) % (side * 100);
            for (db::ShapeIterator s = shapes.begin_touching(db::Box(x, y, x + 250, y + 250), db::ShapeIterator::All);
                 !s.at_end(); ++s) {
                ++hits;
            }
        }
        benchmark::DoNotOptimize(hits);
    }
    // Items are the boxes inserted; the 1000 queries add to the time but not to the count.
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_InsertUpdateAndQuery)->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {1000, 100000, 1000000}); });

// A leaf of 4 boxes placed by an n × n array under two levels of arrays of 4;
// walks every occurrence. args: n.
void BM_RecursiveWalk(benchmark::State& state) {
    const unsigned long n = static_cast<unsigned long>(state.range(0));
    db::Layout layout;
    const db::cell_index_type top = layout.add_cell("TOP");
    const db::cell_index_type mid = layout.add_cell("MID");
    const db::cell_index_type leaf = layout.add_cell("LEAF");
    const unsigned layer = layout.insert_layer(db::LayerProperties(1, 0));
    for (int k = 0; k < 4; ++k) layout.cell(leaf).shapes(layer).insert(db::Box(k * 10, 0, k * 10 + 5, 5));
    // A turned leaf is 5 wide and 35 high, so at a pitch of 100 the n × n copies do not overlap.
    layout.cell(mid).insert(db::CellInstArray(db::CellInst(leaf), db::Trans(db::R90), db::Vector(100, 0),
                                              db::Vector(0, 100), n, n));
    // This level adds magnification 2 and a mirroring, so the walk must combine them with the
    // rotation below. At n = 500 a placed MID is just under 100000 wide, well within the pitch of
    // 1000000.
    layout.cell(top).insert(db::CellInstArray(db::CellInst(mid), db::ICplxTrans(2.0, 0.0, true, db::Vector()),
                                              db::Vector(1000000, 0), db::Vector(0, 1000000), 2, 2));
    layout.update();
    // The layout is built before the loop, so only the walk is timed.
    for (auto _ : state) {
        std::size_t count = 0;
        for (db::RecursiveShapeIterator it(layout, layout.cell(top), layer); !it.at_end(); it.next()) ++count;
        benchmark::DoNotOptimize(count);
    }
    // 4 boxes times n² leaves times 4 placements of MID: 1600 shapes for n = 10 and 4 million for
    // n = 500.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(16 * n * n));
}
BENCHMARK(BM_RecursiveWalk)->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {10, 100, 500}); });

// The hierarchy of BM_RecursiveWalk with 10 boxes on a second layer in TOP
// only: walking that layer should cost in proportion to its 10 shapes, not
// to the 16 n² occurrences of the first. args: n.
void BM_SparseLayerWalk(benchmark::State& state) {
    const unsigned long n = static_cast<unsigned long>(state.range(0));
    db::Layout layout;
    const db::cell_index_type top = layout.add_cell("TOP");
    const db::cell_index_type mid = layout.add_cell("MID");
    const db::cell_index_type leaf = layout.add_cell("LEAF");
    const unsigned layer = layout.insert_layer(db::LayerProperties(1, 0));
    const unsigned sparse = layout.insert_layer(db::LayerProperties(2, 0));
    // The first layer is filled although it is never walked: it gives the hierarchy the content
    // that the sparse walk should pass by.
    for (int k = 0; k < 4; ++k) layout.cell(leaf).shapes(layer).insert(db::Box(k * 10, 0, k * 10 + 5, 5));
    for (int k = 0; k < 10; ++k) layout.cell(top).shapes(sparse).insert(db::Box(k * 10, 0, k * 10 + 5, 5));
    layout.cell(mid).insert(db::CellInstArray(db::CellInst(leaf), db::Trans(db::R90), db::Vector(100, 0),
                                              db::Vector(0, 100), n, n));
    layout.cell(top).insert(db::CellInstArray(db::CellInst(mid), db::ICplxTrans(2.0, 0.0, true, db::Vector()),
                                              db::Vector(1000000, 0), db::Vector(0, 1000000), 2, 2));
    layout.update();
    // Declared outside the loop so that the check after it can read the last iteration's count
    // without being timed.
    std::size_t count = 0;
    for (auto _ : state) {
        count = 0;
        for (db::RecursiveShapeIterator it(layout, layout.cell(top), sparse); !it.at_end(); it.next()) ++count;
        benchmark::DoNotOptimize(count);
    }
    if (count != 10) state.SkipWithError("the sparse layer holds 10 shapes");
    // The item count does not depend on n, so a falling rate at larger n means that the walk pays
    // for the other layer.
    state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_SparseLayerWalk)->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {10, 100, 500}); });

// A real file loaded once: S540_S565 (16.7 M occurrences below its top,
// 6,581 arrays), or a small one in the smoke run. Null when it is absent.
const db::Layout* realLayout(db::cell_index_type& top) {
    // Kept for the life of the process, so later benchmark runs reuse the loaded file. The caller
    // gets a borrowed pointer.
    static std::unique_ptr<db::Layout> layout;
    static db::cell_index_type topCell = 0;
    if (!layout) {
        const std::filesystem::path path = realGdsFolder() / (benchSmokeRun() ? "arefs.gds" : "S540_S565.gds");
        // Leaves top unset and layout empty, so a later call looks for the file again.
        if (!std::filesystem::exists(path)) return nullptr;
        layout = std::make_unique<db::Layout>();
        tl::InputStream stream(path.string());
        db::Reader(stream).read(*layout);
        // Marks each cell that some other cell places, indexed by cell index; a top cell is one
        // that stays unmarked.
        std::vector<bool> placed(layout->cells(), false);
        for (const db::Cell& cell : *layout) {
            for (db::InstanceIterator i = cell.begin(); !i.at_end(); ++i) placed[i->cell_index()] = true;
        }
        // With several top cells, the one with the lowest index is taken.
        topCell = static_cast<db::cell_index_type>(std::find(placed.begin(), placed.end(), false) - placed.begin());
    }
    top = topCell;
    return layout.get();
}

// Every occurrence of every layer below the real file's top cell, layer by
// layer as a view draws (arg 0), or only the layer with the fewest (arg 1).
void BM_RealFileWalk(benchmark::State& state) {
    db::cell_index_type top = 0;
    const db::Layout* layout = realLayout(top);
    // This test must come before any use of top, which is not the file's top cell when the layout
    // is null.
    if (layout == nullptr) {
        state.SkipWithError(("no real file in " + realGdsFolder().string()).c_str());
        return;
    }
    // An untimed walk counts the occurrences of each layer. The counts serve both to choose the
    // sparsest layer and to work out the number of items.
    std::vector<std::size_t> perLayer(layout->layers(), 0);
    for (unsigned layer = 0; layer < layout->layers(); ++layer) {
        for (db::RecursiveShapeIterator it(*layout, layout->cell(top), layer); !it.at_end(); it.next()) ++perLayer[layer];
    }
    std::vector<unsigned> layers;
    if (state.range(0) == 0) {
        for (unsigned layer = 0; layer < layout->layers(); ++layer) layers.push_back(layer);
    } else {
        unsigned sparsest = 0;
        for (unsigned layer = 0; layer < layout->layers(); ++layer) {
            // Empty layers are never chosen while another has shapes. The test for zero lets the
            // first filled layer replace an empty layer 0: counts of 0, 8 and 3 move the choice to
            // layer 1, then to layer 2.
            if (perLayer[layer] > 0 && (perLayer[sparsest] == 0 || perLayer[layer] < perLayer[sparsest])) sparsest = layer;
        }
        layers.push_back(sparsest);
    }
    std::size_t shapes = 0;
    // Sums only the layers walked below, so the rate fits either argument.
    for (unsigned layer : layers) shapes += perLayer[layer];
    for (auto _ : state) {
        std::size_t count = 0;
        for (unsigned layer : layers) {
            for (db::RecursiveShapeIterator it(*layout, layout->cell(top), layer); !it.at_end(); it.next()) ++count;
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(shapes));
    state.counters["shapes"] = static_cast<double>(shapes);
    state.SetLabel(std::string(layout->cell_name(top)));
}
BENCHMARK(BM_RealFileWalk)->Unit(benchmark::kMillisecond)->Apply([](benchmark::internal::Benchmark* b) {
    b->Arg(0)->Arg(1);
    if (benchSmokeRun()) b->Iterations(1);
});

// n distinct property sets made by fill, then the same n again (lookups).
template <typename Fill>
void propertiesIds(benchmark::State& state, Fill fill) {
    const std::int64_t n = state.range(0);
    std::uint64_t base = 0;
    for (auto _ : state) {
        // Moves to fresh ids in each iteration of this call: with n = 1000 the first uses 1000 to
        // 1999, the second 2000 to 2999. Without it, the first pass would repeat the sets of the
        // iteration before.
        base += static_cast<std::uint64_t>(n);
        // Both passes use the same ids, so the second asks for sets that the first has just
        // registered.
        for (int pass = 0; pass < 2; ++pass) {
            for (std::int64_t i = 0; i < n; ++i) {
                // The set is built anew for each call, so the time includes making its variants as
                // well as finding the id.
                db::PropertiesSet set;
                fill(set, base + static_cast<std::uint64_t>(i));
                benchmark::DoNotOptimize(db::properties_id(set));
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * 2 * n);
}

// Single-entry sets.
void BM_PropertiesIds(benchmark::State& state) {
    propertiesIds(state, [](db::PropertiesSet& set, std::uint64_t id) {
        // The cast gives the variant the same integer type on every platform, whatever
        // std::uint64_t stands for there.
        set.insert(tl::Variant("tv.localShapeId"), tl::Variant(static_cast<unsigned long long>(id)));
    });
}
BENCHMARK(BM_PropertiesIds)->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {1000, 100000}); });

// Sets of two text pairs, as a display layout names each shape part.
void BM_PropertiesIdsOfTextPairs(benchmark::State& state) {
    propertiesIds(state, [](db::PropertiesSet& set, std::uint64_t id) {
        set.insert(tl::Variant("tv.bench.id"), tl::Variant(std::to_string(id)));
        // This pair is the same in all sets; only the id text above makes them distinct.
        set.insert(tl::Variant("tv.bench.part"), tl::Variant("0"));
    });
}
// The single iteration bounds the work: n = 1000000 makes a million distinct sets and two million
// calls.
BENCHMARK(BM_PropertiesIdsOfTextPairs)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply([](benchmark::internal::Benchmark* b) {
    benchSizes(b, {100000, 1000000});
});

}  // namespace

BENCHMARK_MAIN();
