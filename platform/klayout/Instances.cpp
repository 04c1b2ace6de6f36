/*
 * Expands instance arrays into member placements and bounding boxes, and walks a cell's list of
 * instances. An array's iterator turns its lattice position into an integer placement, which
 * complex_trans turns back into a full transformation with fraction and magnification. Instance
 * handles hold a container and an index, and look the array up again on each access.
 */
#include "platform/klayout/Instances.h"

#include <functional>
#include <tuple>

namespace db {

namespace {

// Integer member offset i·a + j·b, saturating at the coordinate range.
Vector memberOffset(const Vector& a, const Vector& b, std::uint64_t i, std::uint64_t j) {
    // Computed in double so that a large step times a large index cannot overflow an integer.
    const double x = static_cast<double>(a.x()) * static_cast<double>(i) + static_cast<double>(b.x()) * static_cast<double>(j);
    const double y = static_cast<double>(a.y()) * static_cast<double>(i) + static_cast<double>(b.y()) * static_cast<double>(j);
    return Vector(DVector(x, y));
}

}  // namespace

Trans CellInstArray::iterator::operator*() const {
    const Trans first = array_->front();
    if (!array_->regular_) return first;
    return Trans(first.rot(), first.disp() + memberOffset(array_->a_, array_->b_, i_, j_));
}

CellInstArray::iterator& CellInstArray::iterator::operator++() {
    if (at_end()) return *this;
    // With na = 2 and nb = 2 the order (i, j) is (0,0), (1,0), (0,1), (1,1); then j reaches 2 and
    // at_end() holds.
    if (++i_ >= na_) {
        i_ = 0;
        ++j_;
    }
    return *this;
}

ICplxTrans CellInstArray::complex_trans(const Trans& placement) const {
    ICplxTrans t = trans_;
    // The placement's displacement is the member's; keep the exact fraction
    // of the first member's displacement.
    const Trans first = front();
    const DVector d = trans_.disp();
    // If the first displacement is 10.4 and front() gives 10, placement 110 yields 10.4 + (110 -
    // 10) = 110.4.
    t.set_disp(DVector(d.x() + (double(placement.disp().x()) - first.disp().x()),
                       d.y() + (double(placement.disp().y()) - first.disp().y())));
    return t;
}

Trans CellInstArray::front() const { return Trans(trans_.rot(), Vector(trans_.disp())); }

bool CellInstArray::is_regular_array(Vector& a, Vector& b, unsigned long& na, unsigned long& nb) const {
    if (!regular_) return false;
    a = a_;
    b = b_;
    na = na_;
    nb = nb_;
    return true;
}

Box CellInstArray::bbox(const Box& cellBox) const {
    // The size check also keeps na_ - 1 and nb_ - 1 below from wrapping around at zero.
    if (cellBox.empty() || size() == 0) return Box();
    const Box first = cellBox.transformed(trans_);
    if (!regular_) return first;
    // Offsets are linear in i and j, so the four corner members bound the whole lattice.
    Box all = first;
    all += first.moved(memberOffset(a_, b_, na_ - 1, 0));
    all += first.moved(memberOffset(a_, b_, 0, nb_ - 1));
    all += first.moved(memberOffset(a_, b_, na_ - 1, nb_ - 1));
    return all;
}

bool operator==(const CellInstArray& x, const CellInstArray& y) {
    return x.inst_ == y.inst_ && x.trans_ == y.trans_ && x.regular_ == y.regular_ && x.a_ == y.a_ && x.b_ == y.b_ &&
           x.na_ == y.na_ && x.nb_ == y.nb_;
}

bool operator<(const CellInstArray& x, const CellInstArray& y) {
    return std::tie(x.inst_, x.trans_, x.regular_, x.a_, x.b_, x.na_, x.nb_) <
           std::tie(y.inst_, y.trans_, y.regular_, y.a_, y.b_, y.na_, y.nb_);
}

const CellInstArray& Instance::cell_inst() const { return (*instances_)[index_]; }

bool operator<(const Instance& a, const Instance& b) {
    // std::less orders pointers to unrelated containers, which a plain < does not guarantee.
    if (a.instances_ != b.instances_) return std::less<const Instances*>()(a.instances_, b.instances_);
    return a.index_ < b.index_;
}

InstanceIterator::InstanceIterator(const Instances* instances) : current_(instances, 0) {}

bool InstanceIterator::at_end() const {
    // The size is read afresh, so instances appended during a walk are visited too.
    return current_.instances_ == nullptr || current_.index_ >= current_.instances_->size();
}

InstanceIterator& InstanceIterator::operator++() {
    if (!at_end()) ++current_.index_;
    return *this;
}

Instance Instances::insert(const CellInstArray& inst) {
    arrays_.push_back(inst);
    return Instance(this, static_cast<std::uint32_t>(arrays_.size() - 1));
}

}  // namespace db
