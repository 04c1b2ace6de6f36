#pragma once

// RFC 4648 base64 with "=" padding and no line breaks.

#include <cstddef>
#include <string>

std::string base64Encode(const unsigned char* bytes, std::size_t length);
inline std::string base64Encode(const std::string& bytes) {
    return base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Decodes up to the end of the text or its first character outside the
// alphabet ("=" included); bits that do not fill a byte are dropped. Never
// fails: damaged text yields the bytes before the damage.
std::string base64Decode(const std::string& text);
