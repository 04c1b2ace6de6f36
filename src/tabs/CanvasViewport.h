#pragma once

// The world window of the legacy painted canvas: which picometre rectangle
// the widget shows. Device y grows downwards, world y upwards.
//
// Every double that becomes an integer here saturates at the integer type's
// limits (NaN gives 0), so extreme zooms, pans and widgets of size 0 never
// convert an out-of-range double. A zoom whose scale factor is not positive
// changes nothing.

#include <cstdint>

// A world rectangle in pm: {minX, minY, maxX, maxY}.
struct CanvasWorldRect {
    std::int64_t minX = 0;
    std::int64_t minY = 0;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;

    friend bool operator==(const CanvasWorldRect&, const CanvasWorldRect&) = default;
};

// x <= 1 -> 1; x >= 2^64 -> the largest uint64; otherwise ceil(x). NaN gives 1.
std::uint64_t ceilToUnsigned(double x);

// Truncation toward zero with saturation; NaN gives 0.
std::int64_t saturatingTruncToInt64(double value);
std::uint64_t saturatingTruncToUint64(double value);

struct CanvasViewport {
    static constexpr std::uint64_t kMinSizePm = 1000;
    static constexpr double kMaxZoomOutHeightPm = 1e14;

    CanvasViewport() = default;
    CanvasViewport(std::uint64_t width, std::uint64_t height, std::int64_t originX, std::int64_t originY);

    static double normalizedX(double x, double w);
    static double normalizedY(double y, double h);
    static double normalizedLength(double d, double size);

    std::int64_t deviceToWorldX(double n) const;
    std::int64_t deviceToWorldY(double n) const;
    std::int64_t lengthToWorldX(double n) const;
    std::int64_t lengthToWorldY(double n) const;

    void panX(std::int64_t d);
    void panY(std::int64_t d);

    // Wheel up: the world point (px, py) stays under the cursor; both sizes
    // keep at least kMinSizePm. False (nothing changed) for a scale <= 0.
    bool zoomAt(double steps, std::int64_t px, std::int64_t py);
    // Wheel down: refused when the new height would pass 1e14 pm or the
    // scale is not positive.
    bool zoomOutAt(double steps, std::int64_t px, std::int64_t py);
    CanvasWorldRect rectFromDevicePoints(int x1, int y1, int x2, int y2, double w, double h) const;
    // Height from the width and the widget's aspect, keeping the vertical centre.
    void fitAspect(double w, double h);

    double zoomStep = 0.1;
    std::uint64_t widthPm = 100000000;
    std::uint64_t heightPm = 100000000;
    std::int64_t originXPm = 0;
    std::int64_t originYPm = 0;
    std::int64_t zoomInLimitNm = 4;
    std::int64_t secondSetting = 5;  // kept with the viewport; nothing here reads it

private:
    void moveOriginsToward(double s, std::int64_t px, std::int64_t py);
};
