#pragma once

// The property save across tabs with the database work on a worker, so that
// the window keeps answering while a large batch is written:
//  1. GUI thread: the refusals and tab records of the synchronous save
//     (ShapePropertySaveTabs.h); nothing has changed when one refuses;
//  2. worker, inside the save's transaction: every row written (progress
//     after each, cancel polled), the exposure outputs invalidated, and for
//     each recorded tab what the saved rows change: the new doses of its
//     shapes when no shape of it moves, otherwise a copy of its document
//     rebuilt from the saved rows with its new layout and identity index;
//     without a geometry edit the doses are found from the edits before the
//     first row is written, so that a cancel meanwhile has nothing to roll
//     back;
//  3. GUI thread, while the worker waits inside the transaction: each tab
//     writes its doses into its own document (shapes, layout and identity
//     index kept) or puts its rebuilt layout into its view and takes the
//     rebuilt document, or refuses and the save rolls back;
//  4. worker: generations raised, a last cancel check, then COMMIT (or
//     ROLLBACK on any failure or cancel);
//  5. GUI thread: tabs touched by a save that did not commit are put back,
//     every recorded tab is re-selected, unblocked, refreshed and announced,
//     and done runs.
// A cancel that comes before the COMMIT leaves the database and every tab as
// they were. While a save of a database runs, another save of the same
// database is refused as unfinished work on it.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "tabs/ShapePropertySaveTabs.h"

struct ShapePropertyEdit;

class ShapePropertySaveJob : public QObject {
    Q_OBJECT

public:
    // Percent 0..100 of the countable work (rows written, tabs rebuilt).
    using Progress = std::function<void(int percent)>;
    using Done = std::function<void(bool saved, const QString& message)>;

    // Starts the save; records must come from recordTabsForSave. progress
    // and done run on the GUI thread, done exactly once unless the job is
    // destroyed first.
    static std::shared_ptr<ShapePropertySaveJob> start(const QString& databasePath,
                                                       std::vector<ShapePropertyEdit> edits,
                                                       std::vector<TabRestoreRecord> records, Progress progress,
                                                       Done done);
    // Cancels what has not committed and waits for the worker; tabs are put
    // back and released, done does not run.
    ~ShapePropertySaveJob() override;
    ShapePropertySaveJob(const ShapePropertySaveJob&) = delete;
    ShapePropertySaveJob& operator=(const ShapePropertySaveJob&) = delete;

    // The save rolls back unless its COMMIT has begun; done then reports
    // kShapeSaveCancelledText.
    void cancel();
    bool isFinished() const { return finished_; }
    // Whether a save of this canonical database path is running.
    static bool runningOn(const QString& canonicalPath);

private:
    struct Shared;
    ShapePropertySaveJob() = default;
    void swapIn();
    void finish(bool saved, const QString& message, bool announce);

    std::shared_ptr<Shared> shared_;
    std::vector<TabRestoreRecord> records_;
    QString canonicalPath_;
    Progress progress_;
    Done done_;
    bool geometryEdited_ = false;
    bool canvasTouched_ = false;
    bool finished_ = false;
};
