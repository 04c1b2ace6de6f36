#pragma once

// The preview image of one sub field: E × E RGB32 pixels, white, graphics
// solid black with antialiasing. The longer side of the sub field spans E - 2
// pixels with a one-pixel margin, the shorter side is centred, y points up in
// the sub field and down in the image. Only one image exists at a time
// (E × E × 4 bytes, 64 MiB at E = 4096).

#include <QImage>
#include <QPainter>
#include <QPointF>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "exposure/ExposurePrimitive.h"

struct sqlite3;

struct SubfieldPreviewMapping {
    SubfieldPreviewMapping(std::int64_t sizeX, std::int64_t sizeY, int edge);
    QPointF map(std::int64_t x, std::int64_t y) const { return {double(x) * scale + offsetX, baseY - double(y) * scale}; }

    double scale = 0.0;
    double offsetX = 0.0;
    double baseY = 0.0;
};

void paintExposurePrimitive(QPainter& painter, const ExposurePrimitive& primitive, std::int64_t sizeX,
                            std::int64_t sizeY, int edge);

// The sub field being written and its image; open between start and flush.
class SubfieldPreview {
public:
    SubfieldPreview() = default;
    ~SubfieldPreview();
    SubfieldPreview(const SubfieldPreview&) = delete;
    SubfieldPreview& operator=(const SubfieldPreview&) = delete;

    // Replaces the image by a fresh white one and begins painting on it.
    void start(std::int64_t subfieldId, std::int64_t sizeX, std::int64_t sizeY, int edge, std::string previewFile);
    void paint(const ExposurePrimitive& primitive);
    // Finishes the open sub field, if any: painting ends, cancellationTest
    // runs (it throws to cancel, and the image is then not saved), the PNG is
    // written to folder + "/" + previewFile and graphicNum is stored through
    // edb. Nothing happens when no sub field is open.
    void flush(const std::string& folder, sqlite3* edb, const std::function<void()>& cancellationTest);

    bool isOpen() const { return open_; }
    std::int64_t graphicCount() const { return graphicCount_; }
    const QImage* image() const { return image_.get(); }

private:
    std::unique_ptr<QImage> image_;
    std::unique_ptr<QPainter> painter_;
    bool open_ = false;
    std::int64_t id_ = 0;
    std::int64_t sizeX_ = 0;
    std::int64_t sizeY_ = 0;
    int edge_ = 0;
    std::int64_t graphicCount_ = 0;
    std::string previewFile_;
};
