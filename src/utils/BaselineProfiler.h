#pragma once

// Timing and memory records of long-running stages ("[TvBaseline] stage=...").
// Every record goes to the process log at INFO; with TARVELO_BASELINE_LOG on
// it is also appended to the baseline file, which is opened and closed per
// record so that no handle outlives a line.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

struct BaselineRecord {
    static constexpr std::uint64_t kNoCount = std::numeric_limits<std::uint64_t>::max();

    std::string scope;
    std::string item;
    std::uint64_t count = kNoCount;  // all bits set (-1): no count
    std::vector<std::pair<std::string, std::string>> fields;

    void addField(const std::string& key, std::int64_t value);
    void addField(const std::string& key, std::uint64_t value);
    // Other integer types pick the signed or unsigned form by their signedness.
    template <typename T>
    void addField(const std::string& key, T value)
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    {
        if constexpr (std::is_signed_v<T>) addField(key, static_cast<std::int64_t>(value));
        else addField(key, static_cast<std::uint64_t>(value));
    }
};

class BaselineProfiler {
public:
    // TARVELO_BASELINE_LOG, read once per process.
    static bool enabled();
    static std::string formatRecord(const std::string& stage, std::int64_t elapsedMs, const BaselineRecord& record);
    static std::string quote(const std::string& text);
    static void record(const std::string& stage, std::int64_t elapsedMs, const BaselineRecord& record = {});
    static void recordIf(bool flag, const std::string& stage, std::int64_t elapsedMs, const BaselineRecord& record = {});
    static void appendToFile(const std::string& line);
    // The "log" folder beside the executable (not under the data root).
    static std::filesystem::path logDirectory();
};

// Exactly "1", "true", "yes" or "on" in any letter case; null is false.
bool parseTruthy(const char* value);

// Not TARVELO_INCREMENTAL_OPEN, read once per process.
bool eagerTableLoadEnabled();

// Private bytes of the process; 0 when the counters cannot be read.
std::uint64_t processPrivateBytes();
