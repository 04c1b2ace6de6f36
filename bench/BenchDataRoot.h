#pragma once

// The data root of a benchmark run that publishes or opens databases: a
// folder of the run with its "db" folder, taken as the data root (through
// the executable path) on first use and removed at exit.

#include <filesystem>

#include "BenchSupport.h"
#include "platform/os/Process.h"

inline const std::filesystem::path& benchDataRoot() {
    static BenchFolder folder;
    static const bool made = [] {
        std::filesystem::create_directories(folder.path() / "db");
        tv::os::setExecutablePathOverride((folder.path() / "tarvelo").string());
        return true;
    }();
    (void)made;
    return folder.path();
}
