#pragma once

// Sizes of a benchmark: all of them for a run by hand, only the smallest when
// TARVELO_BENCH_SMOKE is set (CI runs every benchmark once that way).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <system_error>

#include "utils/FallbackCounts.h"

inline bool benchSmokeRun() { return std::getenv("TARVELO_BENCH_SMOKE") != nullptr; }

inline void benchSizes(benchmark::internal::Benchmark* b, std::initializer_list<std::int64_t> sizes) {
    for (std::int64_t size : sizes) {
        b->Arg(size);
        if (benchSmokeRun()) break;
    }
    if (benchSmokeRun()) b->Iterations(1);
}

// The fallbacks of the kinds whose names start with `prefix` counted since
// `before`, per iteration, each as a counter of its own ("fallback_<name>"),
// zeros included: a column of zeros shows that the fast path held.
inline void setFallbackCounters(benchmark::State& state, const FallbackSnapshot& before, const std::string& prefix) {
    const FallbackSnapshot now = fallbackSnapshot();
    const double runs = state.iterations() > 0 ? static_cast<double>(state.iterations()) : 1.0;
    for (std::size_t i = 0; i < kFallbackKinds; ++i) {
        const std::string name = fallbackName(static_cast<Fallback>(i));
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        state.counters["fallback_" + name] = static_cast<double>(now[i] - before[i]) / runs;
    }
}

// One folder of inputs for a whole run, removed at exit.
class BenchFolder {
public:
    BenchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvelo-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~BenchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A file of the run's input folder, written from bytes() on first use.
inline std::filesystem::path benchInputFile(const std::string& name, const std::function<std::string()>& bytes) {
    static BenchFolder folder;
    static std::map<std::string, std::filesystem::path> made;
    if (auto it = made.find(name); it != made.end()) return it->second;
    const std::filesystem::path path = folder.path() / name;
    const std::string content = bytes();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
    made[name] = path;
    return path;
}

// The real GDSII files of the shared test data: TARVELO_REAL_TESTDATA/gds, or
// ../shared/testdata/real/gds beside the source tree.
inline std::filesystem::path realGdsFolder() {
    if (const char* configured = std::getenv("TARVELO_REAL_TESTDATA")) return std::filesystem::path(configured) / "gds";
    const char* source = std::getenv("TARVELO_TEST_SOURCE_DIR");
    return std::filesystem::path(source != nullptr ? source : ".") / ".." / "shared" / "testdata" / "real" / "gds";
}
