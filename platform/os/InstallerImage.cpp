/*
 * Works on an installer through open descriptors instead of its path, so the bytes that are
 * examined are also the bytes that are started. A caller opens the download, copies it into a
 * sealed memory file, then sizes, hashes and parses that copy before handing the same descriptor
 * to the launcher. Image bytes are read with pread at explicit offsets, so the readers leave the
 * descriptor's position alone and can run in any order. OpenFileDescriptor owns each opened or
 * copied file, which lets an early return close it.
 */
#include "platform/os/InstallerImage.h"

#include <elf.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/os/Sha256.h"

// POSIX leaves this declaration to the program. The launcher passes environ to fexecve, so the
// installer inherits this process's environment.
extern char** environ;

namespace tv::os {

namespace {

// pread of exactly size bytes at offset; false on a short or failed read.
bool readExact(int fd, std::uint64_t offset, std::size_t size, char* out) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the end of the file came early, for example because it shrank after its size
        // was taken. Treating that as failure also keeps the loop from spinning forever.
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// [offset, offset + size) lies inside a file of fileSize bytes, without overflow.
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) {
    // The first test keeps the subtraction from wrapping, whereas offset + size could wrap and
    // pass. With fileSize 100, offset 90 and size 20 the second test is 20 <= 10, so the range is
    // refused.
    return offset <= fileSize && size <= fileSize - offset;
}

std::uint32_t le32(const char* bytes) {
    std::uint32_t value = 0;
    // Starts at the highest byte, so the result does not depend on the host's byte order: 34 00 00
    // 00 (hex) gives 0x34, or 52. The unsigned char cast stops a byte such as 0xBD from being
    // sign-extended over the higher bits.
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

void putLe32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Rounds up to a multiple of 4: 8 stays 8 and 9 becomes 12. Working in 64 bits keeps a 32-bit size
// near its maximum from wrapping to 0.
constexpr std::uint64_t align4(std::uint64_t value) { return (value + 3) & ~std::uint64_t{3}; }

// The string pairs after the fixed record: every key and value ends in NUL.
bool parseStrings(std::string_view tail, std::map<std::string, std::string>& strings) {
    // An empty tail is valid and means no pairs. A lone NUL is refused, because it ends a key that
    // has no value.
    while (!tail.empty()) {
        const std::size_t keyEnd = tail.find('\0');
        if (keyEnd == std::string_view::npos) return false;
        const std::size_t valueEnd = tail.find('\0', keyEnd + 1);
        if (valueEnd == std::string_view::npos) return false;
        // emplace keeps the first value when a key occurs twice. For "A", NUL, "x", NUL, keyEnd is
        // 1 and valueEnd is 3, so the value is one byte at index 2 and four bytes are then
        // dropped.
        strings.emplace(std::string(tail.substr(0, keyEnd)), std::string(tail.substr(keyEnd + 1, valueEnd - keyEnd - 1)));
        tail.remove_prefix(valueEnd + 1);
    }
    return true;
}

}  // namespace

// Walks from the ELF header to the section table, the name table and the note, checking each range
// against one fstat size before reading it. If the file shrinks meanwhile, readExact fails
// instead.
std::optional<InstallerVersionInfo> readInstallerVersionNote(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return std::nullopt;
    const auto fileSize = static_cast<std::uint64_t>(info.st_size);

    Elf64_Ehdr header{};
    if (!inside(0, sizeof header, fileSize) || !readExact(fd, 0, sizeof header, reinterpret_cast<char*>(&header))) {
        return std::nullopt;
    }
    // The entry size must match the struct because the table is read straight into an array of
    // Elf64_Shdr. The name table index must lie inside that array, since it is used as a subscript
    // below.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 ||
        header.e_shstrndx == SHN_UNDEF || header.e_shstrndx >= header.e_shnum) {
        return std::nullopt;
    }
    // e_shnum has 16 bits, so the table, and the vector allocated for it, stays under 65536 * 64
    // bytes, or 4 MiB, whatever the header says.
    const std::uint64_t tableBytes = std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr);
    if (!inside(header.e_shoff, tableBytes, fileSize)) return std::nullopt;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!readExact(fd, header.e_shoff, tableBytes, reinterpret_cast<char*>(sections.data()))) return std::nullopt;

    const Elf64_Shdr& names = sections[header.e_shstrndx];
    // The size comes from the file, so it is capped before a string of that length is allocated.
    if (names.sh_type != SHT_STRTAB || !inside(names.sh_offset, names.sh_size, fileSize) ||
        names.sh_size > kInstallerNoteMaxBytes) {
        return std::nullopt;
    }
    std::string nameTable(names.sh_size, '\0');
    if (!readExact(fd, names.sh_offset, nameTable.size(), nameTable.data())) return std::nullopt;

    const Elf64_Shdr* note = nullptr;
    for (const Elf64_Shdr& section : sections) {
        // A section whose name offset falls outside the table is passed over, not treated as an
        // error. This also covers an empty name table, where every section is skipped.
        if (section.sh_name >= nameTable.size()) continue;
        const char* name = nameTable.data() + section.sh_name;
        const std::size_t room = nameTable.size() - section.sh_name;
        if (::strnlen(name, room) == room) continue;  // unterminated
        // Both name and type must match. A section with the right name but another type does not
        // end the search, and the first full match wins.
        if (std::strcmp(name, kInstallerNoteSection) == 0 && section.sh_type == SHT_NOTE) {
            note = &section;
            break;
        }
    }
    if (note == nullptr || !inside(note->sh_offset, note->sh_size, fileSize)) return std::nullopt;

    char noteHeader[12];
    // A note starts with three 32-bit words: owner size, descriptor size and type. Only the first
    // note in the section is looked at.
    if (note->sh_size < sizeof noteHeader || !readExact(fd, note->sh_offset, sizeof noteHeader, noteHeader)) {
        return std::nullopt;
    }
    const std::uint32_t nameSize = le32(noteHeader);
    const std::uint32_t descSize = le32(noteHeader + 4);
    const std::uint32_t type = le32(noteHeader + 8);
    constexpr std::size_t ownerBytes = sizeof kInstallerNoteOwner;  // with its NUL
    if (nameSize != ownerBytes || type != kInstallerNoteType || descSize < 1 || descSize > kInstallerNoteMaxBytes) {
        return std::nullopt;
    }
    // The descriptor follows the owner name padded to 4 bytes. The owner size is known to be 8
    // here, so the descriptor starts at 12 + 8 = 20.
    const std::uint64_t descOffset = sizeof noteHeader + align4(nameSize);
    // Checked against the section, which was itself checked against the file, so the descriptor
    // lies inside both.
    if (!inside(descOffset, descSize, note->sh_size)) return std::nullopt;
    char owner[ownerBytes];
    if (!readExact(fd, note->sh_offset + sizeof noteHeader, ownerBytes, owner) ||
        std::memcmp(owner, kInstallerNoteOwner, ownerBytes) != 0) {
        return std::nullopt;
    }
    std::string desc(descSize, '\0');
    if (!readExact(fd, note->sh_offset + descOffset, desc.size(), desc.data())) return std::nullopt;

    // A descriptor of 1 to 3 bytes has passed the checks so far. It must be refused before the
    // length word is read and before size() - 4 could wrap.
    if (desc.size() < 4) return std::nullopt;
    const std::uint32_t fixedBytes = le32(desc.data());
    // The minimum of 52 also covers the fixed-offset reads below, which end at byte 24 of the
    // record.
    if (fixedBytes < kFixedVersionRecordMinBytes || fixedBytes > desc.size() - 4) return std::nullopt;
    InstallerVersionInfo result;
    const char* fixed = desc.data() + 4;
    // Returned as found and not compared with kFixedVersionSignature here, so that comparison is
    // left to the caller.
    result.signature = le32(fixed);
    result.productVersionMS = le32(fixed + 16);
    result.productVersionLS = le32(fixed + 20);
    // The strings start after the length the record states, not after 52, so a longer record is
    // skipped whole. A record that fills the descriptor leaves an empty tail.
    if (!parseStrings(std::string_view(desc).substr(4 + fixedBytes), result.strings)) return std::nullopt;
    return result;
}

// Writes the layout that readInstallerVersionNote parses, without the note header or owner name
// around it. The two must change together.
std::string makeInstallerVersionDescriptor(std::uint32_t productVersionMS, std::uint32_t productVersionLS,
                                           const std::vector<std::pair<std::string, std::string>>& strings) {
    std::string desc;
    putLe32(desc, kFixedVersionRecordMinBytes);
    putLe32(desc, kFixedVersionSignature);
    putLe32(desc, 0x00010000);  // struct version 1.0
    putLe32(desc, productVersionMS);  // file version follows the product version
    putLe32(desc, productVersionLS);
    putLe32(desc, productVersionMS);
    putLe32(desc, productVersionLS);
    // With the six words above, these seven make 13 words, and 13 * 4 = 52 bytes matches the
    // length written first.
    for (int i = 0; i < 7; ++i) putLe32(desc, 0);
    for (const auto& [key, value] : strings) {
        // Neither key nor value may contain a NUL: it would end the string early and shift every
        // later pair.
        desc += key;
        desc.push_back('\0');
        desc += value;
        desc.push_back('\0');
    }
    return desc;
}

OpenFileDescriptor::~OpenFileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<OpenFileDescriptor> openInstallerNoFollow(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    // Takes ownership before the type check, so the early return closes the descriptor. That check
    // uses fstat on the open file, so it describes what was really opened even if the path has
    // changed since.
    auto holder = std::make_shared<OpenFileDescriptor>(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    // Reads of a regular file never block; drop the flag the open needed
    // only against a FIFO swapped in.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return holder;
}

std::shared_ptr<OpenFileDescriptor> sealedMemoryCopy(int fd, std::int64_t bytes) {
    if (fd < 0 || bytes < 0) return nullptr;
    // MFD_EXEC (Linux 6.3) keeps the copy executable where the kernel makes
    // memory files non-executable by default; older kernels refuse the flag.
    constexpr unsigned kMfdExec = 0x0010U;
    // Without MFD_ALLOW_SEALING the file would be created already closed to new seals, and the
    // F_ADD_SEALS below would fail.
    int copy = ::memfd_create("TarveloSetup", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMfdExec);
    if (copy < 0 && errno == EINVAL) copy = ::memfd_create("TarveloSetup", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (copy < 0) return nullptr;
    auto holder = std::make_shared<OpenFileDescriptor>(copy);
    std::vector<char> buffer(262144);
    off_t offset = 0;
    while (offset < bytes) {
        // The last block is cut to what remains: 300000 bytes are read as 262144 and then 37856.
        // Bytes beyond the requested count are never copied.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(bytes - offset, static_cast<std::int64_t>(buffer.size())));
        const ssize_t n = ::pread(fd, buffer.data(), want, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;  // a read error, or fewer bytes than promised
        // write may take only part of the block, so the rest is offered again before the next
        // read. The outer offset advances by n, which makes a short read harmless too.
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(copy, buffer.data() + written, static_cast<std::size_t>(n - written));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return nullptr;
            written += w;
        }
        offset += n;
    }
    // Sealing has to come after the last write, since F_SEAL_WRITE refuses any later one.
    // F_SEAL_SEAL fixes the set of seals itself.
    if (::fcntl(copy, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return nullptr;
    const int seals = ::fcntl(copy, F_GET_SEALS);
    constexpr int kAll = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    if (seals < 0 || (seals & kAll) != kAll) return nullptr;
    return holder;
}

std::int64_t descriptorSize(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return -1;
    return static_cast<std::int64_t>(info.st_size);
}

// Reads until the end of the file instead of trusting a size. blockBytes must be above 0, because
// a read into an empty buffer returns 0 and would pass for the end of the file.
std::string descriptorSha256(int fd, std::size_t blockBytes) {
    Sha256 hash;
    std::vector<char> buffer(blockBytes);
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        hash.add(buffer.data(), static_cast<std::size_t>(n));
        offset += n;
    }
    return hash.digest();
}

namespace {

// What a child reports through the pipe before it gives up.
struct StartFailure {
    // Also the index into the steps table of startDetachedFromDescriptor, where 0 is the fallback,
    // so both must change together.
    int step;  // 1 setsid, 2 second fork, 3 chdir, 4 fexecve
    int error;
};

[[noreturn]] void failChild(int pipeFd, int step) {
    // errno is captured first, before the write can change it. The process then leaves by _exit,
    // so exit handlers and stdio buffers copied from the parent are not run or flushed a second
    // time.
    const StartFailure failure{step, errno};
    [[maybe_unused]] const ssize_t ignored = ::write(pipeFd, &failure, sizeof failure);
    ::_exit(127);
}

}  // namespace

// Learns the outcome through a close-on-exec pipe: a successful exec closes the last write end and
// the parent reads end of file, while a failing step sends a StartFailure. The call therefore
// blocks until the exec has happened or failed.
bool startDetachedFromDescriptor(int fd, const std::vector<std::string>& argv, const std::string& workingDir,
                                 std::string& errorText) {
    // Everything the children use is prepared here: after fork only
    // async-signal-safe calls are allowed.
    std::vector<char*> args;
    // The pointers refer to the caller's strings, which stay alive for the whole call. The
    // const_cast only satisfies the signature of fexecve, which does not write through them.
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const char* dir = workingDir.c_str();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        errorText = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    const pid_t first = ::fork();
    if (first < 0) {
        errorText = std::string("fork: ") + std::strerror(errno);
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (first == 0) {
        ::close(report[0]);
        // setsid fails for a process group leader, which a freshly forked child is not.
        if (::setsid() < 0) failChild(report[1], 1);
        const pid_t second = ::fork();
        if (second < 0) failChild(report[1], 2);
        // The middle process ends at once, so the grandchild is adopted elsewhere and never
        // becomes this process's zombie. Not being a session leader, the grandchild also cannot
        // acquire a controlling terminal by opening one.
        if (second > 0) ::_exit(0);
        if (::chdir(dir) != 0) failChild(report[1], 3);
        // A blocked signal mask and an ignored SIGPIPE both survive an exec, so they are reset
        // here to keep the installer from inheriting them.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // Nothing of this process survives the exec but the standard streams:
        // no lock file, socket or database descriptor reaches the installer.
        if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            // Fallback for when close_range is refused; numbers that are not open merely fail.
            // Descriptors are marked instead of closed because fd and the pipe are still needed
            // until the exec.
            for (int other = 3; other < 65536; ++other) ::fcntl(other, F_SETFD, FD_CLOEXEC);
        }
        ::fexecve(fd, args.data(), environ);
        // Reached only when fexecve has returned, which it does only on failure.
        failChild(report[1], 4);
    }
    ::close(report[1]);
    int status = 0;
    // Reaps the middle process, which exits right after its fork, so this wait does not last as
    // long as the installer.
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    StartFailure failure{0, 0};
    ssize_t got = 0;
    do {
        got = ::read(report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // End of file alone is not enough: a first child killed before it could report also leaves the
    // pipe empty, and its status shows that.
    if (got == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    static const char* const steps[] = {"start", "setsid", "fork", "chdir", "fexecve"};
    // A missing or incomplete report falls back to step 0. A missing working folder gives step 3
    // and ENOENT, hence "chdir: No such file or directory".
    const int step = got == static_cast<ssize_t>(sizeof failure) && failure.step >= 1 && failure.step <= 4 ? failure.step : 0;
    errorText = std::string(steps[step]) + ": " + std::strerror(got > 0 ? failure.error : ECHILD);
    return false;
}

}  // namespace tv::os
