#pragma once

// Stage, progress and cancellation of one display preparation, reachable from
// every builder it calls without passing it down. Each thread has at most one
// current context; the owner of a preparation installs its own with
// ScopedDisplayPreparationContext, which puts the previous one back on every
// exit, so nested and concurrent preparations stay apart.

#include <QString>

#include <cstdint>
#include <functional>

struct DisplayPreparationContext {
    std::function<bool()> cancel;                   // may be empty
    std::function<void(const QString&)> progress;  // may be empty
    QString stage;
    std::int64_t processed = 0;
};

// The context of this thread, or null.
DisplayPreparationContext* currentDisplayPreparationContext();

// Makes a fresh context (empty stage, counter 0) current for its lifetime.
class ScopedDisplayPreparationContext {
public:
    ScopedDisplayPreparationContext(std::function<bool()> cancel, std::function<void(const QString&)> progress);
    ~ScopedDisplayPreparationContext();
    ScopedDisplayPreparationContext(const ScopedDisplayPreparationContext&) = delete;
    ScopedDisplayPreparationContext& operator=(const ScopedDisplayPreparationContext&) = delete;

    DisplayPreparationContext& context() { return context_; }

private:
    DisplayPreparationContext context_;
    DisplayPreparationContext* previous_;
};

// Sets the stage text, resets the counter, runs one checkpoint and reports the
// stage. Nothing without a context.
void setDisplayPreparationStage(const QString& text);

// Throws std::runtime_error("显示准备已取消。") when cancellation is asked;
// otherwise counts one item and reports every 4096th. Nothing without a
// context.
void displayPreparationCheckpoint();

// The cancellation text, shared by everything that reports it.
extern const char* const kDisplayPreparationCancelled;
