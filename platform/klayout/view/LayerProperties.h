#pragma once

// The layer list of a view: one node per (cellview, layer, datatype) it
// draws, in drawing order (later nodes on top), each with its visibility,
// colours and fill pattern.
//
// Lists are flat: a node has no parent group, so a node's own values are
// also its effective ("real") values and the real flag of the getters
// changes nothing. Colours are 0xRRGGBB in the low 24 bits; getters return
// exactly what the setter stored.

#include <cstddef>
#include <cstdint>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace lay {

// Where a node's shapes come from.
class ParsedLayerSource {
public:
    ParsedLayerSource() = default;
    ParsedLayerSource(int layer, int datatype, int cv_index = 0)
        : layer_(layer), datatype_(datatype), cv_index_(cv_index) {}

    int layer() const { return layer_; }
    int datatype() const { return datatype_; }
    int cv_index() const { return cv_index_; }
    void layer(int l) { layer_ = l; }
    void datatype(int d) { datatype_ = d; }
    void cv_index(int cv) { cv_index_ = cv; }

    friend bool operator==(const ParsedLayerSource& a, const ParsedLayerSource& b) {
        return a.layer_ == b.layer_ && a.datatype_ == b.datatype_ && a.cv_index_ == b.cv_index_;
    }
    friend bool operator!=(const ParsedLayerSource& a, const ParsedLayerSource& b) { return !(a == b); }
    friend bool operator<(const ParsedLayerSource& a, const ParsedLayerSource& b) {
        return std::tie(a.cv_index_, a.layer_, a.datatype_) < std::tie(b.cv_index_, b.layer_, b.datatype_);
    }

private:
    int layer_ = -1;
    int datatype_ = -1;
    int cv_index_ = 0;
};

// Fill patterns: 16 × 16 bit maps, bit x of row y set where the fill colour
// shows.
enum DitherPattern : int {
    PatternSolid = 0,
    PatternHollow = 1,
    PatternDots = 2,
    PatternHatchUp = 3,
    PatternHatchDown = 4,
    PatternCrossHatch = 5,
    PatternHorizontal = 6,
    PatternVertical = 7,
    PatternChecker = 8,
    PatternSparseDots = 9,
    PatternCount = 10
};
// Row y (0..15, top first) of a pattern; bit x (0..15, left first). An
// unknown index draws solid.
std::uint16_t dither_pattern_row(int pattern, int y);

class LayerProperties {
public:
    LayerProperties() = default;

    ParsedLayerSource source(bool /*real*/) const { return source_; }
    void set_source(const ParsedLayerSource& source) { source_ = source; }

    bool visible(bool /*real*/) const { return visible_; }
    void set_visible(bool visible) { visible_ = visible; }

    unsigned int fill_color(bool /*real*/) const { return fill_; }
    void set_fill_color(unsigned int rgb) { fill_ = rgb & 0xffffffu; }
    unsigned int frame_color(bool /*real*/) const { return frame_; }
    void set_frame_color(unsigned int rgb) { frame_ = rgb & 0xffffffu; }

    int dither_pattern(bool /*real*/) const { return pattern_; }
    void set_dither_pattern(int pattern) { pattern_ = pattern; }

    friend bool operator==(const LayerProperties& a, const LayerProperties& b) {
        return a.source_ == b.source_ && a.visible_ == b.visible_ && a.fill_ == b.fill_ && a.frame_ == b.frame_ &&
               a.pattern_ == b.pattern_;
    }
    friend bool operator!=(const LayerProperties& a, const LayerProperties& b) { return !(a == b); }

private:
    ParsedLayerSource source_;
    bool visible_ = true;
    unsigned int fill_ = 0x808080u;
    unsigned int frame_ = 0x808080u;
    int pattern_ = PatternSolid;
};

// The default style of a new node: a 16-colour palette by layer, a pattern
// by datatype.
LayerProperties default_layer_properties(const ParsedLayerSource& source);

class LayerPropertiesList;

class LayerPropertiesConstIterator {
public:
    LayerPropertiesConstIterator() = default;
    LayerPropertiesConstIterator(const LayerPropertiesList* list, std::size_t index) : list_(list), index_(index) {}

    bool at_end() const;
    bool is_null() const { return list_ == nullptr; }
    const LayerProperties& operator*() const;
    const LayerProperties* operator->() const { return &**this; }
    LayerPropertiesConstIterator& operator++() {
        ++index_;
        return *this;
    }
    // Position in the list, from 0.
    std::size_t index() const { return index_; }

    friend bool operator==(const LayerPropertiesConstIterator& a, const LayerPropertiesConstIterator& b) {
        return a.list_ == b.list_ && a.index_ == b.index_;
    }
    friend bool operator!=(const LayerPropertiesConstIterator& a, const LayerPropertiesConstIterator& b) {
        return !(a == b);
    }

private:
    const LayerPropertiesList* list_ = nullptr;
    std::size_t index_ = 0;
};

class LayerPropertiesList {
public:
    using const_iterator = LayerPropertiesConstIterator;

    const_iterator begin_const_recursive() const { return const_iterator(this, 0); }
    const_iterator end_const_recursive() const { return const_iterator(this, nodes_.size()); }
    const_iterator begin() const { return begin_const_recursive(); }
    const_iterator end() const { return end_const_recursive(); }

    std::size_t size() const { return nodes_.size(); }
    bool empty() const { return nodes_.empty(); }
    const LayerProperties& operator[](std::size_t i) const { return nodes_[i]; }
    LayerProperties& operator[](std::size_t i) { return nodes_[i]; }
    void push_back(const LayerProperties& props) { nodes_.push_back(props); }
    void erase(std::size_t i) { nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(i)); }
    void clear() { nodes_.clear(); }
    const std::vector<LayerProperties>& nodes() const { return nodes_; }
    std::vector<LayerProperties>& nodes() { return nodes_; }

    friend bool operator==(const LayerPropertiesList& a, const LayerPropertiesList& b) { return a.nodes_ == b.nodes_; }
    friend bool operator!=(const LayerPropertiesList& a, const LayerPropertiesList& b) { return !(a == b); }

private:
    std::vector<LayerProperties> nodes_;
};

// The sources a layer list held at one moment; add_new_layers adds nodes
// only for layers that were not among them.
class LayerState {
public:
    LayerState() = default;
    explicit LayerState(std::set<ParsedLayerSource> present) : present_(std::move(present)) {}
    const std::set<ParsedLayerSource>& present() const { return present_; }
    bool contains(const ParsedLayerSource& s) const { return present_.count(s) != 0; }

private:
    std::set<ParsedLayerSource> present_;
};

}  // namespace lay
