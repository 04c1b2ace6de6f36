/*
 * Finds the data root from the executable's path, builds file paths below it and reduces paths to
 * file stems. The private path helpers work on the text alone; parentOf() and lastComponent() skip
 * the root name first, so a drive or server prefix is not cut apart. programDirectory() works the
 * root out anew on each call, and the folder and file functions build on it. Wide paths go through
 * pathToString() and then follow the same stem rules as narrow ones.
 */
#include "utils/DataPaths.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <system_error>

#include "platform/os/Process.h"

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only, so the result does not depend on the locale and other UTF-8
        // bytes compare exactly.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Length of the root name: "C:", or "\\server" / "//server" up to the next separator.
std::size_t rootNameLength(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
        return 2;
    }
    // The third character must not be a separator, so "///srv" has no root name.
    if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
        std::size_t end = 2;
        while (end < path.size() && !isSeparator(path[end])) ++end;
        return end;
    }
    return 0;
}

// Folder part of a path: everything before its last separator.
std::string parentOf(const std::string& path) {
    const std::size_t root = rootNameLength(path);
    std::size_t cut = std::string::npos;
    // i is one past the tested character, which lets the unsigned count stop at root, even at 0,
    // without wrapping.
    for (std::size_t i = path.size(); i > root; --i) {
        if (isSeparator(path[i - 1])) {
            cut = i - 1;
            break;
        }
    }
    if (cut == std::string::npos) return path.substr(0, root);
    // Keep the separator of a root folder ("/prog" -> "/", "C:\prog" -> "C:\").
    std::size_t end = cut;
    while (end > root && isSeparator(path[end - 1])) --end;
    if (end == root) return path.substr(0, cut + 1);
    return path.substr(0, end);
}

std::string_view lastComponent(std::string_view path) {
    const std::size_t root = rootNameLength(path);
    // Without a separator the name begins right after the root name: "C:prog" gives "prog".
    std::size_t start = root;
    for (std::size_t i = path.size(); i > root; --i) {
        if (isSeparator(path[i - 1])) {
            start = i;
            break;
        }
    }
    return path.substr(start);
}

std::string stemOf(std::string_view path) {
    std::string_view name = lastComponent(path);
    const std::size_t stream = name.find(':');
    // The stream is cut before the extension is sought, so "a.db:x.y" gives "a" and not "a.db:x".
    if (stream != std::string_view::npos) name = name.substr(0, stream);
    if (name == "." || name == "..") return std::string(name);
    const std::size_t dot = name.find_last_of('.');
    // A leading dot starts no extension: ".profile" stays whole, while "a.tar.gz" becomes "a.tar".
    if (dot == std::string_view::npos || dot == 0) return std::string(name);
    return std::string(name.substr(0, dot));
}

}  // namespace

std::string programDirectory() {
    const std::string exe = tv::os::executablePath(32768);
    if (exe.empty()) return {};
    const std::string folder = parentOf(exe);
    if (equalsIgnoringCase(lastComponent(folder), "App")) {
        std::error_code ec;
        // With the marker file, "/opt/x/App/prog" gives "/opt/x"; without it the App folder itself
        // is the root. The error_code overload turns a failed lookup into false instead of an
        // exception.
        if (std::filesystem::is_regular_file(folder + "/tarvelo.install", ec)) return parentOf(folder);
    }
    return folder;
}

void ensureDataSubdirectory(const std::string& subdir) {
    const std::string root = programDirectory();
    if (root.empty()) {
        std::cerr << "Failed to get program directory" << std::endl;
        return;
    }
    const std::string folder = root + "/" + subdir;
    ::mkdir(folder.c_str(), 0777);
}

std::string dataFilePath(const std::string& subdir, const std::string& fileName) {
    ensureDataSubdirectory(subdir);
    return programDirectory() + "/" + subdir + "/" + fileName;
}

std::string pathToString(const std::wstring& path) {
    if (path.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::system_error(std::make_error_code(std::errc::value_too_large), "pathToString");
    }
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        auto cp = static_cast<std::uint32_t>(path[i]);
        // A wide text of 16-bit units may carry surrogate pairs; a lone half has no UTF-8 form.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < path.size()) {
            const auto low = static_cast<std::uint32_t>(path[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half carries 10 bits: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
                // 0x1F600. The low half is then skipped, as it is already used.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        // A half that found no partner above still lies in the surrogate range and ends here.
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence), "pathToString");
        }
        // The lead byte shows the length of the sequence, and each later byte carries 6 bits:
        // U+00E9 becomes 0xC3 0xA9.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string fileStem(const std::string& path) { return stemOf(path); }

std::string pathStem(const std::wstring& path) { return stemOf(pathToString(path)); }
