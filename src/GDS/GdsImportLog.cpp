/*
 * Formats one import event as a text line and appends it to the log file. Each write takes the
 * process-wide mutex, builds the line, works out the path, makes its folder and then opens the
 * file, so no stream or path is kept between calls.
 */
#include "GDS/GdsImportLog.h"

#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <system_error>

#include "utils/BaselineProfiler.h"

namespace {

std::mutex& importLogMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string formatLine(const std::string& stage, double percent, std::int64_t elapsedMs,
                       const std::vector<LogField>& fields) {
    // The percent gets a stream of its own so its fixed format touches nothing else.
    std::ostringstream percentText;
    percentText << std::fixed << std::setprecision(2) << percent;
    std::string line = "[TvImport] stage=" + stage + " elapsed_ms=" + std::to_string(elapsedMs) +
                       " percent=" + percentText.str();
    for (const LogField& field : fields) {
        if (field.key.empty()) continue;
        line += " " + field.key + "=" + field.value;
    }
    return line;
}

// The path without its last component and the separators before it.
std::string parentFolder(const std::string& path) {
    // For "logs//a.log" the last separator is at 5 and the loop steps back to 4, giving "logs".
    // "/a.log" gives an empty result, so the caller makes no folder.
    std::string::size_type end = path.find_last_of("/\\");
    if (end == std::string::npos) return {};
    while (end > 0 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
    return path.substr(0, end);
}

}  // namespace

std::filesystem::path importLogPath() {
    const char* configured = std::getenv("TARVELO_IMPORT_LOG_FILE");
    if (configured != nullptr && *configured != '\0') return std::filesystem::path(configured);
    return std::filesystem::current_path() / "log" / "tarvelo-import.log";
}

void writeImportLogLine(const std::string& stage, double percent, std::int64_t elapsedMs,
                        const std::vector<LogField>& fields) {
    // Declared before the stream, the lock is destroyed after it, so the line is flushed and the
    // file closed while other threads still wait.
    std::lock_guard<std::mutex> lock(importLogMutex());
    const std::string line = formatLine(stage, percent, elapsedMs, fields);
    const std::filesystem::path path = importLogPath();
    const std::string folder = parentFolder(path.string());
    if (!folder.empty()) {
        // The error_code overload keeps a failed creation from throwing; the open below decides
        // whether the line is written.
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
    }
    std::ofstream out(path, std::ios::out | std::ios::app);
    if (!out.is_open()) return;
    out << line << '\n';
}

std::string quoteLogValue(const std::string& value) { return BaselineProfiler::quote(value); }
