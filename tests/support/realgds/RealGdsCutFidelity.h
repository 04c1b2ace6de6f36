#pragma once

// How faithfully a cut's fragments stand for their source, geometrically
// (areas in 128-bit integers, symmetric differences through the clipper
// adapter): exact where every source edge is axis-parallel or at 45
// degrees, within 2 pm times the outline along slanted edges. Every breach
// fails the calling test (the first five are described).

#include <string>
#include <vector>

#include "RealGdsCut.h"

namespace tvtest {

struct CutFidelity {
    int exactSources = 0;    // sources (reverse tone: cells) held to exactness
    int slantedSources = 0;  // those held to the rounding bound
    double slantedXor2 = 0;  // doubled area the fragments miss or add along slanted edges
    double slantedOutline = 0;
};

// Every fragment is a polygon, a point or a two-point line inside the sub
// field its (xNum, yNum) names, within the work area's grid.
void expectFragmentsInTheirSubFields(const std::vector<ExactRow>& fragments, const CutParameters& p);

// Normal tone, per source polygon: its fragments (by orgID) cover the source
// clipped to the work area (to its far edges, start + size) without
// overlapping each other; no fragment names a source that is not there.
CutFidelity expectNormalToneFidelity(const std::vector<ExactRow>& sources, const std::vector<ExactRow>& fragments,
                                     const CutParameters& p);

// Reverse tone, per sub field: its fragments and the source inside the cell
// (to the cell's far edges, which end with the work area) fill the cell
// without overlapping.
CutFidelity expectReverseToneFidelity(const std::vector<ExactRow>& sources, const std::vector<ExactRow>& fragments,
                                      const CutParameters& p);

std::string describeCutFidelity(const CutFidelity& fidelity, bool reverseTone);

}  // namespace tvtest
