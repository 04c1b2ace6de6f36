#pragma once

// The source key as a business sidecar holds it, once for each of millions of
// local shapes. It carries the same seven fields as GdsShapeSourceKey and
// compares and converts as one, in 24 bytes instead of 80: the cell
// name and the three fields a parsed polygon leaves at their defaults (kind,
// optional ordinal, auxiliary value) sit in one immutable shared block, which
// the shapes of one cell hold once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "GDS/GdsShapeSourceKey.h"

// The cell name of a sidecar key, with the key's rarely set fields. One
// pointer; copies share the block. It reads as a const std::string and
// assigning a text replaces the name only.
class SidecarCellName {
public:
    SidecarCellName() noexcept = default;
    SidecarCellName(std::string name);  // NOLINT: reads and assigns as a string
    SidecarCellName(const char* name) : SidecarCellName(std::string(name)) {}  // NOLINT
    SidecarCellName(const SidecarCellName& other) noexcept : block_(other.block_) { retain(); }
    SidecarCellName(SidecarCellName&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    ~SidecarCellName() { release(); }
    SidecarCellName& operator=(const SidecarCellName& other) noexcept;
    SidecarCellName& operator=(SidecarCellName&& other) noexcept;
    SidecarCellName& operator=(std::string name);
    SidecarCellName& operator=(const char* name) { return *this = std::string(name); }

    const std::string& str() const;
    operator const std::string&() const { return str(); }  // NOLINT
    operator std::string_view() const { return str(); }    // NOLINT
    bool empty() const { return str().empty(); }
    std::size_t size() const { return str().size(); }
    const char* data() const { return str().data(); }
    const char* c_str() const { return str().c_str(); }

    std::uint32_t kindCode() const { return block_ != nullptr ? block_->kindCode : 0; }
    const std::optional<std::uint64_t>& optionalOrdinal() const;
    std::uint64_t auxiliaryValue() const { return block_ != nullptr ? block_->auxiliaryValue : 0; }
    // gdsCellNameHash of the name, kept with it.
    std::uint64_t nameHash() const;
    // The same for every copy of this name, and for no other block alive.
    const void* identity() const { return block_; }

    // The three fields beside the name; the name stays.
    void setRest(std::uint32_t kindCode, std::optional<std::uint64_t> optionalOrdinal, std::uint64_t auxiliaryValue);

    // Name and rest alike (the same block answers at once).
    friend bool operator==(const SidecarCellName& a, const SidecarCellName& b);
    // The name alone.
    friend bool operator==(const SidecarCellName& a, std::string_view b) { return std::string_view(a.str()) == b; }
    friend bool operator==(const SidecarCellName& a, const std::string& b) { return a.str() == b; }
    friend bool operator==(const SidecarCellName& a, const char* b) { return std::string_view(a.str()) == b; }
    friend std::ostream& operator<<(std::ostream& out, const SidecarCellName& name) { return out << name.str(); }

private:
    struct Block {
        std::atomic<std::uint64_t> references{1};
        std::string name;
        std::uint64_t nameHash = 0;
        std::uint32_t kindCode = 0;
        std::optional<std::uint64_t> optionalOrdinal;
        std::uint64_t auxiliaryValue = 0;
    };
    void retain() const noexcept {
        if (block_ != nullptr) block_->references.fetch_add(1, std::memory_order_relaxed);
    }
    void release() noexcept;
    // Replaces the block by a fresh one of these fields.
    void reset(std::string name, std::uint32_t kindCode, std::optional<std::uint64_t> optionalOrdinal,
               std::uint64_t auxiliaryValue);

    Block* block_ = nullptr;  // null: an empty name, the rest at its defaults
};

struct SidecarShapeKey {
    SidecarShapeKey() = default;
    explicit SidecarShapeKey(const GdsShapeSourceKey& key);

    SidecarCellName sourceCellName;        // never empty in a sidecar
    std::uint64_t sourceShapeOrdinal = 0;  // position in the cell's polygon list, from 0
    std::int32_t layer = 0;                // low 32 bits of the tag
    std::int32_t datatype = 0;             // high 32 bits of the tag

    std::uint32_t kindCode() const { return sourceCellName.kindCode(); }
    const std::optional<std::uint64_t>& optionalOrdinal() const { return sourceCellName.optionalOrdinal(); }
    std::uint64_t auxiliaryValue() const { return sourceCellName.auxiliaryValue(); }

    GdsShapeSourceKey key() const;
    operator GdsShapeSourceKey() const { return key(); }  // NOLINT

    // All seven fields, as GdsShapeSourceKey compares them.
    friend bool operator==(const SidecarShapeKey& a, const SidecarShapeKey& b) {
        return a.sourceShapeOrdinal == b.sourceShapeOrdinal && a.layer == b.layer && a.datatype == b.datatype &&
               a.sourceCellName == b.sourceCellName;
    }
    friend bool operator==(const SidecarShapeKey& a, const GdsShapeSourceKey& b);
};
