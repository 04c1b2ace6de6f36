#pragma once

// Whether a tab's display source can be opened at all, checked before a tab
// opens or reopens it and before the database manager opens a row.

#include <QString>

// A null string when kind and path name a readable source; otherwise the
// message to show. "edb" is matched exactly and its path taken as given; the
// other kinds ("db", "cut_result", "gds") trimmed and ignoring case, with a
// path that must not be blank.
QString checkDisplaySourceAvailable(const QString& kind, const QString& path);

// An existing regular file this process can read.
bool isReadableFile(const QString& path);
