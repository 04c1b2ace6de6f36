/*
 * Tracks one import as a stage and a percent within it, and converts between that pair and one
 * overall percentage. Most changes go through setStage, which clamps the percent and wipes the
 * failure text and the cancellation note. Texts go to detail, except that a failure's goes to
 * resultText. A cancel request raises the shared flag, which begin clears for the next run; reset
 * leaves it alone.
 */
#include "GDS/ImportProgressState.h"

namespace {

// Not above 0 (NaN included) gives 0; 100 and above give 100.
double clampPercent(double value)
{
    // Written as a negated comparison because NaN fails every ordered comparison; a test for value
    // <= 0.0 would let it through.
    if (!(value > 0.0))
        return 0.0;
    return value >= 100.0 ? 100.0 : value;
}

}  // namespace

// Members are listed by hand to leave out cancelFlag. One added to the struct must be added here
// and in operator=, or copies lose it without an error.
ImportProgressState::ImportProgressState(const ImportProgressState& other)
    : stage(other.stage),
      percent(other.percent),
      detail(other.detail),
      resultText(other.resultText),
      cancelNoted(other.cancelNoted),
      bindings(other.bindings)
{
}

// The target's own cancelFlag stays as it was, so a raised request survives the assignment.
ImportProgressState& ImportProgressState::operator=(const ImportProgressState& other)
{
    if (this != &other) {
        stage = other.stage;
        percent = other.percent;
        detail = other.detail;
        resultText = other.resultText;
        cancelNoted = other.cancelNoted;
        bindings = other.bindings;
    }
    return *this;
}

void ImportProgressState::reset()
{
    stage = ImportStage::Preparing;
    percent = 0.0;
    detail.clear();
    resultText.clear();
    cancelNoted = false;
    bindings.clear();
}

void ImportProgressState::begin(const std::string& text)
{
    reset();
    cancelFlag.clear();
    setStage(ImportStage::ParsingFile, 0.0, text);
}

void ImportProgressState::setStage(int newStage, double newPercent, const std::string& text)
{
    stage = newStage;
    percent = clampPercent(newPercent);
    detail = text;
    resultText.clear();
    cancelNoted = false;
}

void ImportProgressState::markCompleted(const std::string& text) { setStage(ImportStage::Completed, 100.0, text); }

void ImportProgressState::markFailed(const std::string& text)
{
    stage = ImportStage::Failed;
    percent = 100.0;
    detail.clear();
    resultText = text;
    cancelNoted = false;
}

void ImportProgressState::markCancelled(const std::string& text) { setStage(ImportStage::Cancelled, 100.0, text); }

void ImportProgressState::setMessage(const std::string& text)
{
    detail = text;
    cancelNoted = true;
}

void ImportProgressState::requestCancel(const std::string& text)
{
    cancelFlag.raise();
    setMessage(text);
}

ImportProgressState ImportProgressState::snapshot() const { return *this; }

double ImportProgressState::overallPercent() const
{
    const double p = clampPercent(percent);
    switch (stage) {
    case ImportStage::ParsingFile:
        return p * 30.0 / 100.0;
    case ImportStage::PreviewReady:
        return 30.0;
    case ImportStage::WritingDatabase:
        // Writing fills the remaining 70: half done gives 30 + 50 * 70 / 100 = 65.
        return 30.0 + p * 70.0 / 100.0;
    case ImportStage::Completed:
    case ImportStage::Failed:
    case ImportStage::Cancelled:
        return 100.0;
    default:
        return 0.0;
    }
}

void ImportProgressState::updateFromOverall(double overall, const std::string& text)
{
    // Reverses overallPercent: 15 is parsing at 50, and 65 is writing at 50. Exactly 30 is the
    // preview stage.
    if (overall < 30.0)
        setStage(ImportStage::ParsingFile, overall / 30.0 * 100.0, text);
    else if (overall == 30.0)
        setStage(ImportStage::PreviewReady, 100.0, text);
    else
        setStage(ImportStage::WritingDatabase, (overall - 30.0) / 70.0 * 100.0, text);
    // Keeps the cancellation notice up through every update after a request.
    if (cancelFlag.isRaised())
        setMessage(text);
}

std::string ImportProgressState::stageText(int stage)
{
    switch (stage) {
    case ImportStage::Preparing:
        return "准备导入";
    case ImportStage::ParsingFile:
        return "解析文件";
    case ImportStage::PreviewReady:
        return "预览就绪";
    case ImportStage::WritingDatabase:
        return "写入数据库";
    case ImportStage::Completed:
        return "导入完成";
    case ImportStage::Failed:
        return "导入失败";
    case ImportStage::Cancelled:
        return "导入已取消";
    default:
        return "导入中";
    }
}
