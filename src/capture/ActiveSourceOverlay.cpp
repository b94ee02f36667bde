/*
 * Keeps a border window aligned with one capture source by polling the window server. show()
 * stores the source, places the border at once and starts a chain of one-shot timers, in which
 * each tick books its successor and then calls updateFrame(). A display takes its screen's frame,
 * while a window goes through visibleBounds(), which applies the visibility rule and converts
 * coordinates. hide() clears the source and cancels the pending tick.
 */
#include "capture/ActiveSourceOverlay.h"

#include <algorithm>
#include <vector>

namespace panecast {

ActiveSourceOverlay::ActiveSourceOverlay(std::shared_ptr<OverlayWindowPlatform> window,
                                         std::shared_ptr<WindowServer> windowServer)
    : window_(std::move(window)), windowServer_(std::move(windowServer)) {}

ActiveSourceOverlay::~ActiveSourceOverlay() { trackingTimer_.cancel(); }

std::shared_ptr<ActiveSourceOverlay> ActiveSourceOverlay::create(std::shared_ptr<OverlayWindowPlatform> window,
                                                                 std::shared_ptr<WindowServer> windowServer) {
    auto overlay = std::make_shared<ActiveSourceOverlay>(std::move(window), std::move(windowServer));
    if (overlay->window_) overlay->window_->setLevel(WindowLevel::floating);
    return overlay;
}

void ActiveSourceOverlay::show(const CaptureSource& source) {
    currentSource_ = source;
    updateFrame();
    startTracking();
}

void ActiveSourceOverlay::hide() {
    currentSource_.reset();
    stopTracking();
    if (window_) window_->orderOut();
}

void ActiveSourceOverlay::startTracking() {
    // Cancelling first keeps a repeated show() from leaving two timer chains running.
    stopTracking();
    nextTickDue_ = MainQueue::current().now() + trackingInterval;
    scheduleTick();
}

void ActiveSourceOverlay::stopTracking() {
    trackingTimer_.cancel();
    // The empty handle makes isTracking() false until the next scheduleTick().
    trackingTimer_ = DelayedWork();
}

void ActiveSourceOverlay::scheduleTick() {
    MainQueue& queue = MainQueue::current();
    double delay = std::max(0.0, nextTickDue_ - queue.now());
    // A pending tick must not keep the overlay alive, so it holds a weak reference. This relies on
    // the overlay being owned by a shared_ptr, as create() arranges.
    std::weak_ptr<ActiveSourceOverlay> weak = weak_from_this();
    trackingTimer_ = queue.postAfter(delay, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
}

void ActiveSourceOverlay::tick() {
    // A repeating timer: ticks stay on the 1/30 s grid, and ticks missed while the main thread was
    // busy are skipped rather than run in a burst.
    double now = MainQueue::current().now();
    nextTickDue_ += trackingInterval;
    // With a tick due at 10.000 s that runs at 10.010, the next stays due at 10.033. If it runs at
    // 10.100, 10.033 has passed, so the next is due at 10.133.
    if (nextTickDue_ <= now) nextTickDue_ = now + trackingInterval;
    scheduleTick();
    updateFrame();
}

void ActiveSourceOverlay::updateFrame() {
    if (!currentSource_ || !window_) return;

    std::optional<Rect> frame;
    if (currentSource_->isDisplay()) {
        std::uint32_t id = currentSource_->identifier();
        std::vector<Screen> screens = windowServer_ ? windowServer_->screens() : std::vector<Screen>{};
        auto it = std::find_if(screens.begin(), screens.end(), [&](const Screen& s) { return s.displayNumber == id; });
        // A display no longer among the screens leaves `frame` absent, which takes the border down
        // below.
        if (it != screens.end()) frame = it->frame;
    } else {
        frame = visibleBounds(currentSource_->identifier());
    }

    if (frame) {
        window_->setFrame(*frame, true);
        // Raised only when hidden, so that following a visible window does not restack the border
        // on every tick.
        if (!window_->isVisible()) window_->orderFront();
    } else if (window_->isVisible()) {
        window_->orderOut();
    }
}

std::optional<OverlayWindowSnapshot> ActiveSourceOverlay::snapshot(const WindowInfo& info) {
    if (!info.number || !info.ownerPID || !info.layer || !info.alpha || !info.bounds) return std::nullopt;
    return OverlayWindowSnapshot{*info.number, *info.ownerPID, *info.layer, *info.alpha, *info.bounds};
}

std::optional<Rect> ActiveSourceOverlay::visibleBounds(std::uint32_t windowID) {
    if (!windowServer_) return std::nullopt;
    std::vector<OverlayWindowSnapshot> windows;
    if (auto list = windowServer_->windowList(WindowListOption::onScreenOnly | WindowListOption::excludeDesktopElements)) {
        windows.reserve(list->size());
        for (const auto& entry : *list) {
            // An entry with a missing field is dropped, so it can be neither the target nor an
            // occluder. The rest keep the list's order, which visibleTarget() depends on.
            if (auto s = snapshot(entry)) windows.push_back(*s);
        }
    }
    auto target = ActiveSourceOverlayVisibility::visibleTarget(windowID, windowServer_->currentProcessID(), windows);
    if (!target) return std::nullopt;

    std::vector<Screen> screens = windowServer_->screens();
    double primaryHeight = screens.empty() ? 0 : screens.front().frame.height;
    const Rect& b = target->bounds;
    // Turns the top-left origin into a bottom-left one using the first screen's height: on a
    // 1080-high screen, a window at y 100 with height 300 gets y 1080 - 100 - 300 = 680.
    return Rect(b.x, primaryHeight - b.y - b.height, b.width, b.height);
}

}  // namespace panecast
