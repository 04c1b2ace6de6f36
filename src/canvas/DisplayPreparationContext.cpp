/*
 * Holds the current preparation as a thread-local pointer, which the scoped object moves to its
 * own member context and later back. Stage changes and checkpoints read that pointer, so both
 * callbacks run synchronously on the thread doing the work.
 */
#include "canvas/DisplayPreparationContext.h"

#include <stdexcept>
#include <utility>

const char* const kDisplayPreparationCancelled = "显示准备已取消。";

namespace {

thread_local DisplayPreparationContext* tCurrent = nullptr;

constexpr std::int64_t kProgressInterval = 4096;

}  // namespace

DisplayPreparationContext* currentDisplayPreparationContext() { return tCurrent; }

ScopedDisplayPreparationContext::ScopedDisplayPreparationContext(std::function<bool()> cancel,
                                                                 std::function<void(const QString&)> progress)
    : previous_(tCurrent) {
    context_.cancel = std::move(cancel);
    context_.progress = std::move(progress);
    tCurrent = &context_;
}

ScopedDisplayPreparationContext::~ScopedDisplayPreparationContext() { tCurrent = previous_; }

void setDisplayPreparationStage(const QString& text) {
    DisplayPreparationContext* context = tCurrent;
    if (context == nullptr) return;
    context->stage = text;
    context->processed = 0;
    displayPreparationCheckpoint();
    if (context->progress) context->progress(text);
}

void displayPreparationCheckpoint() {
    DisplayPreparationContext* context = tCurrent;
    if (context == nullptr) return;
    // Asked before counting, so a stage change that is cancelled throws before its text is
    // reported.
    if (context->cancel && context->cancel()) throw std::runtime_error(kDisplayPreparationCancelled);
    context->processed += 1;
    // The checkpoint inside setDisplayPreparationStage already counts 1, so the first report of a
    // stage comes after 4095 further calls.
    if (context->processed % kProgressInterval == 0 && context->progress) {
        context->progress(context->stage + QStringLiteral("：已处理 %1 项").arg(context->processed));
    }
}
