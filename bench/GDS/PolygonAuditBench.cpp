// The lossless polygon audit of the native build over generated gear-shaped
// contours: 4 vertices (the common rectangle-like case), 300 and 5000 (above
// 256 vertices simplicity is decided by the sorted sweep). Throughput is
// reported in polygons and in vertices per second.
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "BenchSupport.h"
#include "GDS/PolygonLosslessAudit.h"

namespace {

using tv::gdsii::Polygon;

// A gear: non-convex but simple, radii alternating between r and 0.95 r, as
// curved outlines of real layouts are. No closing vertex and no spikes, so
// the audit changes nothing and every iteration audits the same input.
std::unique_ptr<Polygon> gear(std::size_t vertices, double centreX) {
    auto polygon = std::make_unique<Polygon>();
    constexpr double kRadius = 50000;  // units of 1 nm
    for (std::size_t i = 0; i < vertices; ++i) {
        const double a = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(vertices);
        const double r = i % 2 == 0 ? kRadius : kRadius * 0.95;
        polygon->point_array.push_back({(centreX + std::round(r * std::cos(a))) * 1e-3, std::round(r * std::sin(a)) * 1e-3});
    }
    polygon->tag = tv::gdsii::makeTag(1, 0);
    return polygon;
}

void BM_AuditPolygons(benchmark::State& state) {
    const std::size_t vertices = static_cast<std::size_t>(state.range(0));
    // About 200,000 vertices per iteration, whatever the polygon size.
    const std::size_t count = std::max<std::size_t>(1, 200000 / vertices);
    std::vector<std::unique_ptr<Polygon>> polygons;
    for (std::size_t i = 0; i < count; ++i) polygons.push_back(gear(vertices, 200000.0 * static_cast<double>(i % 1000)));
    const tv::gdsii::Library library;
    for (auto _ : state) {
        ConvertedPolygons converted;
        NativeLayoutResult failure;
        for (std::size_t i = 0; i < count; ++i) {
            if (!auditPolygonLossless(library, "BENCH", i, polygons[i].get(), 1e-9, converted, failure)) {
                state.SkipWithError(failure.message.c_str());
                return;
            }
        }
        benchmark::DoNotOptimize(converted);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(count) * state.iterations());
    state.counters["vertices/s"] = benchmark::Counter(static_cast<double>(count * vertices) * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
// Two square waves out and back, half a period apart, so that each crosses
// the other at every step: the audit refuses it (code 7), as it must, after
// finding it is not simple. Its many horizontal edges make the strictly
// simple merge join rings over and over.
std::unique_ptr<Polygon> meander(std::size_t vertices) {
    auto polygon = std::make_unique<Polygon>();
    const long long m = static_cast<long long>(vertices / 4);
    const auto add = [&polygon](long long x, long long y) {
        polygon->point_array.push_back({1e-3 * static_cast<double>(x), 1e-3 * static_cast<double>(y)});
    };
    for (long long i = 0; i < m; ++i) {
        add(10 * i, 10 * (i % 2));
        add(10 * i + 10, 10 * (i % 2));
    }
    for (long long i = m - 1; i >= 0; --i) {
        add(10 * i + 15, 5 + 10 * ((i + 1) % 2));
        add(10 * i + 5, 5 + 10 * ((i + 1) % 2));
    }
    polygon->tag = tv::gdsii::makeTag(1, 0);
    return polygon;
}

void BM_AuditSelfIntersecting(benchmark::State& state) {
    const std::size_t vertices = static_cast<std::size_t>(state.range(0));
    const tv::gdsii::Library library;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<Polygon> polygon = meander(vertices);
        state.ResumeTiming();
        ConvertedPolygons converted;
        NativeLayoutResult failure;
        if (auditPolygonLossless(library, "BENCH", 0, polygon.get(), 1e-9, converted, failure) || failure.code != 7) {
            state.SkipWithError("the self-intersecting polygon was not refused");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuditSelfIntersecting)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { benchSizes(b, {200, 2003, 3456}); });

BENCHMARK(BM_AuditPolygons)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { benchSizes(b, {4, 300, 5000}); });

}  // namespace

BENCHMARK_MAIN();
