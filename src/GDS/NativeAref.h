#pragma once

// A GDS AREF as native instance arrays. The array's endpoint deltas must be
// whole database units; when they divide evenly by the counts one regular
// array reproduces the AREF exactly. Otherwise the per-element step is
// fractional, and the lattice is cut into runs of consecutive columns and of
// consecutive rows whose members, placed with the rounded integer step, stay
// strictly within half a database unit of their exact place along that axis;
// one fragment (a small regular array) per pair of runs. Anything that does
// not fit the native 32-bit coordinates is refused.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/gdsii/GdsLibrary.h"
#include "platform/klayout/Point.h"

// One fragment: members at origin + i * rowStep + j * columnStep for
// 0 <= i < rowCount, 0 <= j < columnCount, in the parent's native coordinates.
struct NativeArefRun {
    db::Vector origin;
    db::Vector rowStep;
    db::Vector columnStep;
    std::uint32_t rowCount = 0;
    std::uint32_t columnCount = 0;

    friend bool operator==(const NativeArefRun&, const NativeArefRun&) = default;
};

struct NativeArefResult {
    int code = 0;         // 0, 6, 10, 11 or 15 (see NativeLayoutResult.h)
    std::string message;  // empty on success
    std::vector<NativeArefRun> runs;
};

// Asked before each run and each fragment; true stops the expansion.
using NativeArefCancel = std::function<bool()>;

// (start, end) element indices, end exclusive.
using ArefRunList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The fragments of a rectangular or regular repetition, in column-run order
// and, within each, row-run order. cancel must be set.
NativeArefResult expandArefNative(const tv::gdsii::Reference& reference, double databaseUnitMetres,
                                  const NativeArefCancel& cancel);

// Runs over count elements with exact step (sx, sy) and rounded step (rx,
// ry): one run when not inexact; else each run starts at the rounded place of
// its first element and grows while every further member stays strictly
// within half a unit in both coordinates. 0, 10 (overflow) or 15 (cancelled).
int splitArefRuns(const NativeArefCancel& cancel, double sx, double sy, std::int32_t rx, std::int32_t ry,
                  std::uint32_t count, bool inexact, ArefRunList& runs);

// value rounded half away from zero into 32 bits; false when not finite or
// the rounding falls outside the 32-bit range.
bool roundToInt32(double value, std::int32_t& out);

// origin + i * stepA + j * stepB computed in 64 bits without overflow and
// inside the 32-bit range, in x and in y.
bool arefCornerFits(const db::Vector& origin, const db::Vector& stepA, std::uint64_t i, const db::Vector& stepB,
                    std::uint64_t j);
