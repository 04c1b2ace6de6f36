#pragma once

// SHA-256 of bytes fed in pieces, by the system's crypto library (which uses
// the processor's SHA instructions where it has them). Any thread; one
// object per stream.

#include <cstddef>
#include <memory>
#include <string>

namespace tv::os {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // A failure of the library shows as an empty digest.
    void add(const void* bytes, std::size_t size);
    // The 32 digest bytes; empty after a failure. Ends the stream: the
    // object takes no more bytes.
    std::string digest();
    // The same, lower-case hex.
    std::string hexDigest();

private:
    struct Context;
    std::unique_ptr<Context> context_;
    bool failed_ = false;
};

}  // namespace tv::os
