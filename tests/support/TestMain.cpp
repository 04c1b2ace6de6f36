// main of every test executable: plain gtest, or, when TARVELO_TEST_CHILD
// names a child body, a run of that one body as the only test.
#include <gtest/gtest.h>

#include <cstdlib>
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
    return RUN_ALL_TESTS();
}
