#pragma once

// A layout: cells by index and unique name, layers by index with their
// properties, and the database unit (micrometres per unit).
//
// Layouts here carry no undo manager; Manager is only passed through for the
// view that installs a layout later. One thread builds a layout; once built
// (and update() called), any number of threads may read it. Nothing is ever
// removed, so cell indices, layer indices and every Shape, Instance and
// Cell reference stay valid for the layout's life.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/klayout/Cell.h"
#include "platform/klayout/LayerProperties.h"
#include "platform/klayout/MemStatistics.h"

namespace db {

class Manager;

class Layout;

// Walks the layers of a layout: (layer index, properties).
class LayerIterator {
public:
    LayerIterator() = default;
    LayerIterator(const Layout* layout, unsigned index) : layout_(layout), index_(index) {}
    bool at_end() const;
    std::pair<unsigned, const LayerProperties*> operator*() const;
    LayerIterator& operator++() {
        ++index_;
        return *this;
    }
    friend bool operator==(const LayerIterator& a, const LayerIterator& b) {
        return a.layout_ == b.layout_ && a.index_ == b.index_;
    }
    friend bool operator!=(const LayerIterator& a, const LayerIterator& b) { return !(a == b); }

private:
    const Layout* layout_ = nullptr;
    unsigned index_ = 0;
};

class Layout {
public:
    template <class CellT, class Base>
    class cell_iterator_base {
    public:
        cell_iterator_base() = default;
        explicit cell_iterator_base(Base it) : it_(it) {}
        CellT& operator*() const { return **it_; }
        CellT* operator->() const { return it_->get(); }
        cell_iterator_base& operator++() {
            ++it_;
            return *this;
        }
        friend bool operator==(const cell_iterator_base& a, const cell_iterator_base& b) { return a.it_ == b.it_; }
        friend bool operator!=(const cell_iterator_base& a, const cell_iterator_base& b) { return a.it_ != b.it_; }

    private:
        Base it_;
    };
    using iterator = cell_iterator_base<Cell, std::vector<std::unique_ptr<Cell>>::iterator>;
    using const_iterator = cell_iterator_base<const Cell, std::vector<std::unique_ptr<Cell>>::const_iterator>;

    explicit Layout(Manager* manager = nullptr) : manager_(manager) {}
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;

    Manager* manager() const { return manager_; }

    double dbu() const { return dbu_; }
    void dbu(double micrometresPerUnit) { dbu_ = micrometresPerUnit; }

    // A new empty cell; its index is the number of cells before it. A name
    // already taken gets the first free suffix "$1", "$2", ...
    cell_index_type add_cell(const char* name);
    cell_index_type add_cell(const std::string& name) { return add_cell(name.c_str()); }
    // (found, index) of the cell with that exact name.
    std::pair<bool, cell_index_type> cell_by_name(const char* name) const;
    std::pair<bool, cell_index_type> cell_by_name(const std::string& name) const { return cell_by_name(name.c_str()); }
    const char* cell_name(cell_index_type index) const { return names_[index].c_str(); }
    bool is_valid_cell_index(cell_index_type index) const { return index < cells_.size(); }
    Cell& cell(cell_index_type index) { return *cells_[index]; }
    const Cell& cell(cell_index_type index) const { return *cells_[index]; }
    std::size_t cells() const { return cells_.size(); }
    // Cells in index order.
    iterator begin() { return iterator(cells_.begin()); }
    iterator end() { return iterator(cells_.end()); }
    const_iterator begin() const { return const_iterator(cells_.begin()); }
    const_iterator end() const { return const_iterator(cells_.end()); }

    // A new layer; its index is the number of layers before it.
    unsigned insert_layer(const LayerProperties& props);
    unsigned layers() const { return static_cast<unsigned>(layers_.size()); }
    bool is_valid_layer(unsigned layer) const { return layer < layers_.size(); }
    const LayerProperties& get_properties(unsigned layer) const { return layers_[layer]; }
    LayerIterator begin_layers() const { return LayerIterator(this, 0); }
    LayerIterator end_layers() const { return LayerIterator(this, layers()); }

    // Builds the spatial indices and the cell boxes. Changes after it leave
    // the layout correct but unindexed until the next update().
    void update();
    bool is_updated() const { return updated_; }

    // Reports the layout's memory to stat: cells, names, layers, shapes and
    // instances. The purpose and category are passed on with every block;
    // with no_self the Layout object itself is left out.
    void mem_stat(MemStatistics* stat, MemStatistics::purpose_t purpose, int category, bool no_self = false,
                  const void* parent = nullptr) const;
    // Called by the cells and shape containers when they change.
    void invalidate() { updated_ = false; }

private:
    Manager* manager_;
    double dbu_ = 0.001;
    std::vector<std::unique_ptr<Cell>> cells_;
    std::vector<std::string> names_;
    std::map<std::string, cell_index_type> byName_;
    std::map<std::string, unsigned long> nextSuffix_;  // last suffix handed out per clashing name
    std::vector<LayerProperties> layers_;
    bool updated_ = false;
};

}  // namespace db
