/*
 * Works out the sizes and frames for capture and for placing a window, keeping no state, so each
 * result depends on the arguments alone. Sizes are scaled by a single factor for both axes, which
 * is what keeps the aspect. Placement builds on clamping: one function turns a frame into
 * fractions of the free room, another turns such fractions back into a frame, possibly in
 * different bounds.
 */
#include "capture/ContentGeometry.h"

#include <algorithm>
#include <cmath>

namespace panecast::ContentGeometry {

namespace {

// Rounds up, ignoring the last bits of noise a division leaves (480 ÷ 300 × 300 must stay 480,
// not become 481).
double roundUp(double v) { return std::ceil(v - std::max(1.0, std::fabs(v)) * 1e-12); }

}  // namespace

Size scaledPixelSize(Size pointSize, double scale, Size minimumSize) {
    // Written as !(x > 0) so that NaN is caught here along with zero and negatives, ahead of the
    // divisions below.
    if (!(pointSize.width > 0) || !(pointSize.height > 0) || !(scale > 0)) return minimumSize;
    double width = pointSize.width * scale;
    double height = pointSize.height * scale;
    // The side that falls shortest sets the factor: 100 x 50 at scale 2 with a minimum of 300 x
    // 300 gives max(1, 1.5, 3) = 3, so 600 x 300.
    double factor = std::max({1.0, minimumSize.width / width, minimumSize.height / height});
    return Size{roundUp(width * factor), roundUp(height * factor)};
}

Size boundedPixelSize(Size pixelSize) {
    const double w = pixelSize.width, h = pixelSize.height;
    if (!(w > 0) || !(h > 0)) return pixelSize;
    // Both sides take the factor, so the pixel count changes by its square; hence the root.
    double factor = std::min({1.0, kMaximumSide / w, kMaximumSide / h, std::sqrt(kMaximumPixels / (w * h))});
    if (factor >= 1.0) return pixelSize;
    // Rounding down keeps the result within the bounds, but would turn a thin side into 0: 20000 x
    // 1 becomes 8192 x 1.
    return Size{std::max(1.0, std::floor(w * factor)), std::max(1.0, std::floor(h * factor))};
}

std::optional<Rect> offscreenWindowFrame(Size size, const std::vector<Rect>& screenFrames) {
    if (!(size.width > 0) || !(size.height > 0) || screenFrames.empty()) return std::nullopt;
    double minX = screenFrames.front().minX();
    double minY = screenFrames.front().minY();
    for (const auto& f : screenFrames) {
        minX = std::min(minX, f.minX());
        minY = std::min(minY, f.minY());
    }
    return Rect(minX - size.width, minY - size.height, size.width, size.height);
}

std::optional<std::size_t> bestIntersectionIndex(const Rect& rect, const std::vector<Rect>& rects) {
    std::optional<std::size_t> best;
    double bestArea = 0;
    for (std::size_t i = 0; i < rects.size(); ++i) {
        Rect overlap = rect.intersection(rects[i]);
        if (overlap.isEmpty()) continue;
        double area = overlap.area();
        if (!best || area > bestArea) {
            best = i;
            bestArea = area;
        }
    }
    return best;
}

std::optional<Rect> clampedWindowFrame(const Rect& frame, const Rect& bounds) {
    if (!(frame.width > 0) || !(frame.height > 0) || !(bounds.width > 0) || !(bounds.height > 0)) return std::nullopt;
    double factor = std::min({1.0, bounds.width / frame.width, bounds.height / frame.height});
    double width = frame.width * factor;
    double height = frame.height * factor;
    // The width already fits, so limiting the far edge last does not push the frame out past the
    // near one.
    double x = std::min(bounds.maxX() - width, std::max(frame.minX(), bounds.minX()));
    double y = std::min(bounds.maxY() - height, std::max(frame.minY(), bounds.minY()));
    return Rect(x, y, width, height);
}

std::optional<Point> relativePlacement(const Rect& frame, const Rect& bounds) {
    auto clamped = clampedWindowFrame(frame, bounds);
    if (!clamped) return std::nullopt;
    double freeWidth = bounds.width - clamped->width;
    double freeHeight = bounds.height - clamped->height;
    // A 400 wide frame at 150 in bounds from 0 to 1000 gives 150 / 600 = 0.25.
    return Point{freeWidth > 0 ? (clamped->minX() - bounds.minX()) / freeWidth : 0.5,
                 freeHeight > 0 ? (clamped->minY() - bounds.minY()) / freeHeight : 0.5};
}

std::optional<Rect> positionedWindowFrame(Size size, Point placement, const Rect& bounds) {
    // std::clamp would let NaN through into the frame.
    if (!std::isfinite(placement.x) || !std::isfinite(placement.y)) return std::nullopt;
    auto clamped = clampedWindowFrame(Rect(bounds.origin(), size), bounds);
    if (!clamped) return std::nullopt;
    double x = bounds.minX() + std::clamp(placement.x, 0.0, 1.0) * (bounds.width - clamped->width);
    double y = bounds.minY() + std::clamp(placement.y, 0.0, 1.0) * (bounds.height - clamped->height);
    return Rect(x, y, clamped->width, clamped->height);
}

}  // namespace panecast::ContentGeometry
