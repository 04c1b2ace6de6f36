#pragma once

// Loaded shape rows of one layout tab, keyed per layer by id, with running
// bounds per layer, per cell and overall, the layers' colours, states and
// display order, and a revision that changes with every change of content.
//
// One plain mutex guards everything, so a loader thread may add while the GUI
// thread reads layers or restyles them. Reads hand out copies; no reference
// into the index escapes, and locking never nests. Records are append-only
// and never move.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "display_model/DisplayRecords.h"

// One shape row as the paged loader hands it on.
struct RenderShapeRecord {
    std::uint8_t layer = 255;  // layer of the record's own key; 255 none
    std::int64_t id = -1;      // id of the record's own key (the row id)
    std::int32_t type = 8;     // ShapeType id
    std::int64_t minX = 0;
    std::int64_t minY = 0;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;
    std::string cellName;
    DisplayGeometryPart primaryPart;
    std::vector<DisplayGeometryPart> parts;
    std::int64_t pointCount = 0;
    std::int64_t triangleEstimate = 0;
    std::int32_t sizeClass = 0;
    std::int32_t layerNumber = 0;  // the GDS source layer when known
    std::int32_t datatype = 0;     // the GDS source datatype when known
    ShapeRowBinding binding;
    double dose = 0.0;
    std::string extra;
    std::int64_t orgID = -1;
    std::int64_t groupID = -1;

    // The binding's (layer, shapeId) when the binding is valid, else the
    // record's own (layer, id).
    std::pair<std::uint8_t, std::int64_t> key() const;

    friend bool operator==(const RenderShapeRecord&, const RenderShapeRecord&) = default;
};

struct RenderLayerInfo {
    std::uint8_t layer = 255;
    std::int32_t state = 1;  // display state as kept in the layer description
    double red = 1.0;
    double green = 0.0;
    double blue = 0.0;
    std::int64_t minX = 0;
    std::int64_t minY = 0;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;
    std::int64_t count = 0;

    friend bool operator==(const RenderLayerInfo&, const RenderLayerInfo&) = default;
};

struct RenderCellInfo {
    std::string cellName;
    std::int64_t minX = 0;
    std::int64_t minY = 0;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;
    std::int64_t count = 0;

    friend bool operator==(const RenderCellInfo&, const RenderCellInfo&) = default;
};

class RenderShapeIndex {
public:
    RenderShapeIndex() = default;
    RenderShapeIndex(const RenderShapeIndex&) = delete;
    RenderShapeIndex& operator=(const RenderShapeIndex&) = delete;

    void add(const RenderShapeRecord& record);
    // A second record under a key already taken is kept, but find answers
    // the first. Keys with a layer of 128 or more or a negative id are never
    // found.
    bool find(std::pair<std::uint8_t, std::int64_t> key, RenderShapeRecord& out) const;
    bool isEmpty() const;
    // The layers of the explicit order first, then every other layer in
    // ascending number.
    std::vector<RenderLayerInfo> layersInOrder() const;
    void setLayerColor(std::uint8_t layer, double red, double green, double blue);
    void setLayerState(std::uint8_t layer, std::int32_t state);
    // False unless the order is a permutation of the known layers.
    bool setLayerOrder(const std::vector<std::uint8_t>& order);
    std::uint64_t revision() const;

private:
    mutable std::mutex mutex;
    std::vector<RenderShapeRecord> records;
    std::map<std::uint8_t, std::unordered_map<std::int64_t, std::size_t>> idsByLayer;
    std::map<std::uint8_t, RenderLayerInfo> layers;
    std::vector<std::uint8_t> layerOrder;
    std::map<std::string, RenderCellInfo> cellsByName;
    std::int64_t minX = 0;
    std::int64_t minY = 0;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;
    std::uint64_t revisionCounter = 0;
};
