#pragma once
// DebouncedWorkspaceWatch: waits for the desktop to be quiet. Each pointer move or application
// activation it watches restarts a wait of the debounce interval, at whose end the handler runs
// once. The watchers and the delayed work hold its state weakly, and all of them end with
// stop() or the object. Main thread only.

#include <functional>
#include <memory>

#include "platform/Workspace.h"
#include "support/MainQueue.h"
#include "support/Subscription.h"

namespace panecast {

class DebouncedWorkspaceWatch {
public:
    DebouncedWorkspaceWatch(double debounceInterval, std::shared_ptr<Workspace> workspace);
    ~DebouncedWorkspaceWatch();
    DebouncedWorkspaceWatch(const DebouncedWorkspaceWatch&) = delete;
    DebouncedWorkspaceWatch& operator=(const DebouncedWorkspaceWatch&) = delete;

    double debounceInterval() const { return state_->debounceInterval; }

    // Ends an earlier watch, then watches the pointer's moves and/or the activations; `settled`
    // runs once each burst of them has been quiet for the debounce interval.
    void start(bool pointerMoves, bool activations, std::function<void()> settled);
    // Ends the watchers and cancels a pending wait. Safe at any time, also twice.
    void stop();

    bool isWatching() const { return mouseMonitor_.isActive() || workspaceObserver_.isActive(); }
    bool hasPendingWait() const {
        return static_cast<bool>(state_->pending) && !state_->pending.isCancelled();
    }

private:
    struct State {
        double debounceInterval = 0;
        std::function<void()> settled;
        DelayedWork pending;
    };
    static void restart(const std::weak_ptr<State>& weak);

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<Workspace> workspace_;
    Subscription mouseMonitor_;
    Subscription workspaceObserver_;
};

}  // namespace panecast
