#pragma once

// The process-wide entry a tab's "与原图对比" uses to open the comparison of a
// cut result with its source. The comparison dialog lives in a library above
// the tabs, so the main window installs it at start; until then the action
// only logs a warning. GUI thread only.

#include <functional>

#include "workspace/DBIndexEntry.h"

class QWidget;

using CutResultComparisonOpener = std::function<void(const DBIndexEntry& descriptor, QWidget* parent)>;

// An empty function uninstalls the opener.
void setCutResultComparisonOpener(CutResultComparisonOpener opener);
const CutResultComparisonOpener& cutResultComparisonOpener();
