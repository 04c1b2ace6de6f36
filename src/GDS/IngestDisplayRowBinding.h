#pragma once

// Which database row a displayed preview shape was written to by an import:
// the preview tab rebinds its shapes to their rows once the import is
// published.

#include <QMetaType>

#include <cstdint>
#include <vector>

struct IngestDisplayRowBinding {
    std::uint64_t displayId = 0;
    std::int64_t dbRowId = 0;
};

// The list a finished import hands to the GUI thread in a queued signal.
Q_DECLARE_METATYPE(std::vector<IngestDisplayRowBinding>)
