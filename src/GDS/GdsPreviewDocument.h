#pragma once

// The geometry of one parsed polygon as the GDS preview document shows it
// (GDSReader::buildPreviewDocument, GDS/GDSReaderPreview.cpp), and the
// preview's refusal.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "display_model/DisplayRecords.h"
#include "platform/gdsii/GdsLibrary.h"

// Fewer than two points, or all points within 1e-9 um of each other: a Point
// (class 1) at the first vertex, (0, 0) without one; zero area: a PolygonLine
// (class 2) through every vertex; otherwise a closed Polygon (class 3).
// pointCount counts the stored points, triangleEstimate is pointCount - 2
// from three points on, sizeClass is 1 up to 8 points, 2 up to 128, 3 up to
// 2048, else 4. False, with out unspecified, when a vertex has no int64
// picometre value.
bool buildPreviewShapeGeometry(std::uint64_t displayId, const tv::gdsii::Polygon& polygon, DisplayShapeGeometry& out);

// The same; throws std::out_of_range for a vertex without a picometre value.
DisplayShapeGeometry buildPreviewShapeGeometry(std::uint64_t displayId, const tv::gdsii::Polygon& polygon);

// What GDSReader::buildPreviewDocument throws for a root that expands beyond
// the occurrence budget of the native build: that build's code
// (kNativeOverflow) and its message. Thrown on the worker building the
// preview; the prepared import catches it and fails the task with the
// message.
class GdsPreviewRefused : public std::runtime_error {
public:
    GdsPreviewRefused(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};
