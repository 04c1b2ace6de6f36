/*
 * Holds shape source keys compactly by letting copies of a cell name share one reference-counted
 * block. A block's fields are not changed once it is in place: each change builds a new block and
 * drops this holder's reference to the old one, so other copies keep their values. Keys convert
 * from and to the full form field by field.
 */
#include "GDS/SidecarShapeKey.h"

#include <utility>

SidecarCellName::SidecarCellName(std::string name) { reset(std::move(name), 0, std::nullopt, 0); }

SidecarCellName& SidecarCellName::operator=(const SidecarCellName& other) noexcept {
    // Retaining before releasing keeps the count above zero when both sides hold the same block,
    // self-assignment included.
    other.retain();
    release();
    block_ = other.block_;
    return *this;
}

SidecarCellName& SidecarCellName::operator=(SidecarCellName&& other) noexcept {
    if (this != &other) {
        release();
        block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
}

SidecarCellName& SidecarCellName::operator=(std::string name) {
    // The old block's rest is copied into the by-value parameters before reset releases that
    // block.
    reset(std::move(name), kindCode(), optionalOrdinal(), auxiliaryValue());
    return *this;
}

const std::string& SidecarCellName::str() const {
    static const std::string none;
    return block_ != nullptr ? block_->name : none;
}

std::uint64_t SidecarCellName::nameHash() const {
    static const std::uint64_t none = gdsCellNameHash({});
    return block_ != nullptr ? block_->nameHash : none;
}

const std::optional<std::uint64_t>& SidecarCellName::optionalOrdinal() const {
    static const std::optional<std::uint64_t> none;
    return block_ != nullptr ? block_->optionalOrdinal : none;
}

void SidecarCellName::setRest(std::uint32_t kindCode, std::optional<std::uint64_t> optionalOrdinal,
                              std::uint64_t auxiliaryValue) {
    reset(str(), kindCode, optionalOrdinal, auxiliaryValue);
}

void SidecarCellName::release() noexcept {
    // fetch_sub returns the count before the subtraction, so 1 means this was the last holder.
    if (block_ != nullptr && block_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
    block_ = nullptr;
}

void SidecarCellName::reset(std::string name, std::uint32_t kindCode, std::optional<std::uint64_t> optionalOrdinal,
                            std::uint64_t auxiliaryValue) {
    auto* block = new Block;
    block->name = std::move(name);
    block->nameHash = gdsCellNameHash(block->name);
    block->kindCode = kindCode;
    block->optionalOrdinal = optionalOrdinal;
    block->auxiliaryValue = auxiliaryValue;
    // The old block goes only after the new one is complete, so an allocation that throws leaves
    // this name as it was.
    release();
    block_ = block;
}

bool operator==(const SidecarCellName& a, const SidecarCellName& b) {
    if (a.block_ == b.block_) return true;
    // Separately built blocks can hold equal fields, so different pointers do not yet mean
    // unequal.
    return a.str() == b.str() && a.kindCode() == b.kindCode() && a.optionalOrdinal() == b.optionalOrdinal() &&
           a.auxiliaryValue() == b.auxiliaryValue();
}

SidecarShapeKey::SidecarShapeKey(const GdsShapeSourceKey& key)
    : sourceCellName(key.sourceCellName),
      sourceShapeOrdinal(key.sourceShapeOrdinal),
      layer(key.layer),
      datatype(key.datatype) {
    // With all three at their defaults, the block made from the name already fits and a second
    // allocation is spared.
    if (key.kindCode != 0 || key.optionalOrdinal.has_value() || key.auxiliaryValue != 0) {
        sourceCellName.setRest(key.kindCode, key.optionalOrdinal, key.auxiliaryValue);
    }
}

GdsShapeSourceKey SidecarShapeKey::key() const {
    return {sourceCellName.str(), kindCode(), sourceShapeOrdinal, optionalOrdinal(), auxiliaryValue(), layer, datatype};
}

bool operator==(const SidecarShapeKey& a, const GdsShapeSourceKey& b) {
    return a.sourceShapeOrdinal == b.sourceShapeOrdinal && a.layer == b.layer && a.datatype == b.datatype &&
           a.sourceCellName.str() == b.sourceCellName && a.kindCode() == b.kindCode &&
           a.optionalOrdinal() == b.optionalOrdinal && a.auxiliaryValue() == b.auxiliaryValue;
}
