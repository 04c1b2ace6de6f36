#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "GDS/ImportProgressState.h"

TEST(ImportProgressState, OverallPercentMapsToStagesAndBack)
{
    struct Case {
        double overall;
        int stage;
        double percent;
    };
    const Case cases[] = {{15.0, ImportStage::ParsingFile, 50.0},
                          {0.0, ImportStage::ParsingFile, 0.0},
                          {30.0, ImportStage::PreviewReady, 100.0},
                          {65.0, ImportStage::WritingDatabase, 50.0},
                          {100.0, ImportStage::WritingDatabase, 100.0}};
    for (const Case& c : cases) {
        ImportProgressState state;
        state.updateFromOverall(c.overall, "t");
        EXPECT_EQ(state.stage, c.stage) << c.overall;
        EXPECT_DOUBLE_EQ(state.percent, c.percent) << c.overall;
        EXPECT_DOUBLE_EQ(state.overallPercent(), c.overall) << c.overall;
    }
    ImportProgressState nan;
    nan.updateFromOverall(std::numeric_limits<double>::quiet_NaN(), "t");
    EXPECT_EQ(nan.stage, ImportStage::WritingDatabase);
    EXPECT_EQ(nan.percent, 0.0);
    for (int stage : {4, 5, 6}) {
        nan.stage = stage;
        EXPECT_EQ(nan.overallPercent(), 100.0);
    }
    nan.stage = 9;
    EXPECT_EQ(nan.overallPercent(), 0.0);
}

TEST(ImportProgressState, StagePercentIsLimitedAndFailureKeepsItsText)
{
    ImportProgressState state;
    state.setStage(3, -5.0, "a");
    EXPECT_EQ(state.percent, 0.0);
    state.setStage(3, 250.0, "a");
    EXPECT_EQ(state.percent, 100.0);
    state.setStage(3, std::numeric_limits<double>::quiet_NaN(), "a");
    EXPECT_EQ(state.percent, 0.0);

    state.markFailed("disk full");
    EXPECT_EQ(state.stage, ImportStage::Failed);
    EXPECT_EQ(state.percent, 100.0);
    EXPECT_TRUE(state.detail.empty());
    EXPECT_EQ(state.resultText, "disk full");

    state.markCompleted("done");
    EXPECT_EQ(state.stage, ImportStage::Completed);
    EXPECT_EQ(state.detail, "done");
    EXPECT_TRUE(state.resultText.empty());
}

TEST(ImportProgressState, CancelNoticeOutlivesUpdatesButNotCopiesOrBegin)
{
    ImportProgressState state;
    state.bindings.push_back({7, 3});
    state.requestCancel("cancelling");
    EXPECT_TRUE(state.cancelFlag.isRaised());
    state.updateFromOverall(40.0, "writing");
    EXPECT_TRUE(state.cancelNoted);
    EXPECT_EQ(state.detail, "writing");

    const ImportProgressState copy = state.snapshot();
    EXPECT_FALSE(copy.cancelFlag.isRaised());
    EXPECT_TRUE(copy.cancelNoted);
    ASSERT_EQ(copy.bindings.size(), 1u);
    EXPECT_EQ(copy.bindings[0].displayId, 7u);

    ImportProgressState assigned;
    assigned.cancelFlag.raise();
    assigned = state;
    EXPECT_TRUE(assigned.cancelFlag.isRaised());  // assignment leaves the target's flag alone

    state.begin("again");
    EXPECT_FALSE(state.cancelFlag.isRaised());
    EXPECT_FALSE(state.cancelNoted);
    EXPECT_TRUE(state.bindings.empty());
    EXPECT_EQ(state.stage, ImportStage::ParsingFile);
}
