/*
 * Checks the scoped context that display preparation code reports to and is cancelled through. A
 * scope takes a cancel predicate and a progress callback, either of which may be empty. While it
 * lives, the free functions find it through the current thread, so callers pass no context along.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include <stdexcept>
#include <thread>

#include "canvas/DisplayPreparationContext.h"

namespace {

TEST(DisplayPreparationContext, ReportsStagesAndEvery4096thItem) {
    QStringList reports;
    {
        ScopedDisplayPreparationContext context({}, [&](const QString& text) { reports << text; });
        setDisplayPreparationStage(QStringLiteral("正在构建 KLayout 图形"));
        // The stage change is the first checkpoint: 4095 more reach 4096.
        for (int i = 0; i < 4095; ++i) displayPreparationCheckpoint();
        setDisplayPreparationStage(QStringLiteral("正在建立 KLayout 空间索引"));
        // The new stage restarts the count and its own checkpoint makes it 1; a carried-over count
        // would be 4097 here.
        EXPECT_EQ(context.context().processed, 1);
    }
    EXPECT_EQ(reports, (QStringList{QStringLiteral("正在构建 KLayout 图形"),
                                    QStringLiteral("正在构建 KLayout 图形：已处理 4096 项"),
                                    QStringLiteral("正在建立 KLayout 空间索引")}));
    EXPECT_EQ(currentDisplayPreparationContext(), nullptr);
    // Without a context nothing happens.
    setDisplayPreparationStage(QStringLiteral("x"));
    displayPreparationCheckpoint();
}

TEST(DisplayPreparationContext, CancellationThrowsAndThePreviousContextComesBack) {
    ScopedDisplayPreparationContext outer({}, {});
    bool cancelled = false;
    try {
        ScopedDisplayPreparationContext inner([] { return true; }, {});
        EXPECT_EQ(currentDisplayPreparationContext(), &inner.context());
        displayPreparationCheckpoint();
    } catch (const std::runtime_error& e) {
        cancelled = true;
        EXPECT_STREQ(e.what(), "显示准备已取消。");
    }
    // Unwinding has already destroyed the inner scope, so the outer one must be current again.
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(currentDisplayPreparationContext(), &outer.context());
}

TEST(DisplayPreparationContext, EachThreadHasItsOwn) {
    // This predicate cancels at once, so a context shared between threads would throw inside the
    // other thread and end the process through std::terminate.
    ScopedDisplayPreparationContext mine([] { return true; }, {});
    bool otherSawNone = false;
    std::thread other([&] {
        otherSawNone = currentDisplayPreparationContext() == nullptr;
        displayPreparationCheckpoint();  // no context there: must not throw
    });
    other.join();
    EXPECT_TRUE(otherSawNone);
    EXPECT_THROW(displayPreparationCheckpoint(), std::runtime_error);
}

}  // namespace
