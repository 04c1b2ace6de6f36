#pragma once

// The extent of a cell or of one placement under a document's hierarchy, in
// picometres. Every visible shape of every visible cell reached through
// visible placements counts once per path, with its stored box transformed
// corner by corner in doubles, minima floored and maxima ceiled; a box of
// zero width or height after that counts not at all. An array placement
// counts every copy: its first copy's extent moved over the lattice's far
// corners, in one step whatever the number of copies (a lattice or extent
// past int64 counts not at all). Below the eight orientations that is exactly
// the walk over every copy; below other transforms it may be a picometre
// wider. A placement's linear entries within 1e-12 of zero count as zero, so
// a quarter turn as the cosine and sine give it is the exact orientation.
// A cell already on the path is not entered again.
//
// A cell's own extent is worked out once per call and reused wherever that
// gives the very same numbers as the corner-by-corner walk: below it nothing
// reaches a cycle, every placement is one of the eight orientations with a
// whole-picometre offset, and every value stays within +-2^53, so that the
// walk's double arithmetic is exact. Everywhere else the walk runs as
// written, so a placement repeated under shared cells costs one visit, not
// one per path.

#include <cstdint>
#include <string>

#include "display_model/DisplayDocument.h"

struct DocumentBounds {
    std::int64_t minX = 1;
    std::int64_t minY = 1;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;

    friend bool operator==(const DocumentBounds&, const DocumentBounds&) = default;
};

// Whether any box was found; box is set only then.
bool computeCellBounds(const DisplayDocument& document, const std::string& cellName, DocumentBounds& box);
// False for a missing or invisible instance; otherwise the extent of its
// target under the instance's own transform, over every copy of an array.
bool computeInstanceBounds(const DisplayDocument& document, std::uint64_t instanceId, DocumentBounds& box);
