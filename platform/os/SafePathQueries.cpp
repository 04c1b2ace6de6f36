#include "platform/os/SafePathQueries.h"

#include <sys/stat.h>

#include <cerrno>
#include <cwctype>
#include <string>
#include <vector>

namespace tv::os {
namespace {

namespace fs = std::filesystem;

bool absoluteNormal(const fs::path& path, fs::path& out) noexcept {
    try {
        std::error_code ec;
        fs::path absolute = fs::absolute(path, ec);
        if (ec || absolute.empty()) return false;
        out = absolute.lexically_normal();
        return true;
    } catch (...) {
        return false;
    }
}

// Components with the empty name of a trailing separator dropped, each
// lower-cased.
std::vector<std::wstring> foldedComponents(const fs::path& path) {
    std::vector<std::wstring> parts;
    for (const fs::path& part : path) {
        std::wstring text = part.wstring();
        if (text.empty()) continue;
        for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
        parts.push_back(std::move(text));
    }
    return parts;
}

}  // namespace

bool hasReparsePoint(const fs::path& path, std::nothrow_t) noexcept {
    try {
        fs::path normal;
        if (!absoluteNormal(path, normal)) return true;
        fs::path prefix = normal.root_path();
        for (const fs::path& part : normal.relative_path()) {
            if (part.empty()) continue;
            prefix /= part;
            struct stat status {};
            if (::lstat(prefix.c_str(), &status) != 0) {
                if (errno == ENOENT || errno == ENOTDIR) continue;
                return true;
            }
            if (S_ISLNK(status.st_mode)) return true;
        }
        return false;
    } catch (...) {
        return true;
    }
}

bool isStrictlyInside(const fs::path& parent, const fs::path& child, std::nothrow_t) noexcept {
    try {
        fs::path p;
        fs::path c;
        if (!absoluteNormal(parent, p) || !absoluteNormal(child, c)) return false;
        const std::vector<std::wstring> parentParts = foldedComponents(p);
        const std::vector<std::wstring> childParts = foldedComponents(c);
        if (childParts.size() <= parentParts.size()) return false;
        for (std::size_t i = 0; i < parentParts.size(); ++i) {
            if (parentParts[i] != childParts[i]) return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool isStrictlyInsideCanonical(const fs::path& parent, const fs::path& child, std::nothrow_t) noexcept {
    try {
        std::error_code ec;
        const fs::path canonicalParent = fs::weakly_canonical(parent, ec);
        if (ec) return false;
        const fs::path canonicalChild = fs::weakly_canonical(child, ec);
        if (ec) return false;
        return isStrictlyInside(canonicalParent, canonicalChild, std::nothrow);
    } catch (...) {
        return false;
    }
}

bool onSameVolume(const fs::path& first, const fs::path& second) noexcept {
    try {
        fs::path a;
        fs::path b;
        if (!absoluteNormal(first, a) || !absoluteNormal(second, b)) return false;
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
    return fs::path(text);
}

bool pathsEqualAnySeparator(const fs::path& first, const fs::path& second) {
    return withForwardSlashes(first) == withForwardSlashes(second);
}

}  // namespace tv::os
