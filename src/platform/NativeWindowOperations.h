#pragma once
// What the views ask of the window system about our own native windows beyond what the toolkit
// offers: leaving the window manager's care (to park a window off every monitor) and coming back,
// the frame the manager puts around a window, keeping one above the others and on every desktop,
// sizing hints, cutting a window to a shape, the stacking order, the pointer's buttons and
// activation on the user's behalf. Windows are named by their window numbers; geometry is in
// native pixels, top-left origin, in root coordinates. A desktop that has no way to do something
// does nothing, and a question it cannot answer is answered "unknown" (absent, or the answer
// that asks nothing more of the view).

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "support/Subscription.h"

namespace panecast {

struct NativeRect {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const NativeRect&, const NativeRect&) = default;
};
struct NativeMargins {
    int left = 0, top = 0, right = 0, bottom = 0;
    friend bool operator==(const NativeMargins&, const NativeMargins&) = default;
};
struct NativeSize {
    int width = 0, height = 0;
    friend bool operator==(const NativeSize&, const NativeSize&) = default;
};
// The aspect ratios (width : height, each as a fraction) the user's resizing keeps to.
struct NativeAspectRange {
    NativeSize minimum, maximum;
    friend bool operator==(const NativeAspectRange&, const NativeAspectRange&) = default;
};

class NativeWindowOperations {
public:
    using Window = std::int64_t;
    virtual ~NativeWindowOperations() = default;

    // ---- the window manager's care ----

    // An unmanaged window is placed, stacked and mapped by us alone, never by the manager. Change
    // it only while the window is unmapped.
    virtual void setUnmanaged(Window window, bool unmanaged) = 0;
    // The manager holds the window in a frame of its own.
    virtual bool isFramed(Window window) const = 0;
    // The window is mapped (viewable or not).
    virtual bool isMapped(Window window) const = 0;
    // The manager counts the window as its own; dropping that is its last step in letting go.
    virtual bool isManaged(Window window) const = 0;
    // The manager tiles the window: it keeps its own size and place for it whatever we ask.
    virtual bool isTiled(Window window) const = 0;
    // The manager moves a window asked onto another monitor to that monitor's workspace itself,
    // focusing it and moving the pointer there.
    virtual bool managerDecidesMonitor() const = 0;
    // Asks the manager to drop the window's maximized state (both directions).
    virtual void leaveMaximized(Window window) = 0;
    // The window's area as the window system has it now; absent when the window is gone.
    virtual std::optional<NativeRect> geometry(Window window) const = 0;
    // Asks for the window's area, for a managed window through its manager, bypassing what the
    // toolkit believes the geometry to be.
    virtual void place(Window window, const NativeRect& area) = 0;
    // The manager's frame around the window; absent when none is known.
    virtual std::optional<NativeMargins> frameExtents(Window window) const = 0;
    // Asks the manager for the frame it will put around the window, before the window is first
    // mapped, and waits up to `timeoutMs` for the answer; absent when no manager answers.
    virtual std::optional<NativeMargins> requestFrameExtents(Window window, int timeoutMs) = 0;

    // ---- how the manager keeps the window ----

    // Above other windows, or not; on an unmapped window it holds from its next mapping.
    virtual void setKeepAbove(Window window, bool above) = 0;
    // Whether the manager can keep a window above the others; absent when unknown.
    virtual std::optional<bool> canKeepAbove() const = 0;
    virtual void setOnAllDesktops(Window window) = 0;
    // A window that belongs to the desktop rather than one the user works in: compositors cast
    // no shadow under it.
    virtual void markAsDesktopElement(Window window) = 0;
    // A window of ours that must open in front of the output window: where the manager keeps the
    // windows it tiles beneath the floating ones (i3, which floats the output window), it is to
    // float as well. Set before the window is mapped; elsewhere nothing changes.
    virtual void floatAboveTiled(Window window) = 0;
    // The minimum size and the aspect ratios the user's resizing keeps. The toolkit rewrites these
    // whenever it sets a geometry, so they are set after it.
    virtual void setSizeHints(Window window, NativeSize minimum, std::optional<NativeAspectRange> aspect) = 0;
    // Cuts the window to `rectangles` (window coordinates): only they are drawn and seen. False
    // when the window system cannot, and the toolkit is to cut the window itself.
    virtual bool setShape(Window window, const std::vector<NativeRect>& rectangles) = 0;

    // ---- stacking, the pointer, activation ----

    // No other window lies above this one.
    virtual bool isTopmost(Window window) const = 0;
    // Calls `restacked` on the main thread whenever a window may have come over `window` (one
    // mapped, moved or raised anywhere on the desktop, `window` covered).
    virtual Subscription watchStacking(Window window, std::function<void()> restacked) = 0;
    // Calls `destroyed` on the main thread, from within the toolkit's event handling, when
    // `window` is destroyed (by another program, or by the toolkit replacing it).
    virtual Subscription watchDestroyed(Window window, std::function<void()> destroyed) = 0;
    // Any pointer button is held down (a resize by the window's frame is still going on).
    virtual bool pointerButtonsDown() const = 0;
    // The time of the user's action being handled now (a hot key the toolkit never saw); 0 when
    // there is none.
    virtual std::uint32_t userActionTime() const = 0;
    // Asks the manager to activate the mapped window on the user's behalf, as of `time`.
    virtual void requestActivation(Window window, std::uint32_t time) = 0;
};

}  // namespace panecast
