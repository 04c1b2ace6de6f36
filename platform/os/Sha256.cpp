/*
 * Runs one OpenSSL digest context in one direction: add() feeds it and digest() finalizes it.
 * failed_ stands for a library failure and for a finished stream alike, so later calls do nothing
 * or return an empty string.
 */
#include "platform/os/Sha256.h"

#include <openssl/evp.h>

namespace tv::os {

struct Sha256::Context {
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(digest); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    failed_ = context_->digest == nullptr || EVP_DigestInit_ex(context_->digest, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;

void Sha256::add(const void* bytes, std::size_t size) {
    if (failed_ || size == 0) return;
    failed_ = EVP_DigestUpdate(context_->digest, bytes, size) != 1;
}

std::string Sha256::digest() {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = !failed_ && EVP_DigestFinal_ex(context_->digest, bytes, &length) == 1;
    // Set after success as well, so a second digest() or hexDigest() returns empty instead of
    // finalizing twice.
    failed_ = true;  // finalized
    return ok ? std::string(reinterpret_cast<const char*>(bytes), length) : std::string();
}

std::string Sha256::hexDigest() {
    static const char digits[] = "0123456789abcdef";
    const std::string bytes = digest();
    std::string text;
    text.reserve(2 * bytes.size());
    for (const char c : bytes) {
        // A plain char may be negative and would index before the table; as unsigned, 0xAB gives
        // digits[10] and digits[11], "ab".
        const auto byte = static_cast<unsigned char>(c);
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

}  // namespace tv::os
