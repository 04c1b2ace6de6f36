/*
 * Turns an SQLite result code from the workspace index into the text shown to the user:
 * indexRefusal picks the cause by the primary code, and for damage it adds the same text that
 * indexDamageText gives on its own.
 */
#include "workspace/IndexRefusal.h"

#include <sqlite3.h>

#include <filesystem>

#include "utils/WriteFailureCause.h"
#include "workspace/DBIndexStore.h"

const char* const kIndexDamageAdvice =
    "工作区索引已损坏，请退出程序，移走 DBIndex.db 后重新启动，索引将按 db 文件夹重建";
const char* const kIndexRebuildNote =
    "重建后各数据库的图层、来源、剂量编辑和切割结果照旧可用，无需重新入库（重新入库会用源文件覆盖数据库，其中保存的剂量编辑随之丢失）；"
    "只存于索引的图层集改名、图层颜色和主场设置将恢复为默认";

std::string indexDamageText() {
    return std::string(kIndexDamageAdvice) + "（" + DBIndexStore::indexPath() + "）。" + kIndexRebuildNote + "。";
}

bool isIndexDamageCode(int code) {
    // The low byte of an extended code is its primary code: 267 (SQLITE_CORRUPT_VTAB) & 0xff gives
    // 11, SQLITE_CORRUPT.
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::string indexRefusal(const std::string& what, int code, const std::string& sqliteText) {
    const std::string text = what + sqliteText;
    const std::string index = DBIndexStore::indexPath();
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return text + "：工作区索引正被其他程序占用（" + index + "），请关闭占用它的程序后重试";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return text + "：" + indexDamageText();
    default: return withWriteFailureCause(text, std::filesystem::path(index).parent_path().string());
    }
}
