#pragma once

// Why writing below a folder fails, in the words the user is told, for
// refusals whose own text names only the step that failed.

#include <string>

// "磁盘已满", "所在磁盘为只读" or "没有写入权限": from errnoValue when it is one
// of those causes, else from the folder as it is now (its nearest existing
// ancestor when it does not exist yet): not writable, or less than 1 MiB
// left. Empty when neither shows a cause.
std::string writeFailureCause(const std::string& folder, int errnoValue = 0);

// text + "：" + cause + "（" + folder + "）", or text alone without a cause.
std::string withWriteFailureCause(const std::string& text, const std::string& folder, int errnoValue = 0);
