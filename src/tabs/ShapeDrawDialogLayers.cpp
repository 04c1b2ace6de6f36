// A tab's layer order, layer style and view settings, and its descriptor.
#include <QColor>

#include <algorithm>
#include <set>

#include "tabs/LayerSettings.h"
#include "tabs/ShapeDrawDialog.h"
#include "workspace/DBIndexStore.h"

// Keeps a tab's layer order, layer style and view settings in step between the view state, the
// render index and the workspace index. Layer changes go into the descriptor held by viewState_
// first and are then stored under the database and layer-set names. A refused step puts the
// earlier descriptor back before failure is reported. Order and view-setting changes end in
// refreshAfterViewChange, which repaints a visible tab. The same view state can also be packed
// into a DBIndexEntry for callers that need to describe the tab's source.
int registerBasePropertyDataMetaType() {
    // The function-local static makes the registration run once; later calls return the stored id.
    static const int id = qRegisterMetaType<BasePropertyData>("BasePropertyData");
    return id;
}

namespace {
// Initialising this constant runs the registration during static initialisation, without an
// explicit call elsewhere.
const int kBasePropertyDataRegistered = registerBasePropertyDataMetaType();

std::string utf8(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    // Passing the length keeps embedded null characters, which a plain C-string conversion would
    // cut at.
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

bool descriptorHasLayer(const MultilayersDesc& descriptor, std::uint8_t layer) {
    std::vector<LayerDesc> descs;
    descriptor.layerDescs(descs);
    // The cast lets signed descriptor layers match unsigned ones: a stored -56 becomes 200 and
    // matches layer 200.
    return std::any_of(descs.begin(), descs.end(),
                       [&](const LayerDesc& d) { return static_cast<std::uint8_t>(d.layer) == layer; });
}
bool sameExtent(std::int64_t recorded, std::uint64_t current) {
    // The sign test must come first, because -1 cast to unsigned becomes 18446744073709551615 and
    // could equal a huge extent.
    return recorded >= 0 && static_cast<std::uint64_t>(recorded) == current;
}
}  // namespace

// Turns a requested order into one that covers the layers the index holds. Unknown and repeated
// layers are dropped, and layers not requested follow in their current order. With index order 1,
// 2, 3, 4 and request 3, 9, 3, 1 the result is 3, 1, 2, 4.
std::vector<std::uint8_t> mergeLayerOrder(const RenderShapeIndex& index, const std::vector<std::uint8_t>& requested) {
    const std::vector<RenderLayerInfo> current = index.layersInOrder();
    std::set<std::uint8_t> known;
    for (const RenderLayerInfo& info : current) known.insert(info.layer);
    std::vector<std::uint8_t> merged;
    std::set<std::uint8_t> taken;
    for (std::uint8_t layer : requested) {
        if (known.count(layer) != 0 && taken.insert(layer).second) merged.push_back(layer);
    }
    for (const RenderLayerInfo& info : current) {
        if (taken.insert(info.layer).second) merged.push_back(info.layer);
    }
    return merged;
}

// Reads the index back and compares the JSON of the first entry whose name, layer set and type
// match. A failed load or an absent entry counts as not verified.
bool verifyIndexedDescriptor(const std::string& databaseName, const std::string& layerSetName,
                             const MultilayersDesc& descriptor) {
    std::vector<DBIndexEntry> entries;
    bool loaded = false;
    writeWorkspaceIndexUnchecked([&](DBIndexStore& store) { loaded = store.loadEntries(entries); });
    if (!loaded) return false;
    for (const DBIndexEntry& entry : entries) {
        if (entry.Name != databaseName || entry.baseName != layerSetName || entry.desc.mType != descriptor.mType) {
            continue;
        }
        return entry.desc.toJson() == descriptor.toJson();
    }
    return false;
}

// Does nothing for a hidden tab; the changed state stays in viewState_. With a host the overlay is
// refreshed before the host repaints; otherwise update() schedules this widget's own paintEvent.
void ShapeDrawDialog::refreshAfterViewChange() {
    if (!isVisible()) return;
    updateEditButtons();
    if (host_) {
        host_->refreshOverlay();
        host_->update();
    } else {
        update();
    }
}

// Reorders the descriptor, then the render index, and stores the result only after both accept it.
// Refused outright in canvas mode 0 or without a descriptor.
bool ShapeDrawDialog::applyLayerSettings(const std::vector<std::uint8_t>& order) {
    if (canvasMode_ == 0 || viewState_.layerDesc == nullptr) return false;
    MultilayersDesc& descriptor = *viewState_.layerDesc;
    std::vector<LayerDesc> before;
    descriptor.layerDescs(before);
    // The old order is captured before setLayerOrder changes the descriptor in place, since the
    // undo below needs it.
    std::vector<std::uint8_t> previousOrder;
    for (const LayerDesc& d : before) previousOrder.push_back(static_cast<std::uint8_t>(d.layer));

    if (!descriptor.setLayerOrder(order)) return false;
    // The request may omit layers the index holds, so it is merged into a full order first. An
    // empty index has nothing to reorder and is skipped.
    if (!renderIndex_.isEmpty() && !renderIndex_.setLayerOrder(mergeLayerOrder(renderIndex_, order))) {
        descriptor.setLayerOrder(previousOrder);
        return false;
    }
    // Marks are cleared only once the order is accepted, so a refused order leaves them alone.
    viewState_.clearViewMarks();
    const std::string name = utf8(databaseName_);
    const std::string layerSet = utf8(tableName_);
    writeWorkspaceIndexUnchecked([&](DBIndexStore& store) { store.updateDesc(name, layerSet, descriptor); });
    refreshAfterViewChange();
    return true;
}

// Changes descriptor and workspace index first, then the canvas, and the render index last. A
// refusal by the index or the canvas rolls back the first two. Descriptor and index refusals use
// code 2, while a canvas refusal keeps its own code.
CanvasCommandResult ShapeDrawDialog::persistLayerStyle(std::uint8_t layer, int state, const QColor& colour) {
    MultilayersDesc* descriptor = viewState_.layerDesc;
    if (descriptor == nullptr || descriptor->mType != 0) {
        return CanvasCommandResult::failure(2, QStringLiteral("Layer style requires a multilayer descriptor"));
    }
    if (!descriptorHasLayer(*descriptor, layer)) {
        return CanvasCommandResult::failure(2, QStringLiteral("Layer %1 is absent from the descriptor").arg(layer));
    }
    // An invalid colour would be stored as black while the view keeps its
    // colour; refuse it before anything changes.
    if (!colour.isValid()) {
        return CanvasCommandResult::failure(2, QStringLiteral("Layer style requires a valid colour"));
    }
    // A full copy, taken before any change, lets rollback restore state and colour with one
    // assignment.
    const MultilayersDesc backup = *descriptor;
    viewState_.clearViewMarks();

    // The descriptor setters take the layer as a signed byte: 200 is passed as -56, the same bits.
    const auto descLayer = static_cast<std::int8_t>(layer);
    // The components are fractions from 0 to 1, so pure red gives 1, 0, 0. The same three values
    // go to the render index below.
    const double red = colour.redF();
    const double green = colour.greenF();
    const double blue = colour.blueF();
    descriptor->setLayerState(descLayer, state);
    descriptor->setLayerColor(descLayer, LayerColor{red, green, blue});

    const std::string name = utf8(databaseName_);
    const std::string layerSet = utf8(tableName_);
    const auto store = [&](const MultilayersDesc& desc) {
        writeWorkspaceIndexUnchecked([&](DBIndexStore& index) { index.updateDesc(name, layerSet, desc); });
    };
    // Puts the backup back into the tab and the index; the text names the outcome.
    const auto rollback = [&]() {
        *descriptor = backup;
        store(*descriptor);
        // The restored descriptor is read back too, so "restored" is reported only when the index
        // really holds it.
        return verifyIndexedDescriptor(name, layerSet, *descriptor) ? QStringLiteral("rollback=restored")
                                                                    : QStringLiteral("rollback-failed");
    };

    store(*descriptor);
    // The store step returns no status, so reading the entry back is how a failed write is
    // noticed.
    if (!verifyIndexedDescriptor(name, layerSet, *descriptor)) {
        const QString outcome = rollback();
        return CanvasCommandResult::failure(
            2, QStringLiteral("Layer style persistence was rejected; descriptor/DBIndex %1").arg(outcome));
    }

    if (canvasMode_ == 0) {
        const CanvasCommandResult viewResult =
            host_ ? host_->setLayerStyle(layer, state, colour)
                  : CanvasCommandResult::failure(1, QStringLiteral("persistent canvas host is unavailable"));
        if (!viewResult.ok) {
            const QString outcome = rollback();
            return CanvasCommandResult::failure(
                viewResult.code, QStringLiteral("%1; descriptor/DBIndex %2").arg(viewResult.message, outcome));
        }
    }

    // Reached only after index and canvas have accepted the style, so rollback never has to undo
    // the render index.
    renderIndex_.setLayerState(layer, state);
    renderIndex_.setLayerColor(layer, red, green, blue);
    ToUpdate();
    return {};
}

// In canvas mode 0 only the four display flags are taken over. Other modes also take the work
// area, which is written to the workspace index, and the remaining flags.
void ShapeDrawDialog::applyBasePropertyData(const BasePropertyData& properties) {
    CanvasViewState& s = viewState_;
    if (canvasMode_ == 0) {
        s.showCoord = properties.showCoord;
        s.showLegend = properties.showLegend;
        s.showGrid = properties.showGrid;
        s.showMousePoint = properties.showMousePoint;
    } else {
        const CanvasViewport& v = s.viewport;
        // The recorded viewport is compared here, not assigned. A difference in size or origin
        // clears the marks; a negative recorded size always counts as different.
        if (!sameExtent(properties.viewportWidth, v.widthPm) || !sameExtent(properties.viewportHeight, v.heightPm) ||
            properties.viewportX != v.originXPm || properties.viewportY != v.originYPm) {
            s.clearViewMarks();
        }
        setUseWorkArea(properties.useWorkArea);
        s.mainFieldHeight = properties.mainFieldHeight;
        s.mainFieldWidth = properties.mainFieldWidth;
        s.mainFieldStartX = properties.mainFieldX;
        s.mainFieldStartY = properties.mainFieldY;
        const std::string name = utf8(databaseName_);
        const std::string layerSet = utf8(tableName_);
        // Without a descriptor the main field is stored under type 2.
        const int type = s.layerDesc != nullptr ? s.layerDesc->mType : 2;
        writeWorkspaceIndexUnchecked([&](DBIndexStore& store) {
            // The values are read from the view state after the assignments above. The argument
            // order is height, width, x, y, and a swap could go unnoticed by the compiler.
            store.updateMainField(name, layerSet, type, s.mainFieldHeight, s.mainFieldWidth, s.mainFieldStartX,
                                  s.mainFieldStartY);
        });
        s.selectOrMagnifier = properties.selectOrMagnifier;
        s.showCoord = properties.showCoord;
        s.showLegend = properties.showLegend;
        s.showGrid = properties.showGrid;
        s.showMousePoint = properties.showMousePoint;
        s.showId = properties.showId;
        s.showTime = properties.showTime;
    }
    refreshAfterViewChange();
}

// Builds a separate entry and leaves the tab unchanged. Without a layer descriptor, desc keeps its
// default value.
DBIndexEntry ShapeDrawDialog::exportSourceDescriptor() const {
    const CanvasViewState& s = viewState_;
    DBIndexEntry entry;
    entry.baseName = utf8(tableName_);
    entry.Name = utf8(databaseName_);
    entry.sourceKind = utf8(s.sourceKind);
    entry.sourcePath = utf8(s.sourcePath);
    entry.sourceCellName = utf8(s.sourceCellName);
    // This is the source's table name; the tab's own tableName_ has already gone into baseName.
    entry.tableName = utf8(s.sourceTableName);
    entry.layer = s.layer;
    entry.coordinateUnitPm = s.coordinateUnitPm;
    if (s.layerDesc != nullptr) entry.desc = *s.layerDesc;
    entry.useWorkArea = s.useWorkArea;
    entry.MainFieldHeight = s.mainFieldHeight;
    entry.MainFieldWidth = s.mainFieldWidth;
    entry.MainFieldStartX = s.mainFieldStartX;
    entry.MainFieldStartY = s.mainFieldStartY;
    return entry;
}
