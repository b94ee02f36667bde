#pragma once
// Follows whether the user's session is locked from the workspace's session events. Each event
// takes effect one main-queue hop after it arrives.

#include <memory>

#include "platform/Workspace.h"
#include "sources/SourceVisibility.h"
#include "support/Subscription.h"

namespace panecast {

class WorkspaceSessionLockMonitor final : public SessionLockStateProviding {
public:
    // Starts from what the workspace knows of the session: active is unlocked, locked is
    // locked, anything else unknown.
    explicit WorkspaceSessionLockMonitor(std::shared_ptr<Workspace> workspace);

    SessionLockState state() const override { return state_->value; }

    static SessionLockState initialState(InitialSessionState session);
    // The state after an event, whatever the state before.
    static SessionLockState stateAfter(SessionEvent event);

private:
    struct State {
        SessionLockState value = SessionLockState::unknown;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    Subscription observer_;
};

}  // namespace panecast
