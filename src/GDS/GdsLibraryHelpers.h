#pragma once

// The one way every ingestion step walks a parsed GDSII library: the copies
// of a reference, the name of a cell occurrence, occurrence counts, the cells
// under a root, the kind of a polygon, micrometres to picometres and the dose
// of a polygon. Everything here only reads the library and takes no lock, so
// it may run on any thread while the library does not change.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/gdsii/GdsLibrary.h"
#include "shapes/ShapePoint.h"

// One copy of a reference.
struct ReferenceOccurrence {
    double offsetX = 0.0;  // micrometres from the reference origin, in the parent's coordinates
    double offsetY = 0.0;
    std::uint64_t index = 0;  // position in the enumeration, 0 first
    std::uint64_t count = 1;  // copies of the whole repetition
};

// Answers true to stop an enumeration; asked once every 64 occurrences.
using OccurrenceStop = std::function<bool()>;
// Answers false to end an enumeration.
using OccurrenceVisitor = std::function<bool(const ReferenceOccurrence&)>;

// Visits the copies of a reference in order: one at the origin without a
// repetition (or with 0 columns or rows); lattices column by column, rows
// inside each column; explicit kinds the origin first, then each offset.
// False when stop answered true or the visitor answered false. Both callables
// may be empty.
bool forEachReferenceOccurrence(const tv::gdsii::Reference* reference, const OccurrenceStop& stop,
                                const OccurrenceVisitor& visitor);
std::vector<ReferenceOccurrence> collectReferenceOccurrences(const tv::gdsii::Reference* reference);

// "P/N[j]", or "P/N[j:k]" for copy k of a repetition with more than one copy;
// the parent path unchanged when the name is empty, no "/" when it is empty.
std::string childInstancePath(const std::string& parentPath, const std::string& referenceName,
                              std::uint64_t referenceIndex, const ReferenceOccurrence& occurrence);

// Counts of occurrences saturate at 2^64 - 1 rather than wrap.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b);
std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b);

// Copies one reference stands for, as forEachReferenceOccurrence visits them
// (indices 0 .. count - 1): 1 for no reference or no repetition, columns x
// rows per lattice (1 when either is 0), offsets + 1 per explicit kind;
// saturating at 2^64 - 1.
std::uint64_t referenceOccurrenceCount(const tv::gdsii::Reference* reference);

// Copies the cell's references stand for: 1 per reference that places no
// resolved cell or has no repetition, columns x rows per lattice (1 when
// either is 0), offsets + 1 per explicit kind; saturating at 2^64 - 1.
std::uint64_t expandedReferenceOccurrenceCount(const tv::gdsii::Cell* cell);
std::uint64_t libraryExpandedReferenceOccurrenceCount(const tv::gdsii::Library& library);
std::uint64_t libraryRawReferenceCount(const tv::gdsii::Library& library);

// The root and every cell name reached from it through references, including
// names no library cell carries; ordered by name.
std::set<std::string> collectRootClosure(const tv::gdsii::Library& library, const std::string& rootCellName);

// classifyGdsPolygon results and the tolerance every caller passes
// (micrometres for extents, square micrometres for areas).
constexpr int kGdsPolygonPoint = 0;
constexpr int kGdsPolygonLine = 1;
constexpr int kGdsPolygonArea = 2;
constexpr double kGdsPolygonTolerance = 1e-9;

int classifyGdsPolygon(const tv::gdsii::Polygon& polygon, double tolerance);
// Width and height of the bounding box both below tolerance; true without points.
bool polygonExtentBelow(const tv::gdsii::Polygon& polygon, double tolerance);
// Shoelace area, positive counter-clockwise; 0 below three points.
double signedPolygonArea(const tv::gdsii::Polygon& polygon);

// llround(micrometres * 1e6): halves away from zero. toPmPoint takes the first
// point, (0, 0) without one; toPmPoints all points, no closing point added.
// A coordinate whose picometres fall outside int64 (|x| above about 9.22e12
// um) or that is not finite has no picometre value: the checked forms answer
// false (out then holds nothing useful) for the caller to report; the others
// throw std::out_of_range rather than give a wrapped number.
bool toPicometres(double micrometres, std::int64_t& out);
bool toPmPoint(const tv::gdsii::Polygon& polygon, ShapePoint& out);
bool toPmPoints(const tv::gdsii::Polygon& polygon, std::vector<ShapePoint>& out);
ShapePoint toPmPoint(const tv::gdsii::Polygon& polygon);
std::vector<ShapePoint> toPmPoints(const tv::gdsii::Polygon& polygon);

struct GdsDose {
    double dose = 1.0;
    bool valid = true;
};

// In a library named "Layout_Engine.db" property 15 holds the dose divided by
// 100 as text (one trailing NUL pad dropped): 1.5 gives 150; the dose must be
// 0..65535. Every other library gives 1.0. Invalid results carry dose 0.
GdsDose readGdsDoseProperty(const tv::gdsii::Library& library, const tv::gdsii::Polygon& polygon);
