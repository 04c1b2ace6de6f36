/*
 * Finds the cells of a library that stand at the top of its hierarchy. A first pass over every
 * cell's references gathers the names they place, and a second keeps the cells whose name was not
 * gathered. Cells are matched by name text, not by pointer, so references of different kinds count
 * alike.
 */
#include "GDS/GdsHierarchy.h"

#include <unordered_set>
#include <utility>

using tv::gdsii::Reference;
using tv::gdsii::ReferenceType;

std::string referenceTargetName(const Reference* reference) {
    if (reference == nullptr) return {};
    switch (reference->type) {
    case ReferenceType::Cell: return reference->cell != nullptr ? reference->cell->name : std::string();
    case ReferenceType::RawCell: return reference->rawcell() != nullptr ? reference->rawcell()->name : std::string();
    case ReferenceType::Name: return reference->name;
    }
    return {};
}

std::vector<std::string> topCellNames(const tv::gdsii::Library& library) {
    std::unordered_set<std::string> referenced;
    for (const auto& cell : library.cell_array) {
        if (cell == nullptr) continue;
        for (const auto& reference : cell->reference_array) {
            std::string target = referenceTargetName(reference.get());
            if (!target.empty()) referenced.insert(std::move(target));
        }
    }
    std::vector<std::string> tops;
    for (const auto& cell : library.cell_array) {
        // A cell that references itself counts as placed: if A places only A and B places nothing,
        // B alone is kept.
        if (cell != nullptr && !cell->name.empty() && referenced.count(cell->name) == 0) tops.push_back(cell->name);
    }
    if (tops.empty() && !library.cell_array.empty()) {
        const auto& first = library.cell_array.front();
        if (first != nullptr && !first->name.empty()) tops.push_back(first->name);
    }
    return tops;
}
