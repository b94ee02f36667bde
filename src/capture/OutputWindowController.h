#pragma once
// The output window's behaviour: its size follows the shared source's aspect ratio, it comes
// forward on request, and it can be parked wholly off every screen (still open, still drawn, still
// shareable) and later put back where the user last saw it.
//
// The rules live here, against OutputWindowPlatform; the widget that implements it is in ui/.
// Every rectangle is in screen space (origin at the bottom left of the primary monitor), in the
// window server's pixels.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "capture/OutputControlling.h"
#include "platform/PlatformWindow.h"
#include "platform/Screen.h"
#include "platform/WindowServer.h"
#include "support/Geometry.h"

namespace panecast {

// The native output window as the controller drives it. Main thread only.
class OutputWindowPlatform : public PlatformWindow {
public:
    // The window's frame, title bar and borders included.
    virtual Rect frame() const = 0;
    // Moves and resizes the window; `display` asks for the content to be redrawn at once.
    virtual void setFrame(const Rect& frame, bool display) = 0;
    // The content area a frame holds, and the frame a content area needs.
    virtual Rect contentRectForFrameRect(const Rect& frame) const = 0;
    virtual Rect frameRectForContentRect(const Rect& content) const = 0;
    // The width : height ratio the user's resizing keeps.
    virtual void setContentAspectRatio(Size ratio) = 0;

    virtual bool isMiniaturized() const = 0;
    virtual void deminiaturize() = 0;
    virtual bool isFullScreen() const = 0;
    virtual void exitFullScreen() = 0;
    // Takes the window out of a maximised state: a manager may maximise a window that opens about
    // as large as the work area, and then ignores requests to move it.
    virtual void leaveMaximized() {}

    // Brings the application forward (the windowing system's "activate").
    virtual void activateApplication() = 0;
    // Shows the window in front and gives it the keyboard focus.
    virtual void makeKeyAndOrderFront() = 0;
    // Shows the window in front without activating anything.
    virtual void orderFrontRegardless() = 0;
    // Centres the window on the main screen.
    virtual void center() = 0;

    // While true the window may be placed wholly outside every screen and must stay there.
    virtual void setAllowsOffscreenPositioning(bool allows) = 0;
    virtual bool allowsOffscreenPositioning() const = 0;

    // Called when the user finishes resizing the window, and when the set or the arrangement of
    // screens changes.
    virtual void setLiveResizeEndedHandler(std::function<void()> handler) = 0;
    virtual void setScreensChangedHandler(std::function<void()> handler) = 0;

    // True while a tiling window manager decides the window's size.
    virtual bool isTiled() const { return false; }
    // True where the window manager decides which monitor the window is on, and moving it to
    // another would take the keyboard focus and the pointer along.
    virtual bool managerDecidesMonitor() const { return isTiled(); }

    // Called when another program destroyed the native window. recreate() then makes a new one,
    // unshown, with the old one's size, level and aspect; it has a window number of its own.
    virtual void setDestroyedHandler(std::function<void()> handler) { (void)handler; }
    virtual void recreate() {}
};

class OutputWindowController final : public OutputWindowControlling,
                                     public std::enable_shared_from_this<OutputWindowController> {
public:
    // `window` already holds the output container as its content. A window that is hidden at
    // creation is parked at once and ordered in one main-queue turn later.
    static std::shared_ptr<OutputWindowController> create(std::shared_ptr<OutputWindowPlatform> window,
                                                          std::shared_ptr<WindowServer> windowServer,
                                                          bool alwaysOnTop, bool hidden);

    // ---- OutputWindowControlling ----
    PlatformWindow* window() override { return window_.get(); }
    // Brings the window forward, fitted and clamped into its screen; while hidden only makes sure
    // it is ordered in, off-screen.
    void show() override;
    // Parks the window off every screen, or puts it back where the user last saw it.
    void setHidden(bool hidden) override;
    // Takes the source's aspect ratio, fitted into the size the user chose for the window.
    void matchContentAspectRatio(Size pixelSize) override;
    // Sharing has started with `source`. Standing on the shared monitor, the window would be in
    // its own picture, where what it covers is rebuilt from the windows beneath, without what a
    // compositor draws itself (title bars, shadows): a window nobody but us has placed moves to
    // another monitor, centred in its work area (the main one where that is not shared, else the
    // largest). One the user moved stays where the user put it; a window source, a single
    // monitor or a manager that decides the monitor leave the place as it is. A parked window
    // stays parked and comes back there.
    void placeAwayFrom(const CaptureSource& source) override;

    // A resize (the user's, or any other that the window manager let through) ended: later
    // sources are fitted into this content size, and the window is fitted to the current one.
    void windowDidEndLiveResize();
    // Keeps a parked window off every screen when screens come, go or move.
    void screensDidChange();
    // Another program destroyed the window: nothing shows it until the next show(), which makes
    // a new one (which the call must then share anew). `lost` hears of it once per window.
    void windowWasDestroyed();
    void setWindowLostHandler(std::function<void()> lost) { windowLost_ = std::move(lost); }
    bool isWindowGone() const { return windowGone_; }
    // The user has moved the window since we last placed it.
    bool isPlacedByUser() const { return placedByUser_; }

    // ---- state, for the views and the tests ----
    bool isHiddenFromUser() const { return isHiddenFromUser_; }
    const std::optional<Rect>& lastVisibleFrame() const { return lastVisibleFrame_; }
    const std::optional<std::uint32_t>& lastVisibleDisplayID() const { return lastVisibleDisplayID_; }
    const std::optional<Point>& lastVisibleRelativePlacement() const { return lastVisibleRelativePlacement_; }
    const std::optional<Size>& aspectSizingBounds() const { return aspectSizingBounds_; }
    const std::optional<Size>& matchedContentSize() const { return matchedContentSize_; }
    OutputWindowPlatform* platformWindow() { return window_.get(); }

    OutputWindowController(std::shared_ptr<OutputWindowPlatform> window, std::shared_ptr<WindowServer> windowServer);

private:
    void setUp(bool alwaysOnTop, bool hidden);
    bool prepareHiddenState();
    std::optional<Screen> targetScreen(const Rect& frame, std::optional<std::uint32_t> preferredDisplay) const;
    Rect fittedFrame(const Rect& frame, const Screen& screen) const;
    // The frame that holds `contentSize`, centred on `around`'s centre.
    Rect frameForContentSize(Size contentSize, const Rect& around) const;
    Rect fittedAndClamped(const Rect& frame, const Screen& screen) const;
    std::optional<Rect> parkingFrame(Size size) const;
    // Places the visible window, first noting whether the user moved it since it was last placed.
    void setVisibleFrame(const Rect& frame);
    void notePlacementByUser();
    void reviveWindowIfGone();

    std::shared_ptr<OutputWindowPlatform> window_;
    std::shared_ptr<WindowServer> windowServer_;
    bool isHiddenFromUser_ = false;
    std::optional<Rect> lastVisibleFrame_;
    std::optional<std::uint32_t> lastVisibleDisplayID_;
    std::optional<Point> lastVisibleRelativePlacement_;
    // The content size the last fit after a resize started from: when the next resize ends there
    // again, the manager has put it back, and the fit is not asked again.
    std::optional<Size> refusedFitContent_;
    std::optional<Size> aspectSizingBounds_;
    std::optional<Size> matchedContentSize_;
    bool windowGone_ = false;
    std::function<void()> windowLost_;
    // Where we last put the visible window, and whether the user has moved it from there since.
    std::optional<Rect> placedFrame_;
    bool placedByUser_ = false;
};

}  // namespace panecast
