/*
 * Maps workspace session reports to a lock state that is kept on the main queue. The constructor
 * seeds the state, then each event is translated on arrival and stored by a posted hop, so the
 * last event posted wins.
 */
#include "sources/WorkspaceSessionLockMonitor.h"

#include "support/MainQueue.h"

namespace panecast {

WorkspaceSessionLockMonitor::WorkspaceSessionLockMonitor(std::shared_ptr<Workspace> workspace) {
    state_->value = initialState(workspace->initialSessionState());
    // A hop that outlives the monitor fails to lock this and changes nothing.
    std::weak_ptr<State> weak = state_;
    observer_ = workspace->observeSessionEvents([weak](SessionEvent event) {
        const SessionLockState next = stateAfter(event);
        postToMain([weak, next] {
            if (auto state = weak.lock()) state->value = next;
        });
    });
}

SessionLockState WorkspaceSessionLockMonitor::initialState(InitialSessionState session) {
    switch (session) {
        case InitialSessionState::active:
            return SessionLockState::unlocked;
        case InitialSessionState::locked:
            return SessionLockState::locked;
        case InitialSessionState::unknown:
            break;
    }
    return SessionLockState::unknown;
}

// Depends on the event alone: sleep followed by wake goes from locked to unknown, not back to the
// earlier state, until a session or application activation gives unlocked.
SessionLockState WorkspaceSessionLockMonitor::stateAfter(SessionEvent event) {
    switch (event) {
        case SessionEvent::sessionResignedActive:
        case SessionEvent::screensDidSleep:
            return SessionLockState::locked;
        case SessionEvent::sessionBecameActive:
        case SessionEvent::applicationBecameActive:
            return SessionLockState::unlocked;
        case SessionEvent::screensDidWake:
            break;
    }
    // Woken screens say nothing about the lock until the session speaks.
    return SessionLockState::unknown;
}

}  // namespace panecast
