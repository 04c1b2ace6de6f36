#pragma once

// Graph databases the sidecar tests start from, written once per process and
// copied per case, and a look at the process's open files to tell whether a
// reader left its connection open (and how it opened it).

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "TestSupport.h"
#include "sidecar/SidecarFixture.h"

namespace sidecartest {

inline std::filesystem::path writeOnce(const std::string& name, const tvtest::GraphLayout& layout,
                                       tvtest::GraphWriteOptions options) {
    static tvtest::TempDir dir;
    const std::filesystem::path path = dir / name;
    tvtest::writeGraphDatabase(path, layout, options);
    return path;
}

// TOP with one square and an array of CHILD (two squares): plain SQLite.
inline const std::filesystem::path& hierarchyTemplate() {
    static const std::filesystem::path path = writeOnce("hierarchy.db", tvtest::hierarchyLayout(), {false});
    return path;
}

// The same with SpatiaLite shape tables.
inline const std::filesystem::path& hierarchyGraphTemplate() {
    static const std::filesystem::path path = writeOnce("hierarchy-graph.db", tvtest::hierarchyLayout(), {true});
    return path;
}

// TOP alone with four squares of dose 10 on layers 1 and 2, shape tables
// included: every shape has one occurrence.
inline const std::filesystem::path& flatGraphTemplate() {
    static const std::filesystem::path path = writeOnce("flat-graph.db", tvtest::flatLayout(4), {true});
    return path;
}

// 3000 squares in TOP, plain SQLite: large enough for SQLite's progress
// handler (every 1000 virtual-machine steps) to run inside each read.
inline const std::filesystem::path& largeFlatTemplate() {
    static const std::filesystem::path path = writeOnce("large-flat.db", tvtest::flatLayout(3000), {false});
    return path;
}

inline std::filesystem::path copyTemplate(const std::filesystem::path& from, const tvtest::TempDir& dir,
                                          const std::string& name) {
    const std::filesystem::path to = dir / name;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    return to;
}

// Descriptors of this process open on the file; flagsOut receives the open
// flags of the last one found.
inline int openDescriptors(const std::filesystem::path& file, int* flagsOut = nullptr) {
    const std::filesystem::path target = std::filesystem::weakly_canonical(file);
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::filesystem::path link = std::filesystem::read_symlink(entry.path(), ec);
        if (ec || link != target) continue;
        ++count;
        if (flagsOut != nullptr) {
            std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
            std::string key;
            while (info >> key) {
                if (key == "flags:") {
                    std::string octal;
                    info >> octal;
                    *flagsOut = std::stoi(octal, nullptr, 8);
                    break;
                }
            }
        }
    }
    return count;
}

}  // namespace sidecartest
