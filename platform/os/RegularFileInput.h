#pragma once

// Reading an outside file that must be a regular file. The open never waits:
// a FIFO without a writer would block open(2) for ever, out of reach of any
// cancel, so the file is opened with O_NONBLOCK, checked with fstat, and only
// then read (the flag dropped again; reads of a regular file never block).

#include <memory>
#include <streambuf>
#include <string>
#include <vector>

namespace tv::os {

// An open regular file, or why there is none.
class RegularFileInput {
public:
    // Follows symbolic links like any reader of a user's file; refuses a
    // folder, a FIFO, a device or a socket.
    static RegularFileInput open(const std::string& path);

    RegularFileInput(RegularFileInput&& other) noexcept;
    RegularFileInput& operator=(RegularFileInput&& other) noexcept;
    RegularFileInput(const RegularFileInput&) = delete;
    RegularFileInput& operator=(const RegularFileInput&) = delete;
    ~RegularFileInput();

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The errno of the failed open or fstat; 0 when the path names something
    // that is not a regular file, or when the file is open.
    int error() const { return error_; }
    bool notRegular() const { return notRegular_; }
    // English, for logs and exception texts: "No such file or directory",
    // "is a directory", "is not a regular file (a FIFO)".
    std::string failureText() const;

private:
    RegularFileInput() = default;
    int fd_ = -1;
    int error_ = 0;
    bool notRegular_ = false;
    bool directory_ = false;
    bool fifo_ = false;
};

// A read-only stream buffer over an open descriptor, for readers that take a
// std::istream. It does not own the descriptor. A failed read(2) ends the
// stream like the end of the file and is remembered in readError().
class DescriptorStreamBuffer : public std::streambuf {
public:
    explicit DescriptorStreamBuffer(int fd, std::size_t bufferBytes = 1 << 16);
    int readError() const { return readError_; }

protected:
    int_type underflow() override;

private:
    int fd_;
    int readError_ = 0;
    std::vector<char> buffer_;
};

}  // namespace tv::os
