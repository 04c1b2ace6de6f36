#include "db/RequestSourceFacts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using WorkArea = RequestSourceFacts::WorkArea;
using Make = std::function<int(WorkArea&)>;

const std::vector<std::string> kKeys = {"t|rows 1 5", "t|rows 6 9", "t|index", "t|curves"};

// A task that comes while another makes a part makes the other parts
// instead of waiting; every part is made once, and every task gets all.
TEST(RequestSourceFacts, TasksAskingAtOnceShareTheParts) {
    RequestSourceFacts facts;
    std::atomic<int> made[4] = {};
    std::mutex mutex;
    std::condition_variable changed;
    bool firstStarted = false;
    bool otherMadeOne = false;
    const auto makesOf = [&](bool first) {
        std::vector<Make> makes;
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            makes.push_back([&, i, first](WorkArea& part) {
                ++made[i];
                part.curveIds = {static_cast<std::int64_t>(i)};
                std::unique_lock<std::mutex> lock(mutex);
                if (first && i == 0) {
                    firstStarted = true;
                    changed.notify_all();
                    // Bounded, so that a task that waits instead of helping
                    // fails the test rather than hanging it.
                    changed.wait_for(lock, std::chrono::seconds(5), [&] { return otherMadeOne; });
                } else if (!first) {
                    otherMadeOne = true;
                    changed.notify_all();
                }
                return 0;
            });
        }
        return makes;
    };
    std::vector<WorkArea> firstAnswers;
    std::vector<WorkArea> otherAnswers;
    std::thread first([&] { EXPECT_EQ(facts.workAreaParts(kKeys, makesOf(true), firstAnswers), 0); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return firstStarted; });
    }
    std::thread other([&] { EXPECT_EQ(facts.workAreaParts(kKeys, makesOf(false), otherAnswers), 0); });
    first.join();
    other.join();
    EXPECT_TRUE(otherMadeOne);
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        EXPECT_EQ(made[i].load(), 1) << kKeys[i];
        ASSERT_EQ(firstAnswers.size(), kKeys.size());
        ASSERT_EQ(otherAnswers.size(), kKeys.size());
        EXPECT_EQ(firstAnswers[i].curveIds, std::vector<std::int64_t>{static_cast<std::int64_t>(i)});
        EXPECT_EQ(otherAnswers[i].curveIds, firstAnswers[i].curveIds);
    }
}

// A part whose make fails keeps nothing: the code goes back to the task that
// asked, and the next question makes that part again and only that one.
TEST(RequestSourceFacts, AFailedPartIsMadeAgainByTheNextQuestion) {
    RequestSourceFacts facts;
    int made[4] = {};
    int failures = 1;
    std::vector<Make> makes;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        makes.push_back([&, i](WorkArea& part) {
            ++made[i];
            part.mayFail = false;
            return i == 1 && failures-- > 0 ? 7 : 0;
        });
    }
    std::vector<WorkArea> answers;
    EXPECT_EQ(facts.workAreaParts(kKeys, makes, answers), 7);
    EXPECT_EQ(facts.workAreaParts(kKeys, makes, answers), 0);
    EXPECT_EQ(made[0], 1);
    EXPECT_EQ(made[1], 2);
    ASSERT_EQ(answers.size(), kKeys.size());
    EXPECT_FALSE(answers[1].mayFail);
}

// The fingerprint is made ahead by a table's second task only; what that
// task made is what publication takes, and a make that throws keeps nothing.
TEST(RequestSourceFacts, TheSecondTaskOfATableMakesItsFingerprintAhead) {
    RequestSourceFacts facts;
    int made = 0;
    const auto make = [&] { return "fp" + std::to_string(++made); };
    facts.fingerprintAhead("a", make);
    EXPECT_EQ(made, 0);
    facts.fingerprintAhead("a", make);
    EXPECT_EQ(made, 1);
    facts.fingerprintAhead("a", make);
    EXPECT_EQ(facts.fingerprint("a", make), "fp1");
    EXPECT_EQ(made, 1);

    facts.fingerprintAhead("b", make);
    facts.fingerprintAhead("b", []() -> std::string { throw std::runtime_error("interrupted"); });
    EXPECT_EQ(facts.fingerprint("b", make), "fp2");
}

}  // namespace
