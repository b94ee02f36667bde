#pragma once
// The thin green border around the source being shared: around the whole display for a display,
// around the window for a window, following the window thirty times a second and gone while the
// window cannot be seen. The rules live here, against OverlayWindowPlatform; the window itself is
// in ui/.

#include <cstdint>
#include <memory>
#include <optional>

#include "capture/ActiveSourceOverlayVisibility.h"
#include "capture/OutputControlling.h"
#include "model/CaptureSource.h"
#include "platform/PlatformWindow.h"
#include "platform/WindowServer.h"
#include "support/MainQueue.h"

namespace panecast {

// The click-through, always-on-top border window. Main thread only.
class OverlayWindowPlatform : public PlatformWindow {
public:
    // Screen space (bottom-left origin); the border is drawn just inside this frame.
    virtual void setFrame(const Rect& frame, bool display) = 0;
    virtual bool isVisible() const = 0;
    // Shows the window above the others without activating anything.
    virtual void orderFront() = 0;
    virtual void orderOut() = 0;
};

class ActiveSourceOverlay final : public ActiveSourceOverlayControlling,
                                  public std::enable_shared_from_this<ActiveSourceOverlay> {
public:
    static constexpr double trackingInterval = 1.0 / 30.0;

    static std::shared_ptr<ActiveSourceOverlay> create(std::shared_ptr<OverlayWindowPlatform> window,
                                                       std::shared_ptr<WindowServer> windowServer);
    ActiveSourceOverlay(std::shared_ptr<OverlayWindowPlatform> window, std::shared_ptr<WindowServer> windowServer);
    ~ActiveSourceOverlay() override;

    // ---- ActiveSourceOverlayControlling ----
    PlatformWindow* window() override { return window_.get(); }
    // Outlines `source` now and keeps following it until hide() or the next show().
    void show(const CaptureSource& source) override;
    // Stops following and takes the border off the screen.
    void hide() override;

    // Places the border on the current source, or orders it out while the source cannot be seen.
    void updateFrame();
    // Where the window's border belongs (screen space), or absent while no part of it shows.
    std::optional<Rect> visibleBounds(std::uint32_t windowID);
    // One window-list entry, absent unless every field the rule needs was read.
    static std::optional<OverlayWindowSnapshot> snapshot(const WindowInfo& info);

    const std::optional<CaptureSource>& currentSource() const { return currentSource_; }
    bool isTracking() const { return static_cast<bool>(trackingTimer_) && !trackingTimer_.isCancelled(); }

private:
    void startTracking();
    void stopTracking();
    void scheduleTick();
    void tick();

    std::shared_ptr<OverlayWindowPlatform> window_;
    std::shared_ptr<WindowServer> windowServer_;
    DelayedWork trackingTimer_;
    double nextTickDue_ = 0;
    std::optional<CaptureSource> currentSource_;
};

}  // namespace panecast
