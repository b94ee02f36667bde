#pragma once
// Integer rectangles of capture frames and the letterbox rule, free of X so they are tested
// on their own.

#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

namespace panecast {

// A rectangle of whole pixels, top-left origin.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool isEmpty() const { return width <= 0 || height <= 0; }
    int right() const { return x + width; }
    int bottom() const { return y + height; }
    PixelRect intersected(const PixelRect& o) const {
        int x0 = std::max(x, o.x), y0 = std::max(y, o.y);
        int x1 = std::min(right(), o.right()), y1 = std::min(bottom(), o.bottom());
        if (x1 <= x0 || y1 <= y0) return {};
        return {x0, y0, x1 - x0, y1 - y0};
    }
    bool intersects(const PixelRect& o) const { return !intersected(o).isEmpty(); }
    PixelRect united(const PixelRect& o) const {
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

// Whether every pixel of `r` lies in at least one of `cover`.
inline bool coveredBy(const PixelRect& r, const std::vector<PixelRect>& cover) {
    if (r.isEmpty()) return true;
    std::vector<PixelRect> left{r}, next;
    for (const PixelRect& c : cover) {
        next.clear();
        for (const PixelRect& p : left) {
            PixelRect i = p.intersected(c);
            if (i.isEmpty()) {
                next.push_back(p);
                continue;
            }
            // What of p lies outside c: a band above, a band below, and the two sides between.
            if (i.y > p.y) next.push_back({p.x, p.y, p.width, i.y - p.y});
            if (i.bottom() < p.bottom()) next.push_back({p.x, i.bottom(), p.width, p.bottom() - i.bottom()});
            if (i.x > p.x) next.push_back({p.x, i.y, i.x - p.x, i.height});
            if (i.right() < p.right()) next.push_back({i.right(), i.y, p.right() - i.right(), i.height});
        }
        left.swap(next);
        if (left.empty()) return true;
    }
    return false;
}

// Where a source of sw x sh lands when fitted into dw x dh with its aspect kept and centred
// (black bars fill the rest). Never empty for non-empty inputs: a very flat source keeps a
// line of at least one pixel.
inline PixelRect letterbox(int sw, int sh, int dw, int dh) {
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return {};
    if (sw == dw && sh == dh) return {0, 0, dw, dh};
    double s = std::min(static_cast<double>(dw) / sw, static_cast<double>(dh) / sh);
    int w = std::clamp(static_cast<int>(std::lround(sw * s)), 1, dw);
    int h = std::clamp(static_cast<int>(std::lround(sh * s)), 1, dh);
    return {(dw - w) / 2, (dh - h) / 2, w, h};
}

}  // namespace panecast
