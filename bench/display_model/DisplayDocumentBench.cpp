// What the display paths lean on: building a document shape by shape, the
// snapshot and restore an edit session takes for every undo step, point
// picking, the render index a loader fills, and geometry decoding of large
// polygons.
#include <bit>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "display_model/DisplayDocument.h"
#include "display_model/GeometryDecoding.h"
#include "display_model/RenderShapeIndex.h"

namespace {

// Shapes of a layout 10 mm square, mostly a few micrometres wide, every
// thousandth one wide enough for the large-shape list; each with the
// five-point outline a loader would store.
DisplayDocument makeDocument(std::int64_t shapes) {
    // The fixed seed makes the document a function of the shape count alone, so runs of one size
    // compare the same layout.
    std::mt19937_64 random(11);
    DisplayDocument doc("top");
    doc.addCell("top", ShapeSyncState::Synced);
    for (std::int64_t i = 1; i <= shapes; ++i) {
        // Display, row and shape ids are all i and start at 1.
        const auto id = static_cast<std::uint64_t>(i);
        DisplayShapeId shape;
        shape.displayId = id;
        shape.source = "db";
        shape.cellName = "top";
        shape.dbRowId = i;
        shape.binding.layer = 1;
        shape.binding.shapeId = i;
        shape.binding.rowId = i;
        shape.binding.tableName = "chip_Layer_1";
        shape.syncState = ShapeSyncState::Synced;
        // Lower corners fall in 0 to 9,999,999,999, beyond the range of 32-bit integers.
        shape.minX = static_cast<std::int64_t>(random() % 10'000'000'000);
        shape.minY = static_cast<std::int64_t>(random() % 10'000'000'000);
        // Small squares have an edge of 0 to 4,999,999, so a zero-size one can occur. Shapes 1000,
        // 2000 and so on get 700,000,000, which makes ten large ones among 10,000.
        const std::int64_t size = i % 1000 == 0 ? 700'000'000 : static_cast<std::int64_t>(random() % 5'000'000);
        shape.maxX = shape.minX + size;
        shape.maxY = shape.minY + size;
        doc.addShape(shape);

        DisplayShapeGeometry geometry;
        // The geometry is tied to the shape just added by the shared display id.
        geometry.displayId = id;
        geometry.shapeType = 2;
        geometry.primaryPart.kind = 3;
        geometry.primaryPart.closed = true;
        // The first corner is repeated to close the ring, so a square has five points, matching
        // pointCount below.
        geometry.primaryPart.outline = {{shape.minX, shape.minY},
                                        {shape.maxX, shape.minY},
                                        {shape.maxX, shape.maxY},
                                        {shape.minX, shape.maxY},
                                        {shape.minX, shape.minY}};
        geometry.pointCount = 5;
        doc.setShapeGeometry(geometry);
    }
    return doc;
}

// Each iteration builds a whole document and destroys it again; the generation of the random
// coordinates is part of the measured time.
void BM_AddShapes(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(makeDocument(state.range(0)).shapeCount());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AddShapes)->Apply([](auto* b) { benchSizes(b, {10'000, 1'000'000}); })->Unit(benchmark::kMillisecond);

// The edit session's round trip: a flat copy out, a full check and grid
// rebuild back into a fresh document.
void BM_SnapshotAndRestore(benchmark::State& state) {
    // Built once outside the loop; each iteration copies from this document and never changes it.
    const DisplayDocument doc = makeDocument(state.range(0));
    for (auto _ : state) {
        const DisplayDocumentSnapshot snap = doc.snapshot();
        DisplayDocument restored(snap.topCellName);
        if (!restored.restore(snap)) state.SkipWithError("restore refused its own snapshot");
        benchmark::DoNotOptimize(restored.shapeCount());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SnapshotAndRestore)->Apply([](auto* b) { benchSizes(b, {10'000, 1'000'000}); })->Unit(benchmark::kMillisecond);

// Query points cover the same area as the shapes' lower corners. The seed differs from the one in
// makeDocument, so the queries do not replay the corner coordinates. Each large square covers
// about 0.5 percent of the area, so among a million shapes, with a thousand large ones, a point
// lies in roughly five of them.
void BM_ShapesNearPoint(benchmark::State& state) {
    const DisplayDocument doc = makeDocument(state.range(0));
    std::mt19937_64 random(5);
    std::int64_t hits = 0;
    for (auto _ : state) {
        const auto x = static_cast<std::int64_t>(random() % 10'000'000'000);
        const auto y = static_cast<std::int64_t>(random() % 10'000'000'000);
        hits += static_cast<std::int64_t>(doc.shapesNearPoint(x, y).size());
    }
    state.SetItemsProcessed(state.iterations());
    // An average over all queries, which shows how much of the cost comes from returning results.
    state.counters["hits_per_query"] = benchmark::Counter(static_cast<double>(hits) / state.iterations());
}
BENCHMARK(BM_ShapesNearPoint)->Apply([](auto* b) { benchSizes(b, {10'000, 1'000'000}); });

// One record object is reused and only its id and x range change. Record 5 spans 5 to 15 and
// record 6 spans 6 to 16, so neighbouring boxes overlap heavily.
void BM_RenderIndexAdd(benchmark::State& state) {
    for (auto _ : state) {
        RenderShapeIndex index;
        RenderShapeRecord record;
        record.layer = 1;
        record.cellName = "top";
        for (std::int64_t i = 0; i < state.range(0); ++i) {
            record.id = i;
            record.minX = i;
            record.maxX = i + 10;
            index.add(record);
        }
        benchmark::DoNotOptimize(index.revision());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RenderIndexAdd)->Apply([](auto* b) { benchSizes(b, {10'000, 1'000'000}); })->Unit(benchmark::kMillisecond);

// A zigzag: x rises by 1000 per vertex and y alternates between 123,456,789 and 123,956,789. The
// closing point makes the result one longer than vertices, which must be at least 1 because
// front() needs an element.
std::vector<ShapePoint> ringOf(std::int64_t vertices) {
    std::vector<ShapePoint> ring;
    for (std::int64_t i = 0; i < vertices; ++i) ring.push_back({i * 1000, (i % 2) * 500'000 + 123'456'789});
    ring.push_back(ring.front());
    return ring;
}

void BM_DecodeWkt(benchmark::State& state) {
    std::string text = "POLYGON((";
    for (const ShapePoint& p : ringOf(state.range(0))) text += std::to_string(p.x) + " " + std::to_string(p.y) + ",";
    // Every point was written with a trailing comma; the last one is overwritten by the
    // parenthesis that closes the ring, and the next line closes the polygon.
    text.back() = ')';
    text += ")";
    for (auto _ : state) benchmark::DoNotOptimize(parseWktGeometry(text).size());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DecodeWkt)->Apply([](auto* b) { benchSizes(b, {10'000, 100'000}); });

// Writes the WKB by hand: the leading 1 marks little-endian order, then come type 3 for a polygon,
// one ring, its point count and the coordinate pairs. For 10,000 vertices that is 13 header bytes
// plus 10,001 points of 16 bytes, 160,029 in all.
void BM_DecodeWkb(benchmark::State& state) {
    const std::vector<ShapePoint> ring = ringOf(state.range(0));
    std::vector<unsigned char> bytes{1};
    // Shifting out the lowest byte first gives little-endian output on any host, so 3 becomes 03
    // 00 00 00.
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    auto putDouble = [&](double d) {
        const auto v = std::bit_cast<std::uint64_t>(d);
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    put32(3);
    put32(1);
    // The count includes the closing point, as WKB requires.
    put32(static_cast<std::uint32_t>(ring.size()));
    for (const ShapePoint& p : ring) {
        // The coordinates are whole numbers far below 2 to the power 53, so the conversion to
        // double is exact.
        putDouble(static_cast<double>(p.x));
        putDouble(static_cast<double>(p.y));
    }
    for (auto _ : state) benchmark::DoNotOptimize(decodeWkbGeometry(bytes.data(), bytes.size()).size());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeWkb)->Apply([](auto* b) { benchSizes(b, {10'000, 100'000}); });

}  // namespace

BENCHMARK_MAIN();
