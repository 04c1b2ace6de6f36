/*
 * Turns a source kind and path into a null string or that kind's message, testing the file's
 * presence, type and read permission but not its contents.
 */
#include "display/DisplaySourceAvailability.h"

#include <QFileInfo>

bool isReadableFile(const QString& path) {
    if (path.isEmpty()) return false;
    const QFileInfo info(path);
    return info.exists() && info.isFile() && info.isReadable();
}

QString checkDisplaySourceAvailable(const QString& kind, const QString& path) {
    if (kind == QStringLiteral("edb")) {
        return isReadableFile(path) ? QString() : QStringLiteral("EDB 文件不存在或无法读取。");
    }
    const QString trimmedKind = kind.trimmed();
    // Trimming serves the blank test only; the file is looked up under the path as given.
    const bool usable = !path.trimmed().isEmpty() && isReadableFile(path);
    if (trimmedKind.compare(QStringLiteral("cut_result"), Qt::CaseInsensitive) == 0) {
        return usable ? QString() : QStringLiteral("切割结果数据库不存在或无法读取。请重新执行切割。");
    }
    if (trimmedKind.compare(QStringLiteral("db"), Qt::CaseInsensitive) == 0) {
        return usable ? QString() : QStringLiteral("标准图形数据库不存在或无法读取。");
    }
    if (trimmedKind.compare(QStringLiteral("gds"), Qt::CaseInsensitive) == 0) {
        return usable ? QString() : QStringLiteral("GDS 源文件不存在或无法读取，暂不支持打开。请重新导入原始 GDS 文件。");
    }
    // Reached by any unmatched kind, even with a readable file: " EDB" fails the exact test above
    // and ends here.
    return QStringLiteral("当前图形没有可用的持久显示数据源，暂不支持打开。");
}
