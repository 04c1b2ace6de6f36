/*
 * Reads a file forward through one buffer, whose unconsumed bytes lie between begin_ and end_.
 * get() lends a pointer into that buffer and read() copies out of it; both refill through fill()
 * and advance consumed_.
 */
#include "platform/klayout/InputStream.h"

#include <algorithm>
#include <cstring>

#include "platform/klayout/Exception.h"

namespace tl {

InputStream::InputStream(const std::string& path) : path_(path), file_(path, std::ios::binary) {
    if (!file_) throw Exception("cannot open file for reading: " + path);
}

// Makes at least n unconsumed bytes available, unless the file ends first.
bool InputStream::fill(std::size_t n) {
    if (end_ - begin_ >= n) return true;
    // Moving the remainder to the front, like the resize below, invalidates pointers that get()
    // returned earlier.
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // Asking for at least 64 KiB spares small requests a file read each.
    const std::size_t want = std::max<std::size_t>(n, 1 << 16);
    if (buffer_.size() < want) buffer_.resize(want);
    while (end_ < n && file_) {
        file_.read(buffer_.data() + end_, static_cast<std::streamsize>(buffer_.size() - end_));
        const std::streamsize got = file_.gcount();
        if (got <= 0) break;
        end_ += static_cast<std::size_t>(got);
    }
    if (file_.bad()) throw Exception("cannot read file: " + path_);
    return end_ - begin_ >= n;
}

const char* InputStream::get(std::size_t n) {
    // A failed request consumes nothing, so read() can still fetch the shorter tail.
    if (!fill(n)) return nullptr;
    const char* p = buffer_.data() + begin_;
    begin_ += n;
    consumed_ += n;
    return p;
}

std::size_t InputStream::read(char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        // Asking for one byte lets the last, partial block through.
        if (begin_ == end_ && !fill(1)) break;
        const std::size_t take = std::min(n - done, end_ - begin_);
        std::memcpy(out + done, buffer_.data() + begin_, take);
        begin_ += take;
        consumed_ += take;
        done += take;
    }
    return done;
}

}  // namespace tl
