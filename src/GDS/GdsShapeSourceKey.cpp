/*
 * Turns a polygon's source key into one hash value, with the cell name's hash as the seed and the
 * other fields folded into it in a fixed order.
 */
#include "GDS/GdsShapeSourceKey.h"

namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

std::uint64_t fnv1a(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint64_t hash = kFnvOffset;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= kFnvPrime;
    }
    return hash;
}

template <typename T>
void combine(std::uint64_t& seed, const T& value) {
    // Hashes the value's raw bytes, so T needs a type without padding, where equal values have
    // equal bytes.
    seed ^= fnv1a(&value, sizeof value) + 0x9e3779b9ull + (seed << 6) + (seed >> 2);
}

}  // namespace

std::uint64_t gdsCellNameHash(std::string_view name) { return fnv1a(name.data(), name.size()); }

std::size_t GdsShapeSourceKeyHash::operator()(const GdsShapeSourceKey& key) const {
    std::uint64_t seed = fnv1a(key.sourceCellName.data(), key.sourceCellName.size());
    combine(seed, key.kindCode);
    combine(seed, key.sourceShapeOrdinal);
    const unsigned char present = key.optionalOrdinal.has_value() ? 1 : 0;
    // Tells an absent ordinal from a present 0, as operator== does.
    combine(seed, present);
    if (key.optionalOrdinal) combine(seed, *key.optionalOrdinal);
    combine(seed, key.auxiliaryValue);
    combine(seed, key.layer);
    combine(seed, key.datatype);
    return static_cast<std::size_t>(seed);
}
