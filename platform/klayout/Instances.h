#pragma once

// Cell instances. A cell instance array places a cell once or on a regular
// lattice: the members sit at  trans.disp + i·a + j·b  for 0 ≤ i < na and
// 0 ≤ j < nb (a, b and the displacement in the parent's coordinates), each
// with the array's rotation, mirror and magnification. Members are
// enumerated with i varying fastest (index j·na + i): an array built from a
// GDSII AREF with a = row step and b = column step therefore lists its
// members column by column, as the AREF's own element order does.
//
// Instance and InstElement are handles into a cell's instance list; they stay
// valid while the layout lives and nothing is removed.

#include <cstdint>
#include <vector>

#include "platform/klayout/Box.h"
#include "platform/klayout/Trans.h"

namespace db {

using cell_index_type = unsigned int;

class CellInst {
public:
    CellInst() = default;
    explicit CellInst(cell_index_type ci) : ci_(ci) {}
    cell_index_type cell_index() const { return ci_; }
    friend bool operator==(const CellInst& a, const CellInst& b) { return a.ci_ == b.ci_; }
    friend bool operator!=(const CellInst& a, const CellInst& b) { return a.ci_ != b.ci_; }
    friend bool operator<(const CellInst& a, const CellInst& b) { return a.ci_ < b.ci_; }

private:
    cell_index_type ci_ = 0;
};

template <class Obj, class Tr>
class array;

template <>
class array<CellInst, simple_trans<Coord>> {
public:
    // Enumerates the members; each member's placement is its orientation
    // code and integer displacement.
    class iterator {
    public:
        iterator() = default;
        bool at_end() const { return j_ >= nb_ || na_ == 0; }
        Trans operator*() const;
        iterator& operator++();
        // Position in the enumeration order, from 0.
        std::uint64_t index() const { return j_ * na_ + i_; }
        unsigned long row() const { return static_cast<unsigned long>(i_); }     // along a
        unsigned long column() const { return static_cast<unsigned long>(j_); }  // along b
        friend bool operator==(const iterator& x, const iterator& y) {
            return x.array_ == y.array_ && x.i_ == y.i_ && x.j_ == y.j_;
        }

    private:
        friend class array;
        iterator(const array* a) : array_(a), na_(a->na_), nb_(a->nb_) {}
        const array* array_ = nullptr;
        std::uint64_t i_ = 0, j_ = 0, na_ = 0, nb_ = 0;
    };

    array() = default;
    array(const CellInst& inst, const Trans& trans) : inst_(inst), trans_(trans) {}
    array(const CellInst& inst, const ICplxTrans& trans) : inst_(inst), trans_(trans) {}
    array(const CellInst& inst, const Trans& trans, const Vector& a, const Vector& b, unsigned long na,
          unsigned long nb)
        : array(inst, ICplxTrans(trans), a, b, na, nb) {}
    array(const CellInst& inst, const ICplxTrans& trans, const Vector& a, const Vector& b, unsigned long na,
          unsigned long nb)
        : inst_(inst), trans_(trans), a_(a), b_(b), na_(na), nb_(nb), regular_(true) {}

    const CellInst& object() const { return inst_; }
    cell_index_type cell_index() const { return inst_.cell_index(); }

    // Transformation of the first member (i = j = 0).
    const ICplxTrans& complex_trans() const { return trans_; }
    // Full transformation of the member with the given placement.
    ICplxTrans complex_trans(const Trans& placement) const;
    // Placement of the first member.
    Trans front() const;
    bool is_complex() const { return trans_.is_complex(); }

    bool is_regular_array() const { return regular_; }
    bool is_regular_array(Vector& a, Vector& b, unsigned long& na, unsigned long& nb) const;
    // Number of members: 1 for a single instance, na·nb for an array.
    std::uint64_t size() const { return std::uint64_t(na_) * nb_; }

    iterator begin() const { return iterator(this); }

    // Box of all members placing a cell whose box is given.
    Box bbox(const Box& cellBox) const;

    friend bool operator==(const array& x, const array& y);
    friend bool operator!=(const array& x, const array& y) { return !(x == y); }
    friend bool operator<(const array& x, const array& y);

private:
    CellInst inst_;
    ICplxTrans trans_;
    Vector a_, b_;
    unsigned long na_ = 1, nb_ = 1;
    bool regular_ = false;
};

using CellInstArray = array<CellInst, Trans>;

class Instances;

class Instance {
public:
    Instance() = default;

    bool is_null() const { return instances_ == nullptr; }
    const CellInstArray& cell_inst() const;
    cell_index_type cell_index() const { return cell_inst().cell_index(); }
    const ICplxTrans& complex_trans() const { return cell_inst().complex_trans(); }
    std::uint64_t size() const { return cell_inst().size(); }
    bool is_regular_array() const { return cell_inst().is_regular_array(); }
    bool is_complex() const { return cell_inst().is_complex(); }

    // The container this instance belongs to and its position there.
    const Instances* instances() const { return instances_; }
    std::uint32_t index() const { return index_; }

    friend bool operator==(const Instance& a, const Instance& b) {
        return a.instances_ == b.instances_ && a.index_ == b.index_;
    }
    friend bool operator!=(const Instance& a, const Instance& b) { return !(a == b); }
    friend bool operator<(const Instance& a, const Instance& b);

private:
    friend class Instances;
    friend class InstanceIterator;
    Instance(const Instances* instances, std::uint32_t index) : instances_(instances), index_(index) {}

    const Instances* instances_ = nullptr;
    std::uint32_t index_ = 0;
};

class InstanceIterator {
public:
    InstanceIterator() = default;
    bool at_end() const;
    const Instance& operator*() const { return current_; }
    const Instance* operator->() const { return &current_; }
    InstanceIterator& operator++();

private:
    friend class Instances;
    explicit InstanceIterator(const Instances* instances);
    Instance current_;
};

// The instances of one cell, in insertion order.
class Instances {
public:
    Instance insert(const CellInstArray& inst);
    std::size_t size() const { return arrays_.size(); }
    bool empty() const { return arrays_.empty(); }
    const CellInstArray& operator[](std::size_t i) const { return arrays_[i]; }
    InstanceIterator begin() const { return InstanceIterator(this); }

private:
    std::vector<CellInstArray> arrays_;
};

// One step of an instance path: the instance and the array member standing
// on it.
struct InstElement {
    Instance inst_ptr;
    CellInstArray::iterator array_inst;

    const Instances* parent_instances() const { return inst_ptr.instances(); }
    // Full transformation of the member.
    ICplxTrans complex_trans() const { return inst_ptr.cell_inst().complex_trans(*array_inst); }
};

}  // namespace db
