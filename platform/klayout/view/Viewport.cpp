/*
 * Keeps a centre, a scale and a remembered target box, from which the visible box and the device
 * transform are computed on demand. Fitting, zooming and panning all change the view through one
 * clamping setter. Zoom and pan then store the visible box as the target, which the next resize
 * fits again.
 */
#include "platform/klayout/view/Viewport.h"

#include <algorithm>
#include <cmath>

namespace lay {

void Viewport::set(double cx, double cy, double unitsPerPixel) {
    upp_ = std::clamp(unitsPerPixel, kMinUnitsPerPixel, kMaxUnitsPerPixel);
    cx_ = std::clamp(cx, -kMaxCoordinate, kMaxCoordinate);
    cy_ = std::clamp(cy, -kMaxCoordinate, kMaxCoordinate);
}

void Viewport::set_size(int width, int height) {
    width_ = width;
    height_ = height;
    if (!target_.empty() && has_size()) {
        const db::DBox target = target_;
        set_box(target);
    }
}

void Viewport::set_box(const db::DBox& box) {
    target_ = box;
    const double w = std::max(width_, 1), h = std::max(height_, 1);
    // The larger ratio wins: a 200 × 100 box on 100 × 100 pixels gives 2 per pixel.
    const double upp = std::max(box.width() / w, box.height() / h);
    set((box.left() + box.right()) / 2.0, (box.bottom() + box.top()) / 2.0, upp);
}

void Viewport::zoom_at(double deviceX, double deviceY, double factor) {
    // The negated test also rejects NaN.
    if (!(factor > 0)) return;
    const double ox = (width_ - 1) / 2.0, oy = (height_ - 1) / 2.0;
    const double px = cx_ + (deviceX - ox) * upp_, py = cy_ + (deviceY - oy) * upp_;
    // Clamped before the centre is derived from it, so the point stays put even at a scale limit.
    const double upp = std::clamp(upp_ / factor, kMinUnitsPerPixel, kMaxUnitsPerPixel);
    set(px - (deviceX - ox) * upp, py - (deviceY - oy) * upp, upp);
    target_ = box();
}

void Viewport::pan(double dx, double dy) {
    set(cx_ - dx * upp_, cy_ - dy * upp_, upp_);
    target_ = box();
}

db::DBox Viewport::box() const {
    const double hw = std::max(width_, 1) * upp_ / 2.0, hh = std::max(height_, 1) * upp_ / 2.0;
    return db::DBox(cx_ - hw, cy_ - hh, cx_ + hw, cy_ + hh);
}

db::DCplxTrans Viewport::trans() const {
    const double s = 1.0 / upp_;
    // Width 5 puts the centre on pixel 2, width 4 at 1.5.
    const double ox = (width_ - 1) / 2.0, oy = (height_ - 1) / 2.0;
    return db::DCplxTrans(s, 0.0, false, db::DVector(ox - cx_ * s, oy - cy_ * s));
}

}  // namespace lay
