/*
 * Turns path checks that may throw into plain answers, with every exception mapped to the refusing
 * side: true for a reparse point, false for the others. The last two functions handle separators
 * only and may still throw.
 */
#include "platform/os/SafePathQueries.h"

#include <sys/stat.h>

#include <string>

#include "platform/os/PathSafety.h"

namespace tv::os {

namespace fs = std::filesystem;

// The raising forms answer; what they raise (a path that cannot be made
// absolute) counts as unsafe.
bool hasReparsePoint(const fs::path& path, std::nothrow_t) noexcept {
    try {
        // Without the tag this picks the raising overload, so it is no recursion.
        return hasReparsePoint(path);
    } catch (...) {
        return true;
    }
}

bool isStrictlyInside(const fs::path& parent, const fs::path& child, std::nothrow_t) noexcept {
    try {
        return isStrictlyInside(parent, child);
    } catch (...) {
        return false;
    }
}

bool isStrictlyInsideCanonical(const fs::path& parent, const fs::path& child, std::nothrow_t) noexcept {
    try {
        return isStrictlyInsideCanonical(parent, child);
    } catch (...) {
        return false;
    }
}

bool onSameVolume(const fs::path& first, const fs::path& second) noexcept {
    try {
        // The error codes cover a failed absolute(), the surrounding catch whatever still throws,
        // such as a failed allocation.
        std::error_code ec;
        const fs::path a = fs::absolute(first, ec);
        if (ec) return false;
        const fs::path b = fs::absolute(second, ec);
        if (ec) return false;
        struct stat sa {};
        struct stat sb {};
        if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
        return sa.st_dev == sb.st_dev;
    } catch (...) {
        return false;
    }
}

fs::path withForwardSlashes(const fs::path& path) {
    std::string text = path.string();
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    // On Linux "a\b" is a single path element; rewritten to "a/b" it has two and equals a path
    // written that way.
    return fs::path(text);
}

bool pathsEqualAnySeparator(const fs::path& first, const fs::path& second) {
    return withForwardSlashes(first) == withForwardSlashes(second);
}

}  // namespace tv::os
