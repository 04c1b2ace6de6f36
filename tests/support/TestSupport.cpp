/*
 * Gives tests temporary folders, scoped changes to process state, file helpers, private disks and
 * child processes. A child run looks its name up in the registry, puts it in TARVELO_TEST_CHILD
 * and starts this same binary again, whose main then runs that one body. Plain and killed runs
 * share spawnAndCollect and differ in the callbacks they hand it. Environment, executable path and
 * mounts belong to the whole process, so changes to them reach all the code running in it.
 */
#include "TestSupport.h"

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/os/Process.h"

extern char** environ;

namespace tvtest {

// mkdtemp writes the final name over the X's in place, so path_ is taken from pattern after the
// call.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvelo-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// The error_code overload is used because an exception leaving a destructor would end the program.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// The old value is copied before the change. previous_ stays empty if the variable was unset,
// which the destructor tells apart from a variable set to an empty string.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (previous_) ::setenv(name_.c_str(), previous_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedExecutablePath::ScopedExecutablePath(const std::string& executablePath) {
    tv::os::setExecutablePathOverride(executablePath);
}

// Passes nullopt whatever was set before, so two of these guards must not overlap.
ScopedExecutablePath::~ScopedExecutablePath() { tv::os::setExecutablePathOverride(std::nullopt); }

// dir_ is declared before exe_: the folder exists when the path is built, and the override is
// cleared before the folder is removed.
DataRoot::DataRoot() : exe_((dir_.path() / "tarvelo").string()) {}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << bytes;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

namespace {

// Spawns argv[0] with its output on a pipe; reads the output to its end,
// calling onOutput after each read, then beforeReap, then reaps the child.
// Until it is reaped the child's pid stays its own, dead or alive, so a kill
// sent before beforeReap returns never reaches another process.
ProcessResult spawnAndCollect(const std::vector<std::string>& argv,
                              const std::map<std::string, std::optional<std::string>>& env,
                              const std::function<void(pid_t, const std::string&)>& onOutput,
                              const std::function<void()>& beforeReap) {
    // Starts from this process's environment and lays env over it; the map keeps one entry per
    // name.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        // Splits at the first '=', so A=b=c gives the name A and the value b=c.
        const auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
        if (value) merged[name] = *value;
        else merged.erase(name);
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : merged) envText.push_back(name + "=" + value);
    // These pointers lead into the strings of envText, which must be complete by now: growing it
    // later could move the strings.
    std::vector<char*> envp;
    for (auto& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& arg : args) argp.push_back(arg.data());
    argp.push_back(nullptr);

    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both output streams share one pipe, so their text arrives in the order it was written.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be a path to the file.
    const int rc = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    ProcessResult result;
    // exitCode keeps its default of -1, which a process that ran cannot yield.
    if (rc != 0) {
        ::close(pipeFds[0]);
        result.output = "spawn failed";
        return result;
    }
    char buffer[4096];
    ssize_t n = 0;
    // The read ends once every copy of the write end is closed, which is why the parent closed its
    // own above. A grandchild that holds the pipe keeps this loop waiting.
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        result.output.append(buffer, static_cast<std::size_t>(n));
        // Passes all output so far, so a marker split between two reads is still found.
        if (onOutput) onOutput(pid, result.output);
    }
    ::close(pipeFds[0]);
    if (beforeReap) beforeReap();
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives 128 plus its number: SIGKILL, 9, gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env) {
    return spawnAndCollect(argv, env, {}, {});
}

// The first output holding marker starts one thread that sleeps and then kills. If marker is
// missing, no thread starts and the child ends by itself. The join in beforeReap comes ahead of
// waitpid, and a std::thread destroyed while joinable would end the program.
ProcessResult runProcessKilled(const std::vector<std::string>& argv,
                               const std::map<std::string, std::optional<std::string>>& env,
                               const std::string& marker, std::chrono::microseconds delay) {
    std::thread killer;
    bool armed = false;
    const auto arm = [&](pid_t pid) {
        armed = true;
        // Captured by value, because arm returns while the thread is still sleeping.
        killer = std::thread([pid, delay] {
            std::this_thread::sleep_for(delay);
            ::kill(pid, SIGKILL);
        });
    };
    return spawnAndCollect(
        argv, env,
        [&](pid_t pid, const std::string& output) {
            if (!armed && output.find(marker) != std::string::npos) arm(pid);
        },
        [&] {
            if (killer.joinable()) killer.join();
        });
}

// readlink adds no terminating null, so the length comes from n; a failure gives an empty string.
std::string selfExecutable() {
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
}

// Made on first use, because bodies register from static initialisers of other source files, whose
// order is not fixed.
std::map<std::string, ChildBody>& childBodies() {
    static std::map<std::string, ChildBody> bodies;
    return bodies;
}

// Returns a value so that TV_CHILD_TEST can call it as the initialiser of a static. A later body
// of the same name replaces the earlier one.
bool registerChildBody(const char* name, ChildBody body) {
    childBodies()[name] = body;
    return true;
}

// The name is set after env is copied, so it wins over an entry of env. The child gets no
// command-line arguments.
ProcessResult runChild(const std::string& name, const std::map<std::string, std::optional<std::string>>& env) {
    if (childBodies().count(name) == 0) throw std::logic_error("no child body " + name);
    auto childEnv = env;
    childEnv["TARVELO_TEST_CHILD"] = name;
    return runProcess({selfExecutable()}, childEnv);
}

// gtest's own lines count as output too and name the body, so a marker found in that name would
// start the delay before the body runs.
ProcessResult runChildKilled(const std::string& name, const std::map<std::string, std::optional<std::string>>& env,
                             const std::string& marker, std::chrono::microseconds delay) {
    if (childBodies().count(name) == 0) throw std::logic_error("no child body " + name);
    auto childEnv = env;
    childEnv["TARVELO_TEST_CHILD"] = name;
    return runProcessKilled({selfExecutable()}, childEnv, marker, delay);
}

// The exit code alone is not enough: a body that skips itself also exits with 0, but gtest then
// reports 0 tests passed.
void expectChildPassed(const ProcessResult& result) {
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test."), std::string::npos) << result.output;
}

std::filesystem::path realTestDataDir() {
    if (const char* configured = std::getenv("TARVELO_REAL_TESTDATA")) return configured;
    return std::filesystem::path(TV_SOURCE_DIR) / ".." / "shared" / "testdata" / "real";
}

bool realTestDataAvailable() {
    std::error_code ec;
    return std::filesystem::is_directory(realTestDataDir(), ec);
}

// The order matters: the process first gets its own mount namespace, then makes it private so that
// mounts do not spread back, and then mounts. Nothing here undoes the namespace change, even if a
// later step fails.
bool mountPrivateDisk(const std::filesystem::path& folder, const std::string& size) {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

// Linux refuses this while a file on the disk is open for writing.
bool remountReadOnly(const std::filesystem::path& folder) {
    return ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

void fillDisk(const std::filesystem::path& folder, std::uint64_t keepBytes) {
    struct statvfs space {};
    if (::statvfs(folder.c_str(), &space) != 0) throw std::runtime_error("statvfs failed: " + folder.string());
    const std::uint64_t free = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    std::ofstream out(folder / "filler.bin", std::ios::binary);
    const std::string block(4096, 'f');
    // With 8388608 bytes free and 65536 to keep, this writes 2032 blocks. Adding keepBytes, not
    // subtracting it from free, avoids unsigned wrap when keepBytes is larger; then nothing is
    // written.
    for (std::uint64_t written = 0; written + keepBytes < free && out; written += block.size()) out << block;
}

// A line holding text twice counts once.
int linesHolding(const std::string& log, const std::string& text) {
    std::istringstream lines(log);
    int count = 0;
    for (std::string line; std::getline(lines, line);) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

}  // namespace tvtest
