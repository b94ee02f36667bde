#pragma once
// Tells which display the automatic follow modes share: in mouse mode the display under the
// pointer, in focused-application mode the display that shows the frontmost application's
// largest window. Pointer moves and activations only schedule a recompute, which runs once the
// desktop has been quiet for the debounce interval. Main thread only; create with
// std::make_shared (its watchers and delayed work hold it weakly).

#include <cstdint>
#include <memory>
#include <optional>

#include "model/FollowMode.h"
#include "platform/WindowServer.h"
#include "platform/Workspace.h"
#include "support/MainQueue.h"
#include "support/Published.h"
#include "support/Subscription.h"

namespace panecast {

class ActiveDisplayTracker : public std::enable_shared_from_this<ActiveDisplayTracker> {
public:
    ActiveDisplayTracker(FollowMode mode, double debounceInterval, std::shared_ptr<WindowServer> windowServer,
                         std::shared_ptr<Workspace> workspace);
    ~ActiveDisplayTracker();
    ActiveDisplayTracker(const ActiveDisplayTracker&) = delete;
    ActiveDisplayTracker& operator=(const ActiveDisplayTracker&) = delete;

    // The display to share; starts absent. Subscribers get the current value at once.
    Published<std::optional<std::uint32_t>>& currentDisplay() { return currentDisplay_; }

    FollowMode mode() const { return mode_; }
    double debounceInterval() const { return debounceInterval_; }
    // Stores the mode and does nothing else; start() applies it.
    void setMode(FollowMode mode) { mode_ = mode; }

    // Stops, publishes the mode's display at once (even when unchanged), then watches the
    // pointer (mouse) or activations (focusedApp). In manual mode it publishes and watches nothing.
    void start();
    // Ends the watchers and cancels a pending recompute. Safe at any time, also twice.
    void stop();

    bool isWatching() const { return mouseMonitor_.isActive() || workspaceObserver_.isActive(); }
    bool hasPendingRecompute() const { return static_cast<bool>(pendingWorkItem_) && !pendingWorkItem_.isCancelled(); }

    // Computes the mode's display and publishes it when it changed, or always when forced.
    void recompute(bool forceNotification);
    // The display of the frontmost application's largest on-screen window (sides over 100
    // points); the display under the pointer when there is no such window or it is on no screen.
    // Absent when no application is frontmost.
    std::optional<std::uint32_t> displayIDForFocusedApp();

private:
    void installMouseMonitor();
    void installFocusObserver();
    void scheduleRecompute();

    Published<std::optional<std::uint32_t>> currentDisplay_{std::nullopt};
    FollowMode mode_;
    double debounceInterval_;
    std::shared_ptr<WindowServer> windowServer_;
    std::shared_ptr<Workspace> workspace_;
    Subscription mouseMonitor_;
    Subscription workspaceObserver_;
    DelayedWork pendingWorkItem_;
};

}  // namespace panecast
