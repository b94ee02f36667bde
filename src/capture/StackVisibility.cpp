#include "capture/StackVisibility.h"

#include <cstddef>

namespace panecast {

namespace {

// Beyond this many rectangles in one region the rectangle lists cost more than they save.
constexpr std::size_t kMaxRects = 1024;

// A region as disjoint rectangles.
using Rects = std::vector<PixelRect>;

void subtract(Rects& from, const Rects& cut) {
    for (const PixelRect& c : cut) {
        if (from.empty()) return;
        subtractRect(from, c);
    }
}

// `to` with what of `add` it lacks.
void unite(Rects& to, const Rects& add) {
    for (const PixelRect& a : add) {
        Rects piece{a};
        subtract(piece, to);
        to.insert(to.end(), piece.begin(), piece.end());
    }
}

bool meet(const Rects& a, const Rects& b) {
    for (const PixelRect& x : a)
        for (const PixelRect& y : b)
            if (x.intersects(y)) return true;
    return false;
}

// `rects` clipped to `clip`, empty ones left out (a shape's rectangles do not overlap).
Rects clipped(const std::vector<PixelRect>& rects, const PixelRect& clip) {
    Rects out;
    for (const PixelRect& r : rects)
        if (PixelRect i = r.intersected(clip); !i.isEmpty()) out.push_back(i);
    return out;
}

// Every window that is not left out and meets a left-out one, whatever lies between.
StackVisibility meetingLeftOut(const std::vector<StackedWindow>& stack, const PixelRect& area, StackVisibility v) {
    PixelRect bounds;
    for (const auto& w : stack)
        if (w.leftOut)
            for (const PixelRect& r : w.shape) bounds = bounds.united(r.intersected(area));
    for (std::size_t i = 0; i < stack.size(); ++i)
        if (!stack[i].leftOut)
            for (const PixelRect& r : stack[i].shape)
                if (r.intersects(bounds)) v.showsThrough[i] = true;
    return v;
}

}  // namespace

StackVisibility visibilityThroughLeftOut(const std::vector<StackedWindow>& stack, const PixelRect& area) {
    StackVisibility v{std::vector<bool>(stack.size(), false), std::vector<bool>(stack.size(), false)};
    std::vector<Rects> shapes(stack.size());
    for (std::size_t k = 0; k < stack.size(); ++k) shapes[k] = clipped(stack[k].shape, area);

    // From the bottom up, what the left-out windows so far take.
    Rects below;
    for (std::size_t k = 0; k < stack.size(); ++k) {
        if (stack[k].leftOut)
            unite(below, shapes[k]);
        else
            v.coversLeftOut[k] = meet(shapes[k], below);
        if (below.size() > kMaxRects) return meetingLeftOut(stack, area, v);
    }
    if (below.empty()) return v;

    // From the top down: `open` is where the windows passed so far are all left out (one at
    // least), so the first window below that is not left out comes out on top there.
    std::size_t lowestLeftOut = 0;
    while (!stack[lowestLeftOut].leftOut) ++lowestLeftOut;
    Rects open;
    Rects covered;  // by windows passed so far that are not left out
    for (std::size_t k = stack.size(); k-- > 0;) {
        if (k < lowestLeftOut && open.empty()) break;  // nothing shows through further down
        Rects& shape = shapes[k];
        if (shape.empty()) continue;
        if (stack[k].leftOut) {
            subtract(shape, covered);
            unite(open, shape);
        } else {
            Rects own = stack[k].own ? clipped(shape, *stack[k].own) : shape;
            v.showsThrough[k] = meet(own, open);
            subtract(open, own);
            unite(covered, shape);
        }
        if (open.size() > kMaxRects || covered.size() > kMaxRects) return meetingLeftOut(stack, area, v);
    }
    return v;
}

}  // namespace panecast
