#include "GDS/GdsHierarchy.h"

using tv::gdsii::Reference;
using tv::gdsii::ReferenceType;

std::string referenceTargetName(const Reference* reference) {
    if (reference == nullptr) return {};
    switch (reference->type) {
    case ReferenceType::Cell: return reference->cell != nullptr ? reference->cell->name : std::string();
    case ReferenceType::RawCell: return reference->rawcell != nullptr ? reference->rawcell->name : std::string();
    case ReferenceType::Name: return reference->name;
    }
    return {};
}
