/*
 * Computes overlaps, bounding boxes and shifts of rectangles whose right and bottom edges are
 * exclusive, treating a width or height of zero or less as empty.
 */
#pragma once
// Integer rectangles of frames, shared by the capture logic and the platforms that produce frames.

#include <algorithm>
#include <ostream>

namespace panecast {

// A rectangle of whole pixels, top-left origin.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool isEmpty() const { return width <= 0 || height <= 0; }
    // Exclusive edge: x 10 and width 5 give 15, the first column outside.
    int right() const { return x + width; }
    int bottom() const { return y + height; }
    PixelRect intersected(const PixelRect& o) const {
        int x0 = std::max(x, o.x), y0 = std::max(y, o.y);
        int x1 = std::min(right(), o.right()), y1 = std::min(bottom(), o.bottom());
        // Rectangles that only touch share no pixel; the result is then all zeros, wherever they
        // lay.
        if (x1 <= x0 || y1 <= y0) return {};
        return {x0, y0, x1 - x0, y1 - y0};
    }
    bool intersects(const PixelRect& o) const { return !intersected(o).isEmpty(); }
    PixelRect united(const PixelRect& o) const {
        // Without these checks an empty rectangle's origin would stretch the union: all zeros with
        // (10, 10, 5 x 5) would give (0, 0, 15 x 15).
        if (isEmpty()) return o;
        if (o.isEmpty()) return *this;
        int x0 = std::min(x, o.x), y0 = std::min(y, o.y);
        int x1 = std::max(right(), o.right()), y1 = std::max(bottom(), o.bottom());
        return {x0, y0, x1 - x0, y1 - y0};
    }
    PixelRect translated(int dx, int dy) const { return {x + dx, y + dy, width, height}; }
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const PixelRect& r) {
    return os << "(" << r.x << ", " << r.y << ", " << r.width << " x " << r.height << ")";
}

}  // namespace panecast
