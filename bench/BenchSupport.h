#pragma once

// Sizes of a benchmark: all of them for a run by hand, only the smallest when
// TARVELO_BENCH_SMOKE is set (CI runs every benchmark once that way).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

inline bool benchSmokeRun() { return std::getenv("TARVELO_BENCH_SMOKE") != nullptr; }

inline void benchSizes(benchmark::internal::Benchmark* b, std::initializer_list<std::int64_t> sizes) {
    for (std::int64_t size : sizes) {
        b->Arg(size);
        if (benchSmokeRun()) break;
    }
    if (benchSmokeRun()) b->Iterations(1);
}
