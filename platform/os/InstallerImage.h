#pragma once

// The updater's installer in its Linux form: an ELF executable whose version
// record sits in the note section ".note.tarvelo.version" (owner "Tarvelo",
// type 1). The downloaded bytes are copied into a sealed memory file, which
// is verified and then started itself, so nothing can change the installer
// between its check and its start.
//
// Note descriptor layout (all integers little-endian):
//   u32 L                       length of the fixed record, 52 or more
//   L bytes                     the fixed record: u32 signature 0xFEEF04BD,
//                               u32 struct version, u32 file version MS/LS,
//                               u32 product version MS, u32 product version LS,
//                               then seven more u32 (flags, OS, type, dates)
//   key NUL value NUL ...       UTF-8 string pairs ("ProductName",
//                               "OriginalFilename", ...)

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv::os {

inline constexpr char kInstallerNoteSection[] = ".note.tarvelo.version";
inline constexpr char kInstallerNoteOwner[] = "Tarvelo";
inline constexpr std::uint32_t kInstallerNoteType = 1;
inline constexpr std::uint32_t kFixedVersionSignature = 0xFEEF04BD;
inline constexpr std::size_t kFixedVersionRecordMinBytes = 52;
inline constexpr std::size_t kInstallerNoteMaxBytes = 1048576;

// What the version note says, once its bounds have been checked.
struct InstallerVersionInfo {
    std::uint32_t signature = 0;
    std::uint32_t productVersionMS = 0;
    std::uint32_t productVersionLS = 0;
    std::map<std::string, std::string> strings;  // key -> value, UTF-8
};

// Reads the version note of the ELF64 image open at fd (from offset 0, with
// pread, so the descriptor's position does not matter). None when the ELF
// headers, the section table, the section name table or the note break any
// bound: every offset and size must lie inside the file, the note
// descriptor must hold 1 to 1048576 bytes and a fixed record of at least 52.
std::optional<InstallerVersionInfo> readInstallerVersionNote(int fd);

// The descriptor form of the note builder the release tools and tests use:
// the bytes of a note descriptor with the given fixed product version words
// and strings.
std::string makeInstallerVersionDescriptor(std::uint32_t productVersionMS, std::uint32_t productVersionLS,
                                           const std::vector<std::pair<std::string, std::string>>& strings);

// An open read-only descriptor; closed when the last holder lets go.
class OpenFileDescriptor {
public:
    explicit OpenFileDescriptor(int fd) : fd_(fd) {}
    ~OpenFileDescriptor();
    OpenFileDescriptor(const OpenFileDescriptor&) = delete;
    OpenFileDescriptor& operator=(const OpenFileDescriptor&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Opens path O_RDONLY | O_NOFOLLOW | O_CLOEXEC (a symbolic link in its place
// fails), requires a regular file; null on any failure.
std::shared_ptr<OpenFileDescriptor> openInstallerNoFollow(const std::string& path);

// A copy of the first `bytes` bytes of the open file (read from offset 0)
// in an anonymous memory file sealed against every change (F_SEAL_WRITE,
// F_SEAL_SHRINK, F_SEAL_GROW and F_SEAL_SEAL): once made, nobody, the owner
// of the file it came from included, can alter what it holds, so what is
// verified in it is what fexecve later starts. Null when the file holds
// fewer bytes or any step fails.
std::shared_ptr<OpenFileDescriptor> sealedMemoryCopy(int fd, std::int64_t bytes);

// Size of the open file, -1 when fstat fails.
std::int64_t descriptorSize(int fd);

// SHA-256 of the whole open file read from offset 0 in blocks of blockBytes;
// empty when a read fails.
std::string descriptorSha256(int fd, std::size_t blockBytes = 262144);

// Starts the executable open at fd as a process of its own session that this
// process does not wait for: fork, setsid, fork again, chdir to workingDir,
// mark every descriptor above 2 close-on-exec, fexecve(fd, argv, environ).
// True once the exec has succeeded; false with errorText set when any step
// failed (nothing runs then).
bool startDetachedFromDescriptor(int fd, const std::vector<std::string>& argv, const std::string& workingDir,
                                 std::string& errorText);

}  // namespace tv::os
