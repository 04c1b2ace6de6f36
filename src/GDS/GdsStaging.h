#pragma once

// Where a GDS import stages its databases before publication, and what the
// staging hands back. Every database is written into the task folder
// <db>/.gds-staging/<task id> under a neutral name ("target-<i>.db"), never
// at its final name, so nothing in the workspace changes until the
// publication moves it into place.

#include <filesystem>
#include <string>
#include <vector>

#include "GDS/GdsStagedOutput.h"
#include "GDS/ImportProgressState.h"
#include "GDS/IngestDisplayRowBinding.h"

struct GdsStagingResult {
    // Stage 3 while running and on success, 5 failed (result text), 6
    // cancelled (detail); its own binding list stays empty.
    ImportProgressState status;
    std::vector<GdsStagedOutput> outputs;  // one per publish group; empty unless staged
    std::vector<IngestDisplayRowBinding> bindings;  // the reader's bindings on success only
};

// The "db" folder of the data root (created when missing), lexically normal.
std::filesystem::path workspaceDbDirectory();
// workspaceDbDirectory() / ".gds-staging".
std::filesystem::path gdsStagingRoot();
// gdsStagingRoot() / taskId, lexically normal.
std::filesystem::path gdsStagingTaskDirectory(const std::string& taskId);

// 1 to 96 bytes of ASCII letters, digits, "-" and "_", and neither "." nor
// "..": a task id that names exactly one folder below the staging root.
bool isValidStagingTaskId(const std::string& taskId);
