// main of every test executable: plain gtest, or, when TARVELO_TEST_CHILD
// names a child body, a run of that one body as the only test.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>

#include "TestSupport.h"

namespace tvtest {
std::map<std::string, ChildBody>& childBodies();
}

namespace {

class ChildTest : public testing::Test {
public:
    explicit ChildTest(tvtest::ChildBody body) : body_(body) {}
    void TestBody() override { body_(); }

private:
    tvtest::ChildBody body_;
};

}  // namespace

int main(int argc, char** argv) {
    // Widgets under test never need a display; a developer may still ask for
    // one by setting the platform before running a test by hand.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Settings that widgets write (the file dialog's history, for one) go into
    // a folder of the run, never into the user's own; a child body inherits
    // the folder of the run that started it.
    std::filesystem::path settingsFolder;
    if (std::getenv("TARVELO_TEST_CHILD") == nullptr) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvelo-test-config-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            settingsFolder = pattern;
            setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);
        }
    }
    testing::InitGoogleTest(&argc, argv);
    if (const char* child = std::getenv("TARVELO_TEST_CHILD")) {
        const auto& bodies = tvtest::childBodies();
        const auto it = bodies.find(child);
        if (it == bodies.end()) {
            std::cerr << "unknown child body " << child << std::endl;
            return 2;
        }
        const tvtest::ChildBody body = it->second;
        testing::RegisterTest("Child", child, nullptr, nullptr, __FILE__, __LINE__,
                              [body]() -> testing::Test* { return new ChildTest(body); });
        GTEST_FLAG_SET(filter, std::string("Child.") + child);
    }
    const int result = RUN_ALL_TESTS();
    if (!settingsFolder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(settingsFolder, ignored);
    }
    return result;
}
