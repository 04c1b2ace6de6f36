/*
 * Holds the out-of-line parts of the library model: property lookup, polygon copies and bounds,
 * the repetition storage made on demand, and the conversion from model coordinates back to whole
 * database units.
 */
#include "platform/gdsii/GdsLibrary.h"

#include <algorithm>
#include <cmath>

namespace tv::gdsii {

// The pointer refers into properties and lasts only as long as that entry does.
const std::string* getGdsProperty(const Properties& properties, std::uint16_t attribute) {
    for (const GdsProperty& property : properties) {
        if (property.attribute == attribute) return &property.value;
    }
    return nullptr;
}

// The repetition is duplicated, but both slots then point at the same raw cell.
RepetitionSlot::RepetitionSlot(const RepetitionSlot& other)
    : parts_(other.parts_ ? std::make_unique<Parts>(*other.parts_) : nullptr) {}

RepetitionSlot& RepetitionSlot::operator=(const RepetitionSlot& other) {
    if (this != &other) parts_ = other.parts_ ? std::make_unique<Parts>(*other.parts_) : nullptr;
    return *this;
}

RepetitionSlot::Parts& RepetitionSlot::parts() {
    if (!parts_) parts_ = std::make_unique<Parts>();
    return *parts_;
}

// One shared empty repetition, so reading an unset slot allocates nothing.
const Repetition& RepetitionSlot::none() noexcept {
    static const Repetition kNone;
    return kNone;
}

void Polygon::copy_from(const Polygon& other) {
    point_array = other.point_array;
    tag = other.tag;
    properties = other.properties;
}

BoundingBox Polygon::bounding_box() const {
    BoundingBox box;
    if (point_array.empty()) return box;
    // Starting from the first point keeps the origin out of the box: (5, 5) and (7, 9) give a
    // minimum of (5, 5).
    box.min = box.max = point_array.front();
    for (const Vec2& p : point_array) {
        box.min.x = std::min(box.min.x, p.x);
        box.min.y = std::min(box.min.y, p.y);
        box.max.x = std::max(box.max.x, p.x);
        box.max.y = std::max(box.max.y, p.y);
    }
    return box;
}

std::optional<std::int64_t> Library::toDatabaseUnits(double value) const {
    const double units = value / coordinateFactor();
    // 2^62 keeps the rounding and the later arithmetic of callers in range.
    if (!std::isfinite(units) || std::fabs(units) > 4611686018427387904.0) return std::nullopt;
    // With a factor of 0.001, 1.5 gives about 1500 and passes, while 1.5005 gives about 1500.5 and
    // is refused.
    const double whole = std::round(units);
    // The reader stores n * factor; dividing back is off by a few ulps only.
    if (std::fabs(units - whole) > std::max(std::fabs(units), 1.0) * 0x1p-40) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

}  // namespace tv::gdsii
