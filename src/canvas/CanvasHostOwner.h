#pragma once

// What the canvas host asks of the layout tab that owns it. The tab lives in
// a library above the canvas, so the host reaches it only through this
// interface, found on its owner or parent widget with qobject_cast.

#include <QObject>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "canvas/CanvasPmBox.h"
#include "canvas/SelectedShapeRecord.h"

struct EdbViewerDocument;
struct PersistentContextRequest;

// A selection the canvas made of picked occurrences away from the GUI
// thread: the picks, what prepareOccurrenceSelection made of them in the
// bound document, and a step that puts the picked shapes' geometry into that
// document (what materialising them would store).
struct PreparedSelection {
    std::vector<PickedOccurrence> picks;
    std::vector<SelectedShapeRecord> records;
    std::set<LayerShapeKey> keys;
    std::function<bool()> materialize;
};

// The tab's main field (its work area), in picometres.
struct CanvasOwnerMainField {
    std::int64_t startX = 0;
    std::int64_t startY = 0;
    std::int64_t width = 100000000;
    std::int64_t height = 100000000;
};

class CanvasHostOwner {
public:
    virtual ~CanvasHostOwner() = default;

    // Selection of the persistent canvas; additive false replaces it (an
    // empty list clears it). False when the tab refuses; nothing changes then.
    virtual bool selectDisplayIds(const std::vector<std::uint64_t>& ids, bool additive) = 0;
    virtual std::vector<SelectedShapeRecord> selectedShapesSnapshot() const = 0;
    // The same selection shared instead of copied (never null); an owner that
    // keeps it shared answers without copying a large selection.
    virtual std::shared_ptr<const std::vector<SelectedShapeRecord>> selectedShapes() const {
        return std::make_shared<const std::vector<SelectedShapeRecord>>(selectedShapesSnapshot());
    }
    // Replaces the selection with the occurrences the canvas picked (an empty
    // list clears it). False when the tab refuses; nothing changes then. An
    // owner that does not tell occurrences apart takes their whole shapes.
    virtual bool selectOccurrences(const std::vector<PickedOccurrence>& picks) {
        std::vector<std::uint64_t> ids;
        ids.reserve(picks.size());
        for (const PickedOccurrence& pick : picks) ids.push_back(pick.displayId);
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        return selectDisplayIds(ids, false);
    }
    // The same for a selection prepared away from the GUI thread; an owner
    // that does not take one selects the picks as above.
    virtual bool takePreparedSelection(PreparedSelection& prepared) { return selectOccurrences(prepared.picks); }
    virtual void handlePersistentContextRequest(const PersistentContextRequest& request) = 0;

    // The tab's open coordinator and its generation; the signature of the
    // request whose result the tab shows.
    virtual bool hasOpenCoordinator() const = 0;
    virtual std::uint64_t currentGeneration() const = 0;
    virtual QString canonicalRequestSignature() const = 0;

    // View flags of the tab.
    virtual bool showCoord() const = 0;
    virtual bool showLegend() const = 0;
    virtual bool showGrid() const = 0;
    virtual bool showMousePoint() const = 0;
    virtual bool useWorkArea() const = 0;
    virtual void setShowGrid(bool visible) = 0;
    virtual void setShowLegend(bool visible) = 0;
    virtual void setShowMousePoint(bool visible) = 0;
    virtual CanvasOwnerMainField mainField() const = 0;

    // The view now shows this box (pm): after every zoom, pan, fit or resize.
    virtual void viewportChanged(const CanvasPmBox& box) { static_cast<void>(box); }

    // The exposure database of an EDB tab (null for other tabs) and whether
    // its field outlines are shown.
    virtual bool edbFieldOutlinesVisible() const = 0;
    virtual std::shared_ptr<const EdbViewerDocument> edbViewerDocument() const = 0;
};

#define CanvasHostOwner_iid "org.tarvelo.CanvasHostOwner/1"
Q_DECLARE_INTERFACE(CanvasHostOwner, CanvasHostOwner_iid)
