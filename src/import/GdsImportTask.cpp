/*
 * Moves one import task through parse, ingest and its final state, refusing with false each step
 * that does not fit the current state. A worker drives it through parse progress, parsed targets,
 * an ingest request, persisting and completion, while a cancel may come from another thread at any
 * point. The mutex is not recursive, so no method here calls another locking method; the two state
 * tests are free functions that take the state as an argument.
 */
#include "import/GdsImportTask.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "utils/Logger.h"

namespace {

// Created counts as well as Running, so a parse may finish or fail without ever having reported
// progress.
bool isParseState(GdsImportTaskState state)
{
    return state == GdsImportTaskState::Created || state == GdsImportTaskState::Running;
}

}  // namespace

bool isFinalImportTaskState(GdsImportTaskState state)
{
    return state == GdsImportTaskState::Completed || state == GdsImportTaskState::Failed ||
           state == GdsImportTaskState::Cancelled;
}

GdsImportTask::GdsImportTask(QString taskId, QString sourcePath, bool reingest)
    : taskId_(std::move(taskId)), sourcePath_(std::move(sourcePath)), reingest_(reingest)
{
}

bool GdsImportTask::setRunningProgress(double progress, const QString& message)
{
    const std::lock_guard lock(mutex_);
    if (!isParseState(state_))
        return false;
    state_ = GdsImportTaskState::Running;
    progress_ = progress;
    message_ = message;
    return true;
}

bool GdsImportTask::markParsed(QList<QString> targetNames)
{
    const std::lock_guard lock(mutex_);
    if (!isParseState(state_))
        return false;
    state_ = GdsImportTaskState::Parsed;
    targetNames_ = std::move(targetNames);
    message_ = QStringLiteral("解析完成，等待入库");
    return true;
}

bool GdsImportTask::requestIngest()
{
    const std::lock_guard lock(mutex_);
    if (state_ != GdsImportTaskState::Parsed)
        return false;
    state_ = GdsImportTaskState::IngestQueued;
    // Nothing clears this again, so a task that later fails or is cancelled still shows that it
    // had reached the ingest.
    ingestRequested_ = true;
    return true;
}

bool GdsImportTask::beginPersisting()
{
    const std::lock_guard lock(mutex_);
    if (state_ != GdsImportTaskState::IngestQueued)
        return false;
    state_ = GdsImportTaskState::Persisting;
    // updateProgress() refuses to go down: had the parse ended at 90, an ingest report of 5 would
    // be turned away without this reset.
    progress_ = 0.0;
    message_ = QStringLiteral("正在写入并发布数据库");
    return true;
}

bool GdsImportTask::updateProgress(double progress, const QString& message)
{
    const std::lock_guard lock(mutex_);
    // NaN must be stopped here, since it would pass both the clamp and the comparison below and be
    // stored.
    if (isFinalImportTaskState(state_) || !std::isfinite(progress))
        return false;
    const double clamped = std::clamp(progress, 0.0, 100.0);
    // With 40 stored, a late 35 is dropped together with its message.
    if (clamped < progress_)
        return false;
    progress_ = clamped;
    message_ = message;
    return true;
}

bool GdsImportTask::complete()
{
    const std::lock_guard lock(mutex_);
    if (state_ != GdsImportTaskState::Persisting)
        return false;
    TV_LOG(LogLevel::INFO, "Import completed: file=\"" << logOneLine(sourcePath_.toStdString()) << "\"");
    state_ = GdsImportTaskState::Completed;
    return true;
}

bool GdsImportTask::fail(const QString& message)
{
    const std::lock_guard lock(mutex_);
    if (isFinalImportTaskState(state_))
        return false;
    // Logged here, once per task, whichever step failed it: the panel shows
    // the failure only as the task's row. The code names the step.
    TV_LOG_FAILURE("Import", (isParseState(state_) ? "import.parse" : "import.ingest"), sourcePath_.toStdString(),
                   message.toStdString());
    // Must follow the log call, which picks its code from the state the task failed in; with
    // Failed already stored, a parse failure would be logged as import.ingest.
    state_ = GdsImportTaskState::Failed;
    message_ = message;
    return true;
}

bool GdsImportTask::cancel(const QString& message)
{
    const std::lock_guard lock(mutex_);
    if (isFinalImportTaskState(state_))
        return false;
    // This only records the cancel; a worker still running learns of it when its next call here
    // returns false.
    state_ = GdsImportTaskState::Cancelled;
    message_ = message;
    return true;
}

bool GdsImportTask::replaceTargetName(const QString& name)
{
    const std::lock_guard lock(mutex_);
    if (state_ != GdsImportTaskState::Parsed || reingest_ || targetNames_.size() != 1 || name.isEmpty())
        return false;
    targetNames_ = QList<QString>{name};
    return true;
}

bool GdsImportTask::replaceTargetNames(const QList<QString>& names)
{
    const std::lock_guard lock(mutex_);
    // A null QString equals an empty one, so the search catches both.
    if (state_ != GdsImportTaskState::Parsed || reingest_ || names.size() != targetNames_.size() ||
        names.contains(QString()))
        return false;
    targetNames_ = names;
    return true;
}

GdsImportTaskSnapshot GdsImportTask::snapshot() const
{
    const std::lock_guard lock(mutex_);
    // The values follow the field order of the struct, and the lock makes them belong to one
    // moment.
    return GdsImportTaskSnapshot{taskId_,  sourcePath_,      state_,   progress_,
                                 message_, targetNames_, reingest_, ingestRequested_};
}

void registerImportMetaTypes()
{
    // Qt needs these registrations to queue the types as signal arguments between threads.
    qRegisterMetaType<GdsImportTaskSnapshot>("GdsImportTaskSnapshot");
    qRegisterMetaType<TopCellPreviewInfo>("TopCellPreviewInfo");
    qRegisterMetaType<DisplayDocument>("DisplayDocument");
    qRegisterMetaType<std::vector<IngestDisplayRowBinding>>("std::vector<IngestDisplayRowBinding>");
}
