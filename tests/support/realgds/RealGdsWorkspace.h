#pragma once

// A data root of the test's own into which real GDSII files of the shared
// test data are imported the way the program imports them: the reader, then
// the publication (staging, validation, installation, index transaction). The
// tests then work on the published database as every later road finds it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "TestSupport.h"

namespace tvtest {

struct PublishedRealGds {
    std::string name;                          // the index's Name, also the file's stem
    std::filesystem::path database;            // db/<name>.db
    std::string topCell;                       // the published root
    std::map<std::int32_t, std::string> layers;  // layer -> its source table (catalog role "source")
};

class RealGdsWorkspace {
public:
    // The data root and its "db" folder; the import log goes into the root.
    RealGdsWorkspace();
    RealGdsWorkspace(const RealGdsWorkspace&) = delete;
    RealGdsWorkspace& operator=(const RealGdsWorkspace&) = delete;

    const std::filesystem::path& root() const { return root_.path(); }
    std::filesystem::path dbFolder() const { return root_.path() / "db"; }

    // Imports <real test data>/gds/<fileName> and reads back what the
    // publication recorded. Fails the calling test (and answers nullopt) when
    // the file does not publish. Callers check TV_REQUIRE_REAL_TESTDATA first.
    std::optional<PublishedRealGds> publish(const std::string& fileName);

private:
    DataRoot root_;
    ScopedEnv log_;
};

}  // namespace tvtest
