#pragma once

// The cutting dialog's inside, for its tests: the block (for grids no OK can
// produce), the far corner its range was drawn around, and the size up to
// which a database is read for the range on the GUI thread.

#include <cstdint>
#include <optional>
#include <utility>

#include "workflow/ConvertParamWin.h"

struct ConvertParamWinTestAccess {
    static CutParameters& block(ConvertParamWin& dialog) { return dialog.block; }
    static std::optional<std::pair<std::int64_t, std::int64_t>> layoutCorner(const ConvertParamWin& dialog) {
        if (!dialog.layoutCornerKnown) return std::nullopt;
        return std::make_pair(dialog.layoutMaxX, dialog.layoutMaxY);
    }
    static std::int64_t& inlineRangeReadLimit() { return ConvertParamWin::inlineRangeReadLimit(); }
};
