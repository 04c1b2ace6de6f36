#pragma once

// Sequential reading of a file in pieces. get(n) hands out the next n bytes
// as a pointer that stays valid until the next call; at the end of the file
// (fewer than n bytes left) it gives null and consumes nothing.

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace tl {

class InputStream {
public:
    // Opens the file (a UTF-8 path); throws tl::Exception when it cannot.
    explicit InputStream(const std::string& path);
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    const char* get(std::size_t n);
    // Copies up to n bytes and tells how many; 0 at the end of the file.
    std::size_t read(char* out, std::size_t n);
    // Bytes consumed so far.
    std::size_t pos() const { return consumed_; }
    const std::string& path() const { return path_; }

private:
    bool fill(std::size_t n);

    std::string path_;
    std::ifstream file_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;  // first unconsumed byte in buffer_
    std::size_t end_ = 0;    // one past the last valid byte in buffer_
    std::size_t consumed_ = 0;
};

}  // namespace tl
