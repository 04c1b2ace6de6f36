#pragma once

// Hierarchy rules over a parsed GDSII library that every ingestion step shares.

#include <string>

#include "platform/gdsii/GdsLibrary.h"

// The name of the cell a reference places: the target's name for a reference
// to a cell or raw cell (empty when the target or its name is missing), the
// reference's own name text for a reference by name, empty for no reference.
std::string referenceTargetName(const tv::gdsii::Reference* reference);
