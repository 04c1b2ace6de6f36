// Outline generation of each curve kind at the default tolerance, as the shape
// inserts, the cutting engine and the property editor run it once per shape.
// The argument is the radius in picometres (1 um .. 1 mm).
#include <memory>
#include <vector>

#include "BenchSupport.h"
#include "shapes/TvCurves.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The shape is built once, before the loop, so the timed part is the contour call alone. Make is
// given the radius as a double and returns an owning pointer to a shape with a contour method that
// fills points.
template <typename Make>
void runContour(benchmark::State& state, Make make) {
    const double radius = static_cast<double>(state.range(0));
    const auto shape = make(radius);
    std::vector<ShapePoint> points;
    for (auto _ : state) {
        // Emptying the vector before each call keeps a single outline in it, and clear leaves its
        // capacity in place, so buffer growth is not paid again in each iteration.
        points.clear();
        shape->contour(points);
        benchmark::DoNotOptimize(points.data());
    }
    // The size left by the last iteration, that is, the vertices of one outline and not a sum over
    // the iterations.
    state.counters["vertices"] = static_cast<double>(points.size());
}

void BM_CircleContour(benchmark::State& state) {
    runContour(state, [](double r) { return std::make_unique<TvCircle>(ShapePoint{12345, -6789}, r, 1.0); });
}

void BM_EllipseContour(benchmark::State& state) {
    // The second extent is 0.6 of the first, so the ellipse keeps its proportions at each radius.
    runContour(state, [](double r) { return std::make_unique<TvEllipse>(ShapePoint{12345, -6789}, r, r * 0.6, 0.3, 1.0); });
}

void BM_RingContour(benchmark::State& state) {
    runContour(state, [](double r) { return std::make_unique<TvRing>(ShapePoint{12345, -6789}, r * 0.5, r, 1.0); });
}

void BM_RingArcContour(benchmark::State& state) {
    runContour(state, [](double r) { return std::make_unique<TvRingArc>(ShapePoint{12345, -6789}, r * 0.5, r, 0.2, 2.5, 1.0); });
}

void BM_SectorContour(benchmark::State& state) {
    // The angle arguments descend here, 5.0 and then 1.0, while the ring arc above passes 0.2 and
    // 2.5 in ascending order.
    runContour(state, [](double r) { return std::make_unique<TvSector>(ShapePoint{12345, -6789}, r, 5.0, 1.0, 1.0); });
}

void BM_FullTurnSectorContour(benchmark::State& state) {
    // 0 and 2 * kPi point in the same direction, which makes this the closed-circle case of the
    // sector.
    runContour(state, [](double r) { return std::make_unique<TvSector>(ShapePoint{12345, -6789}, r, 0.0, 2 * kPi, 1.0); });
}

// One list for all curves, so their times and vertex counts can be compared radius by radius.
void radii(benchmark::internal::Benchmark* b) { benchSizes(b, {1000000, 10000000, 100000000, 1000000000}); }

BENCHMARK(BM_CircleContour)->Apply(radii);
BENCHMARK(BM_EllipseContour)->Apply(radii);
BENCHMARK(BM_RingContour)->Apply(radii);
BENCHMARK(BM_RingArcContour)->Apply(radii);
BENCHMARK(BM_SectorContour)->Apply(radii);
BENCHMARK(BM_FullTurnSectorContour)->Apply(radii);

}  // namespace

BENCHMARK_MAIN();
