/*
 * Turns a stage's timing into one line of key=value text for the process log and, when switched
 * on, for a file. record() is the way in: formatRecord() samples the process memory and builds the
 * line, then appendToFile() writes it if enabled() says so. The two on/off switches pass through
 * parseTruthy() into function-local statics, so changing the environment after their first use has
 * no effect.
 */
#include "utils/BaselineProfiler.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>
#include <unistd.h>

#include "platform/os/Process.h"
#include "utils/Logger.h"

void BaselineRecord::addField(const std::string& key, std::int64_t value) {
    fields.emplace_back(key, std::to_string(value));
}

// Kept apart from the signed form so that values above 2^63 - 1 do not print as negative numbers.
void BaselineRecord::addField(const std::string& key, std::uint64_t value) {
    fields.emplace_back(key, std::to_string(value));
}

bool parseTruthy(const char* value) {
    if (value == nullptr) return false;
    std::string lowered(value);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on";
}

bool BaselineProfiler::enabled() {
    static const bool on = parseTruthy(std::getenv("TARVELO_BASELINE_LOG"));
    return on;
}

bool eagerTableLoadEnabled() {
    // An unset variable reaches parseTruthy() as null and gives false, which leaves eager loading
    // on.
    static const bool eager = !parseTruthy(std::getenv("TARVELO_INCREMENTAL_OPEN"));
    return eager;
}

std::uint64_t processPrivateBytes() {
    const tv::os::MemoryCounters counters = tv::os::memoryCounters();
    return counters.ok ? counters.privateBytes : 0;
}

std::string BaselineProfiler::quote(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        // The backslash is escaped too, so that an escaped quote can be told from the closing one:
        // C:\a becomes "C:\\a".
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string BaselineProfiler::formatRecord(const std::string& stage, std::int64_t elapsedMs, const BaselineRecord& record) {
    const tv::os::MemoryCounters counters = tv::os::memoryCounters();
    const std::uint64_t peak = counters.ok ? counters.peakWorkingSetBytes : 0;
    std::string text = "[TvBaseline] stage=" + stage + " elapsed_ms=" + std::to_string(elapsedMs) +
                       " peak_working_set_bytes=" + std::to_string(peak);
    if (!record.scope.empty()) text += " scope=" + quote(record.scope);
    if (!record.item.empty()) text += " item=" + quote(record.item);
    // A count of 0 is still printed; only the sentinel leaves the key out.
    if (record.count != BaselineRecord::kNoCount) text += " count=" + std::to_string(record.count);
    for (const auto& [key, value] : record.fields) {
        if (key.empty()) continue;
        text += " " + key + "=" + value;
    }
    return text;
}

void BaselineProfiler::record(const std::string& stage, std::int64_t elapsedMs, const BaselineRecord& record) {
    const std::string text = formatRecord(stage, elapsedMs, record);
    TV_LOG(LogLevel::INFO, text);
    if (enabled()) appendToFile(text);
}

void BaselineProfiler::recordIf(bool flag, const std::string& stage, std::int64_t elapsedMs, const BaselineRecord& record) {
    // The qualifier is needed: the parameter named record hides the method of that name.
    if (flag) BaselineProfiler::record(stage, elapsedMs, record);
}

std::filesystem::path BaselineProfiler::logDirectory() {
    const std::string exe = tv::os::executablePath(260);
    if (!exe.empty()) return std::filesystem::path(exe).parent_path() / "log";
    std::error_code ec;
    return std::filesystem::current_path(ec) / "log";
}

void BaselineProfiler::appendToFile(const std::string& line) {
    static std::mutex fileMutex;
    // Held until the stream has closed, so lines from threads of this process do not mix.
    std::lock_guard<std::mutex> lock(fileMutex);
    const char* configured = std::getenv("TARVELO_BASELINE_LOG_FILE");
    const std::filesystem::path path = (configured != nullptr && *configured != '\0')
                                           ? std::filesystem::path(configured)
                                           : logDirectory() / "tarvelo-baseline.log";
    std::error_code ec;
    // The error is dropped here: if the folder is still missing, the open below fails and the line
    // is lost without a report.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::out | std::ios::app);
    if (!out.is_open()) return;
    out << line << '\n';
}
