/*
 * Normalises cell names, totals point counts over geometry parts, and runs the copy-on-write list
 * of source occurrences. Copies of a list point at one reference-counted block, and release
 * destroys it when the last holder lets go. Growing and editing pass through own, which keeps a
 * block held by one list alone if it is large enough and otherwise moves or copies the items into
 * a new one.
 */
#include "display_model/DisplayRecords.h"

#include <algorithm>
#include <new>

#include "utils/DefaultCellName.h"

std::string normalizeCellName(const std::string& name) { return name.empty() ? defaultCellName() : name; }

void DisplayShapeGeometry::updatePointStatistics() {
    std::int64_t total = 0;
    for (const DisplayGeometryPart& part : parts) {
        total += static_cast<std::int64_t>(part.outline.size());
        for (const auto& hole : part.holes) total += static_cast<std::int64_t>(hole.size());
    }
    pointCount = total;
    // An outline of 4 points with a hole of 4 totals 8, giving an estimate of 6 and size class 1;
    // a ninth point makes the class 2.
    triangleEstimate = total < 3 ? 0 : total - 2;
    sizeClass = total <= 8 ? 1 : 2;
}

// ---------------------------------------------------------------- occurrences

SourceOccurrences::SourceOccurrences(std::initializer_list<SourceOccurrence> items)
    : SourceOccurrences(std::span<const SourceOccurrence>(items.begin(), items.size())) {}

SourceOccurrences::SourceOccurrences(std::span<const SourceOccurrence> items) {
    if (items.empty()) return;
    own(items.size());
    for (const SourceOccurrence& item : items) {
        new (block_->items() + block_->size) SourceOccurrence(item);
        ++block_->size;
    }
}

SourceOccurrences::SourceOccurrences(const SourceOccurrences& other) noexcept : block_(other.block_) {
    // Relaxed is enough: other already holds a reference, so the block cannot vanish during the
    // increment.
    if (block_ != nullptr) block_->references.fetch_add(1, std::memory_order_relaxed);
}

SourceOccurrences& SourceOccurrences::operator=(const SourceOccurrences& other) noexcept {
    // The swap hands the old block to the local copy, whose destructor releases it;
    // self-assignment ends with the count unchanged.
    SourceOccurrences copy(other);
    std::swap(block_, copy.block_);
    return *this;
}

SourceOccurrences& SourceOccurrences::operator=(SourceOccurrences&& other) noexcept {
    // Without this test, a self-move could free the block and then keep pointing at it.
    if (this != &other) {
        release(block_);
        block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
}

SourceOccurrences& SourceOccurrences::operator=(std::initializer_list<SourceOccurrence> items) {
    return *this = SourceOccurrences(items);
}

void SourceOccurrences::release(Block* block) noexcept {
    if (block == nullptr || block->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    SourceOccurrence* items = block->items();
    for (std::size_t i = 0; i < block->size; ++i) items[i].~SourceOccurrence();
    block->~Block();
    ::operator delete(block);
}

void SourceOccurrences::own(std::size_t capacity) {
    // Acquire pairs with the decrement in release, so reads by former holders are finished before
    // items change in place.
    const bool alone = block_ != nullptr && block_->references.load(std::memory_order_acquire) == 1;
    if (alone && block_->capacity >= capacity) return;
    const std::size_t count = size();
    capacity = std::max(capacity, count);
    void* raw = ::operator new(sizeof(Block) + capacity * sizeof(SourceOccurrence));
    Block* fresh = new (raw) Block;
    fresh->capacity = capacity;
    // Moved out of a list nobody else holds, copied out of a shared one.
    SourceOccurrence* from = block_ != nullptr ? block_->items() : nullptr;
    try {
        for (std::size_t i = 0; i < count; ++i) {
            if (alone) {
                new (fresh->items() + i) SourceOccurrence(std::move(from[i]));
            } else {
                new (fresh->items() + i) SourceOccurrence(from[i]);
            }
            // Counted one by one, so that after a throw release destroys just the items already
            // built.
            ++fresh->size;
        }
    } catch (...) {
        release(fresh);
        throw;
    }
    release(block_);
    block_ = fresh;
}

void SourceOccurrences::reserve(std::size_t capacity) {
    if (capacity > size()) own(capacity);
}

void SourceOccurrences::push_back(const SourceOccurrence& item) {
    // A copy first: the item may be one of these, which growing moves.
    push_back(SourceOccurrence(item));
}

void SourceOccurrences::push_back(SourceOccurrence&& item) {
    const std::size_t count = size();
    const bool room = block_ != nullptr && block_->references.load(std::memory_order_acquire) == 1 &&
                      block_->capacity > count;
    // Capacity runs 1, 2, 4, 8 as a lone list grows; a shared list gets a new block even when the
    // old one has room.
    if (!room) own(count == 0 ? 1 : 2 * count);
    new (block_->items() + count) SourceOccurrence(std::move(item));
    ++block_->size;
}

void SourceOccurrences::clear() noexcept {
    release(block_);
    block_ = nullptr;
}

// Take a new span after copying the list: the copy shares the block, so writes through an earlier
// span would show in both.
std::span<SourceOccurrence> SourceOccurrences::edit() {
    if (block_ == nullptr) return {};
    own(block_->size);
    return {block_->items(), block_->size};
}

bool operator==(const SourceOccurrences& a, const std::vector<SourceOccurrence>& b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool operator==(const SourceOccurrences& a, const SourceOccurrences& b) noexcept {
    if (a.block_ == b.block_) return true;
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
