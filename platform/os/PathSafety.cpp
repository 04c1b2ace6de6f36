/*
 * Answers whether a path passes through a symbolic link, whether one path lies below another, and
 * whether names collide when case is ignored. Paths are made absolute and normal first and then
 * handled component by component, never as raw text. The canonical check resolves links and leaves
 * the comparison to the lexical one.
 */
#include "platform/os/PathSafety.h"

#include <QChar>
#include <QString>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <set>

namespace fs = std::filesystem;

namespace tv::os {

bool hasReparsePoint(const fs::path& path) {
    const fs::path full = fs::absolute(path).lexically_normal();
    fs::path prefix = full.root_path();
    // For "/a/b/c" this examines "/a", "/a/b" and "/a/b/c" in turn; the root itself is not
    // examined.
    for (const fs::path& component : full.relative_path()) {
        if (component.empty()) continue;  // the trailing separator of a folder path
        prefix /= component;
        struct stat info {};
        if (::lstat(prefix.c_str(), &info) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            // A prefix that cannot be examined, for example for lack of permission, counts as a
            // link, so doubt leads to refusal.
            return true;
        }
        if (S_ISLNK(info.st_mode)) return true;
    }
    return false;
}

bool isStrictlyInside(const fs::path& parent, const fs::path& child) {
    // The empty component a trailing separator leaves ("/a/b/") is no name:
    // without dropping it a folder would lie inside itself.
    const auto components = [](const fs::path& path) {
        std::vector<std::wstring> out;
        for (const fs::path& component : fs::absolute(path).lexically_normal()) {
            if (component.empty()) continue;
            std::wstring text = component.wstring();
            for (wchar_t& ch : text) ch = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(ch)));
            out.push_back(std::move(text));
        }
        return out;
    };
    const std::vector<std::wstring> p = components(parent);
    const std::vector<std::wstring> c = components(child);
    // The size test comes first and keeps std::equal from reading past the end of c. "/A/b/c" lies
    // inside "/a/b", but "/a/bc" does not, because whole components are compared.
    return c.size() > p.size() && std::equal(p.begin(), p.end(), c.begin());
}

bool isStrictlyInsideCanonical(const fs::path& parent, const fs::path& child) {
    // Two error codes are needed, since a successful second call would clear an error left by the
    // first.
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
        // insert reports false when the folded name is already present, as for "Data.csv" after
        // "DATA.CSV".
        if (!seen.insert(std::move(folded)).second) return true;
    }
    return false;
}

}  // namespace tv::os
