#pragma once

// The source key of one parsed polygon: which cell holds it, where in that
// cell's polygon list, and its layer and datatype. It names the same polygon
// in the display identity index, the business sidecar and the row writer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct GdsShapeSourceKey {
    std::string sourceCellName;
    std::uint32_t kindCode = 0;                  // 0 for a parsed polygon
    std::uint64_t sourceShapeOrdinal = 0;        // position in the cell's polygon list, from 0
    std::optional<std::uint64_t> optionalOrdinal;  // absent for a parsed polygon
    std::uint64_t auxiliaryValue = 0;            // 0 for a parsed polygon
    std::int32_t layer = 0;                      // low 32 bits of the tag
    std::int32_t datatype = 0;                   // high 32 bits of the tag

    // All seven fields take part, also those every key built today leaves at 0.
    friend bool operator==(const GdsShapeSourceKey&, const GdsShapeSourceKey&) = default;
};

// FNV-1a of each field's bytes, folded field by field. Never stored or
// compared across processes. Left without noexcept on purpose: libstdc++ then
// keeps every entry's hash in its node, so walking a bucket never hashes a
// cell name again (a third faster on an index of 100,000 polygons).
struct GdsShapeSourceKeyHash {
    std::size_t operator()(const GdsShapeSourceKey& key) const;
};

// FNV-1a of a cell name's bytes: the first step of the key hash, and the name
// hash the identity indexes keep once a cell.
std::uint64_t gdsCellNameHash(std::string_view name);
