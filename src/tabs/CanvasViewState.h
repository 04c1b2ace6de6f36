#pragma once

// The view settings and the selection of one layout tab.
//
// Selection:
//  1. selectedRecords holds found records only, ascending display id (the
//     occurrences of one shape in PickedOccurrenceOrder), no duplicates;
//     selectionKeys holds the (binding layer, binding shape id)
//     pairs of those records that are bound to a database shape, plus, after
//     a rectangle selection, the pairs the paint source returned.
//  2. Both containers are replaced together and never edited in place (the
//     records are one shared immutable list, so a reader takes the whole
//     selection without copying it). A
//     publication holds keysMutex while it takes recordsMutex, so a reader
//     holding both sees one selection. Lock order: keysMutex, then
//     recordsMutex; nothing takes keysMutex while holding recordsMutex.
//  3. Documents are resolved before any lock is taken.
// All writers run on the GUI thread; other threads read copies.

#include <QPoint>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "canvas/CanvasPmBox.h"
#include "canvas/SelectedShapeRecord.h"
#include "db/Multilayers.h"
#include "db/TarveloShapes.h"
#include "display_model/DisplayDocument.h"
#include "shapes/MultilayersDesc.h"
#include "tabs/CanvasViewport.h"
#include "tabs/ShapeInstanceRow.h"

struct sqlite3;

// A box of the view marks is empty when left > right or bottom > top.
inline constexpr CanvasPmBox kEmptyMarkBox{1, 1, 0, 0};

class CanvasViewState {
public:
    CanvasViewState(TarveloPaintApdaptInterface* paintSource, MultilayersDesc* layerDesc, const QString& databaseName,
                    const QString& tableName);
    CanvasViewState(const CanvasViewState&) = delete;
    CanvasViewState& operator=(const CanvasViewState&) = delete;

    void bindSourceAndClearSelection(DisplayDocument* document);
    const DisplayDocument* boundSource() const { return boundDocument; }

    // All or nothing: an unknown id or a shape in a hidden cell refuses the call.
    bool selectByDisplayIds(const std::vector<std::uint64_t>& ids, bool additive);
    // Replaces the selection with one record per pick (a pick without an
    // occurrence takes its whole shape), ordered and unique by
    // PickedOccurrenceOrder; all or nothing as above. The picks come from the
    // canvas's identity readback, which proved each occurrence is its shape's.
    bool selectOccurrences(const std::vector<PickedOccurrence>& picks);
    // Publishes what prepareOccurrenceSelection made of picks, away from the
    // GUI thread, for the bound document; false without one.
    bool takePreparedSelection(std::vector<SelectedShapeRecord> records, std::set<LayerShapeKey> keys);
    bool setLegacySelectionAt(std::int64_t x, std::int64_t y);
    void setLegacySelectionContained(const CanvasPmBox& rect);
    void setLegacySelectionIntersecting(const CanvasPmBox& rect);

    using SharedRecords = std::shared_ptr<const std::vector<SelectedShapeRecord>>;

    std::vector<SelectedShapeRecord> selectedShapesSnapshot() const;
    // The selection as it stands, shared rather than copied: never null, and
    // never changed once published.
    SharedRecords selectedShapes() const;
    std::size_t selectionSize() const;
    std::set<LayerShapeKey> selectionKeysSnapshot() const;

    bool isMagnifierActive() const { return ctrlHeld ? selectOrMagnifier : !selectOrMagnifier; }
    void clearViewMarks();
    void setHighlightBox(const CanvasPmBox& box);
    void resetViewportOrigin();
    void moveViewportToMainField();
    std::int64_t setMainFieldToSourceBounds();

    QString databaseName;
    QString tableName;
    QString sourceKind;
    QString sourcePath;
    QString sourceCellName;
    QString sourceTableName;
    int layer = -1;
    std::int64_t coordinateUnitPm = 0;
    MultilayersDesc* layerDesc = nullptr;

    // Legacy interaction (device coordinates).
    bool dragging = false;
    QPoint pressPos;
    QPoint currentPos;
    bool rightButtonDown = false;
    bool ctrlHeld = false;
    bool leftButtonDown = false;

    TarveloPaintApdaptInterface* paintSource = nullptr;

    std::set<LayerShapeKey> selectionKeys;  // guarded by keysMutex
    mutable std::mutex keysMutex;
    DisplayDocument* boundDocument = nullptr;
    SharedRecords selectedRecords;  // guarded by recordsMutex; never null
    mutable std::mutex recordsMutex;

    bool furtherFlag = false;

    bool selectOrMagnifier = true;  // true: select mode
    bool showCoord = true;
    bool showLegend = true;
    bool showGrid = true;
    bool showMousePoint = true;
    bool showId = false;
    bool showTime = false;

    bool useWorkArea = false;
    std::int64_t mainFieldHeight = 100000000;
    std::int64_t mainFieldWidth = 100000000;
    std::int64_t mainFieldStartX = 0;
    std::int64_t mainFieldStartY = 0;

    CanvasViewport viewport{100000000, 100000000, 0, 0};

    bool highlightVisible = false;
    bool highlightActive = false;
    CanvasPmBox highlightBox = kEmptyMarkBox;

    std::int64_t secondMarkFlag = 0;
    CanvasPmBox secondMarkBox = kEmptyMarkBox;
    std::int64_t secondMarkValue = 0;

private:
    void publish(std::set<LayerShapeKey> keys, std::vector<SelectedShapeRecord> records);
    void setLegacySelectionInRect(const CanvasPmBox& rect, bool contained);
};

// The visible shape of lowest display id whose box holds the point.
SelectedShapeRecord pickDisplayShapeAt(const DisplayDocument& document, std::int64_t x, std::int64_t y);
// The database row of every shape that has one, in display-id order; always true.
bool collectShapeInstanceRows(const DisplayDocument& document, sqlite3* resolver, std::vector<ShapeInstanceRow>& rows);
