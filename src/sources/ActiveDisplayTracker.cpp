#include "sources/ActiveDisplayTracker.h"

#include <algorithm>

#include "sources/ScreenGeometry.h"

namespace panecast {

namespace {
// Windows with a side of 100 points or less (toolbars, palettes) never decide the display.
constexpr double kMinimumSide = 100;
}  // namespace

ActiveDisplayTracker::ActiveDisplayTracker(FollowMode mode, double debounceInterval,
                                           std::shared_ptr<WindowServer> windowServer,
                                           std::shared_ptr<Workspace> workspace)
    : mode_(mode),
      debounceInterval_(debounceInterval),
      windowServer_(std::move(windowServer)),
      workspace_(std::move(workspace)) {}

ActiveDisplayTracker::~ActiveDisplayTracker() { pendingWorkItem_.cancel(); }

void ActiveDisplayTracker::start() {
    stop();
    recompute(/*forceNotification=*/true);
    switch (mode_) {
        case FollowMode::mouse:
            installMouseMonitor();
            break;
        case FollowMode::focusedApp:
            installFocusObserver();
            break;
        case FollowMode::manual:
            break;
    }
}

void ActiveDisplayTracker::stop() {
    mouseMonitor_.cancel();
    workspaceObserver_.cancel();
    pendingWorkItem_.cancel();
    pendingWorkItem_ = DelayedWork();
}

void ActiveDisplayTracker::installMouseMonitor() {
    std::weak_ptr<ActiveDisplayTracker> weak = weak_from_this();
    mouseMonitor_ = workspace_->addMouseMovedMonitor([weak] {
        if (auto self = weak.lock()) self->scheduleRecompute();
    });
}

void ActiveDisplayTracker::installFocusObserver() {
    std::weak_ptr<ActiveDisplayTracker> weak = weak_from_this();
    workspaceObserver_ = workspace_->observeApplicationActivation([weak] {
        if (auto self = weak.lock()) self->scheduleRecompute();
    });
}

void ActiveDisplayTracker::scheduleRecompute() {
    pendingWorkItem_.cancel();
    std::weak_ptr<ActiveDisplayTracker> weak = weak_from_this();
    pendingWorkItem_ = MainQueue::current().postAfter(debounceInterval_, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->pendingWorkItem_ = DelayedWork();
        self->recompute(/*forceNotification=*/false);
    });
}

void ActiveDisplayTracker::recompute(bool forceNotification) {
    std::optional<std::uint32_t> display;
    switch (mode_) {
        case FollowMode::mouse:
            display = ScreenGeometry::displayIDUnderMouse(*windowServer_);
            break;
        case FollowMode::focusedApp:
            if (windowServer_->frontmostApplicationPID() == windowServer_->currentProcessID()) {
                // The user working Panecast's own panel, picker or output window is showing
                // nothing: the share stays where it was (the output window, our largest window,
                // would take it to its own monitor), and at start the pointer decides.
                if (!forceNotification) return;
                display = ScreenGeometry::displayIDUnderMouse(*windowServer_);
                break;
            }
            display = displayIDForFocusedApp();
            break;
        case FollowMode::manual:
            return;
    }
    if (!forceNotification && display == currentDisplay_.value()) return;
    currentDisplay_.set(display);
}

std::optional<std::uint32_t> ActiveDisplayTracker::displayIDForFocusedApp() {
    const auto frontmost = windowServer_->frontmostApplicationPID();
    if (!frontmost) return std::nullopt;

    // An unreadable list counts as empty: the pointer decides then.
    const WindowList list =
        windowServer_->windowList(WindowListOption::onScreenOnly | WindowListOption::excludeDesktopElements)
            .value_or(WindowList{});
    std::optional<Rect> largest;
    for (auto& entry : list) {
        if (entry.ownerPID != frontmost || !entry.bounds) continue;
        const Rect& r = *entry.bounds;
        if (!(r.width > kMinimumSide && r.height > kMinimumSide)) continue;
        if (!largest || r.area() > largest->area()) largest = r;  // ties: the frontmost one stays
    }

    const std::vector<Screen> screens = windowServer_->screens();
    Point point = windowServer_->mouseLocation();
    if (largest) {
        // Window-list rectangles have their origin at the top left of the primary monitor,
        // screens at its bottom left, so the turn is about the primary's height. (Measuring from
        // the highest screen edge instead would move every window off its monitor as soon as a
        // monitor stands above the primary.)
        const double primaryHeight = screens.empty() ? 0 : screens.front().frame.maxY();
        point = Point{largest->midX(), primaryHeight - largest->midY()};
    }
    if (auto s = ScreenGeometry::screen(point, screens)) {
        if (auto id = ScreenGeometry::displayID(*s)) return id;
    }
    return ScreenGeometry::displayIDUnderMouse(*windowServer_);
}

}  // namespace panecast
