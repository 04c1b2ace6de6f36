#pragma once

// What a layout layer stands for: a GDS layer and datatype, a name, or both.
// -1 means "not given".

#include <string>
#include <tuple>
#include <utility>

namespace db {

struct LayerProperties {
    int layer = -1;
    int datatype = -1;
    std::string name;

    LayerProperties() = default;
    LayerProperties(int layer_, int datatype_) : layer(layer_), datatype(datatype_) {}
    LayerProperties(int layer_, int datatype_, std::string name_)
        : layer(layer_), datatype(datatype_), name(std::move(name_)) {}
    explicit LayerProperties(std::string name_) : name(std::move(name_)) {}

    // Neither numbers nor a name.
    bool is_null() const { return layer < 0 && datatype < 0 && name.empty(); }
    // Only a name.
    bool is_named() const { return layer < 0 && datatype < 0 && !name.empty(); }

    friend bool operator==(const LayerProperties& a, const LayerProperties& b) {
        return a.layer == b.layer && a.datatype == b.datatype && a.name == b.name;
    }
    friend bool operator!=(const LayerProperties& a, const LayerProperties& b) { return !(a == b); }
    friend bool operator<(const LayerProperties& a, const LayerProperties& b) {
        return std::tie(a.layer, a.datatype, a.name) < std::tie(b.layer, b.datatype, b.name);
    }
};

}  // namespace db
