#pragma once

// Turns a DisplayDocument into a layout exactly: every picometre coordinate
// must be a whole database unit inside the 32-bit range, every placement an
// exact similarity, and the finished layout is read back and compared with
// the document (the closure check) before it is handed on. Nothing is clamped
// or approximated; what cannot be represented is refused with a message and
// the caller discards the partly built layout.
//
// A build runs in this order: database unit, coordinates, cells, shape
// references and identities, layers, shapes (with the identity properties for
// standard and EDB documents), instances, closure, spatial index. The first
// failing check names the failure. Only the cancellation of the display
// preparation context throws.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "canvas/CanonicalRing.h"
#include "display_model/DisplayDocument.h"
#include "platform/klayout/Layout.h"
#include "platform/klayout/Trans.h"

enum DisplayPartKind : std::int32_t { PartNone = 0, PartPoint = 1, PartLine = 2, PartPolygon = 3 };

// The property names that tie a layout shape to its document shape; values
// are canonical unsigned decimal texts.
extern const char* const kDisplayIdProperty;    // "tv.standard.display-id"
extern const char* const kDisplayPartProperty;  // "tv.standard.display-part"

// The comparable form of one shape part in database units.
struct ClosureShapeKey {
    std::int32_t layer = 0;
    std::int32_t datatype = 0;
    std::int32_t kind = 0;
    DbuRing points;              // canonical ring form
    std::vector<DbuRing> holes;  // canonical rings, sorted
    std::int64_t width = 0;

    friend bool operator==(const ClosureShapeKey&, const ClosureShapeKey&) = default;
};
bool closureKeyLess(const ClosureShapeKey& a, const ClosureShapeKey& b);

// Cell name (byte order) to layout cell index.
using DisplayCellIndexMap = std::map<std::string, db::cell_index_type>;

// The parts a shape is drawn with: the listed parts, or the geometry's own
// part when it lists none.
std::span<const DisplayGeometryPart> displayParts(const DisplayShapeGeometry& geometry);

// The stored geometries of a walk over the shapes in display-id order: both
// are kept by display id, so each is found by stepping on from the last one,
// where a search per shape would miss the cache on every level of the tree.
class GeometryCursor {
public:
    explicit GeometryCursor(const DisplayDocument& document)
        : it_(document.geometryMap().begin()), end_(document.geometryMap().end()) {}
    // The geometry of the shape, or null; ids asked in ascending order.
    const DisplayShapeGeometry* at(std::uint64_t id) {
        while (it_ != end_ && it_->first < id) ++it_;
        return it_ != end_ && it_->first == id ? &it_->second : nullptr;
    }

private:
    std::map<std::uint64_t, DisplayShapeGeometry>::const_iterator it_;
    std::map<std::uint64_t, DisplayShapeGeometry>::const_iterator end_;
};

// One database, or cut-result, table's single cell with at least one shape.
bool isStandardDocument(const DisplayDocument& document);
bool isEdbDocument(const DisplayDocument& document);

// Whole-nanometre projection of a part (half away from zero). 0 projected,
// 1 a coordinate leaves the 32-bit range in nanometres, 2 the picometre
// part itself is invalid and rounding merged points of it. A valid part that
// rounding spoils is drawn as the segment or point it flattened onto, or else
// as its rounded bounding box (a point or segment when that box is flat).
int projectPartToNm(const DisplayGeometryPart& part, DisplayGeometryPart& out);

// ceil(widthPm / dbuPm) (dbuPm >= 1).
std::int64_t ceilWidthDbu(std::int64_t widthPm, std::int64_t dbuPm);

// The properties id of (display id, part index) as decimal texts.
db::properties_id_type displayIdentityPropertiesId(std::uint64_t displayId, std::uint64_t part);

bool insertDisplayPart(db::Cell& cell, unsigned layerIndex, const DisplayGeometryPart& part, std::int64_t dbuPm,
                       db::properties_id_type propertiesId);

// Finite and strictly inside (-2^63, 2^63): 2^63 itself is a double but no
// int64, so converting it would be undefined.
bool strictlyWithinInt64(long double v);

// A picometre displacement in whole database units: within 1e-6 of an
// integer that is a multiple of pmPerDbu (>= 1) with an int32 quotient.
bool exactDisplacementDbu(double pm, std::int64_t pmPerDbu, std::int32_t& out);

// trans must come in as the identity.
bool exactInstanceTransform(const DisplayInstance& instance, std::int64_t dbuPm, db::ICplxTrans& trans);

bool checkDocumentCoordinatesAtDbu(const DisplayDocument& document, std::int64_t dbuPm, std::string& error);

// Expected key of one document part; false when its points do not convert.
enum class ExpectedKeyResult { Ok, EmptyHull, InvalidHole };
ExpectedKeyResult expectedClosureKey(std::int32_t layer, std::int32_t datatype, const DisplayGeometryPart& part,
                                     std::int64_t dbuPm, ClosureShapeKey& key);

// Key of one native shape: paths by their spine and width, everything else
// by its polygon.
enum class NativeKeyResult { Ok, Unsupported, NoPoints };
NativeKeyResult nativeClosureKey(const db::Shape& shape, const db::LayerProperties& props, ClosureShapeKey& key);

bool verifyLayoutClosure(const db::Layout& layout, const DisplayDocument& document,
                         const DisplayCellIndexMap& cellIndex, std::int64_t dbuPm, std::string& error);

bool buildLayoutFromDocument(db::Layout& layout, const DisplayDocument& document, std::int64_t dbuPm,
                             std::string& error, DisplayCellIndexMap& cellIndex);

// The entry every caller uses: standard documents are projected onto whole
// nanometres on a copy and built at 1000 pm; others are built as they are.
bool buildNmDisplayProjection(db::Layout& layout, const DisplayDocument& document, std::int64_t dbuPm,
                              std::string& error, DisplayCellIndexMap& cellIndex);
