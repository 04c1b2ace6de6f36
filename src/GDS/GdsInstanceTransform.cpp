/*
 * Builds the matrix from a reference's rotation (in radians), magnification and mirror flag, and
 * the displacement from its origin plus the given offset.
 */
#include "GDS/GdsInstanceTransform.h"

#include <cmath>

GdsInstanceTransform referenceTransform(const tv::gdsii::Reference* reference, const tv::gdsii::Vec2& offset) {
    GdsInstanceTransform transform;
    if (reference == nullptr) return transform;
    const double cosine = std::cos(reference->rotation);
    const double sine = std::sin(reference->rotation);
    const double magnification = reference->magnification;
    const double mirror = reference->x_reflection ? -1.0 : 1.0;
    // The mirror flips y before the rotation, so it negates only m12 and m22. A mirrored quarter
    // turn at magnification 2 gives m12 = m21 = 2.
    transform.m11 = cosine * magnification;
    transform.m12 = -magnification * sine * mirror;
    transform.m21 = sine * magnification;
    transform.m22 = cosine * magnification * mirror;
    // std::round rounds halves away from zero like llround, without its
    // undefined result outside the int64 range.
    transform.dx = std::round((reference->origin.x + offset.x) * 1e6);
    transform.dy = std::round((reference->origin.y + offset.y) * 1e6);
    return transform;
}
