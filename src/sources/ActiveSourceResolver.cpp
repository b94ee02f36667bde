/*
 * Publishes one of the candidate sources and changes it as the user moves between windows and
 * displays. After start(), pointer moves and activations go through scheduleRecompute(), which
 * keeps a single delayed work item; when that fires, recompute() compares pickActive() with the
 * published value. setCandidates() and start() skip the wait. The published value is also an
 * input, because pickActive() can fall back on it, so the same desktop may give different answers
 * depending on what was chosen before.
 */
#include "sources/ActiveSourceResolver.h"

#include <algorithm>

#include "sources/ScreenGeometry.h"

namespace panecast {

ActiveSourceResolver::ActiveSourceResolver(double debounceInterval, std::shared_ptr<WindowServer> windowServer,
                                           std::shared_ptr<Workspace> workspace)
    : debounceInterval_(debounceInterval), windowServer_(std::move(windowServer)), workspace_(std::move(workspace)) {}

ActiveSourceResolver::~ActiveSourceResolver() { pendingWorkItem_.cancel(); }

void ActiveSourceResolver::setCandidates(std::vector<CaptureSource> candidates) {
    candidates_ = std::move(candidates);
    recompute();
}

void ActiveSourceResolver::start() {
    stop();
    // Needs a shared_ptr owner: without one the weak pointer is empty and events are dropped.
    std::weak_ptr<ActiveSourceResolver> weak = weak_from_this();
    mouseMonitor_ = workspace_->addMouseMovedMonitor([weak] {
        if (auto self = weak.lock()) self->scheduleRecompute();
    });
    workspaceObserver_ = workspace_->observeApplicationActivation([weak] {
        if (auto self = weak.lock()) self->scheduleRecompute();
    });
    recompute();
}

void ActiveSourceResolver::stop() {
    mouseMonitor_.cancel();
    workspaceObserver_.cancel();
    pendingWorkItem_.cancel();
    pendingWorkItem_ = DelayedWork();
}

void ActiveSourceResolver::scheduleRecompute() {
    // Dropping the earlier work makes the wait restart with each event. With an interval of 0.2 s,
    // events at 0, 0.1 and 0.25 s give one recompute at 0.45 s.
    pendingWorkItem_.cancel();
    std::weak_ptr<ActiveSourceResolver> weak = weak_from_this();
    pendingWorkItem_ = MainQueue::current().postAfter(debounceInterval_, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared first, so hasPendingRecompute() is already false when subscribers are told of a
        // new source.
        self->pendingWorkItem_ = DelayedWork();
        self->recompute();
    });
}

void ActiveSourceResolver::recompute() {
    auto active = pickActive();
    // An unchanged choice is not published again, so pointer moves within one display do not
    // disturb subscribers.
    if (active != currentSource_.value()) currentSource_.set(active);
}

bool ActiveSourceResolver::isCandidate(const CaptureSource& source) const {
    return std::find(candidates_.begin(), candidates_.end(), source) != candidates_.end();
}

std::optional<CaptureSource> ActiveSourceResolver::pickActive() {
    if (candidates_.empty()) return std::nullopt;
    if (candidates_.size() == 1) return candidates_.front();
    const auto& current = currentSource_.value();
    // Panecast's own panel or picker in front is the user working Panecast, which shows nothing:
    // no hint (the pointer on its way to the tray would take the share to that display).
    if (windowServer_->frontmostApplicationPID() == windowServer_->currentProcessID())
        return current && isCandidate(*current) ? current : candidates_.front();

    const auto frontWindow = frontmostWindowID();
    const auto displayUnderMouse = ScreenGeometry::displayIDUnderMouse(*windowServer_);
    const auto frontWindowDisplay = frontWindow ? displayContainingWindow(*frontWindow) : std::nullopt;

    // The order decides. With window 7 in front on display 2 and the pointer on display 1,
    // candidates display 1 and display 2 give display 1; adding window 7 gives window 7.
    if (frontWindow && isCandidate(CaptureSource::window(*frontWindow))) return CaptureSource::window(*frontWindow);
    if (displayUnderMouse && isCandidate(CaptureSource::display(*displayUnderMouse)))
        return CaptureSource::display(*displayUnderMouse);
    if (frontWindowDisplay && isCandidate(CaptureSource::display(*frontWindowDisplay)))
        return CaptureSource::display(*frontWindowDisplay);
    if (current && isCandidate(*current)) return current;
    return candidates_.front();
}

std::optional<std::uint32_t> ActiveSourceResolver::frontmostWindowID() {
    const auto frontmost = windowServer_->frontmostApplicationPID();
    if (!frontmost) return std::nullopt;
    const auto list = windowServer_->windowList(WindowListOption::onScreenOnly | WindowListOption::excludeDesktopElements);
    if (!list) return std::nullopt;
    for (auto& entry : *list) {
        if (entry.ownerPID != frontmost) continue;
        // A window without a layer counts as layer 0; other layers are passed over.
        if (entry.layer.value_or(0) != 0) continue;
        if (!entry.number) continue;
        return entry.number;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> ActiveSourceResolver::displayContainingWindow(std::uint32_t windowID) {
    // Unlike frontmostWindowID(), this searches the unfiltered list.
    const auto list = windowServer_->windowList(WindowListOption::all);
    if (!list) return std::nullopt;
    auto it = std::find_if(list->begin(), list->end(), [windowID](const WindowInfo& e) { return e.number == windowID; });
    if (it == list->end() || !it->bounds) return std::nullopt;
    const Rect& b = *it->bounds;

    const std::vector<Screen> screens = windowServer_->screens();
    // This rule measures from the height of the first screen.
    const double primaryHeight = screens.empty() ? 0 : screens.front().frame.height;
    // Window bounds run down from the top left, screen frames up from the bottom left, so y is
    // flipped. With a primary height of 1080, a window at y 100 and 400 high has its centre at
    // 1080 - 300 = 780.
    const Point point{b.x + b.width * 0.5, primaryHeight - (b.y + b.height * 0.5)};
    if (auto s = ScreenGeometry::screen(point, screens)) return ScreenGeometry::displayID(*s);
    return std::nullopt;
}

}  // namespace panecast
