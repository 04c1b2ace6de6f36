/*
 * Turns the status of the persistence check into the text the user reads and packs it with the
 * document's top cell name. An empty message is the sign that cutting may start.
 */
#include "workflow/CuttingSourceContext.h"

#include "cutting/CuttingSource.h"

QString cuttingPreflightMessage(int code) {
    switch (code) {
    case 0:
        return {};
    case 1:
        return QStringLiteral("持久化切割要求每个图形都有有效的数据库映射；当前存在缺少映射的图形。");
    case 2:
        return QStringLiteral("持久化切割要求每个图形都已写入数据库；当前存在未持久化的图形。");
    case 3:
        return QStringLiteral("持久化切割要求每个图形都处于已同步状态；当前存在未同步的图形。");
    case 4:
        return QStringLiteral(
            "持久化切割要求 Cell 结构已保存并处于同步浏览状态；当前存在未保存的结构修改或未同步的编辑状态。");
    case 5:
        return QStringLiteral("持久化切割要求每个已同步并已持久化的图形都有且仅有一个有效的 sidecar "
                              "来源；当前存在缺少来源的图形。");
    case 6:
        return QStringLiteral("持久化切割要求每个已同步并已持久化的图形都有且仅有一个有效的 sidecar "
                              "来源；当前存在来源不唯一或来源信息不一致的图形。");
    // Code 7 has no case here and gets the generic refusal below.
    case 8:
        return QStringLiteral("当前存在超出源图格式允许范围的图形剂量。");
    case 9:
        return QStringLiteral("持久化切割要求使用有效的 sidecar 数据；当前 sidecar 数据无效。");
    default:
        return QStringLiteral("持久化切割输入校验失败。");
    }
}

CuttingSourceContext makeCuttingSourceContext(const DisplayDocument& document, bool gdsDoseScale) {
    CuttingSourceContext context;
    context.cellName = document.topCellName();
    // The status goes in as a plain number, so its enumerators must keep the values the cases
    // above use. pageIdentity stays empty here.
    context.message = cuttingPreflightMessage(static_cast<int>(buildLayerCuttingSource(document, gdsDoseScale).status));
    return context;
}
