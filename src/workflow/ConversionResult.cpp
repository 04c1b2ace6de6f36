#include "workflow/ConversionResult.h"

#include <utility>

namespace {

constexpr int kGenericFailure = 35;
constexpr int kCancelled = 36;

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
