/*
 * Turns bursts of workspace events into single handler calls. The watchers and the delayed work
 * reach the shared State through weak pointers, so a late callback finds nothing once the object
 * is gone.
 */
#include "sources/DebouncedWorkspaceWatch.h"

namespace panecast {

DebouncedWorkspaceWatch::DebouncedWorkspaceWatch(double debounceInterval, std::shared_ptr<Workspace> workspace)
    : workspace_(std::move(workspace)) {
    state_->debounceInterval = debounceInterval;
}

DebouncedWorkspaceWatch::~DebouncedWorkspaceWatch() { state_->pending.cancel(); }

void DebouncedWorkspaceWatch::start(bool pointerMoves, bool activations, std::function<void()> settled) {
    // Ending the old watch first keeps a wait begun under the previous handler from firing the new
    // one.
    stop();
    state_->settled = std::move(settled);
    std::weak_ptr<State> weak = state_;
    if (pointerMoves) mouseMonitor_ = workspace_->addMouseMovedMonitor([weak] { restart(weak); });
    if (activations) workspaceObserver_ = workspace_->observeApplicationActivation([weak] { restart(weak); });
}

void DebouncedWorkspaceWatch::stop() {
    mouseMonitor_.cancel();
    workspaceObserver_.cancel();
    state_->pending.cancel();
    state_->pending = DelayedWork();
}

void DebouncedWorkspaceWatch::restart(const std::weak_ptr<State>& weak) {
    auto state = weak.lock();
    if (!state) return;
    state->pending.cancel();
    state->pending = MainQueue::current().postAfter(state->debounceInterval, [weak] {
        auto state = weak.lock();
        if (!state) return;
        // Cleared before the handler runs: clearing afterwards would wipe out a wait begun inside
        // it.
        state->pending = DelayedWork();
        // A copy: the handler may start the watch again, or end its owner.
        auto settled = state->settled;
        if (settled) settled();
    });
}

}  // namespace panecast
