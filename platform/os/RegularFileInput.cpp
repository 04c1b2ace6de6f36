/*
 * Opens a path and keeps the descriptor only if it names a regular file, otherwise keeping the
 * reason. All checks after the open run on that one descriptor, so the file checked is the file
 * later read. The object closes it on destruction or when assigned over, while
 * DescriptorStreamBuffer merely borrows the number, so the owner must outlive the reading.
 */
#include "platform/os/RegularFileInput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace tv::os {

RegularFileInput RegularFileInput::open(const std::string& path) {
    RegularFileInput input;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        input.error_ = errno;
        return input;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        input.error_ = errno;
        ::close(fd);
        return input;
    }
    // error_ stays 0 on this path; the kind flags alone carry the reason.
    if (!S_ISREG(info.st_mode)) {
        input.notRegular_ = true;
        input.directory_ = S_ISDIR(info.st_mode);
        input.fifo_ = S_ISFIFO(info.st_mode);
        ::close(fd);
        return input;
    }
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and one
    // bit is taken out.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        input.error_ = errno;
        ::close(fd);
        return input;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    input.fd_ = fd;
    return input;
}

RegularFileInput::RegularFileInput(RegularFileInput&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      error_(other.error_),
      notRegular_(other.notRegular_),
      directory_(other.directory_),
      fifo_(other.fifo_) {}

RegularFileInput& RegularFileInput::operator=(RegularFileInput&& other) noexcept {
    // Without this test a self-move would close the descriptor and keep its stale number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        error_ = other.error_;
        notRegular_ = other.notRegular_;
        directory_ = other.directory_;
        fifo_ = other.fifo_;
    }
    return *this;
}

RegularFileInput::~RegularFileInput() {
    if (fd_ >= 0) ::close(fd_);
}

std::string RegularFileInput::failureText() const {
    if (fd_ >= 0) return {};
    // A folder or FIFO sets notRegular_ too, so the narrower reasons must be tested first.
    if (directory_) return "is a directory";
    if (fifo_) return "is not a regular file (a FIFO)";
    if (notRegular_) return "is not a regular file";
    return std::generic_category().message(error_);
}

DescriptorStreamBuffer::DescriptorStreamBuffer(int fd, std::size_t bufferBytes) : fd_(fd), buffer_(bufferBytes) {}

DescriptorStreamBuffer::int_type DescriptorStreamBuffer::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // A read error is final, but an end of file is not remembered: a later call reads again.
    if (fd_ < 0 || readError_ != 0) return traits_type::eof();
    ssize_t n = 0;
    do {
        n = ::read(fd_, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        readError_ = errno;
        return traits_type::eof();
    }
    if (n == 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
    return traits_type::to_int_type(*gptr());
}

}  // namespace tv::os
