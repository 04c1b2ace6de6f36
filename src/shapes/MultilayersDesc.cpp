/*
 * Builds, copies, queries and reorders the entry list of a layer set. The first add turns an empty
 * description into a layer set or a single table, and from then on mType decides which entry kind
 * every operation looks for. Entries are found by a dynamic_cast followed by a linear search on
 * the layer number, so null or foreign entries drop out of the lookups. Lookups that find nothing
 * answer with empty names, -1 or state 2 and do not throw.
 */
#include "shapes/MultilayersDesc.h"

#include <map>
#include <set>

namespace {

const LayerDesc* asLayer(const std::unique_ptr<ShapeBaseDesc>& entry) {
    return dynamic_cast<const LayerDesc*>(entry.get());
}

const SingleDesc* asSingle(const std::unique_ptr<ShapeBaseDesc>& entry) {
    return dynamic_cast<const SingleDesc*>(entry.get());
}

int validType(int type) { return (type >= 0 && type <= 2) ? type : 2; }

}  // namespace

LayerColor defaultLayerColor(std::uint8_t layer) {
    // The remainder by 6 picks the hue and the quotient picks the shade, darker every six layers.
    // Layer 7 has n = 2 and becomes green at 9/11. At n = 11 the shade would be black, so layers
    // 60 to 65 reuse 1/11, and from layer 66 the colours repeat.
    const int n = (layer / 6) % 11 + 1;
    double c = 1.0 - n * (1.0 / 11.0);
    if (c <= 0.0) c = 1.0 / 11.0;
    switch (layer % 6) {
    case 0: return {0, 0, c};
    case 1: return {0, c, 0};
    case 2: return {0, c, c};
    case 3: return {c, 0, 0};
    case 4: return {c, 0, c};
    default: return {c, c, 0};
    }
}

// Entries are owned through unique_ptr, so each one is cloned as its concrete class. An entry that
// is null or does not match the type turns into null at the same index.
MultilayersDesc::MultilayersDesc(const MultilayersDesc& other) : mType(validType(other.mType)) {
    shapesDesc.reserve(other.shapesDesc.size());
    for (const auto& entry : other.shapesDesc) {
        if (mType == 0 && asLayer(entry)) shapesDesc.push_back(std::make_unique<LayerDesc>(*asLayer(entry)));
        else if (mType == 1 && asSingle(entry)) shapesDesc.push_back(std::make_unique<SingleDesc>(*asSingle(entry)));
        else shapesDesc.push_back(nullptr);  // the list keeps its length
    }
}

MultilayersDesc& MultilayersDesc::operator=(const MultilayersDesc& other) {
    if (this != &other) {
        // The clone is finished before anything is replaced, so an allocation failure leaves this
        // object as it was.
        MultilayersDesc copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void MultilayersDesc::addLayer(std::int8_t layer, const std::string& Name, const std::string& tbName) {
    // A description never mixes kinds: adding a layer to a single table does nothing. Layer
    // numbers are not checked for duplicates here.
    if (mType == 1) return;
    if (mType == 2) mType = 0;
    shapesDesc.push_back(std::make_unique<LayerDesc>(layer, Name, tbName));
}

void MultilayersDesc::addSingle(const std::string& Name, const std::string& tbName) {
    if (mType == 0) return;
    if (mType == 2) mType = 1;
    shapesDesc.push_back(std::make_unique<SingleDesc>(Name, tbName));
}

void MultilayersDesc::layerDescs(std::vector<LayerDesc>& out) const {
    out.clear();
    if (mType != 0) return;
    for (const auto& entry : shapesDesc) {
        if (const LayerDesc* layer = asLayer(entry)) out.push_back(*layer);
    }
}

SingleDesc MultilayersDesc::singleDesc() const {
    // Looks at the front entry alone; if that is null the result is a default description with
    // empty names, even when later entries are valid.
    if (mType == 1 && !shapesDesc.empty()) {
        if (const SingleDesc* single = asSingle(shapesDesc.front())) return *single;
    }
    return SingleDesc();
}

void MultilayersDesc::layerNames(std::int8_t layer, std::string& Name, std::string& tbName) const {
    Name.clear();
    tbName.clear();
    if (layer == -1 || shapesDesc.empty()) return;
    if (mType == 1) {
        // A single table answers as layer 0, the same number nextLayer reports for it.
        if (layer != 0) return;
        for (const auto& entry : shapesDesc) {
            if (const SingleDesc* single = asSingle(entry)) {
                Name = single->Name;
                tbName = single->tbName;
                return;
            }
        }
        return;
    }
    if (mType != 0) return;
    for (const auto& entry : shapesDesc) {
        const LayerDesc* desc = asLayer(entry);
        if (desc && desc->layer == layer) {
            Name = desc->Name;
            tbName = desc->tbName;
            return;
        }
    }
}

// A single table counts as visible and editable whatever number is asked for, while an unknown
// layer counts as hidden.
int MultilayersDesc::layerState(std::int8_t layer) const {
    if (mType == 1) return 0;
    if (mType != 0) return 2;
    for (const auto& entry : shapesDesc) {
        const LayerDesc* desc = asLayer(entry);
        if (desc && desc->layer == layer) return desc->state;
    }
    return 2;
}

// Steps through the layers in list order: start with -1 and pass each result back in until -1
// returns. Layers 3 and 7 give 3, then 7, then -1. The position is found again by number on each
// call, so the walk relies on distinct layer numbers.
std::int8_t MultilayersDesc::nextLayer(std::int8_t layer, std::string& Name, std::string& tbName) const {
    Name.clear();
    tbName.clear();
    if (mType == 1) {
        if (layer != -1 || shapesDesc.empty()) return -1;
        const SingleDesc* single = asSingle(shapesDesc.front());
        if (!single) return -1;
        Name = single->Name;
        tbName = single->tbName;
        return 0;
    }
    if (mType != 0) return -1;
    bool found = (layer == -1);
    for (const auto& entry : shapesDesc) {
        const LayerDesc* desc = asLayer(entry);
        if (!desc) continue;
        if (found) {
            Name = desc->Name;
            tbName = desc->tbName;
            return desc->layer;
        }
        if (desc->layer == layer) found = true;
    }
    return -1;
}

void MultilayersDesc::setLayerColor(std::int8_t layer, const LayerColor& color) {
    if (mType != 0) return;
    for (auto& entry : shapesDesc) {
        auto* desc = dynamic_cast<LayerDesc*>(entry.get());
        // There is no early exit, so entries sharing a number all change, whereas the lookups read
        // the first match.
        if (desc && desc->layer == layer) desc->color = color;
    }
}

void MultilayersDesc::setLayerState(std::int8_t layer, int state) {
    if (mType != 0) return;
    for (auto& entry : shapesDesc) {
        auto* desc = dynamic_cast<LayerDesc*>(entry.get());
        if (desc && desc->layer == layer) desc->state = state;
    }
}

bool MultilayersDesc::setLayerOrder(const std::vector<std::uint8_t>& order) {
    if (mType != 0 || order.size() != shapesDesc.size()) return false;
    // Keys are unsigned bytes to match the order list, so layer -1 is found as 255. A null entry
    // or a repeated number makes the order ambiguous and is refused.
    std::map<std::uint8_t, std::size_t> indexByLayer;
    for (std::size_t i = 0; i < shapesDesc.size(); ++i) {
        const LayerDesc* desc = asLayer(shapesDesc[i]);
        if (!desc) return false;
        if (!indexByLayer.emplace(static_cast<std::uint8_t>(desc->layer), i).second) return false;
    }
    std::vector<std::size_t> newOrder;
    newOrder.reserve(order.size());
    std::set<std::uint8_t> seen;
    // Equal lengths, no repeats and only known numbers together prove a permutation. Layers 3, 5,
    // 9 with order 9, 3, 5 give the indexes 2, 0, 1.
    for (std::uint8_t layer : order) {
        const auto it = indexByLayer.find(layer);
        if (!seen.insert(layer).second || it == indexByLayer.end()) return false;
        newOrder.push_back(it->second);
    }
    std::vector<std::unique_ptr<ShapeBaseDesc>> reordered;
    reordered.reserve(shapesDesc.size());
    // Moving starts only after every check has passed, and each index occurs once, so no entry is
    // taken twice or lost.
    for (std::size_t index : newOrder) reordered.push_back(std::move(shapesDesc[index]));
    shapesDesc = std::move(reordered);
    return true;
}
