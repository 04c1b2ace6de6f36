#pragma once

// The cutting parameter block: a plain record copied whole between the
// cutting dialog, the cut tasks, the converter and every shape store. Lengths
// are signed picometres unless noted; the defaults are those of a store that
// was never given a cut.

#include <cstdint>

struct CutParameters {
    // Work area: origin, size, and the sub-field grid inside it.
    std::int64_t MainFieldHeight = 100000000;
    std::int64_t MainFieldWidth = 100000000;
    std::int64_t SubFieldHeight = 1000000;
    std::int64_t SubFieldWidth = 1000000;
    std::int64_t MainFieldStartX = 0;
    std::int64_t MainFieldStartY = 0;
    // Kept for the block's layout; nobody sets or reads them.
    std::int64_t reserved1 = 0;
    std::int64_t reserved2 = 0;
    std::int64_t layer = 0;
    bool m_bReverseTone = false;
    bool m_bShotModulation = false;        // carried, not used by the engine
    bool mergeIntersectingShapes = false;  // the converter clears it when it takes the block
    double m_dbMaxBeamArea = 0.0;          // square micrometres; carried, not used
    double m_dbMaxBeamSize = 0.0;          // micrometres; carried, not used
    double m_dbTrapezoidBeamSize = 0.0;    // micrometres; carried, not used
    float m_fStepPerNano = 0.0F;           // steps per nanometre; carried, not used
    std::int32_t mainBitMask = 0xFFFFF;    // main-field address mask, 20 bits
    std::int32_t subBitMask = 0xFFFF;      // sub-field address mask, 16 bits
    float m_fRatio = 1.0F;                 // carried, not used
    bool m_bDataCompression = false;       // carried, not used
    std::int16_t m_iMainFieldCountX = 1;
    std::int16_t m_iMainFieldCountY = 1;
    std::int16_t m_iSubFieldCountX = 100;
    std::int16_t m_iSubFieldCountY = 100;
    std::int64_t SmallShapeThreshold = 0;  // exposure minimum size
    // The work area's last picometre along x (y) lies beyond the layout: the
    // range the cutting dialog proposes ends one picometre past the layout's
    // box, and task building marks the fields that end with it. Nothing is
    // written there; reverse tone, which exposes what is not layout, stops
    // at the layout's far edge, and sub fields of 1 pm leave that picometre
    // to the last of them, as wider ones do. Left false, the whole work
    // area is the range's own, its last picometre included, which sub fields
    // of 1 pm hold as one of their own.
    bool emptyLastPmX = false;
    bool emptyLastPmY = false;

    // Whether the circle lies inside the work area, its last position being
    // start + size - 1, and with insideSubField also inside the one cell that
    // holds its centre, touching the cell's edges allowed. The radius is
    // rounded up to whole pm; one that is not finite, not above 0 or not
    // below 2^63 never fits.
    bool containsCircle(std::int64_t centerX, std::int64_t centerY, double radius, bool insideSubField) const;
};
