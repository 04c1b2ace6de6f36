#pragma once

// Opens an exported exposure database for a layout tab: the read-only load and
// the prepared display, on a worker thread. Never throws; on failure or
// cancellation the result carries only the message (empty when cancelled).

#include <QString>

#include "exposure/EdbViewerDocument.h"

EdbViewerLoadResult openEdbViewerDocument(const QString& path, const EdbCancelCheck& cancelCheck);
