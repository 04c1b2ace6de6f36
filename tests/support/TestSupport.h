#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

namespace tvtest {

// How many times longer a bound on waiting must be in a sanitizer build:
// SpatiaLite's text parser maps 16 MB per geometry afresh under a sanitizer's
// allocator, so an import of a small real file takes minutes instead of
// seconds. A bound exists to fail a hung worker, not to time the work.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kWaitScale = 10;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr int kWaitScale = 10;
#else
inline constexpr int kWaitScale = 1;
#endif
#else
inline constexpr int kWaitScale = 1;
#endif

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) one environment variable and restores it.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Points the executable path, and with it the data root, at a folder of the
// test's own: the executable becomes <folder>/tarvelo. Restored on destruction.
class ScopedExecutablePath {
public:
    explicit ScopedExecutablePath(const std::string& executablePath);
    ~ScopedExecutablePath();
    ScopedExecutablePath(const ScopedExecutablePath&) = delete;
    ScopedExecutablePath& operator=(const ScopedExecutablePath&) = delete;
};

class DataRoot {
public:
    DataRoot();
    const std::filesystem::path& path() const { return dir_.path(); }
    std::string str() const { return dir_.str(); }

private:
    TempDir dir_;
    ScopedExecutablePath exe_;
};

void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);
std::vector<std::string> readLines(const std::filesystem::path& path);

struct ProcessResult {
    int exitCode = -1;
    std::string output;  // standard output and standard error together
};

// Runs argv[0] with the given arguments, adding or (with nullopt) removing
// environment variables, and waits for it.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env = {});

// Runs like runProcess, but kills the process with SIGKILL delay after its
// output first holds marker (the child must flush it), unless it has ended by
// then. For crash tests: the exit code is then 128 + 9.
ProcessResult runProcessKilled(const std::vector<std::string>& argv,
                               const std::map<std::string, std::optional<std::string>>& env,
                               const std::string& marker, std::chrono::microseconds delay);

// The running test binary, for tests that must run in a process of their own.
std::string selfExecutable();

// Mounts a file system of size (a tmpfs size such as "8m") at folder, seen by
// this process only, for a child that needs a small or a read-only disk of
// its own. False when the process has no right to make one.
bool mountPrivateDisk(const std::filesystem::path& folder, const std::string& size);
// Makes the disk mountPrivateDisk put at folder read-only.
bool remountReadOnly(const std::filesystem::path& folder);
// Fills the disk of folder with one file until keepBytes are left free.
void fillDisk(const std::filesystem::path& folder, std::uint64_t keepBytes);
// How many lines of a log hold text.
int linesHolding(const std::string& log, const std::string& text);

// Bodies that must run in a fresh process (process-wide state that cannot be
// undone: the logger's first open, switches read once per process). A body is
// declared with TV_CHILD_TEST(Name) { ...gtest assertions... } and run from a
// normal test with runChild("Name", env); the child runs only that body, as
// the one test of its gtest run.
using ChildBody = void (*)();
bool registerChildBody(const char* name, ChildBody body);
ProcessResult runChild(const std::string& name,
                       const std::map<std::string, std::optional<std::string>>& env = {});
// runChild, killed as runProcessKilled kills.
ProcessResult runChildKilled(const std::string& name, const std::map<std::string, std::optional<std::string>>& env,
                             const std::string& marker, std::chrono::microseconds delay);
// Expects the child to have run its body and passed.
void expectChildPassed(const ProcessResult& result);

#define TV_CHILD_TEST(Name)                                                              \
    static void tvChildBody_##Name();                                                    \
    [[maybe_unused]] static const bool tvChildRegistered_##Name =                        \
        ::tvtest::registerChildBody(#Name, &tvChildBody_##Name);                         \
    static void tvChildBody_##Name()

// ../shared/testdata/real beside the project (or TARVELO_REAL_TESTDATA).
std::filesystem::path realTestDataDir();
bool realTestDataAvailable();

// Skips the calling test when the real test data is absent; fails it instead
// when CI is set, so CI never passes without them.
#define TV_REQUIRE_REAL_TESTDATA()                                                             \
    do {                                                                                       \
        if (!::tvtest::realTestDataAvailable()) {                                              \
            if (std::getenv("CI") != nullptr) {                                                \
                FAIL() << "real test data missing at " << ::tvtest::realTestDataDir();         \
            }                                                                                  \
            GTEST_SKIP() << "real test data missing at " << ::tvtest::realTestDataDir();       \
        }                                                                                      \
    } while (0)

}  // namespace tvtest
