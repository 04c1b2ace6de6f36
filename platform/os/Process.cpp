/*
 * Reports facts about the running process, namely its executable path, memory use and a monotonic
 * clock, and tunes how the heap returns memory. The path and memory readings come from /proc
 * unless a replacement has been set. Both replacements sit behind one mutex, so setting and
 * reading them may happen on different threads.
 */
#include "platform/os/Process.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

namespace tv::os {
namespace {

// A function-local static is built on first use, so callers running during static initialisation
// find it ready.
std::mutex& overrideMutex() {
    static std::mutex m;
    return m;
}

std::optional<std::string>& pathOverride() {
    static std::optional<std::string> value;
    return value;
}

std::function<MemoryCounters()>& memoryProbe() {
    static std::function<MemoryCounters()> probe;
    return probe;
}

std::string readSelfExe() {
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        // readlink cuts a long target silently and adds no NUL. A completely filled buffer may
        // therefore hold a cut path, and the read is repeated with twice the room.
        if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

// Value in kB of a "Key:   123 kB" line of a /proc status-like file, in bytes.
// The fields named, in bytes, from one read of the file: each read of
// smaps_rollup walks every mapping of the process. False unless every
// field is found with a number.
template <std::size_t N>
bool readKbFields(const std::string& file, const std::array<const char*, N>& keys,
                  std::array<std::uint64_t, N>& bytes) {
    std::ifstream in(file);
    std::array<bool, N> found{};
    std::string line;
    while (std::getline(in, line)) {
        for (std::size_t i = 0; i < N; ++i) {
            const std::string_view key = keys[i];
            // The colon must follow the key directly, so a key that is only the beginning of a
            // longer field name does not match. Once a field is found, later lines with the same
            // key are ignored.
            if (found[i] || line.compare(0, key.size(), key) != 0 || line.size() <= key.size() ||
                line[key.size()] != ':') {
                continue;
            }
            std::istringstream fields(line.substr(key.size() + 1));
            std::uint64_t kb = 0;
            if (!(fields >> kb)) return false;
            // "VmHWM:   123 kB" gives 123 * 1024 = 125952.
            bytes[i] = kb * 1024u;
            found[i] = true;
        }
    }
    return std::all_of(found.begin(), found.end(), [](bool f) { return f; });
}

bool readKbField(const std::string& file, const char* key, std::uint64_t& bytes) {
    // Read into a local first, so the caller's value stays untouched on failure.
    std::array<std::uint64_t, 1> value{};
    if (!readKbFields<1>(file, {key}, value)) return false;
    bytes = value[0];
    return true;
}

}  // namespace

// Counts by lead byte: a four-byte sequence becomes a surrogate pair of two units, a shorter one a
// single unit. "a", "é" and U+1F600 take 7 bytes in UTF-8 and count as 1 + 1 + 2 = 4.
std::size_t utf16Length(const std::string& utf8) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        std::size_t len = 1;
        if (c >= 0xF0 && c < 0xF8) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        // A sequence cut off by the end of the string is counted byte by byte, so the index never
        // runs past the end.
        if (i + len > utf8.size()) len = 1;
        units += (len == 4) ? 2 : 1;
        i += len;
    }
    return units;
}

// An empty result means either that the path could not be read or that it did not fit. A path of
// 10 units needs bufferUnits of at least 11.
std::string executablePath(std::size_t bufferUnits) {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(overrideMutex());
        if (pathOverride()) path = *pathOverride();
        else path = readSelfExe();
    }
    if (path.empty()) return {};
    // The Windows call fails when the path and its terminator do not fit.
    if (utf16Length(path) + 1 > bufferUnits) return {};
    return path;
}

void setExecutablePathOverride(std::optional<std::string> path) {
    std::lock_guard<std::mutex> lock(overrideMutex());
    pathOverride() = std::move(path);
}

MemoryCounters memoryCounters() {
    {
        std::lock_guard<std::mutex> lock(overrideMutex());
        // The probe runs with the mutex held, so it must not call executablePath, memoryCounters
        // or either setter: the mutex is not recursive.
        if (memoryProbe()) return memoryProbe()();
    }
    MemoryCounters counters;
    std::uint64_t peak = 0;
    // The peak is required: without it the counters go back before ok is set.
    if (!readKbField("/proc/self/status", "VmHWM", peak)) return counters;
    counters.peakWorkingSetBytes = peak;
    std::array<std::uint64_t, 2> cleanAndDirty{};
    if (readKbFields<2>("/proc/self/smaps_rollup", {"Private_Clean", "Private_Dirty"}, cleanAndDirty)) {
        counters.privateBytes = cleanAndDirty[0] + cleanAndDirty[1];
    } else {
        // Where smaps_rollup cannot be read, resident anonymous memory stands in for the private
        // pages. ok does not depend on this value.
        std::uint64_t anon = 0;
        if (readKbField("/proc/self/status", "RssAnon", anon)) counters.privateBytes = anon;
    }
    counters.ok = true;
    return counters;
}

void setMemoryCountersProbe(std::function<MemoryCounters()> probe) {
    std::lock_guard<std::mutex> lock(overrideMutex());
    memoryProbe() = std::move(probe);
}

std::int64_t monotonicNanoseconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before the multiplication so the product is computed in 64 bits. The clock's
    // starting point is arbitrary, so only differences between two readings mean anything.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void boundFreedHeapTops() {
#if defined(__GLIBC__)
    // The static makes mallopt run once, however often and from whichever thread this is called.
    // Free memory above 1 MiB at the top of the heap then goes back to the system, and setting the
    // threshold also stops glibc from adjusting it by itself.
    static const bool bounded = ::mallopt(M_TRIM_THRESHOLD, 1 << 20) == 1;
    (void)bounded;
#endif
}

}  // namespace tv::os
