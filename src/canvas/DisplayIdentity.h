#pragma once

// Reading back which document shape a layout shape stands for, and proving
// that a whole layout matches its document and identity index. Readers
// return a record with a validity flag and never throw; validations answer
// true or false. Only the cancellation of the display preparation context
// leaves validateDisplayIdentity as an exception.
//
// Identities are read from the two properties the builders write (display
// id and part, canonical decimal texts), from the native hierarchy (the cell
// and the instance path of an occurrence), from the native shape catalog of
// a GDS preview, or from the six occurrence properties of the final
// occurrence view.

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "canvas/NativeShapeCatalog.h"
#include "display_model/DisplayDocument.h"
#include "platform/klayout/Layout.h"
#include "platform/klayout/RecursiveShapeIterator.h"
#include "platform/klayout/view/CellView.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"


extern const char* const kOccurrenceIdentityProperty;  // "__tarvelo_p6_occurrence_identity"
extern const char* const kOccurrenceCellProperty;      // "__tarvelo_p6_source_cell"
extern const char* const kOccurrencePathProperty;      // "__tarvelo_p6_source_path"
extern const char* const kOccurrenceLayerProperty;     // "__tarvelo_p6_source_layer"
extern const char* const kOccurrenceDatatypeProperty;  // "__tarvelo_p6_source_datatype"
extern const char* const kOccurrenceOrdinalProperty;   // "__tarvelo_p6_source_ordinal"

struct DisplayIdentityRead {
    std::uint64_t displayId = 0;
    std::uint64_t part = 0;
    SourceIdentityKey key{"", "", 0, 0, -1};
    bool valid = false;
};

struct InstanceTransformKey {
    std::string targetCellName;
    std::int64_t m11 = 0;
    std::int64_t m12 = 0;
    std::int64_t m21 = 0;
    std::int64_t m22 = 0;
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    bool valid = false;

    friend bool operator==(const InstanceTransformKey&, const InstanceTransformKey&) = default;
    friend auto operator<=>(const InstanceTransformKey&, const InstanceTransformKey&) = default;
};

struct ShapeIdentityResolution {
    SourceIdentityStatus status = SourceIdentityStatus::Ambiguous;
    SourceIdentityKey key{"", "", 0, 0, -1};
    std::uint64_t shapeId = 0;
    std::uint64_t count = 0;
};

// A text is a canonical unsigned decimal (no sign, blank or leading zero,
// at most 2^64 - 1): its value, else nothing.
std::optional<std::uint64_t> parseCanonicalUnsigned(const std::string& text);

// The shape in picometres: paths by their spine, everything else by its
// polygon; coordinates llround(c * dbu * 1e6), a product that is not finite
// or leaves the int64 range counting as 0.
DisplayGeometryPart nativeShapeGeometry(const db::Shape& shape, double dbu);

DisplayIdentityRead readDisplayIdentity(const DisplayDocument& document, const db::Layout& layout,
                                        const db::RecursiveShapeIterator& iterator,
                                        const db::LayerProperties& props);

// "<prefix>/<cell>[<index>]..." with ":<member>" inside arrays of more than
// one member; nothing when an element cannot be placed.
std::optional<std::string> nativeInstancePath(const std::string& prefix, const db::Layout& layout,
                                              const std::vector<db::InstElement>& path);
std::optional<std::uint64_t> arrayMemberIndex(const db::InstElement& element);

// The occurrence as the index matches it (the native cell name and the
// resolved source path, the layer and the geometry); nothing when the path
// cannot be resolved to one source path.
std::optional<ObservedOccurrence> readObservedOccurrence(const KLayoutSourceIdentityIndex& index,
                                                         const DisplayDocument& document, const db::Layout& layout,
                                                         const db::RecursiveShapeIterator& iterator,
                                                         const db::LayerProperties& props);
std::optional<SourceIdentityKey> readCatalogOccurrenceKey(const KLayoutSourceIdentityIndex& index,
                                                          const DisplayDocument& document, const db::Layout& layout,
                                                          const db::RecursiveShapeIterator& iterator,
                                                          const db::LayerProperties& props,
                                                          const NativeShapeCatalog* catalog);
std::optional<SourceIdentityKey> readOccurrenceProperties(const db::RecursiveShapeIterator& iterator,
                                                          const db::LayerProperties& props);

ShapeIdentityResolution resolveShapeIdentity(const DisplayDocument& document, const KLayoutSourceIdentityIndex& index,
                                             const db::Layout& layout, const db::RecursiveShapeIterator& iterator,
                                             const db::LayerProperties& props, bool finalOccurrenceView,
                                             bool preparedNativeIdentity, const NativeShapeCatalog* catalog);

bool validateDisplayIdentity(const KLayoutSourceIdentityIndex& index, const DisplayDocument& document,
                             const db::Layout& layout, const db::Cell& topCell, bool strict);

// False unless the cellview is valid and shows a cell; else the layout
// validation of that cell.
bool validateCellViewIdentity(const KLayoutSourceIdentityIndex& index, const DisplayDocument& document,
                              const lay::CellView& cellView, bool strict);

// Told the shapes visited and their total (the index's size) now and then
// during a proof; answers false to stop it (the proof then fails).
using IdentityProofProgress = std::function<bool(std::uint64_t visited, std::uint64_t total)>;

// Every shape under the cellview's cell named by the native catalog, and
// the keys so read exactly the index's keys, each once. The keys are
// checked as they are read, never held.
bool validateCatalogIdentity(const KLayoutSourceIdentityIndex& index, const DisplayDocument& document,
                             const lay::CellView& cellView, const NativeShapeCatalog* catalog,
                             const IdentityProofProgress& progress = {});

InstanceTransformKey layoutInstanceKey(const db::Layout& layout, const db::Instance& instance);
InstanceTransformKey documentInstanceKey(const DisplayInstance& instance, std::int64_t pmPerDbu);

// A shape of a "db" or "cut_result" table bound to its row exactly as the
// table loader binds it.
bool isCanonicalDbShapeBinding(const DisplayShapeId& shape, const std::string& tableName,
                               const std::string& sourceKind);

// Raw SHA-256 of the file's content; empty when it cannot be read.
QByteArray sourceFileSha256(const std::string& path);
