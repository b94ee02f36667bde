#pragma once
// Picks, among several ticked manual sources, the one the user is working with: the frontmost
// window, else the display under the pointer, else the display of the frontmost window, else
// the one shown before, else the first. Pointer moves and activations schedule one recompute
// after the debounce interval. Main thread only; create with std::make_shared.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "model/CaptureSource.h"
#include "platform/WindowServer.h"
#include "platform/Workspace.h"
#include "support/MainQueue.h"
#include "support/Published.h"
#include "support/Subscription.h"

namespace panecast {

class ActiveSourceResolver : public std::enable_shared_from_this<ActiveSourceResolver> {
public:
    ActiveSourceResolver(double debounceInterval, std::shared_ptr<WindowServer> windowServer,
                         std::shared_ptr<Workspace> workspace);
    ~ActiveSourceResolver();
    ActiveSourceResolver(const ActiveSourceResolver&) = delete;
    ActiveSourceResolver& operator=(const ActiveSourceResolver&) = delete;

    // The active manual source; starts absent. Subscribers get the current value at once.
    Published<std::optional<CaptureSource>>& currentSource() { return currentSource_; }

    double debounceInterval() const { return debounceInterval_; }
    const std::vector<CaptureSource>& candidates() const { return candidates_; }
    // Stores the list (in the settings' order) and recomputes at once.
    void setCandidates(std::vector<CaptureSource> candidates);

    // Stops, watches the pointer and activations, then recomputes.
    void start();
    // Ends the watchers and cancels a pending recompute. Safe at any time, also twice.
    void stop();

    bool isWatching() const { return mouseMonitor_.isActive() || workspaceObserver_.isActive(); }
    bool hasPendingRecompute() const { return static_cast<bool>(pendingWorkItem_) && !pendingWorkItem_.isCancelled(); }

    // Publishes pickActive() when it differs from the current value.
    void recompute();
    // The choice among the candidates; with fewer than two it asks the desktop nothing.
    std::optional<CaptureSource> pickActive();
    // The frontmost application's first ordinary on-screen window, front to back.
    std::optional<std::uint32_t> frontmostWindowID();
    // The display whose screen holds the window's centre.
    std::optional<std::uint32_t> displayContainingWindow(std::uint32_t windowID);

private:
    void scheduleRecompute();
    bool isCandidate(const CaptureSource& source) const;

    Published<std::optional<CaptureSource>> currentSource_{std::nullopt};
    std::vector<CaptureSource> candidates_;
    double debounceInterval_;
    std::shared_ptr<WindowServer> windowServer_;
    std::shared_ptr<Workspace> workspace_;
    Subscription mouseMonitor_;
    Subscription workspaceObserver_;
    DelayedWork pendingWorkItem_;
};

}  // namespace panecast
