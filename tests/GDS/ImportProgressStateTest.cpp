/*
 * Pins down how an import's progress is converted between a stage with its own percent and a
 * single overall percent. Parsing covers the overall range up to 30 and writing the database the
 * other 70, and the tests check the conversion in both directions. The remaining tests follow the
 * texts and the two marks of a cancellation. The raised flag is the request itself and lasts until
 * begin, while the note travels with copies and ends with a reset, a begin or a final cancelled
 * state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "GDS/ImportProgressState.h"

// Feeds overall values in, then reads the stage, its percent and the overall value back from the
// same state.
TEST(ImportProgressState, OverallPercentMapsToStagesAndBack)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double overall;
        int stage;
        double percent;
        double back;  // overallPercent() after the update
    };
    // Up to 30 the stage percent is overall / 30 * 100, so 15 gives 50. Above 30 it is (overall -
    // 30) / 70 * 100, so 65 gives 35 / 70 = 50 percent. Exactly 30 is a stage of its own, and the
    // values just beside it show where the border lies.
    const Case cases[] = {
        {15.0, ImportStage::ParsingFile, 50.0, 15.0},
        {0.0, ImportStage::ParsingFile, 0.0, 0.0},
        {29.999, ImportStage::ParsingFile, 29.999 / 30.0 * 100.0, 29.999},
        {30.0, ImportStage::PreviewReady, 100.0, 30.0},
        {30.001, ImportStage::WritingDatabase, 0.001 / 70.0 * 100.0, 30.001},
        {65.0, ImportStage::WritingDatabase, 50.0, 65.0},
        {100.0, ImportStage::WritingDatabase, 100.0, 100.0},
        // Out of range: the stage percent is limited, the stage is not.
        {150.0, ImportStage::WritingDatabase, 100.0, 100.0},
        {-5.0, ImportStage::ParsingFile, 0.0, 0.0},
        // Not a number is not below 30, so it lands in the write share at 0.
        {nan, ImportStage::WritingDatabase, 0.0, 30.0},
    };
    for (const Case& c : cases) {
        ImportProgressState state;
        state.updateFromOverall(c.overall, "t");
        EXPECT_EQ(state.stage, c.stage) << c.overall;
        EXPECT_NEAR(state.percent, c.percent, 1e-9) << c.overall;
        EXPECT_NEAR(state.overallPercent(), c.back, 1e-9) << c.overall;
        EXPECT_EQ(state.detail, "t") << c.overall;
        EXPECT_FALSE(state.cancelNoted) << c.overall;
    }

    struct StageCase {
        int stage;
        double percent;
        double overall;
    };
    // Preparing counts as 0 whatever its percent says, the three final stages count as 100 even at
    // percent 0, and numbers that are no stage count as 0.
    const StageCase stages[] = {{ImportStage::Preparing, 50.0, 0.0},
                                {ImportStage::ParsingFile, 250.0, 30.0},
                                {ImportStage::ParsingFile, -4.0, 0.0},
                                {ImportStage::WritingDatabase, nan, 30.0},
                                {ImportStage::Completed, 0.0, 100.0},
                                {ImportStage::Failed, 0.0, 100.0},
                                {ImportStage::Cancelled, 0.0, 100.0},
                                {9, 50.0, 0.0},
                                {-1, 50.0, 0.0}};
    // The fields are set without setStage, so overallPercent has to do the limiting itself:
    // parsing at 250 is held at 100 and gives 30, and writing at not-a-number counts as 0 and also
    // gives 30.
    for (const StageCase& c : stages) {
        ImportProgressState state;
        state.stage = c.stage;
        state.percent = c.percent;  // written directly: the field may hold anything
        EXPECT_EQ(state.overallPercent(), c.overall) << c.stage << " at " << c.percent;
    }
}

// One state passes through every kind of ending in turn, so each call also has to clear what the
// one before it left behind.
TEST(ImportProgressState, StagePercentIsLimitedAndFailureKeepsItsText)
{
    ImportProgressState state;
    state.setStage(3, -5.0, "a");
    EXPECT_EQ(state.percent, 0.0);
    state.setStage(3, 250.0, "a");
    EXPECT_EQ(state.percent, 100.0);
    state.setStage(3, std::numeric_limits<double>::quiet_NaN(), "a");
    EXPECT_EQ(state.percent, 0.0);

    // A failure puts its text in resultText and empties detail. markCompleted below does the
    // reverse, so at most one of the two holds text.
    state.markFailed("disk full");
    EXPECT_EQ(state.stage, ImportStage::Failed);
    EXPECT_EQ(state.percent, 100.0);
    EXPECT_TRUE(state.detail.empty());
    EXPECT_EQ(state.resultText, "disk full");

    state.markCompleted("done");
    EXPECT_EQ(state.stage, ImportStage::Completed);
    EXPECT_EQ(state.percent, 100.0);
    EXPECT_EQ(state.detail, "done");
    EXPECT_TRUE(state.resultText.empty());

    // A message sets the note without raising the flag, so showing a text does not by itself ask
    // the import to stop.
    state.setMessage("note");
    EXPECT_TRUE(state.cancelNoted);
    EXPECT_EQ(state.detail, "note");
    EXPECT_FALSE(state.cancelFlag.isRaised());
    state.markCancelled("stopped");
    EXPECT_EQ(state.stage, ImportStage::Cancelled);
    EXPECT_EQ(state.percent, 100.0);
    EXPECT_EQ(state.detail, "stopped");
    EXPECT_FALSE(state.cancelNoted);
}

TEST(ImportProgressState, CancelNoticeOutlivesUpdatesButNotCopiesOrBegin)
{
    ImportProgressState state;
    state.bindings.push_back({7, 3});
    state.requestCancel("cancelling");
    EXPECT_TRUE(state.cancelFlag.isRaised());
    EXPECT_TRUE(state.cancelNoted);
    EXPECT_EQ(state.detail, "cancelling");
    // The values cross from parsing over the border at 30 into writing and up to the end, so
    // neither a change of stage nor a new detail text may drop the note.
    for (double overall : {10.0, 30.0, 40.0, 100.0}) {
        state.updateFromOverall(overall, "writing");
        EXPECT_TRUE(state.cancelNoted) << overall;
        EXPECT_EQ(state.detail, "writing") << overall;
    }

    const ImportProgressState snapshot = state.snapshot();
    const ImportProgressState copy(state);
    // Both ways of copying have to agree: everything shown to the user is carried over, but the
    // flag starts lowered in the new object.
    for (const ImportProgressState* taken : {&snapshot, &copy}) {
        EXPECT_FALSE(taken->cancelFlag.isRaised());
        EXPECT_TRUE(taken->cancelNoted);
        EXPECT_EQ(taken->stage, state.stage);
        EXPECT_EQ(taken->percent, state.percent);
        EXPECT_EQ(taken->detail, "writing");
        ASSERT_EQ(taken->bindings.size(), 1u);
        EXPECT_EQ(taken->bindings[0].displayId, 7u);
        EXPECT_EQ(taken->bindings[0].dbRowId, 3);
    }

    ImportProgressState assigned;
    assigned.cancelFlag.raise();
    assigned = state;
    EXPECT_TRUE(assigned.cancelFlag.isRaised());  // assignment leaves the target's flag alone

    // A reset keeps the flag: only begin starts a new request cycle.
    state.reset();
    EXPECT_TRUE(state.cancelFlag.isRaised());
    EXPECT_TRUE(state.bindings.empty());
    EXPECT_FALSE(state.cancelNoted);
    EXPECT_EQ(state.stage, ImportStage::Preparing);

    // The reset above cleared the note, so it is set again here. Otherwise begin would have only
    // the flag left to clear.
    state.requestCancel("cancelling");
    state.begin("again");
    EXPECT_FALSE(state.cancelFlag.isRaised());
    EXPECT_FALSE(state.cancelNoted);
    EXPECT_EQ(state.stage, ImportStage::ParsingFile);
    EXPECT_EQ(state.percent, 0.0);
    EXPECT_EQ(state.detail, "again");
    // The first update after begin must not bring the old note back.
    state.updateFromOverall(20.0, "parsing");
    EXPECT_FALSE(state.cancelNoted);
}

// Numbers outside the known stages, here 7 and -1, get a general text instead of an empty one.
TEST(ImportProgressState, StageTexts)
{
    const std::pair<int, const char*> cases[] = {
        {ImportStage::Preparing, "准备导入"},   {ImportStage::ParsingFile, "解析文件"},
        {ImportStage::PreviewReady, "预览就绪"}, {ImportStage::WritingDatabase, "写入数据库"},
        {ImportStage::Completed, "导入完成"},   {ImportStage::Failed, "导入失败"},
        {ImportStage::Cancelled, "导入已取消"}, {7, "导入中"},
        {-1, "导入中"},
    };
    for (const auto& [stage, text] : cases)
        EXPECT_EQ(ImportProgressState::stageText(stage), text) << stage;
}
