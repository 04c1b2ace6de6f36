/*
 * Turns the outcome of a cut into the text the user reads. toMessage() words the whole result from
 * its code, stage, layer and table, while the three free functions word one particular cause each:
 * a failed write, a fragment too small to expose, or a source file already held. Those three
 * return an empty text when they have nothing to tell. The functions keep no state.
 */
#include "workflow/ConversionResult.h"

#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "Converter/TarveloConverter.h"
#include "db/CuttingThreadContext.h"
#include "display/ShapeProperties.h"

namespace {

constexpr int kGenericFailure = 35;
constexpr int kCancelled = 36;

// A failure may carry stage 0, since a nonzero code alone is enough to fail; it then reads as the
// unknown step, like a number above 10.
const char* stageName(int stage) {
    switch (stage) {
        case 1: return "核心切割";
        case 2: return "后台转换任务";
        case 3: return "输出数据库任务";
        case 4: return "输出数据库建表";
        case 5: return "输出数据库写入图层";
        case 6: return "读取切割结果";
        case 7: return "输出数据库写入主场";
        case 8: return "输出数据库写入子场";
        case 9: return "输出数据库写入图形";
        case 10: return "提交曝光数据";
        default: return "未知环节";
    }
}

}  // namespace

std::string ConversionResult::toMessage() const {
    // A cancel is not the user's fault and never names a stage, whatever
    // machinery noticed it.
    if (errorCode == kCancelled) return "切割已取消，后台任务已结束。已完成的切割结果保留。";
    if (succeeded()) return "切割完成！可右键切割结果数据库导出 EDB。";
    // Parts that are not known are left out. Stage 3, layer 2, no table and code 35 give
    // "转换失败：失败环节=输出数据库任务；图层 2；错误码 35。".
    std::string text = std::string("转换失败：失败环节=") + stageName(failedStage);
    if (layer >= 0) text += "；图层 " + std::to_string(layer);
    if (!targetTable.empty()) text += "；目标表 " + targetTable;
    text += "；错误码 " + std::to_string(errorCode) + "。";
    if (!message.empty()) text += "\n" + message;
    return text;
}

ConversionResult makeConversionFailure(int failedStage, int errorCode, std::int64_t layer, std::string targetTable) {
    ConversionResult result;
    result.errorCode = errorCode == 0 ? kGenericFailure : errorCode;
    result.failedStage = failedStage;
    result.layer = layer;
    result.targetTable = std::move(targetTable);
    return result;
}

std::string cutWriteFailureText(const CutWriteFailure& failure) {
    // An extended SQLite code keeps its primary code in the low byte: 778 (SQLITE_IOERR_WRITE)
    // gives 10, SQLITE_IOERR.
    const int primary = failure.sqliteCode & 0xff;
    if (primary == SQLITE_OK) return {};
    // The writer works on an attempt file beside the result; the user knows
    // the result's name.
    std::string file = failure.path;
    // "cut.db.p6-attempt-3" becomes "cut.db"; a path without the marker stays whole.
    const std::size_t attempt = file.rfind(".p6-attempt-");
    if (attempt != std::string::npos) file.resize(attempt);
    const std::string folder = std::filesystem::path(file).parent_path().string();
    const int error = failure.systemErrno;
    const std::string system = error != 0 ? "（" + std::generic_category().message(error) + "）" : std::string();
    // The order of the tests matters: the system's error is more exact than SQLite's code, so
    // SQLITE_CANTOPEN with ENOSPC reads as a full disk, and with EACCES as a folder that is not
    // writable.
    if (primary == SQLITE_FULL || error == ENOSPC || error == EDQUOT) {
        return "磁盘已满，无法写入切割结果数据库：" + file + "。请释放磁盘空间后重试。";
    }
    if (primary == SQLITE_READONLY || primary == SQLITE_PERM || error == EACCES || error == EPERM || error == EROFS) {
        return "切割结果数据库所在目录不可写：" + folder + system + "。";
    }
    if (primary == SQLITE_CANTOPEN) return "无法创建切割结果数据库：" + file + system + "。";
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return "切割结果数据库被其他进程锁定：" + file + "。";
    if (primary == SQLITE_IOERR) return "写入切割结果数据库时发生读写错误：" + file + system + "。";
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return "切割结果数据库已损坏：" + file + "。";
    return {};
}

namespace {

// pm as micrometres with all six decimals ("-1.999999"), as the property
// panel shows coordinates.
std::string micrometres(std::int64_t pm) { return formatPmAsMicrons(pm).toStdString(); }

// A positive length in pm as nanometres with three decimals ("10.000"), as
// the cutting dialog shows the exposure minimum.
std::string nanometres(std::int64_t pm) {
    // The remainder loses its leading zeros as a number, so they are put back: 10005 pm leaves
    // "5", padded to "005", and gives "10.005".
    std::string fraction = std::to_string(pm % 1000);
    fraction.insert(0, 3 - fraction.size(), '0');
    return std::to_string(pm / 1000) + "." + fraction;
}

}  // namespace

std::string smallShapeFailureText(const CutSmallShapeFailure& failure) {
    if (!failure.failed) return {};
    const std::string subField =
        "子场（列 " + std::to_string(failure.xNum) + "，行 " + std::to_string(failure.yNum) + "）";
    // Reverse tone is tested first, so a source ID is not named there even when one is set. A
    // negative ID means that only the sub field can be named.
    std::string text = failure.reverseTone ? "黑白翻转后" + subField + "的曝光区域中有一碎片"
                       : failure.orgID >= 0 ? "源图形 ID " + std::to_string(failure.orgID) + " 在" + subField +
                                                  "内切出的碎片"
                                            : subField + "内的一个切割碎片";
    // Corners are given in µm but width and height in whole pm, so that a sliver's size is not
    // lost in rounding.
    if (failure.boxKnown) {
        text += "（X " + micrometres(failure.minX) + "–" + micrometres(failure.maxX) + " µm，Y " +
                micrometres(failure.minY) + "–" + micrometres(failure.maxY) + " µm，" +
                std::to_string(failure.maxX - failure.minX) + " × " + std::to_string(failure.maxY - failure.minY) +
                " pm）";
    }
    return text + "细于曝光最小尺寸 " + nanometres(failure.thresholdPm) +
           " nm，按细小图形规则应转为中心线，但无法转换：" + failure.reason +
           "。可调小曝光最小尺寸，或移动切割范围、改变子场尺寸使其不切出此碎片，再重新切割。";
}

std::string sourceHolderText(SourceHolder holder, const std::string& file, std::int64_t layer) {
    // A negative layer has no number to show, so the text says "this layer" instead.
    const std::string which = layer >= 0 ? "图层 " + std::to_string(layer) + " 的" : std::string("此图层的");
    switch (holder) {
        case SourceHolder::CutOfThisLayer:
            return which + "切割已在进行中：" + file + "。请等待该切割结束后重试。";
        case SourceHolder::CutOfAnotherLayer:
            return "同一数据库的另一图层正在切割：" + file + "。请等待该切割结束后重试。";
        case SourceHolder::AnotherWriter:
            return "源数据库正被其他程序或任务写入：" + file + "。请等待其结束后重试。";
        case SourceHolder::None: break;
    }
    return {};
}
