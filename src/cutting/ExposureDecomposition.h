#pragma once

// Exact splitting of one ring into exposure pieces, and the joining of two
// neighbouring rings into one outline when a ring cannot be split alone.
// Failure is always a plain false; the only exception is the cut's
// cancellation (checkNormalizeCancelled), which ends the whole normalization.

#include <cstdint>
#include <vector>

#include "cutting/ExposureGeometry.h"

constexpr int kEarClipBudgetRing = 1024;
constexpr int kEarClipBudgetTrapezoid = 32;
constexpr std::size_t kMaxExposurePieces = 512;
constexpr std::size_t kMaxMergePoints = 256;

inline constexpr const char* kNormalizeCancelled = "曝光几何整理已取消";

// Throws std::runtime_error("曝光几何整理已取消") when the calling thread's
// cancel flag is raised.
void checkNormalizeCancelled();

// Greatest common divisor of |a| and |b|; gcd(0, b) = |b|.
std::uint64_t exactGcd(std::int64_t a, std::int64_t b);

// 1 to 512 exposure pieces whose doubled areas add up exactly to the ring's.
// The list is emptied first and stays empty on false.
bool decomposeExposureRing(const ExposureRing& ring, std::int64_t minimumSpanPm, std::vector<ExposureRing>& pieces);

// Recursive ear clipping of a normalized ring; budget counts calls shared by
// the whole run. Appends only on success.
bool earClipDecompose(const ExposureRing& ring, std::int64_t minimumSpanPm, std::vector<ExposureRing>& pieces,
                      int& budget);

// Cuts a normalized ring along x = constant through every vertex (y =
// constant when transposed) and ear-clips each trapezoid. May leave the
// pieces of earlier slabs behind on false.
bool slabDecompose(const ExposureRing& ring, std::int64_t minimumSpanPm, bool transposed,
                   std::vector<ExposureRing>& pieces);

// The normalized outline of the union of two counter-clockwise rings that
// share at least one piece of boundary and do not overlap.
bool mergeAdjacentRings(const ExposureRing& a, const ExposureRing& b, ExposureRing& merged);
