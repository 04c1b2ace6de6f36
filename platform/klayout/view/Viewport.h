#pragma once

// The mapping of micrometres onto the pixels of the canvas.
//
// Device coordinates have y up and integer values at pixel centres: pixel
// column x, row r (from the top) is device point (x, height - 1 - r). The
// mapping is a pure scale and shift with square pixels: a box asked for is
// centred and shown whole (the visible box contains it). The scale stays
// within 1e-7 to 1e7 micrometres per pixel and the centre within ±1e12 µm.

#include "platform/klayout/Box.h"
#include "platform/klayout/Trans.h"

namespace lay {

class Viewport {
public:
    static constexpr double kMinUnitsPerPixel = 1e-7;
    static constexpr double kMaxUnitsPerPixel = 1e7;
    static constexpr double kMaxCoordinate = 1e12;

    Viewport() = default;

    int width() const { return width_; }
    int height() const { return height_; }
    bool has_size() const { return width_ > 0 && height_ > 0; }

    // Fits the box asked for last again, so that a resize keeps all of it in
    // view (a zoom or a pan since makes the box then shown the one asked for);
    // without one, keeps centre and scale.
    void set_size(int width, int height);
    // Centres the box and fits it (finite, non-empty; the caller checks).
    void set_box(const db::DBox& box);
    // Centre and micrometres per pixel, clamped.
    void set(double cx, double cy, double unitsPerPixel);
    // Scales by factor (> 1 zooms in) keeping the world point under the
    // device point where it is.
    void zoom_at(double deviceX, double deviceY, double factor);
    // Moves the picture by the given device pixels (y up).
    void pan(double dx, double dy);

    double centre_x() const { return cx_; }
    double centre_y() const { return cy_; }
    double units_per_pixel() const { return upp_; }

    // The micrometre box the canvas shows (pixel edges included).
    db::DBox box() const;
    // Micrometres to device coordinates.
    db::DCplxTrans trans() const;

private:
    int width_ = 0;
    int height_ = 0;
    double cx_ = 0.0;
    double cy_ = 0.0;
    double upp_ = 0.01;
    db::DBox target_;  // empty until a box is asked for
};

}  // namespace lay
