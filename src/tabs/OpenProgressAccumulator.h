#pragma once

// The last open progress a tab showed, so that within one open neither the
// text nor the bar goes back and a replaced open's progress never shows.

#include <QString>

#include <cstdint>

struct PersistentOpenProgressSnapshot;

struct OpenProgressAccumulator {
    std::uint64_t generation = 0;
    std::int32_t stage = 0;
    bool determinate = false;
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    QString text;
    bool hasValue = false;

    // Stores and answers true when the snapshot moves forward: same
    // generation, a text, a sane determinate count, no lower stage and, after
    // a determinate snapshot of the same stage, no indeterminate one and no
    // smaller fraction. Counts and products are unsigned 64-bit.
    bool accept(std::uint64_t snapshotGeneration, const PersistentOpenProgressSnapshot& snapshot);
};
