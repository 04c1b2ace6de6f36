#pragma once

// The state record of one import task and the value copy of it that travels
// in signals.
//
//  1. A task starts Created; the parse moves it to Running and Parsed, the
//     ingest to IngestQueued and Persisting, and it ends Completed, Failed or
//     Cancelled. Any non-final task may fail or be cancelled.
//  2. A final task never changes again: every operation but snapshot() is
//     refused with false and leaves every field as it was.
//  3. Each operation tests and changes under one lock period of the task's
//     own mutex, so a worker's progress and a cancel from the GUI thread can
//     race without leaving a mixed state. Nothing here emits a signal.

#include <QList>
#include <QMetaType>
#include <QString>

#include <cstdint>
#include <mutex>
#include <vector>

#include "GDS/IngestDisplayRowBinding.h"
#include "GDS/TopCellPreviewInfo.h"
#include "display_model/DisplayDocument.h"

enum class GdsImportTaskState : std::int32_t {
    Created = 0,       // parse queued or running, top cell not yet settled
    Running = 1,       // parse past the top-cell choice
    Parsed = 2,        // waiting for the user to start the ingest
    IngestQueued = 3,  // persistence queued
    Persisting = 4,    // persistence and publication running
    Completed = 5,     // final
    Failed = 6,        // final
    Cancelled = 7,     // final
    // Never stored in a task: snapshots report it while a cancelled task
    // still has background work. Not final.
    Cancelling = 8
};

bool isFinalImportTaskState(GdsImportTaskState state);

struct GdsImportTaskSnapshot {
    QString taskId;
    QString sourcePath;
    GdsImportTaskState state = GdsImportTaskState::Created;
    double progress = 0.0;  // percent
    QString message;
    QList<QString> targetNames;
    bool reingest = false;
    bool ingestRequested = false;
};

class GdsImportTask {
public:
    GdsImportTask(QString taskId, QString sourcePath, bool reingest);
    GdsImportTask(const GdsImportTask&) = delete;
    GdsImportTask& operator=(const GdsImportTask&) = delete;

    // Created or Running: becomes Running; the progress is stored as given
    // and may go down.
    bool setRunningProgress(double progress, const QString& message);
    // Created or Running: becomes Parsed with these targets; progress kept.
    bool markParsed(QList<QString> targetNames);
    // Parsed: becomes IngestQueued and remembers that the ingest was asked for.
    bool requestIngest();
    // IngestQueued: becomes Persisting, progress back to 0.
    bool beginPersisting();
    // Any non-final state, finite progress only: clamped to 0..100 and never
    // below the stored progress (an equal value still replaces the message).
    bool updateProgress(double progress, const QString& message);
    // Persisting: becomes Completed; progress and message kept.
    bool complete();
    bool fail(const QString& message);
    bool cancel(const QString& message);
    // Parsed, not a re-ingest, exactly one target, a non-empty name.
    bool replaceTargetName(const QString& name);
    // Parsed, not a re-ingest, as many names as before, none empty.
    bool replaceTargetNames(const QList<QString>& names);
    GdsImportTaskSnapshot snapshot() const;

private:
    mutable std::mutex mutex_;
    QString taskId_;
    QString sourcePath_;
    GdsImportTaskState state_ = GdsImportTaskState::Created;
    double progress_ = 0.0;
    QString message_;
    QList<QString> targetNames_;
    bool reingest_ = false;
    bool ingestRequested_ = false;
};

Q_DECLARE_METATYPE(GdsImportTaskSnapshot)

// Registers the four values an import passes between threads under their
// names: "GdsImportTaskSnapshot", "TopCellPreviewInfo", "DisplayDocument" and
// "std::vector<IngestDisplayRowBinding>". Safe to call more than once.
void registerImportMetaTypes();
