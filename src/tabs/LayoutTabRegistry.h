#pragma once

// The one place through which the panels reach the layout being worked on:
// every open tab under its document key, which key is active and which was
// active before, and the forwarding of panel actions to the active tab. The
// main window owns it and keeps it in step with its tab widget; panels hold a
// pointer to it and never keep a tab themselves.
//
// Locking:
//  1. One non-recursive mutex guards the map and both keys. A locked
//     operation holds it for its whole run, including the call into the tab.
//  2. A tab call reached from here must therefore never call back into the
//     registry; debug builds record the thread holding the lock and abort
//     with a message on such a re-entry instead of hanging the GUI thread.
//  3. activeDialog and saveShapeProperties read the map without the lock:
//     every caller runs on the GUI thread, which is the only writer.
//
// Every operation runs on the GUI thread.

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "display/CanvasCommandResult.h"
#include "tabs/BasePropertyData.h"
#include "tabs/Layer.h"
#include "tabs/NavigationTargets.h"

class CanvasViewState;
class DisplayDocument;
class ShapeDrawDialog;
class ShapePropertySaveJob;
struct ShapePropertyEdit;

class LayoutTabRegistry {
public:
    LayoutTabRegistry() = default;
    LayoutTabRegistry(const LayoutTabRegistry&) = delete;
    LayoutTabRegistry& operator=(const LayoutTabRegistry&) = delete;

    // Admission: the tab's key becomes the active one. A key that already
    // has an entry keeps it; a null tab, an empty key, or a tab already
    // registered under its key changes nothing.
    void registerTab(ShapeDrawDialog* dialog);
    // Removes the tab and every dead entry; the active key falls back to the
    // previous key, else to the smallest remaining key, else to none.
    void unregisterTab(ShapeDrawDialog* dialog);
    // Keyboard focus: true when the active key changed.
    bool activateTab(ShapeDrawDialog* dialog);
    // Current-tab change; a null tab clears the active key and answers
    // whether one was set.
    bool setActiveTab(ShapeDrawDialog* dialog);
    // The tab's document key changed: its entries move to the new key.
    void rekeyTab(ShapeDrawDialog* dialog);

    QString activeKey() const;
    QString previousActiveKey() const;

    // Not locked; null when no tab is active or the active tab is gone.
    QPointer<ShapeDrawDialog> activeDialog() const;
    // First alive tab in key order whose view state names exactly this
    // database and table.
    QPointer<ShapeDrawDialog> findTabBySource(const QString& database, const QString& table) const;
    // Whether predicate holds for a live tab, asked under the lock in key
    // order; predicate must not call back into the registry.
    bool anyLiveTab(const std::function<bool(const ShapeDrawDialog&)>& predicate) const;
    // The active tab's view state, for immediate use on the GUI thread.
    CanvasViewState* activeViewState() const;
    // One row per layer of the active tab's multi-layer set; empty otherwise.
    void activeLayers(QList<Layer>& out) const;
    bool activeHasLayers() const;

    void applyBasePropertyData(BasePropertyData data);
    // The tab delivers the signals of the replacement after this returns.
    void setActiveDocument(const DisplayDocument& document);
    bool copyActiveDocument(DisplayDocument& out) const;
    bool navigateActiveToCell(const CellNavigationTarget& target);
    // Decimal layer numbers 0..255 in the new order; a malformed or repeated
    // id refuses the whole list before the tab is asked.
    bool applyLayerOrder(const QStringList& ids);
    CanvasCommandResult applyLayerStyle(const Layer& layer);

    // Writes the edited rows of one database in one transaction and keeps
    // every tab on that database in step, putting them back when the save
    // does not commit (LayoutTabRegistrySave.cpp). On false, message holds
    // the reason for the user; on true the caller reports success.
    bool saveShapeProperties(const QString& databasePath, const std::vector<ShapePropertyEdit>& edits,
                             QString* message);
    // The same save with its database work on a worker and progress and
    // cancel (ShapePropertySaveJob.h). A refusal runs done at once and
    // answers null; otherwise the caller owns the job (dropping it cancels).
    std::shared_ptr<ShapePropertySaveJob> startSaveShapeProperties(
        const QString& databasePath, std::vector<ShapePropertyEdit> edits, std::function<void(int percent)> progress,
        std::function<void(bool saved, const QString& message)> done);

private:
    class Lock;

    ShapeDrawDialog* activeTabUnlocked() const;
    void pickFallbackActiveTab();

    // Declared so that destruction runs keys, map, mutex.
    mutable std::mutex mutex_;
#ifndef NDEBUG
    mutable std::atomic<std::thread::id> lockOwner_{};
#endif
    std::map<QString, QPointer<ShapeDrawDialog>> tabsByKey_;  // QString order: UTF-16 code units
    QString previousActiveKey_;
    QString activeKey_;
};
