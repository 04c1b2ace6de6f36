#pragma once

// Linux forms of the process queries the workbench makes of Windows: the
// running executable's path, the process memory counters and a monotonic
// clock. Tests may replace the executable path and the memory counters
// in-process, so each test points the data root at its own folder.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tv::os {

// Full path of the running executable, as Windows' GetModuleFileNameW would
// fill a buffer of bufferUnits UTF-16 units: empty when the query fails or the
// path (counted in UTF-16 units, with its terminator) does not fit.
std::string executablePath(std::size_t bufferUnits = 32768);

// Replaces the answer of executablePath for this process until cleared with
// std::nullopt. An empty override makes the query fail.
void setExecutablePathOverride(std::optional<std::string> path);

struct MemoryCounters {
    std::uint64_t peakWorkingSetBytes = 0;  // peak resident set (VmHWM)
    std::uint64_t privateBytes = 0;         // private resident pages of the process
    bool ok = false;                        // false when the counters could not be read
};

MemoryCounters memoryCounters();

// Replaces memoryCounters for this process until cleared with an empty function.
void setMemoryCountersProbe(std::function<MemoryCounters()> probe);

// The C library keeps the freed memory at the top of each thread's heap up
// to a bound it raises to twice the largest block it mapped on its own and
// has freed (up to 64 MiB a heap), and malloc_trim does not reach those
// tops. After an import or an open of a million shapes tens of megabytes
// stayed resident over the workers' heaps, and the next one's peak stood on
// them. This fixes the bound at 1 MiB, once for the process, so the tops
// are given back as they are freed; it also stops the C library from
// raising the size from which a block is mapped on its own any further.
void boundFreedHeapTops();

// Nanoseconds of a monotonic clock that never jumps (QueryPerformanceCounter).
std::int64_t monotonicNanoseconds();

// Number of UTF-16 code units needed for a UTF-8 text; invalid bytes count as one unit each.
std::size_t utf16Length(const std::string& utf8);

}  // namespace tv::os
