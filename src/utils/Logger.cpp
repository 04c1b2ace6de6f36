#include "utils/Logger.h"

#include <cstdio>
#include <ctime>
#include <iomanip>
#include <locale>

Logger& Logger::instance() {
    static Logger logger;
    return logger;
}

int Logger::open(const std::string& path, int level) {
    std::lock_guard<std::mutex> lock(mutex_);
    minimumLevel_.store(level, std::memory_order_relaxed);
    if (!path.empty() && !file_.is_open()) {
        file_.open(path, std::ios::out | std::ios::app);
        if (!file_.is_open()) file_.clear();
    }
    return 0;
}

const char* Logger::levelWord(int level) {
    switch (level) {
    case 0: return "DEBUG";
    case 1: return "INFO";
    case 2: return "WARN";
    case 3: return "ERROR";
    default: return "UNKNOWN";
    }
}

std::string Logger::formatLine(int level, const std::string& message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::ostringstream line;
    line.imbue(std::locale::classic());
    line << std::put_time(&local, "%Y-%m-%d %H:%M:%S") << " [" << levelWord(level) << "] " << message;
    return line.str();
}

void Logger::log(int level, const std::string& message) {
    if (!passes(level)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string line = formatLine(level, message);
    if (file_.is_open()) {
        file_ << line << '\n';
        file_.flush();
        if (!file_) file_.clear();  // a failed write must not stop later lines
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string logSourcePath(std::string_view file) {
    // The build maps absolute source paths into the tree, but a compiler cache
    // with a base folder hands the compiler paths relative to the build folder
    // ("../src/db/TvDBLib.cpp"), which the map cannot match: drop the leading
    // "./" and "../" steps and the "src/" folder so the prefix is the same.
    for (;;) {
        if (file.starts_with("../")) file.remove_prefix(3);
        else if (file.starts_with("./")) file.remove_prefix(2);
        else break;
    }
    if (file.starts_with("src/")) file.remove_prefix(4);
    const std::size_t slash = file.find_last_of('/');
    const std::size_t dot = file.find_last_of('.');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) file = file.substr(0, dot);
    return std::string(file);
}

std::string logOneLine(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    for (const char c : text) {
        if (c == '\n') {
            line += "\\n";
        } else if (c != '\r') {
            line += c;
        }
    }
    return line;
}
