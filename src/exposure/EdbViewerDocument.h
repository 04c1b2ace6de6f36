#pragma once

// An exported exposure database opened read-only for inspection. The load
// proves the file is a complete EDB of this system and turns every graphic
// into its primitive (for the EDB panels) and one displayed shape; the
// prepared display is built one level up, where the canvas is available.

#include <sqlite3.h>

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "display_model/DisplayDocument.h"
#include "exposure/EdbPrimitiveContour.h"

struct KLayoutPreparedDisplay;

using EdbBox4 = std::array<std::int64_t, 4>;  // x0, y0, x1, y1

struct EdbViewerDocument {
    std::string path;  // canonical
    std::string layerName;
    std::int32_t layerId = 0;
    EdbBox4 mainFieldBox{};             // display coordinates
    std::vector<EdbBox4> subfieldBoxes;  // display coordinates, sub-field table order
    std::unordered_map<std::int64_t, EdbPrimitive> primitives;
    std::int64_t displayCentreX = 0;
    std::int64_t displayCentreY = 0;
    std::int64_t displayGrid = 1;
};

struct EdbViewerLoadResult {
    QString error;  // empty on success and after a cancellation
    std::shared_ptr<const EdbViewerDocument> document;
    DisplayDocument displayDocument;
    std::shared_ptr<KLayoutPreparedDisplay> preparedDisplay;
};

struct EdbViewerLoadState {
    QString error;
    std::shared_ptr<EdbViewerDocument> document;
    DisplayDocument displayDocument;
    std::shared_ptr<KLayoutPreparedDisplay> preparedDisplay;
    // Set once the load stopped on a cancellation, so a check that answers
    // false afterwards cannot get a half-read file taken for the whole one.
    bool stopped = false;
};

using EdbCancelCheck = std::function<bool()>;

// The failure message of a read that cannot be trusted.
inline constexpr const char* kEdbReadFailedMessage = "读取 EDB 失败，文件可能损坏或被占用。";
inline constexpr const char* kEdbMissingSchemaMessage = "EDB 缺少所需的表或字段，或数据库无法读取。";

// Fills state.document (already created), state.displayDocument or throws
// std::runtime_error; returns early with state.stopped set when cancelCheck
// answers true.
void loadEdbViewerDocument(sqlite3* connection, EdbViewerLoadState& state, const EdbCancelCheck& cancelCheck);

// Checks the path, opens the file read-only with cancellation, runs the load
// in one read snapshot and closes it again. Throws std::runtime_error with
// the user's message; returns with state.stopped set on a cancellation.
void readEdbViewerFile(const QString& path, EdbViewerLoadState& state, const EdbCancelCheck& cancelCheck);
