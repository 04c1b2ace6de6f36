/*
 * Supplies canvas tests with real hosts running on a shared QApplication, plus an owner and a
 * probe to observe them. The helpers build on one another: makeHost ensures the application
 * exists, shownHost adds size, visibility and a settled drawing, and pixelsOf redraws such a host
 * and counts a colour. Drawing finishes while events are processed, so the helpers pump the event
 * loop instead of sleeping. The fake owner answers the host from plain public fields and records
 * what the host asks of it, so a test sets fields beforehand and reads them afterwards. The probe
 * reaches host members and steps that are otherwise private.
 */
#pragma once

// Real canvas hosts for the tests (offscreen QApplication), a fake layout
// tab standing in for the tab library above, and a probe into the host's
// private state.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "canvas/CanvasHostOwner.h"
#include "canvas/KLayoutCanvasEventListener.h"
#include "canvas/KLayoutCanvasOverlayHost.h"
#include "canvas/KLayoutPersistentCanvasHost.h"
#include "canvas/PersistentContextRequest.h"
#include "platform/klayout/view/CellView.h"
#include "platform/klayout/view/LayoutCanvas.h"
#include "platform/klayout/view/LayoutViewBase.h"
#include "platform/klayout/view/LayoutViewWidget.h"

namespace hosttest {

inline QApplication* app() {
    // The platform plugin is chosen when QApplication is constructed, so the variable must be set
    // before that. A value already in the environment wins, which lets the tests run on a real
    // display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to argc and argv, so these must live as long as it does;
    // static storage ensures that.
    static int argc = 1;
    static char name[] = "test_canvas";
    static char* argv[] = {name, nullptr};
    // Built on the first call and never deleted, so later calls return the same object. The thread
    // making that first call becomes Qt's GUI thread.
    static QApplication* instance = new QApplication(argc, argv);
    return instance;
}

// Runs the event loop until the condition holds; false after the limit. The
// limit only keeps a broken build from hanging; nothing here is timed.
inline bool spinUntil(const std::function<bool()>& done, int limitMs = 20000) {
    // The condition is tested before the limit and before any event runs: if it already holds, the
    // function returns true without processing events.
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs) return false;
        // The 5 ms bounds one round of event handling, so the condition and the limit are looked
        // at again even under a steady stream of events.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Processes events for a fixed time, for effects such as pending repaints that offer no condition
// to wait for. It gives no result, so a wait that has a condition belongs in spinUntil.
inline void spin(int ms = 30) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

struct HostDeleter {
    // Hosts are torn down through their own function instead of a plain delete; unique_ptr does
    // not call this for a null pointer.
    void operator()(KLayoutPersistentCanvasHost* host) const { KLayoutPersistentCanvasHost::destroyOnGuiThread(host); }
};
using HostPtr = std::unique_ptr<KLayoutPersistentCanvasHost, HostDeleter>;

inline HostPtr makeHost() {
    // Widgets cannot be constructed without a QApplication, so it is created first.
    app();
    return HostPtr(KLayoutPersistentCanvasHost::create());
}

// A layout of one 10 µm square on layer 1/0 at the origin.
inline void addSquareLayout(lay::LayoutViewBase* view) {
    auto* layout = new db::Layout();
    const db::cell_index_type top = layout->add_cell("TOP");
    const unsigned layer = layout->insert_layer(db::LayerProperties(1, 0));
    // Coordinates are in database units. A new layout has a unit of 0.001 µm, so 10000 units make
    // the 10 µm side.
    layout->cell(top).shapes(layer).insert(db::Box(0, 0, 10000, 10000));
    layout->update();
    // The handle takes ownership of the layout, so it must not be deleted here. The two flags ask
    // for a cell view and for initial layer properties, without which the square would not be
    // displayed.
    view->add_layout(new lay::LayoutHandle(layout, "square"), true, true);
}

// A shown top-level host whose canvas has its size and a finished first
// drawing.
inline HostPtr shownHost(int w = 240, int h = 180) {
    HostPtr host = makeHost();
    host->resize(w, h);
    host->show();
    // The width test waits for the layout pass to give the canvas a real size, and the second test
    // for the drawing to end. A timeout is recorded as a failure, yet the host is still returned.
    EXPECT_TRUE(spinUntil([&] { return host->canvasWidget()->width() > 1 && !host->canvas()->is_drawing(); }));
    spin(20);
    return host;
}

// Pixels of exactly this colour in a grab of the finished drawing.
inline std::size_t pixelsOf(KLayoutPersistentCanvasHost& h, QRgb rgb) {
    // Requests a fresh drawing so that the count reflects the current state. The wait covers the
    // drawing itself, and the short spin after it lets the result reach the widget before the
    // grab.
    h.view()->redraw();
    EXPECT_TRUE(spinUntil([&] { return !h.canvas()->is_drawing(); }));
    spin(30);
    const QImage image = h.canvasWidget()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    std::size_t n = 0;
    for (int y = 0; y < image.height(); ++y) {
        // The mask clears the alpha byte of the pixel but not of rgb, so the caller must pass a
        // colour with a zero top byte: 0xff0000 matches red, while qRgb(255, 0, 0), which is
        // 0xffff0000, never would.
        for (int x = 0; x < image.width(); ++x) n += (image.pixel(x, y) & 0xffffffu) == rgb;
    }
    return n;
}

}  // namespace hosttest

// The layout tab as the host sees it.
class FakeCanvasOwner : public QWidget, public CanvasHostOwner {
    Q_OBJECT
    Q_INTERFACES(CanvasHostOwner)

public:
    bool selectDisplayIds(const std::vector<std::uint64_t>& ids, bool additive) override {
        // Recorded before the refusal check, so a test also sees the calls that were turned down.
        selectCalls.push_back({ids, additive});
        if (refuseSelection) return false;
        // Additive calls append without looking for duplicates: selecting 5 and then 5 again
        // additively leaves two records.
        if (!additive) selection.clear();
        for (std::uint64_t id : ids) {
            SelectedShapeRecord record;
            // Set even without a document or when the id is unknown to it; the record then carries
            // nothing but the display id.
            record.found = true;
            record.shape.displayId = id;
            if (document) {
                if (const auto shape = document->findShape(id)) record.shape = *shape;
            }
            selection.push_back(record);
        }
        return true;
    }
    // The occurrences the canvas picked last, kept; the selection takes
    // their whole shapes. With materializeWith set, their geometry is first
    // materialised as the layout tab does it.
    bool selectOccurrences(const std::vector<PickedOccurrence>& picked) override {
        // Stored before materialising, so after a failure picks shows the new picks while
        // selection still holds the old records.
        picks = picked;
        if (materializeWith != nullptr && !picked.empty()) {
            std::vector<std::uint64_t> ids;
            // One shape can be picked through several occurrences, and unique removes only
            // neighbours, hence the sort: 7, 3, 7 becomes 3, 7. The full pick list is passed along
            // beside the ids.
            for (const PickedOccurrence& pick : picked) ids.push_back(pick.displayId);
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            if (!materializeWith->materializePickedShapes(ids, picked).ok) return false;
        }
        return CanvasHostOwner::selectOccurrences(picked);
    }
    // With takePrepared set, a selection made on a worker is taken as the
    // layout tab takes it: its geometry step first, then its records.
    bool takePreparedSelection(PreparedSelection& prepared) override {
        if (!takePrepared) return CanvasHostOwner::takePreparedSelection(prepared);
        if (refuseSelection) return false;
        // The step runs only when there are picks and a callable is set. If it reports false,
        // picks and selection keep their former values.
        if (!prepared.picks.empty() && prepared.materialize && !prepared.materialize()) return false;
        picks = prepared.picks;
        // Replaces the selection outright; unlike selectDisplayIds, there is no additive case, and
        // the call is not added to selectCalls.
        selection = prepared.records;
        return true;
    }
    std::vector<SelectedShapeRecord> selectedShapesSnapshot() const override { return selection; }
    void handlePersistentContextRequest(const PersistentContextRequest& request) override { requests.push_back(request); }
    bool hasOpenCoordinator() const override { return coordinator; }
    std::uint64_t currentGeneration() const override { return generation; }
    QString canonicalRequestSignature() const override { return signature; }
    bool showCoord() const override { return coord; }
    bool showLegend() const override { return legend; }
    bool showGrid() const override { return grid; }
    bool showMousePoint() const override { return mousePoint; }
    bool useWorkArea() const override { return workArea; }
    // The setters write the same fields the getters read, so a toggle made by the host is visible
    // to its next query and to the test.
    void setShowGrid(bool v) override { grid = v; }
    void setShowLegend(bool v) override { legend = v; }
    void setShowMousePoint(bool v) override { mousePoint = v; }
    CanvasOwnerMainField mainField() const override { return field; }
    bool edbFieldOutlinesVisible() const override { return edbOutlines; }
    std::shared_ptr<const EdbViewerDocument> edbViewerDocument() const override { return edb; }

    struct SelectCall {
        std::vector<std::uint64_t> ids;
        bool additive = false;
    };
    std::vector<SelectCall> selectCalls;
    std::vector<SelectedShapeRecord> selection;
    std::vector<PickedOccurrence> picks;
    // Not owned. Null turns the geometry step off; when set, the host must outlive its use here.
    KLayoutPersistentCanvasHost* materializeWith = nullptr;
    bool takePrepared = false;
    bool refuseSelection = false;
    bool coord = true, legend = true, grid = true, mousePoint = true, workArea = false;
    CanvasOwnerMainField field;
    bool edbOutlines = false;
    std::shared_ptr<const EdbViewerDocument> edb;
    // Records take their shape from this document when it is set.
    const DisplayDocument* document = nullptr;
    std::vector<PersistentContextRequest> requests;
    bool coordinator = true;
    std::uint64_t generation = 1;
    QString signature;
};

// Defines an accessor named like the member it returns. It hands out a reference, so a test can
// also write: stopped(h) = true changes the host itself.
#define TV_PROBE_FIELD(name) \
    static auto& name(KLayoutPersistentCanvasHost& h) { return h.name; }

// Access to private members depends on the host class granting it to this exact name, so renaming
// the struct breaks the build.
struct CanvasHostProbe {
    using H = KLayoutPersistentCanvasHost;
    // Each entry must match a host member's name exactly; renaming a member there means renaming
    // its entry here and its uses in tests.
    TV_PROBE_FIELD(stopped)
    TV_PROBE_FIELD(documentActive)
    TV_PROBE_FIELD(preparedNativeMode)
    TV_PROBE_FIELD(boundDocument)
    TV_PROBE_FIELD(loadSerial)
    TV_PROBE_FIELD(listener)
    TV_PROBE_FIELD(timer)
    TV_PROBE_FIELD(overlay)
    TV_PROBE_FIELD(viewWidget)
    TV_PROBE_FIELD(canvasParent)
    TV_PROBE_FIELD(manager)
    TV_PROBE_FIELD(dispatcher)
    TV_PROBE_FIELD(hiddenOccurrenceTokens)
    TV_PROBE_FIELD(finalOccurrenceViewActive)
    TV_PROBE_FIELD(sourceHash)
    TV_PROBE_FIELD(contextRequestSerial)
    TV_PROBE_FIELD(viewportGenerationCounter)
    TV_PROBE_FIELD(currentGeneration)
    TV_PROBE_FIELD(tokenGeneration)
    TV_PROBE_FIELD(tokenBox)
    TV_PROBE_FIELD(tokenSignature)
    TV_PROBE_FIELD(interactionPending)
    TV_PROBE_FIELD(programmaticViewportPending)
    TV_PROBE_FIELD(cursorDeviceX)
    TV_PROBE_FIELD(cursorDeviceY)
    TV_PROBE_FIELD(cursorDeviceValid)
    TV_PROBE_FIELD(cursorWorldPmX)
    TV_PROBE_FIELD(cursorWorldPmY)
    TV_PROBE_FIELD(cursorWorldValid)
    TV_PROBE_FIELD(presentedGeneration)
    TV_PROBE_FIELD(paintChainState)
    TV_PROBE_FIELD(chainGeneration)
    TV_PROBE_FIELD(finishBlocked)
    TV_PROBE_FIELD(checkpointInFlight)
    TV_PROBE_FIELD(inFlightCheckpointGeneration)
    TV_PROBE_FIELD(pendingCheckpointGeneration)
    TV_PROBE_FIELD(outstandingCurrentCheckpoints)
    TV_PROBE_FIELD(outstandingStaleCheckpoints)
    TV_PROBE_FIELD(presentImageSignature)
    TV_PROBE_FIELD(layerVisibility)
    TV_PROBE_FIELD(sourcePath)
    TV_PROBE_FIELD(topCellName)
    TV_PROBE_FIELD(installedIdentityIndex)
    TV_PROBE_FIELD(preparedNativeIdentity)
    TV_PROBE_FIELD(lastVisibilityError)
    TV_PROBE_FIELD(selectedDisplayId)
    TV_PROBE_FIELD(selectedShapeRecord)
    TV_PROBE_FIELD(presentedViewportSignature)

    static void beginGeneration(H& h) { h.beginViewportGeneration(h.viewBoxPm()); }
    // Uses the view box at the moment of the call, so a test that wants a token for another
    // viewport must move the view first.
    static void registerLiveToken(H& h) { h.registerViewportToken(h.viewBoxPm()); }
    static void paintChainEvent(H& h, QObject* watched, QEvent::Type type) { h.onPaintChainEvent(watched, type); }
    // The generation is passed as given, not taken from the host, so a test can queue or run a
    // checkpoint for an outdated one.
    static void queueCheckpoint(H& h, std::uint64_t g) { h.queuePaintCheckpoint(g); }
    static void runCheckpoint(H& h, std::uint64_t g) { h.runPaintCheckpoint(g); }
    static void poll(H& h) { h.pollDrawingFinished(); }
    static void viewportChanged(H& h) { h.onViewportChanged(); }
    // Calls the filter directly, bypassing Qt's event delivery, and returns its verdict: true
    // means the event was consumed.
    static bool filterEvent(H& h, QObject* watched, QEvent& event) { return h.eventFilter(watched, &event); }
    // Takes no host because the count belongs to the class, so it can be read after a host has
    // been destroyed.
    static std::size_t sideRecordCount() { return H::sideRecordCount(); }
    static QWidget* viewWidgetOf(H& h) { return h.viewWidget.data(); }
};

#undef TV_PROBE_FIELD
