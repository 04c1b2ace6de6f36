#pragma once

// Inputs no reader can take, for the readers' and the import road's failure
// tests: a FIFO (whose blocking open once hung an import for ever), a folder
// and a missing path.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace tvtest {

inline bool makeFifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// Lets a reader that still blocks in open(2) on the FIFO go on (it then
// reads an empty file), so that a failing test ends instead of hanging.
inline void releaseFifoReaders(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

}  // namespace tvtest
