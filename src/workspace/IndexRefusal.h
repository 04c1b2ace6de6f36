#pragma once

// What the user is told when the workspace index itself refuses an
// operation: SQLite's words and the cause beside them. Damage is told in one
// text whichever operation meets it (start, import, cut, the database list):
// it names DBIndex.db, says what to do and what the rebuild cannot bring
// back, and never blames a layout database.

#include <string>

// "工作区索引已损坏，请退出程序，移走 DBIndex.db 后重新启动，索引将按 db 文件夹重建"
extern const char* const kIndexDamageAdvice;
// What the rebuild from the databases' own catalogs keeps and what it cannot
// bring back: only settings the index alone holds are lost.
extern const char* const kIndexRebuildNote;

// SQLITE_CORRUPT or SQLITE_NOTADB, primary or extended.
bool isIndexDamageCode(int code);

// The advice, the index file in brackets and the rebuild note: what every
// operation that meets a damaged index tells the user.
std::string indexDamageText();

// what + sqliteText + "：" + the cause: another program's lock; damage
// (indexDamageText); a folder that takes no writes (its write-failure
// cause); nothing more for other codes.
std::string indexRefusal(const std::string& what, int code, const std::string& sqliteText);
