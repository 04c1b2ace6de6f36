#pragma once

// Where one file import stands: a stage, a percent within it, a detail and a
// failure text, the row bindings a publication produced and a cancel flag.
// The record has no lock: each instance is used by one thread at a time, and
// only the cancel flag is shared with the workers.

#include <string>
#include <vector>

#include "GDS/CancelFlag.h"
#include "GDS/IngestDisplayRowBinding.h"

// Stages 4 to 6 are final. Scoped by a namespace, not an enum class: the
// stage is stored and compared as a plain int.
namespace ImportStage {
enum Value : int {
    Preparing = 0,
    ParsingFile = 1,
    PreviewReady = 2,
    WritingDatabase = 3,
    Completed = 4,
    Failed = 5,
    Cancelled = 6
};
}  // namespace ImportStage

struct ImportProgressState {
    int stage = ImportStage::Preparing;
    double percent = 0.0;  // within 0..100
    std::string detail;
    std::string resultText;  // empty unless failed
    bool cancelNoted = false;  // the detail is the cancellation notice
    std::vector<IngestDisplayRowBinding> bindings;
    CancelFlag cancelFlag;

    ImportProgressState() = default;
    // A copy never carries the cancel flag: it belongs to the running import.
    ImportProgressState(const ImportProgressState& other);
    ImportProgressState& operator=(const ImportProgressState& other);

    void reset();
    void begin(const std::string& text);
    void setStage(int newStage, double newPercent, const std::string& text);
    void markCompleted(const std::string& text);
    void markFailed(const std::string& text);
    void markCancelled(const std::string& text);
    void setMessage(const std::string& text);
    void requestCancel(const std::string& text);
    ImportProgressState snapshot() const;
    double overallPercent() const;
    void updateFromOverall(double overall, const std::string& text);

    // The import strip's label of a stage (UTF-8); "导入中" for a value that
    // names no stage.
    static std::string stageText(int stage);
};
