// Reads arbitrary bytes as a GDSII stream and walks whatever library comes
// out the way the ingestion does, so that the sanitizers see every field used.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "GDS/GdsHierarchy.h"
#include "GDS/GdsLibraryHelpers.h"
#include "platform/gdsii/GdsReader.h"

namespace {

using namespace tv::gdsii;

volatile std::uint64_t sink = 0;

void walk(const Library& library) {
    std::uint64_t seen = libraryRawReferenceCount(library) + libraryExpandedReferenceOccurrenceCount(library);
    for (const auto& cell : library.cell_array) {
        seen += collectRootClosure(library, cell->name).size();
        for (const auto& polygon : cell->polygon_array) {
            seen += static_cast<std::uint64_t>(classifyGdsPolygon(*polygon, kGdsPolygonTolerance));
            std::vector<ShapePoint> points;
            ShapePoint first;
            if (toPmPoints(*polygon, points)) seen += points.size();
            if (toPmPoint(*polygon, first)) seen += static_cast<std::uint64_t>(first.x & 1);
            seen += readGdsDoseProperty(library, *polygon).valid ? 1 : 0;
            seen += library.toDatabaseUnits(polygon->bounding_box().max.x).value_or(0) & 1;
        }
        for (std::size_t j = 0; j < cell->reference_array.size(); ++j) {
            const Reference* reference = cell->reference_array[j].get();
            const std::string target = referenceTargetName(reference);
            // A 32767 x 32767 array is legal; look at its first copies only.
            std::uint64_t visited = 0;
            forEachReferenceOccurrence(reference, {}, [&](const ReferenceOccurrence& occurrence) {
                seen += childInstancePath(cell->name, target, j, occurrence).size();
                return ++visited < 256;
            });
        }
        for (const auto& path : cell->path_array) seen += path->point_array.size();
        for (const auto& label : cell->label_array) seen += label->text.size();
    }
    sink = sink + seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    GdsReadStatus status;
    const Library library =
        readGdsBytes(std::string_view(reinterpret_cast<const char*>(data), size), 1e-6, 1e-3, status);
    if (status.isFailure() && !library.cell_array.empty()) __builtin_trap();  // a failure must never hand out cells
    walk(library);
    return 0;
}
