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
    std::string name;                            // the index's Name, also the file's stem
    std::filesystem::path database;              // db/<name>.db
    std::string topCell;                         // the published root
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
    // The same for a file anywhere, such as one a test or benchmark wrote.
    std::optional<PublishedRealGds> publishFile(const std::filesystem::path& source);

private:
    DataRoot root_;
    ScopedEnv log_;
};

// A real file's stem with every character but letters and digits turned
// into "_", as a test name ("issue_568_au.gds" -> "issue_568_au").
std::string realFileTestName(const std::string& fileName);

// Names the cases of a test over real files by the file of each (any
// parameter with a `file` member).
template <typename Param>
std::string realFileCaseName(const testing::TestParamInfo<Param>& info) {
    return realFileTestName(info.param.file);
}

}  // namespace tvtest
