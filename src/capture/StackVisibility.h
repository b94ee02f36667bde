#pragma once
// Which windows of a stack show through where some windows are left out of the picture, free
// of X so it is tested on its own.
//
// On screen each pixel shows the topmost window there. Where that is a left-out window, the
// picture is painted again from the topmost window below it that is not left out (else the
// background). Only windows that come out on top that way need pixels of their own (a Composite
// pixmap, whose redirection costs the server a copy of all they draw): a window covered there
// by another one that is not left out, or one above the left-out windows (the screen shows it
// already), needs none.

#include <optional>
#include <vector>

#include "capture/FrameGeometry.h"

namespace panecast {

struct StackedWindow {
    // Where it covers the screen (its bounding shape; for a left-out window, also the shadow a
    // compositing manager draws around it), root coordinates.
    std::vector<PixelRect> shape;
    // Where its own pixels show, when that is less than its shape (a frame whose title bar a
    // compositing manager draws): elsewhere what lies below it is painted.
    std::optional<PixelRect> own;
    bool leftOut = false;
};

struct StackVisibility {
    // Per window: it shows through a left-out window at some pixel of the area, that is the
    // pixel is in its shape (and its own part), and every window above it there is left out,
    // one at least. Always false for left-out windows.
    std::vector<bool> showsThrough;
    // Per window: it is not left out and lies over part of a left-out window below it on the
    // area, so its drawing there is on screen where the left-out window's own is not.
    std::vector<bool> coversLeftOut;
};

// For a stack from bottom to top, clipped to `area`. Shapes of very many rectangles give up on
// the precision: every window that is not left out and meets a left-out one on `area` then
// counts as showing through, which is never too few.
StackVisibility visibilityThroughLeftOut(const std::vector<StackedWindow>& stack, const PixelRect& area);

}  // namespace panecast
