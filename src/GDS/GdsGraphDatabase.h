#pragma once

// The graph database of one imported GDS layout, beyond its shape tables: the
// hierarchy tables GDSCells, GDSInstances and GDSShapeSources, the rows of the
// layout sidecar and the catalog tv_graph_tables. GDSReader::writeGroupDatabase
// adds them to a file whose shape tables the layer-table writers have already
// saved, in two transactions; the file is complete only after both:
//   1. shape tables only (the writers saved it);
//   2. with the hierarchy tables (first transaction);
//   3. with the sidecar schema and its marker rows;
//   4. complete, with the sidecar rows and the catalog (second transaction).
// A failed write leaves the file in an earlier state for staging to discard.
//
// Units: the parsed library holds micrometres; every value written in
// picometres is llround(micrometres * 1e6); micrometre comparisons use 1e-9.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "GDS/GdsLibraryHelpers.h"
#include "platform/gdsii/GdsLibrary.h"

struct sqlite3;
struct sqlite3_stmt;

// A point (x, y) of the target cell lands on (m11 x + m12 y + dx,
// m21 x + m22 y + dy) in the parent cell; dx and dy hold whole picometres.
struct GdsInstanceTransform {
    double m11 = 1.0;
    double m12 = 0.0;
    double m21 = 0.0;
    double m22 = 1.0;
    double dx = 0.0;
    double dy = 0.0;

    friend bool operator==(const GdsInstanceTransform&, const GdsInstanceTransform&) = default;
};

// How the sidecar stores the copies of one reference: a columns x rows
// lattice from its first copy, or (explicitOffsets) one row per copy. The
// first copy lies at the reference origin moved by (firstOffsetX,
// firstOffsetY) micrometres: (0, 0) for a lattice read from the repetition
// (its pitches may be negative), the lattice's lowest corner for a detected
// one (whose pitches are never negative, so copies left of or below the
// origin start there).
struct GdsArrayGrid {
    std::int64_t columns = 1;
    std::int64_t rows = 1;
    std::int64_t arrayDxPm = 0;
    std::int64_t arrayDyPm = 0;
    bool explicitOffsets = false;
    double firstOffsetX = 0.0;
    double firstOffsetY = 0.0;
};

// Mirror about x first, then rotate, magnify and move to origin + offset
// (micrometres; one occurrence's offset). The identity without a reference.
// The displacement is rounded to picometres with halves away from zero; one
// beyond the int64 range keeps its rounded double value rather than wrapping.
GdsInstanceTransform referenceTransform(const tv::gdsii::Reference* reference, const tv::gdsii::Vec2& offset);
GdsArrayGrid referenceArrayGrid(const tv::gdsii::Reference* reference);
// Whether the offsets fill a complete axis-aligned lattice with uniform,
// non-negative pitches; grid receives it, from its lowest corner, when they
// do.
bool detectRegularGrid(const std::vector<ReferenceOccurrence>& offsets, GdsArrayGrid& grid);
// The x (or y) values ascending, a value closer than 1e-9 to the last one kept
// dropped.
std::vector<double> distinctCoordinates(const std::vector<ReferenceOccurrence>& offsets, bool xAxis);
// "<cell>|<layer>|<datatype>|<ordinal>", the numbers unsigned.
std::string sourceShapeKey(const std::string& cellName, std::int32_t layer, std::int32_t datatype,
                           std::uint64_t ordinal);

// A map keyed as sourceShapeKey spells its keys, without spelling them per
// lookup: a key names one polygon of one cell (the numbers compared as the
// unsigned values the key text holds), and the first value set for a key
// stays.
template <typename Value>
class SourceShapeMap {
public:
    void set(std::string_view cellName, std::int32_t layer, std::int32_t datatype, std::uint64_t ordinal,
             Value value) {
        std::vector<Slot>& entries = cells_[std::string(cellName)];
        if (ordinal >= entries.size()) entries.resize(ordinal + 1);
        Slot& slot = entries[ordinal];
        if (slot.set) return;
        slot = {static_cast<std::uint32_t>(layer), static_cast<std::uint32_t>(datatype), std::move(value), true};
    }
    const Value* find(const std::string& cellName, std::int32_t layer, std::int32_t datatype,
                      std::uint64_t ordinal) const {
        return const_cast<SourceShapeMap*>(this)->find(cellName, layer, datatype, ordinal);
    }
    Value* find(const std::string& cellName, std::int32_t layer, std::int32_t datatype, std::uint64_t ordinal) {
        const auto cell = cells_.find(cellName);
        if (cell == cells_.end() || ordinal >= cell->second.size()) return nullptr;
        Slot& slot = cell->second[ordinal];
        const bool same = slot.set && slot.layer == static_cast<std::uint32_t>(layer) &&
                          slot.datatype == static_cast<std::uint32_t>(datatype);
        return same ? &slot.value : nullptr;
    }

private:
    struct Slot {
        std::uint32_t layer = 0;
        std::uint32_t datatype = 0;
        Value value{};
        bool set = false;
    };
    std::unordered_map<std::string, std::vector<Slot>> cells_;
};

// One step, then reset and cleared bindings; true only for SQLITE_DONE with
// both follow-ups answering 0.
bool stepStatement(sqlite3_stmt* statement);
// Inside the caller's transaction: refuses a shape table whose rows come from
// more than one top cell or layer, else creates and fills tv_graph_tables.
bool createGraphTableCatalog(sqlite3* db);
