/*
 * Compares the text cuttingPreflightMessage gives for each listed code with a fixed table,
 * decoding the expected bytes as UTF-8.
 */
#include <gtest/gtest.h>

#include "workflow/CuttingSourceContext.h"

TEST(CuttingPreflightMessage, EveryCodeOfTheTable) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {0, ""},
        {1, "持久化切割要求每个图形都有有效的数据库映射；当前存在缺少映射的图形。"},
        {2, "持久化切割要求每个图形都已写入数据库；当前存在未持久化的图形。"},
        {3, "持久化切割要求每个图形都处于已同步状态；当前存在未同步的图形。"},
        {4, "持久化切割要求 Cell 结构已保存并处于同步浏览状态；当前存在未保存的结构修改或未同步的编辑状态。"},
        {5, "持久化切割要求每个已同步并已持久化的图形都有且仅有一个有效的 sidecar 来源；当前存在缺少来源的图形。"},
        {6, "持久化切割要求每个已同步并已持久化的图形都有且仅有一个有效的 sidecar "
            "来源；当前存在来源不唯一或来源信息不一致的图形。"},
        {7, "持久化切割输入校验失败。"},
        {8, "当前存在超出源图格式允许范围的图形剂量。"},
        {9, "持久化切割要求使用有效的 sidecar 数据；当前 sidecar 数据无效。"},
        {42, "持久化切割输入校验失败。"},
        {-1, "持久化切割输入校验失败。"},
    };
    // Codes 42 and -1 expect the same text as 7: unlisted values get the general failure, and only
    // 0 gives an empty message.
    for (const auto& c : cases) {
        EXPECT_EQ(cuttingPreflightMessage(c.code), QString::fromUtf8(c.text)) << "code " << c.code;
    }
}
