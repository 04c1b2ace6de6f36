/*
 * Checks the process-level helpers: the path of the running executable, a UTF-16 length, memory
 * counters and a monotonic clock. The executable path and the counters can be overridden for
 * tests, and each override here is undone before the test ends, because that state is shared by
 * the whole process.
 */
#include "platform/os/Process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "TestSupport.h"

namespace {

TEST(ExecutablePath, IsTheRunningBinaryUnlessOverridden) {
    EXPECT_EQ(tv::os::executablePath(), tvtest::selfExecutable());
    {
        tvtest::ScopedExecutablePath exe("/opt/tarvelo/App/tarvelo");
        EXPECT_EQ(tv::os::executablePath(), "/opt/tarvelo/App/tarvelo");
    }
    EXPECT_EQ(tv::os::executablePath(), tvtest::selfExecutable());
}

TEST(ExecutablePath, FailsWhenThePathDoesNotFitTheBuffer) {
    const std::string path = "/" + std::string(258, 'a');  // 259 units + terminator = 260
    tvtest::ScopedExecutablePath exe(path);
    EXPECT_EQ(tv::os::executablePath(260), path);
    // One unit short gives an empty string and not a shortened path, which could name another
    // file.
    EXPECT_EQ(tv::os::executablePath(259), "");
    // Lies over the override above and is destroyed before it, as locals go in reverse order.
    tvtest::ScopedExecutablePath failing("");
    EXPECT_EQ(tv::os::executablePath(), "");
}

TEST(ExecutablePath, CountsUtf16Units) {
    struct Case {
        std::string text;
        std::size_t units;
    };
    // Neither bytes nor characters are counted: U+1F600 takes four bytes in UTF-8 but two units, a
    // surrogate pair, while U+56FE takes three bytes and one unit.
    const std::vector<Case> cases = {
        {"", 0}, {"abc", 3}, {"\xE5\x9B\xBE", 1} /* U+56FE */, {"\xF0\x9F\x98\x80", 2} /* U+1F600 */, {"\xC3\xA9x", 2}};
    for (const Case& c : cases) EXPECT_EQ(tv::os::utf16Length(c.text), c.units) << c.text;
}

TEST(MemoryCounters, ReadsTheProcessAndHonoursTheProbe) {
    const tv::os::MemoryCounters real = tv::os::memoryCounters();
    ASSERT_TRUE(real.ok);
    EXPECT_GT(real.peakWorkingSetBytes, 0u);
    EXPECT_GT(real.privateBytes, 0u);

    tv::os::setMemoryCountersProbe([] { return tv::os::MemoryCounters{42, 7, true}; });
    EXPECT_EQ(tv::os::memoryCounters().peakWorkingSetBytes, 42u);
    // An empty function brings back the real reading. The check before it is an EXPECT, so this
    // line is reached even when that check fails.
    tv::os::setMemoryCountersProbe({});
    EXPECT_TRUE(tv::os::memoryCounters().ok);
}

TEST(MonotonicClock, NeverGoesBack) {
    std::int64_t last = tv::os::monotonicNanoseconds();
    for (int i = 0; i < 1000; ++i) {
        const std::int64_t now = tv::os::monotonicNanoseconds();
        // Equal values are allowed, since two calls can fall within one tick of the clock.
        ASSERT_GE(now, last);
        last = now;
    }
    const std::int64_t before = tv::os::monotonicNanoseconds();
    ::usleep(2000);
    // 2000 microseconds are 2000000 ns. Only the lower bound is checked, because a busy machine
    // can stretch the sleep at will.
    EXPECT_GE(tv::os::monotonicNanoseconds() - before, 2000000);
}

}  // namespace
