// A stand-in for the installer a release publishes: an ELF executable with
// the version note the updater reads (product version 1.2.0.0, "Tarvelo",
// "TarveloSetup.exe"). When run it writes "installer-ran.txt" into its
// working folder: its arguments, its working folder, its session and the
// targets of the descriptors it inherited beyond the standard streams.

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr char kStrings[] = "ProductName\0Tarvelo\0OriginalFilename\0TarveloSetup.exe";  // + final NUL

struct VersionDescriptor {
    std::uint32_t fixedLength;
    std::uint32_t fixed[13];
    char strings[sizeof kStrings];
};

struct VersionNote {
    std::uint32_t nameSize;
    std::uint32_t descSize;
    std::uint32_t type;
    char name[8];
    VersionDescriptor desc;
};

}  // namespace

__attribute__((section(".note.tarvelo.version"), used, aligned(4))) const VersionNote tarveloVersionNote = {
    8,
    static_cast<std::uint32_t>(offsetof(VersionDescriptor, strings) + sizeof kStrings),
    1,
    {'T', 'a', 'r', 'v', 'e', 'l', 'o', '\0'},
    {52,
     {0xFEEF04BDu, 0x00010000u, (1u << 16) | 2u, 0u << 16, (1u << 16) | 2u, 0u << 16, 0, 0, 0, 0, 0, 0, 0},
     "ProductName\0Tarvelo\0OriginalFilename\0TarveloSetup.exe"},
};

// The descriptor ends with the strings; the padding after them is the note's.
static_assert(offsetof(VersionDescriptor, strings) == 4 + 52, "no padding before the strings");

int main(int argc, char** argv) {
    // The inherited descriptors are listed before this process opens any.
    char fdLines[8192] = {};
    std::size_t used = 0;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(fds);
        while (dirent* entry = ::readdir(fds)) {
            const int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] == '.' || fd <= 2 || fd == own) continue;
            char link[64];
            char target[PATH_MAX] = {};
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            const ssize_t n = ::readlink(link, target, sizeof target - 1);
            const int wrote = std::snprintf(fdLines + used, sizeof fdLines - used, "fd %d %s\n", fd, n > 0 ? target : "?");
            if (wrote > 0 && used + static_cast<std::size_t>(wrote) < sizeof fdLines) used += static_cast<std::size_t>(wrote);
        }
        ::closedir(fds);
    }
    FILE* out = std::fopen("installer-ran.txt.part", "w");
    if (out == nullptr) return 1;
    for (int i = 1; i < argc; ++i) std::fprintf(out, "arg %s\n", argv[i]);
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) std::fprintf(out, "cwd %s\n", cwd);
    std::fprintf(out, "sid %d\n", static_cast<int>(::getsid(0)));
    std::fputs(fdLines, out);
    std::fprintf(out, "done\n");
    std::fclose(out);
    // Complete or absent, never half written.
    return std::rename("installer-ran.txt.part", "installer-ran.txt") == 0 ? 0 : 1;
}
