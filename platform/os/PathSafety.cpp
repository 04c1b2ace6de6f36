#include "platform/os/PathSafety.h"

#include <QChar>
#include <QString>

#include <sys/stat.h>

#include <cerrno>
#include <cwctype>
#include <set>

namespace fs = std::filesystem;

namespace tv::os {

bool hasReparsePoint(const fs::path& path) {
    const fs::path full = fs::absolute(path).lexically_normal();
    fs::path prefix = full.root_path();
    for (const fs::path& component : full.relative_path()) {
        if (component.empty()) continue;  // the trailing separator of a folder path
        prefix /= component;
        struct stat info {};
        if (::lstat(prefix.c_str(), &info) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            return true;
        }
        if (S_ISLNK(info.st_mode)) return true;
    }
    return false;
}

bool isStrictlyInside(const fs::path& parent, const fs::path& child) {
    const fs::path p = fs::absolute(parent).lexically_normal();
    const fs::path c = fs::absolute(child).lexically_normal();
    const auto folded = [](const fs::path& component) {
        std::wstring text = component.wstring();
        for (wchar_t& ch : text) ch = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(ch)));
        return text;
    };
    auto pi = p.begin();
    auto ci = c.begin();
    for (; pi != p.end(); ++pi, ++ci) {
        if (ci == c.end() || folded(*pi) != folded(*ci)) return false;
    }
    return ci != c.end();
}

bool isStrictlyInsideCanonical(const fs::path& parent, const fs::path& child) {
    std::error_code parentError;
    std::error_code childError;
    const fs::path p = fs::weakly_canonical(parent, parentError);
    const fs::path c = fs::weakly_canonical(child, childError);
    if (parentError || childError) return false;
    return isStrictlyInside(p, c);
}

bool hasCaseInsensitiveDuplicate(const std::vector<std::string>& names) {
    std::set<std::u16string> seen;
    for (const std::string& name : names) {
        const QString text = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
        std::u16string folded;
        folded.reserve(static_cast<std::size_t>(text.size()));
        // Code unit by code unit, so a surrogate half stays as it is.
        for (const QChar unit : text) folded.push_back(unit.toUpper().unicode());
        if (!seen.insert(std::move(folded)).second) return true;
    }
    return false;
}

}  // namespace tv::os
