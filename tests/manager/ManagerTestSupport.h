#pragma once

// Fixtures of the panel tests: the offscreen application, the test friend
// that reaches the panel's busy flags and jobs, and a workspace of layer sets
// the panel lists through the real index.

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFuture>
#include <QFutureWatcher>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QTableView>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <memory>
#include <string>

#include "CanvasHostTestSupport.h"
#include "GdsTestWriter.h"
#include "GDS/ImportProgressState.h"
#include "GDS/LayoutBusinessSidecar.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "WorkspaceFiles.h"
#include "exposure/EdbViewerDocument.h"
#include "import/GdsImportCoordinator.h"
#include "manager/GdsDatabaseListModel.h"
#include "manager/ShapesManagerUI.h"
#include "tabs/ShapeDrawDialog.h"

namespace managertest {

// The canvas tests' offscreen application and event-loop spins.
using hosttest::app;
using hosttest::spin;
using hosttest::spinUntil;

// Event-loop turns through QEventLoop::exec, so that deferred deletions are
// delivered as in the running program (processEvents alone does not).
inline void loopFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}
inline bool loopUntil(const std::function<bool()>& done, int limitMs = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs) return false;
        loopFor(5);
    }
    return true;
}

// Every import of the coordinator parses for as long as `hold` runs and then
// fails; persisting does nothing.
inline void parkParses(GdsImportCoordinator& coordinator,
                       std::function<void(std::shared_ptr<GdsImportCoordinator::CancellationState>)> hold) {
    coordinator.setActionFactoryForTesting(
        [hold](const QString&, bool, const std::weak_ptr<GdsImportCoordinator::TaskEntry>&)
            -> std::optional<GdsImportCoordinator::ImportActions> {
            GdsImportCoordinator::ImportActions actions;
            actions.parse = [hold](const QString&, std::shared_ptr<GdsImportCoordinator::CancellationState> c) {
                hold(c);
                GdsImportCoordinator::ParseActionResult result;
                result.error = QStringLiteral("stopped");
                return result;
            };
            actions.persist = [](const GdsImportCoordinator::PersistActionContext&,
                                 std::shared_ptr<GdsImportCoordinator::CancellationState>) {
                return GdsImportCoordinator::PersistActionResult{};
            };
            return actions;
        });
}

// What a publication "pub-1" of the candidate would stage: one writer row
// per source occurrence, validated into the provisional sidecar.
inline SidecarResult provisionalSidecar(const std::shared_ptr<const LayoutBusinessSidecarV2>& candidate) {
    std::vector<GdsCandidateBinding> rows;
    std::int64_t row = 1;
    for (const SidecarLocalShape& shape : candidate->localShapes) {
        for (const SidecarSourceOccurrence& o : shape.occurrences) {
            rows.push_back({shape.localShapeId, o.topCellName, o.instancePath, "/stage/chip.db", "chip", "Orig_Layer_1",
                            row++, "pub-1", false});
        }
    }
    return LayoutBusinessSidecarV2::validateWriterRows(*candidate, "pub-1", rows, rows);
}

// Parses held until the latch is raised (or the task is cancelled).
inline void parkParses(GdsImportCoordinator& coordinator, std::shared_ptr<std::atomic<bool>> latch) {
    parkParses(coordinator, [latch](std::shared_ptr<GdsImportCoordinator::CancellationState> c) {
        while (!latch->load() && !c->isCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
}

// An import task of a one-square "chip.gds" written into `folder`, its parse
// held until the latch is raised: the coordinator has that source in work.
// The task id, empty when the coordinator refused the task.
inline QString startParkedImport(GdsImportCoordinator& coordinator, const std::filesystem::path& folder,
                                 std::shared_ptr<std::atomic<bool>> latch) {
    parkParses(coordinator, std::move(latch));
    const std::filesystem::path file = folder / "chip.gds";
    tvtest::writeGdsFile(file, tvtest::GdsTestWriter()
                                   .beginStructure("TOP")
                                   .boundary(1, 0, {{0, 0}, {10, 0}, {10, 10}, {0, 10}})
                                   .endStructure()
                                   .finish());
    return coordinator.startImportTask(QString::fromStdString(file.string()), false);
}

// Runs handler once on each new visible modal widget of type T.
template <typename T>
class ModalScript : public QObject {
public:
    explicit ModalScript(std::function<void(T*)> handler) : handler_(std::move(handler)) {
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            auto* modal = qobject_cast<T*>(QApplication::activeModalWidget());
            if (modal == nullptr || !modal->isVisible() || seen_.contains(modal)) return;
            seen_ << QPointer<T>(modal);
            ++count;
            handler_(modal);
        });
        timer_.start(5);
    }
    int count = 0;

private:
    std::function<void(T*)> handler_;
    QTimer timer_;
    QList<QPointer<T>> seen_;
};

// Answers the modal message boxes that appear while it lives: each box is
// recorded once as "title|text" and answered by the button whose text is
// `answer` (or closed when there is none). Other modal widgets are left alone.
class ModalResponder : public QObject {
public:
    explicit ModalResponder(QString answer = QString()) : answer_(std::move(answer)) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start();
    }
    void setAnswer(const QString& answer) { answer_ = answer; }
    QStringList boxes;
    // The buttons of the last box answered, in their order.
    QStringList lastButtons;

private:
    void poll() {
        QList<QMessageBox*> open;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) open << box;
        }
        for (QWidget* widget : QApplication::allWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box != nullptr && box->isVisible() && !open.contains(box)) open << box;
        }
        for (QMessageBox* box : open) {
            if (handled_.contains(box)) continue;
            handled_ << QPointer<QMessageBox>(box);
            boxes << box->windowTitle() + QStringLiteral("|") + box->text();
            lastButtons.clear();
            QAbstractButton* chosen = nullptr;
            for (QAbstractButton* button : box->buttons()) {
                lastButtons << button->text();
                if (!answer_.isEmpty() && button->text() == answer_) chosen = button;
            }
            if (chosen != nullptr) {
                chosen->click();
            } else {
                box->reject();
            }
        }
    }

    QString answer_;
    QTimer timer_;
    QList<QPointer<QMessageBox>> handled_;
};

}  // namespace managertest

// Stands in for the commands that set the panel's busy flags and start its
// jobs.
struct ShapesManagerUIProbe {
    ShapesManagerUI& panel;

    bool& importStripActive() { return panel.importStripActive; }
    bool& deletionRunning() { return panel.deletionRunning; }
    bool& cutRunning() { return panel.cutRunning; }
    bool& closeAfterCut() { return panel.closeAfterCut; }
    SharedCancelFlag& cutCancelFlag() { return panel.cutCancelFlag; }
    QFuture<ConversionResult>& cutFuture() { return panel.cutFuture; }
    QProgressDialog*& progressDialog() { return panel.progressDialog; }
    QFutureWatcher<EdbViewerLoadResult>*& edbLoadWatcher() { return panel.edbLoadWatcher; }
    SharedCancelFlag& edbLoadCancelFlag() { return panel.edbLoadCancelFlag; }
    GdsImportCoordinator*& importCoordinator() { return panel.importCoordinator; }
    ImportProgressState& importProgress() { return panel.importProgress; }
    QHash<ShapeDrawDialog*, std::shared_ptr<LayoutGeometrySession>>& layoutSessions() { return panel.layoutSessions; }
    QSet<QString>& loadingDocumentKeys() { return panel.loadingDocumentKeys; }
    std::vector<DBIndexEntry>& databaseEntries() { return panel.databaseEntries; }
    GdsDatabaseListModel* model() { return panel.listModel; }
    QTableView* table() { return panel.shapeTable; }
    bool refillingList() const { return panel.refillingList; }
    QSet<QString>& openDocumentKeys() { return panel.openDocumentKeys; }
    QPointer<ShapeDrawDialog>& openingTab() { return panel.openingTab; }
    QHash<ShapeDrawDialog*, std::shared_ptr<QString>>& gdsTabKeys() { return panel.gdsTabKeys; }
    // Ingest start and completion.
    QHash<QString, DisplayDocument>& reingestDocuments() { return panel.reingestDocuments; }
    QHash<QString, QString>& reservedPreviewKeys() { return panel.reservedPreviewKeys; }
    QSet<QString>& persistingTasks() { return panel.persistingTasks; }
    bool bindPublishedGdsToTab(ShapeDrawDialog* tab, const GdsImportTaskSnapshot& snapshot,
                               const DisplayDocument& document) {
        return panel.bindPublishedGdsToTab(tab, snapshot, document);
    }
    bool finishReingestPublication(ShapeDrawDialog* tab, const GdsImportTaskSnapshot& snapshot) {
        return panel.finishReingestPublication(tab, snapshot);
    }
    void onTaskCompleted(const QString& taskId, const std::vector<IngestDisplayRowBinding>& bindings) {
        panel.onTaskCompleted(taskId, bindings);
    }
    void connectRefreshRetry(ShapeDrawDialog* tab) {
        QObject::connect(tab, &ShapeDrawDialog::gdsRefreshRetryRequested, &panel,
                         &ShapesManagerUI::onRefreshRetryRequested, Qt::UniqueConnection);
    }
    void onTaskChanged(const GdsImportTaskSnapshot& snapshot) { panel.onTaskChanged(snapshot); }
    void onPreviewReady(const QString& taskId, const DisplayDocument& document) {
        panel.onPreviewReady(taskId, document);
    }
    bool install(const QString& taskId, std::uint64_t generation, std::unique_ptr<PreparedLayoutGeometry> payload,
                 QString& error) {
        return panel.installNativePreviewLayout(taskId, generation, std::move(payload), error);
    }
    bool prepare(const QString& taskId, std::uint64_t generation,
                 const std::shared_ptr<const LayoutBusinessSidecarV2>& sidecar, QString& ticket, QString& error) {
        return panel.prepareNativePromotion(taskId, generation, sidecar, ticket, error);
    }
    bool complete(const QString& taskId, std::uint64_t generation, const QString& ticket,
                  const std::shared_ptr<const LayoutBusinessSidecarV2>& sidecar, QString& error) {
        return panel.completeNativePromotion(taskId, generation, ticket, sidecar, error);
    }
    bool abort(const QString& taskId, std::uint64_t generation, const QString& ticket, QString& error) {
        return panel.abortNativePromotion(taskId, generation, ticket, error);
    }
    static QString importFailureText(const QString& message) { return ShapesManagerUI::importFailureText(message); }
    QHash<QString, ShapesManagerUI::PromotionTicket>& promotionTickets() { return panel.promotionTickets; }
    QHash<QString, QPointer<GdsImportProgressDialog>>& importProgressDialogs() { return panel.importProgressDialogs; }
    QHash<QString, QPointer<ShapeDrawDialog>>& importPreviewTabs() { return panel.importPreviewTabs; }
    QSet<QString>& persistingRowsShown() { return panel.persistingRowsShown; }
    bool openShape(const DBIndexEntry& entry, const QString& database, const QString& layerSet, QString* error,
                   bool openNow) {
        return panel.openShape(entry, database, layerSet, error, openNow);
    }
};
