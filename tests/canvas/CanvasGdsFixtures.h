#pragma once

// GDS files for the canvas tests as the view and the import see them: the
// layout the view's reader makes of a file, and the import's preview document
// of it with its identity index, with or without geometry (a prepared-native
// preview has none yet).

#include <QByteArray>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "display_model/DisplayDocument.h"
#include "platform/klayout/Layout.h"
#include "sidecar/KLayoutSourceIdentityIndex.h"

namespace canvastest {

struct NativeGds {
    std::filesystem::path path;
    QByteArray hash;
    std::unique_ptr<db::Layout> layout;
    const db::Cell* top = nullptr;
    DisplayDocument document;
    std::shared_ptr<const KLayoutSourceIdentityIndex> index;
};

// The document's cells, instances and shapes without a single geometry.
DisplayDocument withoutGeometry(const DisplayDocument& document);

// Reads the file both ways; the document is the preview of topCell.
NativeGds readNativeGds(const std::filesystem::path& path, const std::string& topCell, bool keepGeometry = false);

// Offset and length of every whole record of a stream, up to the first
// record that does not fit.
std::vector<std::pair<std::size_t, std::size_t>> gdsRecordSpans(const std::string& bytes);

std::string readFileBytes(const std::filesystem::path& path);

}  // namespace canvastest
