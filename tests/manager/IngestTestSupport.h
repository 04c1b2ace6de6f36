/*
 * Replaces the coordinator's parse and persist steps with prepared answers and operates the
 * target-name dialog without a user. A test fills one ImportScript and passes it to scriptImports
 * before starting an import; the actions and each ScriptedImport share that object, so later
 * changes to it reach the next step or retry. Dialog answers are queued separately with then() and
 * used in order, one per dialog. The driver works from a timer, so it acts only while an event
 * loop runs.
 */
#pragma once

// Pieces of the ingest tests: imports whose parse and persistence follow a
// script (EBW and CIF paths only: the coordinator gives GDS files the native
// road), and a driver that answers the target-name dialog each time a new one
// opens.

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>

#include "ManagerTestSupport.h"
#include "import/GdsImportCoordinator.h"
#include "import/GdsPreparedImport.h"

namespace managertest {

// The atomics can be changed or read while an import is running; targets and persist have no such
// protection, so set them before it starts.
struct ImportScript {
    QList<QString> targets{QStringLiteral("chip")};
    std::atomic<bool> rearmOk{true};
    std::atomic<int> persistCalls{0};
    // Answers the n-th persistence (0 first); a failure without text when empty.
    std::function<GdsImportCoordinator::PersistActionResult(int call)> persist;
};

class ScriptedImport : public GdsPreparedImport {
public:
    explicit ScriptedImport(std::shared_ptr<ImportScript> script) : script_(std::move(script)) {}
    bool preview(const QString& cellName, DisplayDocument& document, QString&) override {
        document = DisplayDocument(cellName.toStdString());
        return true;
    }
    bool buildNativeLayout(const QString&, std::uint64_t, const QString&, std::unique_ptr<PreparedLayoutGeometry>&,
                           QString&) override {
        return false;
    }
    bool rearmForRetry(std::function<bool()>, CancelFlag*, QString& error) override {
        // Read anew on each call, so a test can forbid reuse between two attempts; error is
        // written only on refusal.
        if (script_->rearmOk) return true;
        error = QStringLiteral("not reusable");
        return false;
    }
    void dispose() override {}
    std::shared_ptr<KLayoutPreparedDisplay> takePreparedDisplay() override { return {}; }

private:
    std::shared_ptr<ImportScript> script_;
};

inline void scriptImports(GdsImportCoordinator& coordinator, const std::shared_ptr<ImportScript>& script) {
    // The factory holds its own shared_ptr, so the script lives as long as the coordinator keeps
    // the factory. It ignores its arguments and gives the same actions for every path it is asked
    // about.
    coordinator.setActionFactoryForTesting(
        [script](const QString&, bool, const std::weak_ptr<GdsImportCoordinator::TaskEntry>&)
            -> std::optional<GdsImportCoordinator::ImportActions> {
            GdsImportCoordinator::ImportActions actions;
            actions.parse = [script](const QString&, std::shared_ptr<GdsImportCoordinator::CancellationState>) {
                GdsImportCoordinator::ParseActionResult result;
                result.ok = true;
                // Each parse makes a new import object, but all of them read the same script.
                result.preparedImport = std::make_shared<ScriptedImport>(script);
                result.targetNames = script->targets;
                TopCellPreviewRow row;
                row.cellName = "TOP";
                row.shapeCount = 1;
                result.previewInfo.rows = {row};
                result.previewInfo.defaultTopCellName = "TOP";
                result.previewInfo.valid = true;
                return result;
            };
            actions.persist = [script](const GdsImportCoordinator::PersistActionContext&,
                                       std::shared_ptr<GdsImportCoordinator::CancellationState>) {
                // The old value is the call number: the first persistence gets 0 and leaves the
                // counter at 1. Calls are counted even when no persist function is set.
                const int call = script->persistCalls++;
                return script->persist ? script->persist(call) : GdsImportCoordinator::PersistActionResult{};
            };
            return actions;
        });
}

// The parts of one target-name dialog.
struct TargetDialog {
    // Borrowed pointers, valid only while the dialog lives; a part that was not found stays null.
    QDialog* dialog = nullptr;
    QLineEdit* name = nullptr;
    QLabel* status = nullptr;
    QPushButton* ok = nullptr;
    QPushButton* cancel = nullptr;
};

// Runs the next queued action on each target-name dialog that opens (closing
// it when none is left); counts the dialogs.
class TargetDialogDriver : public QObject {
public:
    TargetDialogDriver() {
        // A timer also fires in the nested event loop of a modal dialog, so an action can run
        // while the code that opened the dialog waits.
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start();
    }
    void then(std::function<void(TargetDialog&)> action) { actions_.push_back(std::move(action)); }
    int opened = 0;

private:
    void poll() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(widget);
            // A dialog stays visible over many ticks and must be handled once. QPointer turns null
            // when its dialog is deleted, so a later dialog at the same address still counts as
            // new.
            if (dialog == nullptr || !dialog->isVisible() || dialog->objectName() != "ImportTargetDatabaseDialog" ||
                seen_.contains(dialog)) {
                continue;
            }
            seen_ << QPointer<QDialog>(dialog);
            ++opened;
            TargetDialog parts;
            parts.dialog = dialog;
            parts.name = dialog->findChild<QLineEdit*>("ImportTargetDatabaseName");
            parts.status = dialog->findChild<QLabel*>("ImportTargetDatabaseStatus");
            auto* box = dialog->findChild<QDialogButtonBox*>();
            parts.ok = box != nullptr ? box->button(QDialogButtonBox::Ok) : nullptr;
            parts.cancel = box != nullptr ? box->button(QDialogButtonBox::Cancel) : nullptr;
            // Without a queued action the dialog is rejected, so that it does not stay open; it
            // has already been counted.
            if (actions_.empty()) {
                dialog->reject();
                continue;
            }
            // Taken off the queue before it runs, because an action may queue more actions or spin
            // the event loop and so enter poll() again.
            const std::function<void(TargetDialog&)> action = std::move(actions_.front());
            actions_.pop_front();
            action(parts);
        }
    }

    QTimer timer_;
    std::deque<std::function<void(TargetDialog&)>> actions_;
    QList<QPointer<QDialog>> seen_;
};

}  // namespace managertest
