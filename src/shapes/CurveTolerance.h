#pragma once

// How fine generated curve outlines are. DefaultDelta is the process-wide
// chord tolerance and the spacing of the horizontal vertex levels, in pm; the
// cutting parameter dialog sets it, nothing persists it. Reads and writes are
// single atomic accesses, so a generator on another thread sees the old or the
// new value, never a mix.

#include <cstdint>

std::uint64_t defaultDelta();
void setDefaultDelta(std::uint64_t picometres);

// Smallest spacing the cutting engine keeps between two distinct vertex
// levels. Never assigned, so no distinct level is ever dropped.
std::int64_t exposureSpan();

// Vertex count of a generated outline of radius r (pm) at the current
// tolerance: even and at least 4. A radius at or below the tolerance gets 6,
// one just above it 4; NaN and +infinity get 4.
int circleSegmentCount(double radius);
