/*
 * Wires a coordinator to recording hooks and real dialogs, so that a test starts an import with
 * start() or runToTheEnd() and then reads the public members for what happened. Each taskChanged
 * signal creates or refreshes the task's progress dialog, whose queued button press leads back
 * into startIngest(), while a top-cell question ends in submitTopCellSelection(). The hooks append
 * to one list of calls, which therefore also shows their order. Switches and callbacks are read
 * when a hook or signal fires, so a test sets them before the step they should affect. Queued work
 * moves on only while events are pumped, which settle() does.
 */
#pragma once

// The database manager panel as the GDS import sees it, for tests driving a
// coordinator with its real actions: promotion hooks that take the layout,
// hand out tickets and record every call, the top-cell dialog answered on
// row 0 and a progress dialog per task whose start button is pressed once the
// task is Parsed. Everything runs on the test's (GUI) thread.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoordinatorHarness.h"
#include "ImportTestApp.h"
#include "TestSupport.h"
#include "import/GdsImportCoordinator.h"
#include "import/GdsImportProgressDialog.h"
#include "import/TopCellSelectionDialog.h"

namespace importtest {

// Every file under the folder with its bytes, but for the log, which records
// each refusal: equal before and after an import that published nothing.
inline std::map<std::string, std::string> workspaceFiles(const std::filesystem::path& folder)
{
    std::map<std::string, std::string> files;
    // Iterating a folder that does not exist would throw, so a missing workspace compares equal to
    // an empty one.
    if (!std::filesystem::exists(folder))
        return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = std::filesystem::relative(entry.path(), folder).string();
        // The prefix test matches only at position 0, so "log/a.txt" is left out while "logs.txt"
        // and "db/log" are kept.
        if (name == "log" || name.rfind("log/", 0) == 0)
            continue;
        // The marker gives folders an entry too, so an empty folder left behind by an import also
        // makes the maps differ.
        files[name] = entry.is_regular_file() ? tvtest::readFile(entry.path()) : std::string("<folder>");
    }
    return files;
}

// The base creates the QApplication before any member exists, which the dialogs need. The hooks
// and connections capture this, so the object must stay at one address for as long as the
// coordinator lives.
class PanelStandIn : public WithImportTestApp {
public:
    PanelStandIn()
    {
        coordinator = std::make_unique<GdsImportCoordinator>();
        coordinator->setNativeLayoutHooks(
            [this](const QString& taskId, std::uint64_t, std::unique_ptr<PreparedLayoutGeometry> layout, QString&) {
                // The layout arrives with its ownership and is kept in layouts, so a test can
                // still inspect it after the import has ended.
                calls.push_back("install " + taskId.toStdString());
                layouts.push_back(std::move(layout));
                return true;
            },
            [this](const QString& taskId, std::uint64_t, std::shared_ptr<const LayoutBusinessSidecarV2> sidecar,
                   QString& ticket, QString& error) {
                // EXPECT is used here because ASSERT returns without a value, which does not
                // compile in a lambda that returns bool.
                EXPECT_NE(sidecar, nullptr);
                // The number is taken before the answer is known, so a refused preparation uses
                // one up as well: the first is T1 and the next T2, whatever prepareAnswer says.
                // The later "complete T1" or "abort T1" can be matched to its "prepare T1".
                ticket = QStringLiteral("T%1").arg(++tickets);
                calls.push_back("prepare " + ticket.toStdString());
                // Samples the reservation table at every preparation and keeps the largest size,
                // since a look after the import would miss what was held meanwhile.
                maxReservations = std::max<int>(maxReservations, coordinator->targetReservationTable().size());
                if (onPrepare)
                    onPrepare(taskId);
                // Both are read after onPrepare has run, so that callback can still change the
                // answer for the very task it is called with.
                error = prepareError;
                return prepareAnswer;
            },
            [this](const QString& taskId, std::uint64_t, const QString& ticket,
                   std::shared_ptr<const LayoutBusinessSidecarV2> sidecar, QString&) {
                EXPECT_NE(sidecar, nullptr);
                calls.push_back("complete " + ticket.toStdString());
                if (onComplete)
                    onComplete(taskId);
                return true;
            },
            [this](const QString&, std::uint64_t, const QString& ticket, QString&) {
                calls.push_back("abort " + ticket.toStdString());
                return true;
            });
        // The lambdas are connected without a receiver object, so they run directly inside the
        // coordinator's emission, before the emitting call goes on.
        QObject::connect(coordinator.get(), &GdsImportCoordinator::taskChanged,
                         [this](const GdsImportTaskSnapshot& snapshot) { changed(snapshot); });
        QObject::connect(coordinator.get(), &GdsImportCoordinator::topCellSelectionRequired,
                         [this](const QString& taskId, const TopCellPreviewInfo& info) { asked(taskId, info); });
        QObject::connect(coordinator.get(), &GdsImportCoordinator::previewReady,
                         [this](const QString& taskId, const DisplayDocument& document) { previews[taskId] = document; });
        QObject::connect(coordinator.get(), &GdsImportCoordinator::taskCompleted,
                         [this](const QString& taskId, const std::vector<IngestDisplayRowBinding>& bindings) {
                             completed[taskId] = bindings;
                         });
    }

    QString start(const std::string& path, bool reingest = false)
    {
        // An empty id is recorded as a failure together with the path but is still returned, so
        // the calling test runs on.
        const QString id = coordinator->startImportTask(QString::fromStdString(path), reingest);
        EXPECT_FALSE(id.isEmpty()) << path;
        return id;
    }

    GdsImportTaskSnapshot snapshot(const QString& id) const
    {
        // An unknown id gives a default snapshot instead of dereferencing an empty optional, and
        // state() then returns that default's state.
        const auto snapshot = coordinator->taskSnapshot(id);
        return snapshot ? *snapshot : GdsImportTaskSnapshot{};
    }
    GdsImportTaskState state(const QString& id) const { return snapshot(id).state; }

    static bool pumpUntil(const std::function<bool()>& done) { return coordtest::pumpUntil(done); }

    // Until the task is final, both pools are idle and what they posted was
    // delivered.
    void settle(const QString& id)
    {
        // A final state alone is not enough, because a worker may still be running when it is
        // reached. A failed ASSERT leaves only settle(), not the test that called it.
        ASSERT_TRUE(pumpUntil([&] {
            const GdsImportTaskState s = state(id);
            return isFinalImportTaskState(s) && !coordinator->hasActiveWork();
        })) << "state " << static_cast<int>(state(id));
        // Idle pools may have left events in the queue, and delivering one may start new work.
        // Each round therefore delivers first and then waits for the pools again.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            ASSERT_TRUE(pumpUntil([&] { return !coordinator->hasActiveWork(); }));
        }
    }

    // Starts the import of path and lets it end; `log` gets what the log
    // printed meanwhile.
    QString runToTheEnd(const std::string& path, std::string& log)
    {
        // Capturing starts before the task so that its first lines are included. GoogleTest allows
        // one stdout capture at a time, so a test that already captures calls start() and settle()
        // itself.
        testing::internal::CaptureStdout();
        const QString id = start(path);
        settle(id);
        log = testing::internal::GetCapturedStdout();
        return id;
    }

    std::unique_ptr<GdsImportCoordinator> coordinator;
    std::vector<std::string> calls;
    std::vector<std::unique_ptr<PreparedLayoutGeometry>> layouts;
    std::map<QString, std::vector<IngestDisplayRowBinding>> completed;
    std::map<QString, DisplayDocument> previews;  // previewReady, EBW and CIF tasks only
    std::map<QString, std::unique_ptr<GdsImportProgressDialog>> dialogs;
    int tickets = 0;
    int maxReservations = 0;
    // When false, a task stays at Parsed until the test calls startIngest() or presses the button
    // itself.
    bool autoIngest = true;
    bool prepareAnswer = true;
    QString prepareError;
    std::function<void(const QString&)> onPrepare;
    std::function<void(const QString&)> onComplete;
    std::function<void(const GdsImportTaskSnapshot&)> onChange;
    // Answers the top-cell question instead of the dialog.
    std::function<void(const QString&, const TopCellPreviewInfo&)> onQuestion;
    // Filled for every question, also when onQuestion gives the answer.
    std::vector<TopCellPreviewInfo> questions;

private:
    void changed(const GdsImportTaskSnapshot& snapshot)
    {
        // The reference stays valid if onChange starts another task and so adds a dialog, because
        // inserting into a std::map does not move its other entries.
        auto& dialog = dialogs[snapshot.taskId];
        if (!dialog) {
            dialog = std::make_unique<GdsImportProgressDialog>(snapshot.taskId);
            const QString id = snapshot.taskId;
            QObject::connect(dialog.get(), &GdsImportProgressDialog::startIngestRequested,
                             [this](const QString& taskId) { coordinator->startIngest(taskId); });
            QObject::connect(dialog.get(), &GdsImportProgressDialog::cancelRequested,
                             [this](const QString& taskId) { coordinator->requestCancel(taskId); });
            dialog->show();
        }
        dialog->updateFromSnapshot(snapshot);
        // Runs after the dialog shows the new state and before autoIngest is read, so a callback
        // can still hold back the press for this same change.
        if (onChange)
            onChange(snapshot);
        if (autoIngest && snapshot.state == GdsImportTaskState::Parsed) {
            // Pressed once the emission has returned, as a user would.
            GdsImportProgressDialog* target = dialog.get();
            // The dialog is the context object of the queued call, so Qt drops the call if the
            // dialog is destroyed before it is delivered.
            QMetaObject::invokeMethod(
                target,
                [target] {
                    auto* button = target->findChild<QPushButton*>(QStringLiteral("GdsStartIngestButton"));
                    // Checked on delivery, not when queued: if Parsed is announced twice, the
                    // second call presses only a button that is still enabled.
                    if (button && button->isEnabled())
                        button->click();
                },
                Qt::QueuedConnection);
        }
    }

    void asked(const QString& taskId, const TopCellPreviewInfo& info)
    {
        questions.push_back(info);
        if (onQuestion) {
            onQuestion(taskId, info);
            return;
        }
        QList<TopCellSelectionRow> rows;
        for (const TopCellPreviewRow& row : info.rows)
            rows.append({QString::fromStdString(row.cellName), row.shapeCount, row.layerCount, row.childCellCount});
        TopCellSelectionDialog dialog(QFileInfo(snapshot(taskId).sourcePath).fileName(), rows);
        // Shown without exec(), which would block in its own event loop before the clicks below
        // could be sent.
        dialog.show();
        auto* table = dialog.findChild<QTableWidget*>();
        auto* buttons = dialog.findChild<QDialogButtonBox*>();
        ASSERT_NE(table, nullptr);
        ASSERT_NE(buttons, nullptr);
        const QRect rect = table->visualItemRect(table->item(0, 0));
        // visualItemRect() gives viewport coordinates, so the click has to go to the viewport and
        // not to the table itself.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
        QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_TRUE(coordinator->submitTopCellSelection(taskId, dialog.selectedCellName(), true));
    }
};

}  // namespace importtest
