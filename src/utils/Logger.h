#pragma once

// The process log. Every line goes to standard output and, once start-up has
// opened it, to the log file; lines of different threads never interleave.

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

enum class LogLevel : int { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

class Logger {
public:
    static Logger& instance();

    // Sets the minimum level; opens path for appending when no file is open
    // yet. Returns 0 in every case so start-up can call it from a static
    // initialiser; a file that cannot be opened leaves standard output only.
    int open(const std::string& path, int level);

    void log(int level, const std::string& message);
    void log(LogLevel level, const std::string& message) { log(static_cast<int>(level), message); }

    bool passes(int level) const { return level >= minimumLevel_.load(std::memory_order_relaxed); }

    static const char* levelWord(int level);
    // The line without its line end: local time, level word, message.
    static std::string formatLine(int level, const std::string& message);

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    Logger() = default;

    std::ofstream file_;
    std::atomic<int> minimumLevel_{static_cast<int>(LogLevel::INFO)};
    std::mutex mutex_;
};

// "utils/Logger.cpp" -> "utils/Logger": the source path part of a log prefix.
std::string logSourcePath(std::string_view file);

// Logs "[<source path>:<line>] " followed by what the stream expression
// writes, skipping the formatting when the level is filtered out.
#define TV_LOG(level, expr)                                                            \
    do {                                                                               \
        const int tvLogLevel_ = static_cast<int>(level);                               \
        if (::Logger::instance().passes(tvLogLevel_)) {                                \
            std::ostringstream tvLogStream_;                                           \
            tvLogStream_ << "[" << ::logSourcePath(__FILE__) << ":" << __LINE__ << "] " \
                         << expr;                                                      \
            ::Logger::instance().log(tvLogLevel_, tvLogStream_.str());                 \
        }                                                                              \
    } while (0)

// The log line of a failure the user is shown in a dialog or a status line,
// written once where the failure is shown or settled: "<what> failed:
// code=<code> file=\"<file>\" message=\"<message>\"" at level ERROR. code is the
// failure's own code (a number where it has one, else a dotted name), file
// the file it concerns.
#define TV_LOG_FAILURE(what, code, file, message)                                                       \
    TV_LOG(::LogLevel::ERROR, what << " failed: code=" << code << " file=\"" << ::logOneLine(file)             \
                                   << "\" message=\"" << ::logOneLine(message) << "\"")

// The text with every line end written as "\\n", so that a log entry stays
// one line.
std::string logOneLine(std::string_view text);
