// The user text of a cut request's outcome, over every branch of the message
// and every stage name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sqlite3.h>

#include <cerrno>

#include "db/CuttingThreadContext.h"
#include "workflow/ConversionResult.h"

namespace {

// Checks the texts a user reads after a cut, in two parts. The first builds results, through
// makeConversionFailure or by setting fields directly, and compares succeeded() and toMessage()
// with literal texts. The second passes an SQLite code, a system errno and a file path to
// cutWriteFailureText, which needs no ConversionResult. The expected texts are complete, so a
// change of wording or punctuation has to be made here too.
const std::string kSuccessText = "切割完成！可右键切割结果数据库导出 EDB。";
const std::string kCancelText = "切割已取消，后台任务已结束。已完成的切割结果保留。";

struct MessageCase {
    const char* name;
    ConversionResult result;
    bool succeeded;
    std::string text;
};

// Works on its own copy of the result and returns that, because makeConversionFailure takes no
// message.
ConversionResult withMessage(ConversionResult result, std::string message) {
    result.message = std::move(message);
    return result;
}

// Leaves errorCode at 0, a state makeConversionFailure cannot produce because it turns code 0 into
// 35.
ConversionResult stageOnly(int stage) {
    ConversionResult result;
    result.failedStage = stage;
    return result;
}

TEST(ConversionResult, FailureCodesAndUserTexts) {
    // The rows fix these rules: success needs both code 0 and stage 0; code 36 gives the cancel
    // text and hides stage, layer and target; layer -1 and an empty target are left out, while
    // layer 0 is shown; a stage outside 1 to 10 is named as unknown.
    const std::vector<MessageCase> cases = {
        {"default", ConversionResult{}, true, kSuccessText},
        {"the example", makeConversionFailure(1, 12, 3, "Cut_chipLLayer3"), false,
         "转换失败：失败环节=核心切割；图层 3；目标表 Cut_chipLLayer3；错误码 12。"},
        {"code 0 becomes 35", makeConversionFailure(1, 0, 2, "t"), false,
         "转换失败：失败环节=核心切割；图层 2；目标表 t；错误码 35。"},
        {"cancel at stage 2", makeConversionFailure(2, 36, 4, "t"), false, kCancelText},
        {"cancel without a stage", [] { ConversionResult r; r.errorCode = 36; return r; }(), false, kCancelText},
        {"stage without a code", stageOnly(2), false, "转换失败：失败环节=后台转换任务；错误码 0。"},
        {"no layer, no target", makeConversionFailure(1, 5, -1, ""), false, "转换失败：失败环节=核心切割；错误码 5。"},
        {"layer 0 is shown", makeConversionFailure(1, 5, 0, ""), false,
         "转换失败：失败环节=核心切割；图层 0；错误码 5。"},
        {"target without a layer", makeConversionFailure(2, 35, -1, "chipL3R0C1"), false,
         "转换失败：失败环节=后台转换任务；目标表 chipL3R0C1；错误码 35。"},
        {"code without a stage", [] { ConversionResult r; r.errorCode = 12; return r; }(), false,
         "转换失败：失败环节=未知环节；错误码 12。"},
        {"stage 11", makeConversionFailure(11, 3, -1, ""), false, "转换失败：失败环节=未知环节；错误码 3。"},
        {"negative stage", makeConversionFailure(-1, 3, -1, ""), false, "转换失败：失败环节=未知环节；错误码 3。"},
        {"message on its own line", withMessage(makeConversionFailure(1, 12, 3, "t"), "detail\nmore"), false,
         "转换失败：失败环节=核心切割；图层 3；目标表 t；错误码 12。\ndetail\nmore"},
        {"message of a success is not shown", withMessage(ConversionResult{}, "detail"), true, kSuccessText},
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result.succeeded(), c.succeeded);
        EXPECT_EQ(c.result.toMessage(), c.text);
    }
}

TEST(ConversionResult, EveryStageName) {
    // The position is the stage number less one: stage 1 reads names[0] and stage 10 reads
    // names[9]. A name put in the middle shifts all later stages.
    const std::vector<std::string> names = {"核心切割",         "后台转换任务",       "输出数据库任务",
                                            "输出数据库建表",   "输出数据库写入图层", "读取切割结果",
                                            "输出数据库写入主场", "输出数据库写入子场", "输出数据库写入图形",
                                            "提交曝光数据"};
    for (int stage = 1; stage <= 10; ++stage) {
        SCOPED_TRACE(stage);
        // Code 7 is neither replaced like 0 nor read as a cancel like 36, and without layer and
        // target only the stage name varies.
        EXPECT_EQ(makeConversionFailure(stage, 7, -1, "").toMessage(),
                  "转换失败：失败环节=" + names[static_cast<std::size_t>(stage - 1)] + "；错误码 7。");
    }
}

TEST(ConversionResult, DefaultAndMadeFields) {
    const ConversionResult none;
    EXPECT_EQ(none.errorCode, 0);
    EXPECT_EQ(none.failedStage, 0);
    EXPECT_EQ(none.layer, -1);
    EXPECT_TRUE(none.targetTable.empty());
    EXPECT_TRUE(none.message.empty());

    // Passing code 0 must still store a failure, here 35, while stage, layer and target are kept
    // as given.
    const ConversionResult made = makeConversionFailure(2, 0, 7, "chipL7R1C0");
    EXPECT_EQ(made.errorCode, 35);
    EXPECT_EQ(made.failedStage, 2);
    EXPECT_EQ(made.layer, 7);
    EXPECT_EQ(made.targetTable, "chipL7R1C0");
    EXPECT_TRUE(made.message.empty());
}

}  // namespace

// The cause of a failed cut-result write, told by what SQLite and the system
// reported; the attempt file's suffix never reaches the user.
TEST(ConversionResult, WriteFailureCauses) {
    // The texts name this path up to ".db", or only its folder "/ws/db" when the directory is to
    // blame.
    const std::string attempt = "/ws/db/chip_Cut_L1.db.p6-attempt-123-4";
    struct Case {
        int sqliteCode;
        // 0 means the system gave no reason, and the text then has no parenthesis.
        int systemErrno;
        std::string text;
    };
    // The errno refines the SQLite code: SQLITE_IOERR_WRITE with ENOSPC reads as a full disk, and
    // SQLITE_CANTOPEN blames the directory for EACCES and EROFS but the file for EISDIR. Codes
    // that tell no such cause, as in the last two rows, give an empty text.
    const Case cases[] = {
        {SQLITE_FULL, 0, "磁盘已满，无法写入切割结果数据库：/ws/db/chip_Cut_L1.db。请释放磁盘空间后重试。"},
        {SQLITE_IOERR_WRITE, ENOSPC, "磁盘已满，无法写入切割结果数据库：/ws/db/chip_Cut_L1.db。请释放磁盘空间后重试。"},
        {SQLITE_CANTOPEN, EACCES, "切割结果数据库所在目录不可写：/ws/db（Permission denied）。"},
        {SQLITE_CANTOPEN, EROFS, "切割结果数据库所在目录不可写：/ws/db（Read-only file system）。"},
        {SQLITE_READONLY_DIRECTORY, 0, "切割结果数据库所在目录不可写：/ws/db。"},
        {SQLITE_CANTOPEN, EISDIR, "无法创建切割结果数据库：/ws/db/chip_Cut_L1.db（Is a directory）。"},
        {SQLITE_BUSY, 0, "切割结果数据库被其他进程锁定：/ws/db/chip_Cut_L1.db。"},
        {SQLITE_IOERR_FSYNC, EIO, "写入切割结果数据库时发生读写错误：/ws/db/chip_Cut_L1.db（Input/output error）。"},
        {SQLITE_OK, 0, ""},
        {SQLITE_CONSTRAINT, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cutWriteFailureText(CutWriteFailure{c.sqliteCode, c.systemErrno, attempt}), c.text) << c.sqliteCode;
    }
}
