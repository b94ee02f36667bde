#pragma once
// Rules on frame rectangles (subtracting, covering, the letterbox), free of X so they are tested on
// their own.

#include <algorithm>
#include <cmath>
#include <vector>

#include "support/PixelRect.h"

namespace panecast {

// `from` less `cut`, as disjoint rectangles when `from`'s were: of each one `cut` meets, a band
// above, a band below, and the two sides between.
inline void subtractRect(std::vector<PixelRect>& from, const PixelRect& cut) {
    std::vector<PixelRect> left;
    left.reserve(from.size());
    for (const PixelRect& p : from) {
        PixelRect i = p.intersected(cut);
        if (i.isEmpty()) {
            left.push_back(p);
            continue;
        }
        if (i.y > p.y) left.push_back({p.x, p.y, p.width, i.y - p.y});
        if (i.bottom() < p.bottom()) left.push_back({p.x, i.bottom(), p.width, p.bottom() - i.bottom()});
        if (i.x > p.x) left.push_back({p.x, i.y, i.x - p.x, i.height});
        if (i.right() < p.right()) left.push_back({i.right(), i.y, p.right() - i.right(), i.height});
    }
    from.swap(left);
}

// Whether every pixel of `r` lies in at least one of `cover`.
inline bool coveredBy(const PixelRect& r, const std::vector<PixelRect>& cover) {
    if (r.isEmpty()) return true;
    std::vector<PixelRect> left{r};
    for (const PixelRect& c : cover) {
        subtractRect(left, c);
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
