#pragma once

// The placement of one occurrence of a GDSII reference as a 2 x 2 matrix and a
// displacement in picometres, the form the graph database and the preview
// document store.

#include "platform/gdsii/GdsLibrary.h"

// A point (x, y) of the target cell maps to
// (m11*x + m12*y + dx, m21*x + m22*y + dy) in the parent cell. dx and dy hold
// whole picometres.
struct GdsInstanceTransform {
    double m11 = 1.0;
    double m12 = 0.0;
    double m21 = 0.0;
    double m22 = 1.0;
    double dx = 0.0;
    double dy = 0.0;

    friend bool operator==(const GdsInstanceTransform&, const GdsInstanceTransform&) = default;
};

// The identity without a reference. Otherwise the target is mirrored about
// the x axis first (x reflection), then rotated, magnified and moved to the
// origin plus `offset` (micrometres; one occurrence's offset), the
// displacement converted to picometres with halves away from zero. A
// displacement beyond the int64 range keeps its rounded double value rather
// than wrapping.
GdsInstanceTransform referenceTransform(const tv::gdsii::Reference* reference, const tv::gdsii::Vec2& offset);
